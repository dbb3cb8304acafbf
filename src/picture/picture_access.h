// Picture access: the only place that touches the image library (FreeImage),
// libtiff or the bytes of a bitmap.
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

// Calls into the library on outside input (identify, read the header, load)
// run with standard error silenced and the library's faults contained:
// an assertion or crash inside the library makes the call fail instead of
// ending the process.

// Identifies the picture format from the open stream.
FREE_IMAGE_FORMAT identify_picture(FreeImageIO& io, std::FILE* stream);

// Reads only the header of the identified picture for its width and height,
// then returns the stream to where it was. False when the header cannot be
// read. Lets the run judge a picture's shape before decoding all its pixels.
bool read_picture_size(FREE_IMAGE_FORMAT format, FreeImageIO& io, std::FILE* stream, int& width, int& height);

// Whether the memory can hold the decoded 24-bit bitmap of a W x H picture
// just now: tries to allocate it and frees it again.
bool memory_can_hold_picture(int W, int H);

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

// ---- Writing the result ---------------------------------------------------
//
// The result is written by the tool's own writer on libtiff, strip by strip
// as the strips are made. The file is the one FreeImage_Save(FIF_TIFF, ...,
// TIFF_DEFAULT) writes for an N x N 24-bit bitmap: RGB, 8 bits a channel, LZW
// with the horizontal predictor, the top row first, in strips of
// tiff_rows_per_strip(N) rows in order, 72 pixels per inch; byte for byte
// the same for a classic TIFF. A BigTIFF carries the same tags.
//
// The rows handed to the writer are the target's own: 3 N bytes each in
// blue-green-red order (target_byte's layout).

// Rows per strip for an N-pixel-wide result: libtiff's default strip of
// about 8 KiB, at least one row (one row for N >= 2731).
int tiff_rows_per_strip(int N);

// The most bytes libtiff's LZW can make of `rows` rows of N pixels.
std::size_t strip_size_bound(int N, int rows);

// A bound the result file of side N cannot exceed: every strip at its bound,
// the two strip tables and the directory.
std::uint64_t tiff_file_size_bound(int N);

// Whether the result must be a BigTIFF: its bound passes the classic 4 GiB.
bool needs_big_tiff(int N);

// A compressor of strips, through libtiff's own codec in a TIFF handle of its
// own that writes to memory: one per thread. nullptr when memory is short.
struct strip_encoder;
strip_encoder* open_strip_encoder(int N);
void close_strip_encoder(strip_encoder* encoder);

// Compresses one strip's rows (row_count of them, at most
// tiff_rows_per_strip(N), top row first) into `out`, which holds `capacity`
// bytes (strip_size_bound suffices). Returns the compressed size, 0 on failure.
std::size_t encode_strip(strip_encoder* encoder, const std::uint8_t* rows, int row_count, std::uint8_t* out,
                         std::size_t capacity);

// The result file while it is written: a new temporary file in the current
// directory, registered for removal on interruption. nullptr when it cannot
// be created.
struct tiff_output;
tiff_output* open_tiff_output(int N, bool big);

// Appends the next strip's compressed bytes. False when any write failed
// (libtiff's own limits included); the output must then be abandoned.
bool append_strip(tiff_output* output, const std::uint8_t* bytes, std::size_t size);

// Writes the directory, checks every write, flushes the file to the disk and
// renames it over `name`, replacing an earlier file atomically. On any
// failure the temporary file is removed and an earlier file of that name
// stays whole. Frees the output either way; returns whether it was saved.
bool finish_tiff_output(tiff_output* output, const std::string& name);

// Removes the temporary file and frees the output; nullptr is allowed.
void abandon_tiff_output(tiff_output* output);

// The whole writer in one thread: saves an N x N target held in memory
// (rows of 3 N bytes, bottom row first) under `name`, as a BigTIFF when `big`.
bool save_tiff(const std::uint8_t* bits, int N, const std::string& name, bool big);

// Frees a bitmap; nullptr is allowed.
void release_picture(FIBITMAP* picture);
