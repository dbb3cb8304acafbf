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
// The walk is one pipeline over threads: workers fill bands of rows and
// turn them into their output (compressed strips of the result file), while
// the calling thread writes the bands in order. A bounded window of bands is
// in flight, so memory does not grow with the target; the target is never
// whole in memory. Every pixel is computed by the same operations in the
// same order whatever the thread count, so the bytes never depend on it.
#pragma once

#include "projection/van_der_grinten.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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
};

column_plan plan_columns(double pi, int N);

// Everything the walk reads: the run's pi, the source bitmap and its
// geometry, the target's side and its column plan.
struct fill_job {
  double pi;
  const std::uint8_t* source_bits;
  int W;
  int H;
  int pad;
  int N;
  const column_plan* columns;
};

// The map coordinate of the centre of target column or row k (1 to N):
// (2 (k - 0.5)) pi / N - pi, strictly between -pi and pi.
double grid_coordinate(double pi, int k, int N);

// The x terms of the inverse for columns 1 to N, in that order.
std::vector<inverse_x_terms> column_terms(double pi, int N);

// How the walk over a row ended: all pixels written, or the first pixel
// whose source position fell outside the source (below 0.5, or above W or H
// after flooring), in walk order.
enum class fill_outcome { complete, below_range, above_range };

struct fill_result {
  fill_outcome outcome;
  int row;     // the failing pixel, when there is one
  int column;
};

// The doubles of working memory fill_row needs for a job's columns.
std::size_t fill_scratch_size(const column_plan& columns);

// Fills target row j (1 at the bottom) into `row`: 3 N bytes, column l at
// (l - 1) 3, blue-green-red, using `scratch` (fill_scratch_size doubles).
// Reports the first pixel out of range in the row, if any. Prints nothing
// and allocates nothing.
fill_result fill_row(const fill_job& job, int j, std::uint8_t* row, double* scratch);

// The bilinear blend of four samples at fractions fu (toward the next
// column) and fv (toward the next row), summed in this order:
// (1-fv)(1-fu) s00 + (1-fu) fv s10 + (1-fv) fu s01 + fv fu s11.
double bilinear(double fu, double fv, double s00, double s10, double s01, double s11);

// Where the filled rows go. Rows reach the sink in file order: the
// picture's top row (target row N) first. They are grouped in strips of
// `rows_per_strip` rows (the last strip may be shorter).
struct row_sink {
  int rows_per_strip;
  std::size_t strip_capacity;  // the most bytes `encode` makes of one strip
  void* context;
  // On a worker: makes one strip's bytes from its rows (row_count rows of
  // 3 N bytes, the first being file row first_file_row, 0 at the top) into
  // `out`. Returns their count, or 0 when the memory it needs cannot be had.
  // `worker` is the calling worker's own index, below the thread count asked
  // for, so that each worker may keep state of its own.
  std::size_t (*encode)(void* context, unsigned worker, int first_file_row, const std::uint8_t* rows,
                        int row_count, std::uint8_t* out);
  // On the calling thread, strip after strip in file order. False on failure.
  bool (*write)(void* context, const std::uint8_t* bytes, std::size_t size);
};

// How a reprojection ended. Every outcome but complete and sink_failed has
// printed its message.
enum class reprojection_outcome { complete, range_error, out_of_memory, sink_failed };

// The fill stage of the run as one pipeline. Sets up the window of bands
// (out_of_memory when it cannot be had, or later a strip's encoding),
// prints the progress ruler "__________\n", then fills all rows on
// `threads` workers (0: every usable CPU) and hands them to the sink; one
// "x" is printed as each tenth of the rows has been written (ten marks for
// a positive multiple of 20). Memory: the window (eight bands a worker,
// about 32 MiB at most) and the workers' own state (see
// reprojection_workers), whatever N is.
reprojection_outcome reproject_into(double pi, const std::uint8_t* source_bits, int W, int H, int pad, int N,
                                    const row_sink& sink, unsigned threads);

// The number of workers reproject_into uses for `threads` (0: every usable
// CPU) and side N, at most as many as about 24 MiB of per-worker state holds
// (16 for N = 43200); a sink keeps state for that many.
unsigned reprojection_workers(unsigned threads, int N);

// The fill into a target held in memory (rows of 3 N bytes, bottom row
// first), with the same pipeline and progress bar. True when every pixel was
// written; false after a range error or a lack of memory, whose message it
// has printed.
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
