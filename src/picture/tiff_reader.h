// Private to picture access: the fallback decoder for TIFF layouts that the
// image library cannot decode, on libtiff. Both read from the stream's
// current position, where the TIFF starts.
#pragma once

#include <FreeImage.h>

#include <cstdio>

// The width and height of the first image, from its directory alone; the
// stream is then put back where it was. False when libtiff cannot read it.
bool read_tiff_size_with_libtiff(std::FILE* stream, int& width, int& height);

// Decodes the first image (strips or tiles, either planar configuration, 1
// to 16 bits per unsigned sample, greyscale, palette or RGB, extra samples
// dropped) band by band into bitmaps of the image library's own types, each
// made 24-bit colour by `to_24_bits` (which releases its argument), and
// returns the whole picture as a 24-bit bitmap. nullptr when it cannot.
FIBITMAP* load_tiff_with_libtiff(std::FILE* stream, FIBITMAP* (*to_24_bits)(FIBITMAP*));
