// Writing the result: the tool's own TIFF writer on libtiff, strip by strip
// as the strips are made, each compressed on the worker that made it.
//
// The file is the one FreeImage_Save(FIF_TIFF, ..., TIFF_DEFAULT) writes for
// an N x N 24-bit bitmap: RGB, 8 bits a channel, LZW with the horizontal
// predictor, the top row first, in strips of tiff_rows_per_strip(N) rows in
// order, 72 pixels per inch; byte for byte the same for a classic TIFF. A
// BigTIFF carries the same tags.
//
// The rows handed to the writer are the target's own: 3 N bytes each in
// blue-green-red order (a result row, reproject/fill.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The bytes of one of the result's rows, as they are handed to the writer
// and stored before compression: 3 N.
inline std::size_t result_row_bytes(int N) { return 3 * static_cast<std::size_t>(N > 0 ? N : 0); }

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

// How many whole strips an encoder asked for it compresses at once, each
// its own search, where it is given that many: sixteen where the vector
// path in use has the lanes' search (AVX-512), else two.
int strips_compressed_at_once();

// A compressor of strips: libtiff's LZW with the horizontal predictor, byte
// for byte, with a dictionary of its own that is searched faster; one per
// thread. With `sixteen`, it compresses strips_compressed_at_once() strips
// at once where a call gives it that many (and holds the memory for it),
// else two. nullptr when memory is short.
struct strip_encoder;
struct encoder_closer {
  void operator()(strip_encoder* encoder) const;
};
using encoder_ptr = std::unique_ptr<strip_encoder, encoder_closer>;
encoder_ptr open_strip_encoder(int N, bool sixteen);

// What one encoder for side N holds, with or without `sixteen`: its
// dictionaries and the rows of the strips it compresses at once.
std::size_t strip_encoder_bytes(int N, bool sixteen);

// Compresses one strip's rows (row_count of them, at most
// tiff_rows_per_strip(N), top row first) into `out`, which holds `capacity`
// bytes (strip_size_bound suffices). Returns the compressed size, 0 on failure.
std::size_t encode_strip(strip_encoder* encoder, const std::uint8_t* rows, int row_count, std::uint8_t* out,
                         std::size_t capacity);

// Compresses the strips of `row_count` rows (whole strips of
// tiff_rows_per_strip(N) rows but for the last, top row first), strip k
// into out + k capacity and its size into sizes[k], several strips at a
// time (their searches overlap). False when one would not fit its capacity.
bool encode_strips(strip_encoder* encoder, const std::uint8_t* rows, int row_count, std::uint8_t* out,
                   std::size_t capacity, std::size_t* sizes);

// The result file while it is written (see open_result_file in platform/result_file.h:
// unnamed until complete where the system allows it). Freeing an output
// that was not finished removes it and leaves an earlier file whole.
struct tiff_output;
struct output_abandoner {
  void operator()(tiff_output* output) const;
};
using output_ptr = std::unique_ptr<tiff_output, output_abandoner>;

// Checks that `name` may take the result (see open_result_file) and opens
// the file for an N x N result. nullptr when the name is refused or no file
// can be made.
output_ptr open_tiff_output(const std::string& name, int N, bool big);

// Appends the next strip's compressed bytes. False when any write failed
// (libtiff's own limits and a file size limit included).
bool append_strip(tiff_output* output, const std::uint8_t* bytes, std::size_t size);

// Writes the directory, checks every write, flushes the file to the disk and
// gives it its name, replacing an earlier file atomically. On any failure
// nothing is left and an earlier file of that name stays whole. Frees the
// output either way; returns whether it was saved.
bool finish_tiff_output(output_ptr output);
