// Reprojection: fills the N x N Van der Grinten target from the W x H
// equirectangular source.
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
// interpolated bilinearly from the four source pixels around (u, v) and
// truncated to a byte. Columns wrap across the +-180 degree meridian; the top
// and bottom rows repeat.
//
// The walk is spread over threads in bands of rows. Every pixel is computed by
// the same operations in the same order whatever the thread count, so the
// target's bytes never depend on it.
#pragma once

#include "projection/van_der_grinten.h"

#include <cstdint>
#include <vector>

// Everything the walk reads: the run's pi, the source bitmap and its
// geometry, the target bitmap, and the x terms of the inverse for every
// target column (index l - 1), which depend on the column alone.
struct fill_job {
  double pi;
  const std::uint8_t* source_bits;
  int W;
  int H;
  int pad;
  std::uint8_t* target_bits;
  int N;
  const inverse_x_terms* columns;
};

// The map coordinate of the centre of target column or row k (1 to N):
// (2 (k - 0.5)) pi / N - pi, strictly between -pi and pi.
double grid_coordinate(double pi, int k, int N);

// The x terms of the inverse for columns 1 to N, in that order.
std::vector<inverse_x_terms> column_terms(double pi, int N);

// How a walk over rows ended: all pixels written, or the first pixel whose
// source position fell outside the source (below 0.5, or above W or H
// after flooring), in walk order.
enum class fill_outcome { complete, below_range, above_range };

struct fill_result {
  fill_outcome outcome;
  int row;     // the failing pixel, when there is one
  int column;
};

// Fills target rows first_row to last_row inclusive, bottom to top, each left
// to right; stops at the first pixel out of range. Prints nothing and
// allocates nothing; writes only the bytes of those rows.
fill_result fill_rows(const fill_job& job, int first_row, int last_row);

// The bilinear blend of four samples at fractions fu (toward the next
// column) and fv (toward the next row), summed in this order:
// (1-fv)(1-fu) s00 + (1-fu) fv s10 + (1-fv) fu s01 + fv fu s11.
double bilinear(double fu, double fv, double s00, double s10, double s01, double s11);

// The fill stage of the run: prints the progress ruler "__________\n", then
// one "x" as the last row of each tenth begins (ten marks for a positive
// multiple of 20), and fills the target over all CPUs this process may run
// on. Returns true when every pixel was written; false after a range error
// or when the walk's few kilobytes of working memory cannot be had, whose
// message it has printed.
bool reproject(double pi, const std::uint8_t* source_bits, int W, int H, int pad,
               std::uint8_t* target_bits, int N);

// The same with a chosen number of threads (0 means all usable CPUs).
bool reproject_with_threads(double pi, const std::uint8_t* source_bits, int W, int H, int pad,
                            std::uint8_t* target_bits, int N, unsigned threads);

// The number of CPUs this process may run on: its affinity mask where the
// system has one, else the hardware's count; at least 1.
unsigned usable_cpu_count();

// How many progress marks are due once `rows_finished` of N rows are done:
// mark k is due as row k * (N / 10) begins.
int progress_marks_due(int rows_finished, int N);
