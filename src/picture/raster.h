// Raster access: the memory contract of every bitmap the tool reads or
// fills, and the one way each byte is reached.
//
// - 24 bits per pixel, three bytes in the order blue (channel 0), green
//   (channel 1), red (channel 2);
// - rows are numbered from 1; row 1 is the first row in memory and the
//   bottom row of the picture, rows follow upward;
// - columns are numbered from 1, column 1 at the left edge;
// - a row of a W-pixel source occupies 3 W + pad bytes, where pad is the
//   library's true row padding (pitch - 3 W, 0 to 3);
// - a target of side N (a multiple of 20) has rows of exactly 3 N bytes.
#pragma once

#include <cstdint>

// A decoded source picture as the fill reads it.
struct source_raster {
  const std::uint8_t* bits;
  int W;    // width in pixels
  int H;    // height in pixels
  int pad;  // bytes after each row's 3 W
};

// The source byte of (row, column, channel). Row and column are whole
// numbers within the picture.
inline std::uint8_t source_byte(const source_raster& source, std::int64_t row, std::int64_t column, int channel) {
  const std::int64_t stride = 3 * static_cast<std::int64_t>(source.W) + source.pad;
  return source.bits[(column - 1) * 3 + (row - 1) * stride + channel];
}

// The address of the target byte of (row, column, channel) in a target of side N.
inline std::uint8_t* target_byte(std::uint8_t* bits, int N, std::int64_t row, std::int64_t column, int channel) {
  return bits + (column - 1) * 3 + (row - 1) * 3 * static_cast<std::int64_t>(N) + channel;
}
