// Private to picture access: the TIFF side of reading. libtiff reads the
// first directory and judges who decodes the picture; the tool's own reader
// decodes the layouts it takes, on libtiff. Both read the file from the
// stream's current position on, where the TIFF starts, by offset: the
// stream itself is never moved.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <cstdio>
#include <memory>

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

// The library's conversion of a decoded bitmap of any supported pixel type
// to 24-bit colour; releases its argument. nullptr when there is none.
FIBITMAP* as_24_bit_colour(FIBITMAP* decoded);

// The tool's reader, decoding the first image unit by unit from the top
// down: libtiff undoes the layout into rows of whole samples, which fill
// small bitmaps of the image library's own types, made 24-bit colour by
// as_24_bit_colour. A unit is one or more rows of strips or tiles, which
// may be decoded on several workers at once, each through a libtiff handle
// of its own that reads the one open file at offsets; or, for a picture in
// strips too large to hold (one strip for the whole picture, say), a few
// rows read in order through TIFFReadScanline, one handle per plane.
struct tiff_decoder;
struct tiff_decoder_closer {
  void operator()(tiff_decoder* decoder) const;
};
using tiff_decoder_ptr = std::unique_ptr<tiff_decoder, tiff_decoder_closer>;

// For `workers` workers; nullptr when the reader does not take the file.
tiff_decoder_ptr open_tiff_decoder(std::FILE* stream, unsigned workers);

struct tiff_units {
  int W;
  int H;
  int unit_rows;
  bool parallel;
};
tiff_units units_of(const tiff_decoder* decoder);

// Decodes unit `unit` into rows[0], rows[1], ... (3 W bytes each,
// blue-green-red, top row first). False when libtiff cannot decode its data.
bool decode_tiff_unit(tiff_decoder* decoder, unsigned worker, int unit, std::uint8_t* const* rows);

// The whole picture through the same reader, as a 24-bit bitmap; nullptr
// when it cannot be decoded.
FIBITMAP* load_tiff_with_libtiff(std::FILE* stream);
