// TIFFs in the layouts GIS tools write (tiles, one plane per channel,
// unusual sample sizes), written through libtiff: fixtures for the tests and
// seeds for the fuzzer. No test framework here, so that both can use it.
#pragma once

#include <string>

// Pixel (x, y), x from the left and y from the top, both from 0, has the
// samples value(x, y, s) for s = 0 .. samples - 1, each `bits` wide.
struct tiff_file_layout {
  int bits;
  int samples;      // all samples, extra ones (alpha) included
  int photometric;  // PHOTOMETRIC_MINISBLACK, _MINISWHITE, _RGB or _PALETTE
  bool separate;    // one plane per sample
  bool tiled;       // 16 x 16 tiles, else strips of 7 rows
  int compression;  // COMPRESSION_NONE, _LZW, ...
};

// Writes a W x H TIFF in that layout; a palette picture gets a fixed
// colormap whose entries differ in both bytes. False when libtiff refuses.
bool write_tiff_layout(const std::string& path, int W, int H, const tiff_file_layout& layout,
                       unsigned (*value)(int x, int y, int sample));
