// The source window: where the fill's source rows come from. The source is
// decoded unit by unit from the top of the picture down into a ring of
// rows, which the table points into while they are held. Rows are counted
// here in file order (0 at the top), as the bands and the decoder go;
// source row r (1 at the bottom) is file row H - r, at table[r - 1]. Its
// state is its own: the pipeline claims pieces and units and reports them
// done through these functions, under its lock but for touch_piece and
// rows_of_unit, as they say. Private to reproject/.
#pragma once

#include "reproject/fill.h"
#include "reproject/pipeline_plan.h"
#include "reproject/source_feed.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct source_window;
struct source_window_closer {
  void operator()(source_window* window) const;
};
using source_window_ptr = std::unique_ptr<source_window, source_window_closer>;

// The window over a feed, its ring of `budget` bytes of rows, at least
// least_window_rows, at most the whole source. Null when its memory cannot be
// had. It keeps `feed` and `needs`, which outlive it.
source_window_ptr make_source_window(const source_feed& feed, const band_needs& needs, std::size_t budget);

// Divides the ring into pieces to be touched ahead of a sequential decoder,
// so that the system provides its pages on many threads and not on the
// decoder's alone while every other thread waits for the first rows. No
// pieces: the decoder touches the ring itself.
void plan_ring_pieces(source_window& window);

// The next piece of the ring to touch, claimed; -1 when none is left.
int claim_piece(source_window& window);

// The same, for a decoder that waits for the next unit's rows: a piece
// those rows lie in, where none has claimed it yet; -1 when each of them
// is claimed (others are touching them) or none is left.
int claim_piece_for_next_unit(source_window& window);

// Touches the piece's pages. Needs no lock: no unit is decoded into a piece
// before it is finished, and no band reads rows not yet decoded.
void touch_piece(source_window& window, int piece);

// Marks a touched piece done and moves the touched edge over every piece done.
void finish_piece(source_window& window, int piece);

// Whether units are left to claim.
bool units_left(const source_window& window);

// The next unit, claimed for decoding, where it may be decoded now: the ring
// has room for its rows, touched where the ring is planned in pieces, and,
// for a feed that decodes in order, no other unit is being decoded. -1 when
// none may start.
int claim_unit(source_window& window);

// The ring rows unit `unit` is decoded into, into `rows` (room for the
// feed's unit_rows). Needs no lock and allocates nothing: it reads only
// what was fixed as the window was made, so the thread that claimed the
// unit calls it while the others go on.
void rows_of_unit(const source_window& window, int unit, std::uint8_t** rows);

// A claimed unit's end: when decoded, its rows enter the table and the
// decoded edge moves over every unit done.
void end_unit(source_window& window, int unit, bool decoded);

// Frees the rows above file row `first` (their slots in the ring take
// later rows).
void release_rows(source_window& window, int first);

// Whether every row band `band` needs is decoded.
bool band_rows_ready(const source_window& window, int band);

// The job of one band: the source as the window has it, and the rows the
// band may read.
fill_job band_job(const fill_job& job, const source_window& window, int band);
