// Sixteen strips of one size compressed at once, each strip on a lane of
// its own, where the vector path has the instructions for it (AVX-512's
// gathers, scatters and masks): each lane's search is libtiff's LZW of
// its strip, byte for byte as strip_lzw.cpp's. Private to writing/; the
// search is built once for each vector path from lzw_on_path.cpp.
#pragma once

#include "lanes/path_list.h"

#include <cstddef>
#include <cstdint>

constexpr int lzw_lane_count = 16;
// Each lane's dictionary: 16384 slots of four bytes (64 KiB; the sixteen
// together fill a megabyte, the second-level cache of many processors).
constexpr int lzw_lane_slot_bits = 14;
constexpr std::size_t lzw_lane_slots = std::size_t{1} << lzw_lane_slot_bits;
// The strips are searched a run of this many bytes at a time (whole
// pixels, and whole 48-byte steps of the predictor): each lane's codes of
// a run are gathered, then packed into its strip's bits (at most one code a
// byte, and a clear); and strips of one row are predicted a run at a time,
// so that their predicted bytes stay in the first-level cache.
constexpr std::size_t lzw_run_bytes = 240;
constexpr std::size_t lzw_run_codes = 2 * lzw_run_bytes;
constexpr std::size_t lzw_run_stride = lzw_run_bytes + 16;  // a lane's predicted run, and 16 bytes readable past it

struct lzw_sixteen {
  // Either the strips' predicted bytes, strip k at bytes + k size, with 16
  // bytes readable past the last strip's end; or (bytes null) strips of
  // one result row each, row k at rows + k size. `run` holds a run's bytes
  // (2 lzw_lane_count lzw_run_stride bytes: the rows' predicted runs, and
  // the run as columns, byte q of every lane at 16 q).
  const std::uint8_t* bytes;
  const std::uint8_t* rows;
  std::uint8_t* run;
  std::size_t size;           // of each strip, 1 .. 2^26
  std::uint32_t* slots;       // lzw_lane_count * lzw_lane_slots: the lanes' dictionaries
  std::uint32_t* codes;       // lzw_lane_count * lzw_run_codes: a run's codes
  std::uint8_t* out;          // strip k compressed into out + k capacity
  std::size_t capacity;
  std::size_t* sizes;  // strip k's compressed size, 0 where it did not fit
};

// Bytes [from, to) of a result row of `row_bytes` bytes (blue-green-red)
// as the file's red-green-blue with the horizontal predictor applied, into
// `out`; `from` and `to` whole pixels (strip_lzw.cpp).
void predict_row_span(const std::uint8_t* row, std::size_t row_bytes, std::size_t from, std::size_t to,
                      std::uint8_t* out);

// Whether the path has the search; and the sixteen strips compressed,
// false where it has not (the strips are then to be compressed otherwise).
#define KVADRAKART_LZW_DECLARATION(path, ...)    \
  bool lzw_sixteen_on_path_##path();             \
  bool lzw_compress_sixteen_##path(const lzw_sixteen& job);
KVADRAKART_VECTOR_PATHS(KVADRAKART_LZW_DECLARATION)
#undef KVADRAKART_LZW_DECLARATION
