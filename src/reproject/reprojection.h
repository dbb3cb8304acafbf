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
// The walk is one pipeline over threads, the only threads of the tool:
// workers fill bands of rows and turn them into their output (compressed
// strips of the result file), while the calling thread writes the bands in
// order. A bounded window of bands is in flight, so memory does not grow
// with the target; the target is never whole in memory. Every pixel is
// computed by the same operations in the same order whatever the thread
// count, so the bytes never depend on it. Nothing here prints: progress is
// reported as counts of rows written, and the walk ends with an outcome.
//
// The folder's rooms, under this one header:
// - fill_kernel.cpp: the grid, the column plan, a row's fill and the
//   bilinear blend (the arithmetic of every pixel);
// - band_plan.cpp: the bands of strips and the source rows each needs;
// - source_window.cpp: the ring of decoded source rows and its table;
// - pipeline.cpp: the threads, each worker's own state, the ordered writer
//   and the walk's outcome.
#pragma once

#include "picture/raster.h"
#include "projection/van_der_grinten.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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

column_plan plan_columns(int N);

// Everything the walk reads: the source, the target's side, its column
// plan, and the source rows (1 at the bottom) the walk may read: a pixel
// whose neighbours lie outside them ends the walk instead of being read.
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

// How a walk ended: every pixel written; or the first pixel, in walk order,
// whose source position fell outside the source (below 0.5, or above W or H
// after flooring), or whose rows lay outside the rows it might read (a
// guard: the window's plan went wrong); or the memory for the windows
// could not be had before the first row; or a strip could not be
// compressed for want of memory midway; or the sink refused a strip; or a
// streamed source turned out damaged.
enum class fill_outcome {
  complete,
  below_range,
  above_range,
  outside_window,
  no_memory_at_start,
  no_memory_midway,
  sink_failed,
  source_damaged
};

// When several stages stop at once, the walk reports the one that tells
// most: a pixel out of range (the first in walk order), else a damaged
// source, else a lack of memory, else a failed write.
struct fill_result {
  fill_outcome outcome;
  int row;     // the failing pixel, for the range outcomes
  int column;
};

// The doubles of working memory fill_row needs for a job's columns.
std::size_t fill_scratch_size(const column_plan& columns);

// Fills target row j (1 at the bottom) into `row`: 3 N bytes, column l at
// (l - 1) 3, blue-green-red, using `scratch` (fill_scratch_size doubles).
// Reports the first pixel out of range in the row, if any. Allocates nothing.
fill_result fill_row(const fill_job& job, int j, std::uint8_t* row, double* scratch);

// The bilinear blend of four samples at fractions fu (toward the next
// column) and fv (toward the next row), summed in this order:
// (1-fv)(1-fu) s00 + (1-fu) fv s10 + (1-fv) fu s01 + fv fu s11.
double bilinear(double fu, double fv, double s00, double s10, double s01, double s11);

// One worker's strip encoder: makes one strip's bytes from its rows
// (row_count rows of 3 N bytes, the first being file row first_file_row, 0
// at the top) into `out`. Returns their count, or 0 when the memory it
// needs cannot be had. Used by its worker alone.
using strip_encoder_of_worker =
    std::function<std::size_t(int first_file_row, const std::uint8_t* rows, int row_count, std::uint8_t* out)>;

// Where the filled rows go. Rows reach the sink in file order: the
// picture's top row (target row N) first. They are grouped in strips of
// `rows_per_strip` rows (the last strip may be shorter).
struct row_sink {
  int rows_per_strip;
  std::size_t strip_capacity;  // the most bytes an encoder makes of one strip
  // Makes one worker's encoder; the pipeline calls it once for each worker
  // as it sets up, and an empty encoder means its memory cannot be had.
  std::function<strip_encoder_of_worker()> encoder_for_worker;
  // On the calling thread, strip after strip in file order. False on failure.
  std::function<bool(const std::uint8_t* bytes, std::size_t size)> write;
};

// What the run is told of the work, on the calling thread: `begin` once the
// pipeline is set up, before any row is filled; `rows_written` with the
// running count of rows that have reached the sink after each band, up to
// N; `end` once the work has stopped, however it ended, with the final
// count. Any of them may be empty.
struct fill_progress {
  std::function<void()> begin;
  std::function<void(int rows)> rows_written;
  std::function<void(int rows)> end;
};

// The number of workers for a side N on `cpus` CPUs: as many as the CPUs,
// at most N, and at most as many as `state_budget` bytes of per-worker
// state hold (about 32 N bytes each: with 24 MiB, 30 for N = 21600 and 16
// for N = 43200); at least 1. The run decides it, and the budget, once.
unsigned reprojection_workers(unsigned cpus, int N, std::size_t state_budget);

// The workers' state budget the tests and benchmarks use, and the least a
// run gives them.
constexpr std::size_t least_workers_budget = std::size_t{24} << 20;

// The fill stage of the run as one pipeline on `workers` threads (at least
// 1; one runs in the calling thread alone) for a target of side N >= 1.
// Sets up the window of bands and each worker's own state first
// (no_memory_at_start when they cannot be had), then fills all rows and
// hands them to the sink. Memory: the window (eight bands a worker, about
// 32 MiB at most) and the workers' own state, whatever N is.
fill_result reproject_into(const source_raster& source, int N, const row_sink& sink, unsigned workers,
                           const fill_progress& progress);

// How decoding one unit of a streamed source went.
enum class unit_decoding { decoded, damaged, no_memory };

// A source decoded while the fill runs, from the top of the picture down, in
// units of `unit_rows` rows (the last may have fewer).
struct source_feed {
  int W;
  int H;
  int unit_rows;
  bool parallel;  // units may be decoded on several threads at once, in any order; else one at a time, in order
  // Decodes unit `unit`, whose file rows (0 at the top) begin at
  // unit * unit_rows, into rows[0], rows[1], ...: 3 W bytes each,
  // blue-green-red. damaged when the data turns out damaged, no_memory when
  // the decoder's memory cannot be had.
  std::function<unit_decoding(int unit, std::uint8_t* const* rows)> decode;
};

// The same pipeline on a streamed source. Its decoding is one more stage:
// the source rows are held in a window from the lowest row any unfinished
// band still needs to the newest decoded row; a band starts only once the
// window holds every row it needs, and rows are released as the oldest
// unfinished band completes. The window takes `window_budget` bytes of
// rows, held whole when the source is smaller, and at least the widest
// span of rows one band needs and a unit; the caller decides the budget.
// The fill starts as soon as its first bands' rows are there.
// source_damaged when a unit could not be decoded, no_memory_midway when
// its decoder's memory could not be had.
fill_result reproject_stream(const source_feed& feed, int N, const row_sink& sink, unsigned workers,
                             const fill_progress& progress, std::size_t window_budget);

// The widest span of source rows that one band of the plan for side N,
// this sink's strips and this many workers needs (with its margins), from
// a source of H rows: the least the source window can be.
int widest_band_need(int N, int H, const row_sink& sink, unsigned workers);
