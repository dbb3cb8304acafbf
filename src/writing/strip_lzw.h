// The result's strips compressed as libtiff compresses them (LZW with the
// horizontal predictor, 8-bit RGB), byte for byte, with a faster
// dictionary. Private to writing/; tiff_writer.cpp uses it.
//
// LZW's output depends only on which strings the dictionary holds, never on
// how it is searched: libtiff's own search (an open-addressed table of 9001
// sixteen-byte entries probed by double hashing) finds exactly the strings
// entered since the last clear. The codes, their widths and the clears are
// libtiff's choices, made here at the same points:
// - a clear code first, then one code for each longest known string;
// - each new string takes the next free code, from 258; when that reaches
//   4094 a clear follows at once (at the code width in use), and the width
//   starts again at 9 bits;
// - otherwise the width grows by one bit as soon as the next free code no
//   longer fits it;
// - otherwise, once the bytes read since the last clear pass a checkpoint,
//   the checkpoint moves 10000 bytes on and the ratio of bytes to code bits
//   (times 256, whole numbers) is compared with the last one: where it has
//   not grown the table is cleared; the checkpoint is never reset;
// - at the end the pending string's code, then (its entry counted, as
//   above) a clear where the table would be full or a wider code where the
//   next would not fit, then the end-of-information code, the bits packed
//   from the most significant on and the last byte filled with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The dictionary: one slot per entry (its code and key, strip_lzw.cpp), all
// ones when empty (no entry has prefix 4095). 32768 slots, 128 KiB.
struct lzw_dictionary {
  std::unique_ptr<std::uint32_t[]> slots;  // cleared as each strip starts, untouched until then
};

// What a dictionary's memory takes.
extern const std::size_t lzw_dictionary_bytes;

// Makes the dictionary's memory; false when it cannot be had.
bool make_lzw_dictionary(lzw_dictionary& dictionary);

// Compresses `size` bytes into `out`, which holds `capacity` bytes, as
// libtiff's LZW compresses one strip. Returns the compressed size, 0 when
// `capacity` is too small.
std::size_t lzw_compress(lzw_dictionary& dictionary, const std::uint8_t* bytes, std::size_t size, std::uint8_t* out,
                         std::size_t capacity);

// Two strips of the same size compressed at once, each as lzw_compress
// compresses it (into its own `out`, each its own dictionary), byte after
// byte of both: the searches of one strip wait on their slots' loads, one
// after the other, and two strips' searches overlap. Strips of different
// sizes are compressed one after the other.
struct lzw_strip {
  const std::uint8_t* bytes;
  std::size_t size;
  std::uint8_t* out;
  std::size_t capacity;
};
void lzw_compress_two(lzw_dictionary (&dictionaries)[2], const lzw_strip (&strips)[2], std::size_t (&sizes)[2]);

// Sixteen strips of one size at once, each its own lane, each as
// lzw_compress compresses it, where the vector path in use has the search
// (AVX-512: lzw_lanes.h). The lanes' dictionaries and a run's codes, their
// memory first touched by the search that uses it (on its worker's thread).
struct lzw_lane_dictionaries {
  std::unique_ptr<std::uint32_t[]> slots;
  std::unique_ptr<std::uint32_t[]> codes;
  std::unique_ptr<std::uint8_t[]> run;  // a run's bytes: predicted (strips of one row), and as columns
};
constexpr int lzw_strips_at_once = 16;
// What the lanes' memory takes; whether the path in use has the search.
extern const std::size_t lzw_lane_dictionaries_bytes;
bool lzw_lanes_in_use();
// Makes the lanes' memory; false when it cannot be had.
bool make_lzw_lane_dictionaries(lzw_lane_dictionaries& dictionaries);
// Compresses 16 strips of `size` bytes, strip k into out + k capacity, its
// size into sizes[k] (0 where it did not fit): either their predicted
// bytes, strip k at bytes + k size (with 16 bytes readable past the last
// strip's end), or (bytes null) strips of one result row each, row k at
// rows + k size, predicted as they are searched. False where the path in
// use has no such search (nothing is compressed then) or `size` is 0 or
// past 2^26.
bool lzw_compress_sixteen(lzw_lane_dictionaries& dictionaries, const std::uint8_t* bytes, const std::uint8_t* rows,
                          std::size_t size, std::uint8_t* out, std::size_t capacity, std::size_t* sizes);

// `row_count` rows of N blue-green-red pixels as the file's red-green-blue
// with the horizontal predictor applied (each sample less the same sample
// of the pixel before it in its row, modulo 256; a row's first pixel kept),
// into `out`.
void predict_rows(const std::uint8_t* rows, int N, int row_count, std::uint8_t* out);
