// Raster access: the memory contract of every bitmap the tool reads or
// fills, and the one way each byte is reached.
//
// - 24 bits per pixel, three bytes in the order blue (channel 0), green
//   (channel 1), red (channel 2);
// - rows are numbered from 1; row 1 is the bottom row of the picture, rows
//   follow upward;
// - columns are numbered from 1, column 1 at the left edge;
// - a source is reached through a table of rows: entry r - 1 points to the
//   3 W bytes of row r. A source decoded whole has every row in its table;
//   a streamed source has only the rows of its window, the others are null;
// - a target of side N (a multiple of 20) is held in rows of exactly 3 N
//   bytes, row 1 first.
#pragma once

#include <cstdint>

// A source picture as the fill reads it.
struct source_raster {
  const std::uint8_t* const* rows;  // rows[r - 1] is row r
  int W;                            // width in pixels
  int H;                            // height in pixels
};

// The source byte of (row, column, channel). Row and column are whole
// numbers within the picture, and the row is in the table.
inline std::uint8_t source_byte(const source_raster& source, std::int64_t row, std::int64_t column, int channel) {
  return source.rows[row - 1][(column - 1) * 3 + channel];
}

// The address of the target byte of (row, column, channel) in a target of side N.
inline std::uint8_t* target_byte(std::uint8_t* bits, int N, std::int64_t row, std::int64_t column, int channel) {
  return bits + (column - 1) * 3 + (row - 1) * 3 * static_cast<std::int64_t>(N) + channel;
}
