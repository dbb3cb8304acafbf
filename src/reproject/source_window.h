// The source window: where the fill's source rows come from. A whole
// source has every row in its table from the start; a streamed source is
// decoded unit by unit from the top of the picture down into a ring of
// rows, which the table points into while they are held. Rows are counted
// here in file order (0 at the top), as the bands and the decoder go;
// source row r (1 at the bottom) is file row H - r, at table[r - 1].
// Private to reproject/; the pipeline calls these under its lock, but for
// touch_piece and unit_rows, as they say.
#pragma once

#include "reproject/band_plan.h"
#include "reproject/reprojection.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct source_window {
  const source_feed* feed = nullptr;  // null for a whole source
  int W = 0;
  int H = 0;
  int capacity = 0;  // rows the ring holds
  std::size_t row_bytes = 0;
  std::unique_ptr<std::uint8_t[]> ring;
  std::vector<const std::uint8_t*> table;  // row r's bytes at r - 1, or null outside the window
  const std::uint8_t* const* rows = nullptr;
  int units = 0;
  int next_unit = 0;  // the next unit to hand out
  std::vector<char> unit_done;
  int decoded = 0;        // file rows below this are decoded
  int released = 0;       // file rows below this are freed
  bool decoding = false;  // a sequential feed's unit is being decoded
  // The ring's first use, in pieces that idle threads touch ahead of a
  // sequential decoder, so that the system provides its pages on many
  // threads and not on the decoder's alone while every other thread waits
  // for the first rows. No pieces: the decoder touches the ring itself.
  std::size_t piece_bytes = 0;
  int pieces = 0;
  int next_piece = 0;  // the next piece to hand out
  std::vector<char> piece_done;
  std::size_t touched = 0;  // ring bytes below this are touched

  int unit_first(int unit) const { return unit * feed->unit_rows; }
  int unit_end(int unit) const { return std::min(H, (unit + 1) * feed->unit_rows); }
};

// The window over a whole source: every row there, nothing to decode.
source_window whole_source_window(const source_raster& source);

// The window over a feed, its ring not yet set up.
source_window streamed_window(const source_feed& feed);

// Sets up a streamed window's ring: `budget` bytes of rows, at least the
// widest span a band needs and a unit more, at most the whole source.
// False when its memory cannot be had.
bool set_up_ring(source_window& window, const band_needs& needs, std::size_t budget);

// Divides a set-up ring into pieces to be touched ahead of the decoder.
void plan_ring_pieces(source_window& window);

// Whether a piece of the ring is left to hand out.
bool piece_may_start(const source_window& window);

// Touches piece `piece`'s pages (unlocked: no unit is decoded into a piece
// before it is finished, and no band reads rows not yet decoded).
void touch_piece(source_window& window, int piece);

// Marks a touched piece done and moves the touched edge over every piece done.
void finish_piece(source_window& window, int piece);

// Whether the next unit may be decoded now: the ring has room for its
// rows, touched where the ring is planned in pieces, and, for a feed that
// decodes in order, no other unit is being decoded.
bool unit_may_start(const source_window& window);

// The ring rows unit `unit` is decoded into, into `rows` (room for the
// feed's unit_rows); the table learns them once the unit is finished.
// Needs no lock and allocates nothing: it reads only what set_up_ring
// fixed before any thread started, so the thread that claimed the unit
// calls it while the others go on.
void unit_rows(const source_window& window, int unit, std::uint8_t** rows);

// Enters a decoded unit's rows in the table, marks it done and moves the
// decoded edge over every unit done.
void finish_unit(source_window& window, int unit);

// Frees the rows above file row `first` (their slots in the ring take
// later rows); a whole source keeps every row.
void release_rows(source_window& window, int first);

// Whether every row band `band` needs is decoded.
bool band_rows_ready(const source_window& window, const band_needs& needs, int band);

// The job of one band: the source as the window has it, and the rows the
// band may read.
fill_job band_job(const fill_job& job, const source_window& window, const band_needs& needs, int band);
