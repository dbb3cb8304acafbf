// Private to picture access: a JPEG read through libjpeg with the image
// library's own decoder settings (the fast integer DCT, no fancy
// upsampling), rows from the top of the picture down, converted to
// blue-green-red as the library's load and its conversion to 24-bit colour
// give them:
// - greyscale: three equal channels;
// - YCbCr, RGB and other three- or four-component pictures: the first
//   three components as red, green and blue;
// - CMYK and YCCK (Adobe's inverted form and the plain one alike): each of
//   cyan, magenta and yellow times black, divided by 255, as red, green and
//   blue.
// The file is read at offsets from where the JPEG starts; the stream itself
// is never moved.
#pragma once

#include "picture/picture_access.h"
#include "platform/files.h"

#include <cstdint>
#include <cstdio>
#include <memory>

struct jpeg_reader;
struct jpeg_reader_closer {
  void operator()(jpeg_reader* reader) const;
};
using jpeg_reader_ptr = std::unique_ptr<jpeg_reader, jpeg_reader_closer>;

// Reads the markers up to the first scan. The outcome is ready,
// not_a_picture (no readable header), refused (a component count the
// library makes no colour picture of; the reader still knows the size) or
// no_memory (no reader).
struct jpeg_header {
  source_outcome outcome;
  jpeg_reader_ptr reader;
};
jpeg_header read_jpeg_header(const source_file* file, std::uint64_t start);

int jpeg_width(const jpeg_reader* reader);
int jpeg_height(const jpeg_reader* reader);

// Starts decoding; a progressive or multi-scan file is read whole into
// libjpeg's coefficient arrays here. ready, damaged (no picture at all) or
// no_memory.
source_outcome start_jpeg(jpeg_reader* reader);

// The memory libjpeg holds for this picture once started, as far as it
// tells: its coefficient arrays and row buffers.
std::size_t jpeg_state_bytes(const jpeg_reader* reader);

// The next `count` rows into rows[0], rows[1], ... (3 W bytes each). ready,
// damaged (its data cannot be decoded, or holds no complete row of blocks)
// or no_memory. With the last rows the file is read on to its end, as the
// library's load reads it: an error there (a table that cannot be read)
// makes the file damaged, as the library then loads no picture.
source_outcome read_jpeg_rows(jpeg_reader* reader, int count, std::uint8_t* const* rows);

// What libjpeg found wrong with the data it made the picture of:
// - cut_short: the data ended before the picture did (libjpeg fills the
//   rest, as the library's load does): a scan that stops early, at the end
//   of the file or at a marker, or a progressive file that ends before its
//   coefficients are complete; a file that lacks only its final EOI marker
//   is whole;
// - corrupt: a warning of corrupt data anywhere in the file (a bad code,
//   bytes where a marker is due, a scan that repeats or contradicts the
//   ones before it), or a marker libjpeg does not know, which it passes
//   over as the library's load lets it. A progressive file is read no
//   further than its first scan out of order, so that repeated scans cost
//   no more work than the file's sound part.
source_damage jpeg_damage(const jpeg_reader* reader);
