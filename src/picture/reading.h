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
#include <memory>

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

// Decodes the picture and returns it as a 24-bit colour bitmap: greyscale,
// palette, 1-bit, 32-bit, 16-bit greyscale and 16-bit-per-channel colour
// pictures are converted (channels as the library's conversion gives them).
// nullptr when it cannot be decoded, its pixel type has no conversion to
// 24-bit colour, or a library crashed on it (no further call is then made
// on it).
picture_ptr load_picture(FREE_IMAGE_FORMAT format, std::FILE* stream);

// The raster of a 24-bit bitmap: its bits, width, height and row padding.
source_raster raster_of(FIBITMAP* picture);
