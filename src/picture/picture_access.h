// Picture access: the only place that touches the image library (FreeImage)
// or the bytes of a bitmap.
//
// Memory contract of a bitmap, source and target alike:
// - 24 bits per pixel, three bytes in the order blue (channel 0), green
//   (channel 1), red (channel 2);
// - rows are numbered from 1; row 1 is the first row in memory and the
//   bottom row of the picture, rows follow upward;
// - columns are numbered from 1, column 1 at the left edge;
// - a row of a W-pixel source occupies 3 W + pad bytes, where pad is the
//   library's true row padding (pitch - 3 W, 0 to 3);
// - a target of side N (a multiple of 20) has rows of exactly 3 N bytes.
// Every byte is reached through source_byte and target_byte.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Stream callbacks of the FreeImageIO record: each forwards to the C file
// function of the same kind on the FILE* that the library hands back as its
// handle, and passes that function's result through unchanged.
unsigned DLL_CALLCONV stream_read(void* buffer, unsigned size, unsigned count, fi_handle handle);
unsigned DLL_CALLCONV stream_write(void* buffer, unsigned size, unsigned count, fi_handle handle);
int DLL_CALLCONV stream_seek(fi_handle handle, long offset, int origin);
long DLL_CALLCONV stream_tell(fi_handle handle);

// The record with the four callbacks above.
FreeImageIO stream_io();

// Prepares the library for this process and routes its own diagnostics and
// those of its TIFF codec into silence, so that only the tool's texts reach
// the console. Call once before any other library call; later calls do nothing.
void prepare_image_library();

// Calls into the library on outside input (identify, read the header, load,
// save) run with standard error silenced and the library's faults contained:
// an assertion or crash inside the library makes the call fail instead of
// ending the process.

// Identifies the picture format from the open stream.
FREE_IMAGE_FORMAT identify_picture(FreeImageIO& io, std::FILE* stream);

// Reads only the header of the identified picture for its width and height,
// then returns the stream to where it was. False when the header cannot be
// read. Lets the run judge a picture's shape before decoding all its pixels.
bool read_picture_size(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream, int& width, int& height);

// Loads the picture from the stream with the library's default options and
// returns it as a 24-bit colour bitmap: greyscale, palette, 1-bit, 32-bit,
// 16-bit greyscale and 16-bit-per-channel colour pictures are converted
// (channels as the library's conversion gives them). Returns nullptr when
// the library yields no bitmap or the decoded pixel type has no conversion
// to 24-bit colour.
FIBITMAP* load_picture(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream);

// Width, height and pixel memory of a bitmap.
int picture_width(FIBITMAP* picture);
int picture_height(FIBITMAP* picture);
std::uint8_t* picture_bits(FIBITMAP* picture);

// The row padding of a 24-bit bitmap: its row pitch less 3 W bytes.
int row_padding(FIBITMAP* picture);

// The source byte of (row, column, channel) in a source of width W and row
// padding pad. Row and column are whole numbers within the picture.
inline std::uint8_t source_byte(const std::uint8_t* bits, int W, int pad, std::int64_t row,
                                std::int64_t column, int channel) {
  const std::int64_t stride = 3 * static_cast<std::int64_t>(W) + pad;
  return bits[(column - 1) * 3 + (row - 1) * stride + channel];
}

// The address of the target byte of (row, column, channel) in a target of side N.
inline std::uint8_t* target_byte(std::uint8_t* bits, int N, std::int64_t row, std::int64_t column,
                                 int channel) {
  return bits + (column - 1) * 3 + (row - 1) * 3 * static_cast<std::int64_t>(N) + channel;
}

// Allocates an N x N 24-bit target whose pixel bytes are not yet written
// (the fill writes them all); nullptr when the memory cannot hold it.
// Release it with release_target.
FIBITMAP* allocate_target(int N);
void release_target(FIBITMAP* target);

// Saves the bitmap as a TIFF file (the library's default TIFF options) under
// `name` in the current directory. The picture is written to a temporary file
// beside it, checked write by write, flushed to the disk and only then renamed
// over `name`: a failed save leaves no file behind, and an earlier file of that
// name stays whole. Returns whether the file was saved completely.
bool save_tiff(FIBITMAP* picture, const std::string& name);

// Frees a bitmap; nullptr is allowed.
void release_picture(FIBITMAP* picture);
