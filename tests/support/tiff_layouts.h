// TIFFs in the layouts GIS tools write (tiles, one plane per channel,
// unusual sample sizes), written through libtiff: fixtures for the tests and
// seeds for the fuzzer. No test framework here, so that both can use it.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

// Pixel (x, y), x from the left and y from the top, both from 0, has the
// samples value(x, y, s) for s = 0 .. samples - 1, each `bits` wide.
struct tiff_file_layout {
  int bits;
  int samples;      // all samples, extra ones (alpha) included
  int photometric;  // PHOTOMETRIC_MINISBLACK, _MINISWHITE, _RGB, _PALETTE or _SEPARATED (CMYK)
  bool separate;    // one plane per sample
  bool tiled;       // 16 x 16 tiles, else strips of `rows` rows
  int compression;  // COMPRESSION_NONE, _LZW, ...
  int rows = 7;     // rows per strip; 0: the whole picture in one strip (a plane's)
};

// Sets the fields of a W x H picture of 8-bit samples on a TIFF open for
// writing, in strips of `rows` rows (0: none set, for tiles).
void set_tiff_fields(TIFF* tiff, std::uint32_t W, std::uint32_t H, int samples, int photometric, int compression,
                     std::uint32_t rows);

// Writes a W x H TIFF in that layout; a palette picture gets a fixed
// colormap whose entries differ in both bytes. False when libtiff refuses.
bool write_tiff_layout(const std::string& path, int W, int H, const tiff_file_layout& layout,
                       unsigned (*value)(int x, int y, int sample));

// A little-endian classic TIFF put together entry by entry, for directories
// no writer would make: tiles that are no multiple of 16, tables of the
// wrong length, tags left out, tags stated twice (in the order given).
// Each entry's values are written as SHORTs (type 3) or LONGs (type 4);
// `pixels` follows the directory, and the value pixels_at (a placeholder)
// in any entry stands for its offset, pixels_after(n) for n bytes past it.
struct tiff_entry {
  std::uint16_t tag;
  std::uint16_t type;  // 3 or 4
  std::vector<std::uint32_t> values;
};
constexpr std::uint32_t pixels_at = 0xFFFFFFFFu;
constexpr std::uint32_t pixels_after(std::uint32_t n) { return 0xFFF00000u + n; }
std::string handmade_tiff(std::vector<tiff_entry> entries, const std::string& pixels);

// A 64 x 32 RGB TIFF in one tile of 65536 x 65536 pixels (12 GiB decoded)
// whose only tile holds 64 bytes: a tile far larger than the picture.
std::string huge_tile_tiff();

// A W x H TIFF of 8-bit samples, LZW-compressed in strips of `rows` rows
// (or 16 x 16 tiles where `rows` is 0), each block of smooth content but
// block `garbage_at`, which holds `garbage` as its compressed bytes (LZW
// codes that do not decode). False when libtiff refuses.
bool write_tiff_with_garbage_block(const std::string& path, std::uint32_t W, std::uint32_t H, int samples,
                                   int photometric, std::uint32_t rows, std::uint32_t garbage_at,
                                   const std::string& garbage);
