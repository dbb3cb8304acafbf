// The fill: every target pixel's arithmetic, one row at a time, on any
// thread; once the column plan is made (plan_columns), nothing here
// allocates, locks or knows of threads.
//
// Target row j and column l (1-based, row 1 at the bottom) stand for the map
// point of the pixel's centre,
//   x = (2 (l - 0.5)) pi / N - pi,   y = (2 (j - 0.5)) pi / N - pi,
// so the square of side 2 pi is laid around the globe's disc of radius pi.
// The point is inverted (longitude, latitude), both angles are wrapped into
// [-pi, pi] and [-pi/2, pi/2] (the corners outside the disc thereby show the
// far side of the +-180 degree meridian) and turned into the source position
//   u = (lon + pi) W / (2 pi) + 0.5,   v = (pi/2 + lat) H / pi + 0.5,
// in which position k is the centre of column or row k. Each channel is then
// interpolated bilinearly from the four source pixels around (u, v),
//   (1-fv)(1-fu) s00 + (1-fu) fv s10 + (1-fv) fu s01 + fv fu s11,
// summed in that order, and truncated to a byte. Columns wrap across the
// +-180 degree meridian; the top and bottom rows repeat.
#pragma once

#include "projection/van_der_grinten.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The memory of the source and of the result's rows, which every byte the
// fill reads or writes follows:
// - a pixel is three bytes, blue (channel 0), green (1), red (2);
// - rows and columns are numbered from 1; row 1 is the picture's bottom row,
//   column 1 its left edge;
// - the source is reached through a table of rows: entry r - 1 points to
//   the 3 W bytes of row r, pixel (r, c) at (c - 1) 3 in it; rows outside the
//   source window are null, and no pixel reaches them (the job's rows);
// - a result row of side N is 3 N bytes, column l at (l - 1) 3.
// The bytes of a row of `width` such pixels, source or result.
inline std::size_t row_bytes(int width) { return 3 * static_cast<std::size_t>(width > 0 ? width : 0); }

struct source_raster {
  const std::uint8_t* const* rows;  // rows[r - 1] is row r
  int W;                            // width in pixels
  int H;                            // height in pixels
};

// The x side of the walk, worked out once per run. The inverse's x terms
// depend on the column alone, and where column l's x is the exact negative
// of column N + 1 - l's, bit for bit (about half the columns of the usual
// grids), the inverse gives the same latitude and exactly the negated
// longitude: X squared does not see the sign, and a quotient by a negated
// value is exactly negated. Such a column reuses its mirror's inverse; the
// other columns have terms of their own.
struct column_plan {
  std::vector<double> X2, one_plus_X2, two_X;  // the distinct x terms
  std::vector<int> terms;                      // for column l (index l - 1): which of them it uses
  std::vector<char> mirrored;                  // 1 when column l's x is their x negated
  // Columns 1 .. in_order take terms 0 .. in_order - 1, none mirrored (the
  // left half: only a column right of the middle can have a mirror before
  // it), so that their results are read where the inverse puts them.
  int in_order = 0;
};

column_plan plan_columns(int N);

// Everything a row's fill reads: the source, the target's side, its column
// plan, and the source rows (1 at the bottom) it may read: a pixel whose
// neighbours lie outside them ends the fill instead of being read.
struct fill_job {
  source_raster source;
  int N;
  const column_plan* columns;
  int lowest_row;
  int highest_row;
};

// The map coordinate of the centre of target column or row k (1 to N):
// (2 (k - 0.5)) pi / N - pi, strictly between -pi and pi.
double grid_coordinate(int k, int N);

// How a row's fill ended: every pixel written; or the first pixel, in walk
// order, whose source position fell outside the source (below 0.5, or
// above W or H after flooring), or whose rows lay outside the rows it might
// read (a guard: the window's plan went wrong).
enum class fill_outcome { complete, below_range, above_range, outside_window };

struct fill_result {
  fill_outcome outcome;
  int row;  // the failing pixel
  int column;
};

// The doubles of working memory fill_row needs for a job's columns.
std::size_t fill_scratch_size(const column_plan& columns);

// Fills target row j (1 at the bottom) into `row` (a result row), using
// `scratch` (fill_scratch_size doubles). Reports the first pixel out of
// range in the row, if any. Allocates nothing.
fill_result fill_row(const fill_job& job, int j, std::uint8_t* row, double* scratch);
