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
#pragma once

#include "picture/raster.h"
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
  // `worker` is the calling worker's own index, below the worker count, so
  // that each worker may keep state of its own.
  std::size_t (*encode)(void* context, unsigned worker, int first_file_row, const std::uint8_t* rows,
                        int row_count, std::uint8_t* out);
  // On the calling thread, strip after strip in file order. False on failure.
  bool (*write)(void* context, const std::uint8_t* bytes, std::size_t size);
};

// Told on the calling thread how many rows have reached the sink: 0 once the
// window is set up and the work begins, then the running count after each
// band, up to N.
struct fill_progress {
  void* context;
  void (*rows_written)(void* context, int rows);
};

// The number of workers for a side N on `cpus` CPUs: as many as the CPUs,
// at most N, and at most as many as about 24 MiB of per-worker state holds
// (16 for N = 43200); at least 1. The run decides it once, for the fill and
// for its sink's per-worker state.
unsigned reprojection_workers(unsigned cpus, int N);

// The fill stage of the run as one pipeline on `workers` threads (at least
// 1; one runs in the calling thread alone) for a target of side N >= 1.
// Sets up the window of bands first (no_memory_at_start when it cannot be
// had), then fills all rows and hands them to the sink. Memory: the window
// (eight bands a worker, about 32 MiB at most) and the workers' own state,
// whatever N is.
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
  bool parallel;  // units may be decoded on several workers at once, in any order; else one at a time, in order
  std::size_t decoder_bytes;  // what the decoders hold while the run lasts, counted in the run's memory
  void* context;
  // On a worker: decodes unit `unit`, whose file rows (0 at the top) begin
  // at unit * unit_rows, into rows[0], rows[1], ...: 3 W bytes each,
  // blue-green-red. damaged when the data turns out damaged, no_memory when
  // the decoder's memory cannot be had.
  unit_decoding (*decode)(void* context, unsigned worker, int unit, std::uint8_t* const* rows);
};

// The same pipeline on a streamed source. Its decoding is one more stage:
// the source rows are held in a window from the lowest row any unfinished
// band still needs to the newest decoded row; a band starts only once the
// window holds every row it needs, and rows are released as the oldest
// unfinished band completes. The window takes the widest span of rows one
// band needs, or where that is more, a fifth of the decoded source and
// 64 MiB less what the rest of a run takes, the decoders' own state
// included (a small source is held whole); the fill starts as soon as its
// first bands' rows are there. source_damaged when a unit could not be
// decoded, no_memory_midway when its decoder's memory could not be had.
fill_result reproject_stream(const source_feed& feed, int N, const row_sink& sink, unsigned workers,
                             const fill_progress& progress);

// The widest span of source rows that one band of the plan for side N,
// this sink and this many workers needs (with its margins), from a source
// of H rows: the least the source window can be.
int widest_band_need(int N, int H, const row_sink& sink, unsigned workers);
