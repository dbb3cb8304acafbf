// Private to picture access: the TIFF unit decoder. A unit is one or more
// rows of strips or tiles, decoded on whichever thread asks for it through
// a libtiff handle no other thread is using; or, for a picture in strips
// too large to hold (one strip for the whole picture, say), a few rows read
// in order through TIFFReadScanline. The samples are unpacked and made
// 24-bit colour here (see tiff_directory.h for each kind).
//
// Where the file's strip or tile tables are plain, the handles hold no
// tables: the decoder reads the slice of offsets and byte counts a unit
// needs from the file, reads each block's bytes itself and hands them to
// libtiff's codec (TIFFReadFromUserBuffer). Every handle's buffers are
// counted in the decoder's state; where they would pass the budget, fewer
// handles serve by turns.
#pragma once

#include "picture/picture_access.h"
#include "picture/tiff/tiff_directory.h"

#include <cstddef>
#include <cstdint>
#include <memory>

struct tiff_decoder;
struct tiff_decoder_closer {
  void operator()(tiff_decoder* decoder) const;
};
using tiff_decoder_ptr = std::unique_ptr<tiff_decoder, tiff_decoder_closer>;

// For at most `at_once` units decoded at the same time, with at most
// `budget` bytes of decoder state where more than one handle would pass it.
// The outcome is ready, damaged (libtiff cannot open its directory again)
// or no_memory; the decoder is there when it is ready.
struct opened_tiff_decoder {
  source_outcome outcome;
  tiff_decoder_ptr decoder;
};
opened_tiff_decoder open_tiff_decoder(const positioned_file& file, const tiff_directory& directory, unsigned at_once,
                                      std::size_t budget);

struct tiff_units {
  int unit_rows;
  bool parallel;            // units may be decoded on several threads at once
  std::size_t state_bytes;  // every handle's buffers and tables
};
tiff_units units_of(const tiff_decoder* decoder);

// The units a decoder opened with these arguments would have, and what it
// would hold, planned from the directory alone: nothing large is made.
// False when the memory for planning cannot be had.
bool foresee_tiff_units(const positioned_file& file, const tiff_directory& directory, unsigned at_once,
                        std::size_t budget, tiff_units& units);

// Decodes unit `unit` (file rows from unit * unit_rows, 0 at the top) into
// rows[0], rows[1], ... (3 W bytes each, blue-green-red), through a free
// handle, or when every handle is busy, the unit's own by turns. ready,
// damaged or no_memory.
source_outcome decode_tiff_unit(tiff_decoder* decoder, int unit, std::uint8_t* const* rows);
