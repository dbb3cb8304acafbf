// Reading the source picture: identifying it, judging its size from the
// header, and decoding it into a 24-bit bitmap (see raster.h).
//
// JPEG is decoded by the image library (FreeImage) with its default
// options. A TIFF's directory is read by libtiff first; the layouts the
// tool's own libtiff reader takes (strips or tiles, either planar
// configuration, 1 to 16 bits per unsigned sample, greyscale, palette or
// RGB) are decoded by it, into the bytes the image library gives for the
// same pixels; every other TIFF reaches the image library's decoder only
// when its directory is sound (tiles in multiples of 16, tables of the
// right length, the sample sizes the library reads). No strip or tile
// buffer larger than the picture's own decoded size and a few MiB is ever
// allocated. Every call into a library on outside input runs with standard
// error silenced and the library's faults contained.
#pragma once

#include "picture/raster.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

// Owners that free what the library or the system hands out.
struct picture_unloader {
  void operator()(FIBITMAP* picture) const;
};
using picture_ptr = std::unique_ptr<FIBITMAP, picture_unloader>;

struct file_closer {
  void operator()(std::FILE* stream) const;
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Stream callbacks of the FreeImageIO record: each forwards to the C file
// function of the same kind on the FILE* that the library hands back as its
// handle, and passes that function's result through unchanged.
unsigned DLL_CALLCONV stream_read(void* buffer, unsigned size, unsigned count, fi_handle handle);
unsigned DLL_CALLCONV stream_write(void* buffer, unsigned size, unsigned count, fi_handle handle);
int DLL_CALLCONV stream_seek(fi_handle handle, long offset, int origin);
long DLL_CALLCONV stream_tell(fi_handle handle);

// Prepares the library for this process and routes its own diagnostics and
// those of its TIFF codec into silence, so that only the tool's texts reach
// the console. Call once before any other library call; later calls do nothing.
void prepare_image_library();

// The source, open for binary reading: nullptr when it cannot be opened or
// is not a regular file (a directory, a FIFO, a socket, a device), which is
// never waited for. Everything later reads through this one stream.
file_ptr open_source(const char* path);

// Identifies the picture format from the stream (FIF_UNKNOWN when the
// library cannot tell, or crashed trying).
FREE_IMAGE_FORMAT identify_picture(std::FILE* stream);

// Reads only the header of the identified picture for its width and height
// and puts the stream back. False when the header cannot be read. Lets the
// run judge a picture's shape before decoding any pixel.
bool read_picture_size(FREE_IMAGE_FORMAT format, std::FILE* stream, int& width, int& height);

// Whether the memory can hold the decoded 24-bit bitmap of a W x H picture
// just now: tries to allocate it and frees it again.
bool memory_can_hold_picture(int W, int H);

// ---- The source as a stream ----------------------------------------------

// A source decoded unit by unit from the top of the picture down, for the
// kinds whose bytes this gives exactly as the whole load below does:
// baseline and progressive JPEG in greyscale or colour (YCbCr or RGB), and
// every TIFF the tool's libtiff reader takes. Its rows are 3 W bytes,
// blue-green-red, as a row of the decoded bitmap.
struct streamed_source;
struct streamed_closer {
  void operator()(streamed_source* source) const;
};
using streamed_ptr = std::unique_ptr<streamed_source, streamed_closer>;

// Opens the source for `workers` decoding workers and decodes its first
// unit at once. nullptr when its kind goes through the whole load instead,
// or when it is damaged from the start (then `damaged` is set: a JPEG with
// no complete row of blocks, a TIFF whose first strip or tile libtiff
// cannot decode); the stream is then back at its start.
streamed_ptr open_streamed_source(FREE_IMAGE_FORMAT format, std::FILE* stream, unsigned workers, bool& damaged);

struct streamed_layout {
  int W;
  int H;
  int unit_rows;  // rows of one unit, the last may have fewer
  bool parallel;  // whether units may be decoded on several workers at once (else one at a time, in order)
};
streamed_layout layout_of(const streamed_source* source);

// Decodes unit `unit` (file rows from unit * unit_rows, 0 at the top) into
// rows[0], rows[1], ..., on worker `worker` (below the workers asked for).
// False when its data turns out damaged.
bool decode_streamed_unit(streamed_source* source, unsigned worker, int unit, std::uint8_t* const* rows);

// Whether a JPEG's data ended before its picture did (libjpeg then fills
// the rest, as the whole load does).
bool streamed_source_cut_short(const streamed_source* source);

// ---- The source decoded whole --------------------------------------------

// Decodes the picture and returns it as a 24-bit colour bitmap: greyscale,
// palette, 1-bit, 32-bit, 16-bit greyscale and 16-bit-per-channel colour
// pictures are converted (channels as the library's conversion gives them).
// nullptr when it cannot be decoded, its data is damaged (a JPEG with no
// complete row of blocks, a TIFF strip or tile libtiff cannot decode), its
// pixel type has no conversion to 24-bit colour, or a library crashed on it
// (no further call is then made on it). `cut_short` tells whether a JPEG's
// data ended before its picture did (the library's picture is then
// completed by libjpeg).
picture_ptr load_picture(FREE_IMAGE_FORMAT format, std::FILE* stream, bool& cut_short);

// The raster of a 24-bit bitmap, its row table kept in `rows`.
source_raster raster_of(FIBITMAP* picture, std::vector<const std::uint8_t*>& rows);
