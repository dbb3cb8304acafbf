// Private to picture access: the TIFF side of reading. libtiff reads the
// first directory and judges who decodes the picture; the tool's own reader
// decodes the layouts it takes, on libtiff. Both read from the stream's
// current position, where the TIFF starts, and put it back.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>

// A size from a file's header as an int: values past INT_MAX become INT_MAX.
int clamp_to_int(std::uint64_t value);

// Who decodes a TIFF.
// - tool_reader: the tool's libtiff reader; it gives the bytes the image
//   library gives for the same pixels.
// - image_library: a layout the tool's reader does not take, or one the
//   image library decodes in its own way (which is then kept); its
//   directory has been found sound for the library's decoder.
// - refused: neither may take it.
enum class tiff_route { tool_reader, image_library, refused };

struct tiff_verdict {
  tiff_route route = tiff_route::refused;
  bool reader_takes = false;  // the tool's reader could decode it, whatever the route
  int width = 0;              // from the directory, when libtiff could read it
  int height = 0;
  bool sized = false;
};

// Reads the first directory through libtiff and judges it. The largest
// strip or tile buffer allowed is the picture's own decoded size or
// block_allowance, whichever is larger: a file claiming more is refused
// before anything is allocated for it.
constexpr unsigned long long block_allowance = 8ull << 20;
tiff_verdict judge_tiff(std::FILE* stream);

// Decodes the first image through the tool's reader: libtiff undoes the
// layout band by band into bitmaps of the image library's own types, each
// made 24-bit colour by `to_24_bits` (which releases its argument), and
// the whole picture is returned as a 24-bit bitmap. nullptr when it cannot.
FIBITMAP* load_tiff_with_libtiff(std::FILE* stream, FIBITMAP* (*to_24_bits)(FIBITMAP*));
