// Picture access: the source picture, read. One opened source that knows
// its size and how it is decoded, and hands its rows out unit by unit from
// the top of the picture down: 3 W bytes a row, blue-green-red, the fill's
// source row layout (reproject/fill.h).
//
// The image library (FreeImage) identifies the picture and nothing more;
// identification picks the format's reader: JPEG's (jpeg/, libjpeg) or
// TIFF's (tiff/, libtiff), each giving the bytes the image library's load
// and its conversion to 24-bit colour give (jpeg/jpeg_reader.h and
// tiff/tiff_directory.h list the kinds). The header is read once, when the
// source is opened. No library call on the file's data is ever made outside
// these readers, and none of them prints. The other headers of the folder
// are private to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Prepares the image library for identification and routes its own
// diagnostics and libtiff's global ones into silence. Call once before any
// other call here; later calls do nothing.
void prepare_image_library();

// How a step of reading went.
enum class source_outcome {
  ready,          // the step succeeded
  cannot_open,    // the path cannot be opened for reading, or is no regular file
  not_a_picture,  // neither JPEG nor TIFF, or its header cannot be read
  refused,        // a JPEG or TIFF of a kind that is not read (Lab colour, floating-point samples, ...)
  damaged,        // its data cannot be decoded
  no_memory       // the memory cannot hold what decoding it takes
};

struct source_picture;
struct source_picture_closer {
  void operator()(source_picture* source) const;
};
using source_picture_ptr = std::unique_ptr<source_picture, source_picture_closer>;

struct opened_picture {
  source_outcome outcome;  // ready, cannot_open, not_a_picture or no_memory
  source_picture_ptr source;
};

// Opens `path` for binary reading (a regular file only, never waiting for a
// FIFO or a device), identifies it, and reads and judges its JPEG header or
// TIFF directory.
opened_picture open_source_picture(const char* path);

// The bytes of one of the source's rows as it is handed out: 3 W.
inline std::size_t source_row_bytes(int W) { return 3 * static_cast<std::size_t>(W > 0 ? W : 0); }

struct picture_size {
  int W;
  int H;
};
picture_size size_of(const source_picture* source);

// Sets decoding up for at most `at_once` units decoded at the same time,
// the decoders' own buffers within `budget` bytes where the kind allows
// (fewer decoders serve by turns otherwise), and decodes the first unit, so
// that data damaged from the start is found before any work. ready,
// refused, damaged or no_memory.
source_outcome start_decoding(source_picture* source, unsigned at_once, std::size_t budget);

struct decoding_layout {
  int W;
  int H;
  int unit_rows;            // rows of one unit, the last may have fewer
  bool parallel;            // units may be decoded on several threads at once (else one at a time, in order)
  std::size_t state_bytes;  // what the decoders hold while the run lasts
};
decoding_layout layout_of(const source_picture* source);

// The layout start_decoding with these arguments would give, foreseen from
// the header before anything large is made (libjpeg's coefficient arrays
// for a progressive JPEG, the TIFF decoders' buffers, the first unit among
// them), so that the run can weigh it first. ready, refused or no_memory.
struct foreseen_decoding {
  source_outcome outcome;
  decoding_layout layout;
};
foreseen_decoding foresee_decoding(const source_picture* source, unsigned at_once, std::size_t budget);

// Decodes unit `unit` (file rows from unit * unit_rows, 0 at the top) into
// rows[0], rows[1], ...; on any thread, several at once where the layout
// says parallel. ready, damaged or no_memory.
source_outcome decode_unit(source_picture* source, int unit, std::uint8_t* const* rows);

// What decoding found wrong with data it could still make a picture of
// (a JPEG's: libjpeg fills in what it lacks, as the library's load does):
// nothing, data that ended before the picture did, or data that is wrong
// (libjpeg's warnings of corrupt data: bad codes, extraneous bytes, scans
// out of their order; a marker it does not know). Known once the last unit is decoded.
enum class source_damage { none, cut_short, corrupt };
source_damage damage_of(const source_picture* source);

// Whether the source's file is still as it was when it was opened, so that
// every row read came from the one picture (platform/files.h says what is
// compared). Asked once the last row is read.
bool source_unchanged(const source_picture* source);
