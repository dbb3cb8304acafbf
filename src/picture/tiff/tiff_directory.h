// Private to picture access: a TIFF's first directory, read through libtiff
// once into what decoding needs, and the verdict on it.
//
// The kinds and how each becomes 24-bit colour (the bytes the image library
// gives for the same pixels, or libtiff's own reading where the library's
// is plainly wrong):
// - greyscale and white-is-zero of 1 to 16 bits, and palette pictures of 1
//   to 8 bits, extra samples (alpha) dropped;
// - RGB of 1 to 16 bits a sample, extra samples dropped;
// - CMYK (and CMY) of 8 or 16 bits: each of red, green and blue is
//   (max - C)(max - K) / max for its ink, in strips as the library's CMYK
//   load gives it and in tiles, where the library reads the inks as colours;
// - YCbCr compressed as JPEG: libjpeg's own conversion to RGB, as libtiff's
//   RGBA interface (the library's reading) uses it;
// - other YCbCr: libtiff's RGBA interface, block by block.
// Lab colour, palette pictures without their colour map, signed and
// floating-point samples and the other colour spaces are refused.
#pragma once

#include "picture/tiff/tiff_io.h"

#include <cstdint>
#include <vector>

enum class tiff_colours { grey, palette, rgb, cmyk, jpeg_ycbcr, rgba_interface };

struct tiff_layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  bool tiled = false;
  std::uint32_t block_width = 0;   // a tile's, or a strip's (the whole width)
  std::uint32_t block_height = 0;  // a tile's, or the rows of a strip
  tiff_colours colours = tiff_colours::grey;
  int used = 1;  // samples taken per pixel: 1 (grey, palette), 3 (RGB, CMY) or 4 (CMYK)
  bool inverted = false;  // white is zero
};

// A palette entry as bytes.
struct tiff_colour {
  std::uint8_t blue, green, red;
};

// The file's own strip or tile tables, where they are plain (one entry per
// strip or tile in each, of a TIFF integer type), so that the decoders can
// read the slices they need from the file instead of each holding both
// tables whole.
struct tiff_tables {
  bool plain = false;
  // libtiff loads both tables whole into every handle all the same: its
  // JPEG codec reads the first tile's own subsampling when a YCbCr
  // directory does not state it, and asking for that tile's place loads
  // them.
  bool loaded_by_libtiff = false;
  bool little_endian = true;
  std::uint64_t offsets_at = 0;  // where each table's values start
  std::uint64_t counts_at = 0;
  int offset_size = 4;  // bytes per value: 2, 4 or 8
  int count_size = 4;
  std::uint64_t entries = 0;
};

struct tiff_directory {
  bool sized = false;  // width and height could be read
  int width = 0;
  int height = 0;
  bool decodable = false;  // a kind the reader takes, within the bounds below
  tiff_layout layout;
  std::vector<tiff_colour> palette;  // 256 entries for a palette picture
  tiff_tables tables;
  std::uint64_t blocks = 0;           // strips or tiles, every plane
  std::uint64_t block_bytes = 0;      // one decoded strip or tile (of one plane)
  std::uint64_t largest_stored = 0;   // the most bytes one is read with, where known (plain tables, or few blocks; else 0)
  bool out_of_memory = false;         // libtiff could not allocate while reading it
};

// The largest strip or tile buffer allowed is the picture's own decoded
// size or block_allowance, whichever is larger: a file claiming more is
// refused before anything is allocated for it.
constexpr unsigned long long block_allowance = 8ull << 20;

// The bytes libtiff reads a block stored in `stored` bytes with: a count
// past 1 MiB and ten decoded blocks is cut to that, as libtiff cuts it; one
// past the largest signed 64-bit size is no count at all, 0.
inline std::uint64_t bytes_libtiff_reads(std::uint64_t stored, std::uint64_t block_bytes) {
  if (stored > static_cast<std::uint64_t>(INT64_MAX)) {
    return 0;
  }
  if (stored > (1u << 20) && block_bytes != 0 && (stored - 4096) / 10 > block_bytes) {
    return block_bytes * 10 + 4096;
  }
  return stored;
}

// Reads the first directory of the TIFF in `file` and judges it. False when
// libtiff cannot read it at all.
bool read_tiff_directory(const positioned_file& file, tiff_directory& directory);

// Sets a handle up to give what the layout says it gives: YCbCr compressed
// as JPEG comes out of libjpeg as RGB.
void prepare_tiff_handle(TIFF* tiff, const tiff_layout& layout);
