// The pipeline: the fill of a whole target on every core, the only threads
// of the tool. Its mechanism is here (the scheduler, the source window, the
// band plan); what it reads and where its rows go are the caller's, given
// as a feed and a sink; it runs the plan it is handed (plan_pipeline, made
// once before the work), reports its progress through callbacks and ends
// with an outcome, and prints nothing.
//
// Workers decode units of the source into a window of its rows, fill bands
// of rows and turn them into their output (compressed strips of the result
// file), while the calling thread hands the bands to the sink in order. A
// bounded window of bands is in flight, so memory does not grow with the
// target; the target is never whole in memory. Every pixel is computed by
// the same operations in the same order whatever the thread count, so the
// bytes never depend on it.
#pragma once

#include "reproject/fill.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// One worker's strip encoder: makes one strip's bytes from its rows
// (row_count result rows, the first being file row first_file_row, 0 at the
// top) into `out`. Returns their count, or 0 when they would not fit the
// room the sink gives a strip. Used by its worker alone.
using strip_encoder_of_worker =
    std::function<std::size_t(int first_file_row, const std::uint8_t* rows, int row_count, std::uint8_t* out)>;

// Where the filled rows go. Rows reach the sink in file order: the
// picture's top row (target row N) first. They are grouped in strips of
// `rows_per_strip` rows (the last strip may be shorter).
struct row_sink {
  int rows_per_strip;
  std::size_t strip_capacity;  // the most bytes an encoder makes of one strip
  std::size_t encoder_bytes;   // what each worker's encoder holds
  // Makes one worker's encoder; the pipeline calls it once for each worker
  // as it sets up, and an empty encoder means its memory cannot be had.
  std::function<strip_encoder_of_worker()> encoder_for_worker;
  // On the calling thread, strip after strip in file order. False on failure.
  std::function<bool(const std::uint8_t* bytes, std::size_t size)> write;
};

// What the caller is told of the work, on the calling thread: `begin` once
// the pipeline is set up and the source's first unit decoded, before any
// row is filled; `rows_written` with the running count of rows that have
// reached the sink after each band, up to N; `end` once the work has
// stopped, however it ended, with the final count. Any of them may be
// empty.
struct fill_progress {
  std::function<void()> begin;
  std::function<void(int rows)> rows_written;
  std::function<void(int rows)> end;
};

// How decoding one unit of the source went.
enum class unit_decoding { decoded, damaged, no_memory };

// The source, decoded while the fill runs, from the top of the picture
// down, in units of `unit_rows` rows (the last may have fewer).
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

// ---- The plan ----------------------------------------------------------

// The target's strips grouped into bands, the unit of work, in file order.
// The bands shrink toward the end of the picture (each about a quarter of
// what is left per worker, within 1 .. strips_per_band strips), so that the
// workers finish together without small bands all along.
struct band_plan {
  int N;
  int rows_per_strip;
  int strips_per_band;  // the largest band
  int bands;
  std::vector<int> first_strips;  // of each band, and one past the last strip at the end

  int first_file_row(int band) const { return first_strips[static_cast<std::size_t>(band)] * rows_per_strip; }
  int row_count(int band) const {
    return std::min(N, first_strips[static_cast<std::size_t>(band) + 1] * rows_per_strip) - first_file_row(band);
  }
  int strip_count(int band) const { return (row_count(band) + rows_per_strip - 1) / rows_per_strip; }
};

// The source rows each band may read, in file rows (0 at the top), with a
// margin of two rows each way for the bilinear neighbour and for rounding,
// made monotone across the bands as the window moves down the picture.
struct band_needs {
  std::vector<int> first;
  std::vector<int> last;
  int widest;  // the widest span of rows any one band needs
};

// Everything a pipeline of side N over a W x H source and a sink's strips
// runs on, made once before the work: the bands and the source rows each
// needs, the column plan, and what its parts take, each counted once. Its
// bands are shared out for `workers` workers; it runs on fewer as well.
struct pipeline_plan {
  int N;
  int W;
  int H;
  unsigned workers;
  band_plan bands;
  band_needs needs;
  column_plan columns;
  std::size_t row_bytes;     // of a result row
  std::size_t strip_capacity;
  std::size_t slot_bytes;    // one slot of the output window: a band's strips at their bound
  std::size_t worker_bytes;  // each worker's own state: its band's rows, the fill's scratch, its encoder
};

// The plan for side N >= 1 over a W x H source, this sink's strips and at
// most `workers` workers (at least 1). Throws std::bad_alloc when its
// memory cannot be had.
pipeline_plan plan_pipeline(int N, int W, int H, const row_sink& sink, unsigned workers);

// What the plan takes on `workers` workers (at most plan.workers) over a
// source decoded in units of `unit_rows` rows: the output window (the
// bands waiting to be written, eight slots a worker, at most about
// 32 MiB), the workers' state (with the row pointers of the unit each
// decodes, and a sequential decoder's), and the least source window (the
// widest span of rows a band needs and a unit more, at most the source).
struct pipeline_costs {
  std::uint64_t output_window;
  std::uint64_t workers_state;
  std::uint64_t least_window;
};
pipeline_costs costs_of(const pipeline_plan& plan, unsigned workers, int unit_rows);

// ---- The walk ----------------------------------------------------------

// How the pipeline ended: every row in the sink; a pixel out of range (the
// fill's outcome and the pixel in `fill`); the memory of the windows or a
// decoder's memory not to be had; a strip too large for the room its
// encoder was given; the sink refusing a strip; a streamed source turning
// out damaged.
enum class pipeline_outcome { complete, out_of_range, no_memory, strip_too_large, sink_failed, source_damaged };

struct pipeline_result {
  pipeline_outcome outcome;
  fill_result fill;  // the first pixel out of range, in walk order
  bool began;        // whether the work began (progress.begin was called)
};

// The fill of `plan`'s target from `feed` (the plan's source), as one
// pipeline on `workers` threads (1 .. plan.workers; one runs in the calling
// thread alone). Sets up everything first (no_memory before the work when
// it cannot be had), decodes the first unit, then fills all rows and hands
// them to the sink. The source rows are held in a window from the lowest
// row any unfinished band still needs to the newest decoded row; a band
// starts only once the window holds every row it needs, and rows are
// released as the oldest unfinished band completes. The window takes
// `window_budget` bytes of rows, the whole source where that holds it,
// and at least costs_of's least window. Memory: the window and what
// costs_of counts, whatever N is.
pipeline_result reproject_stream(const pipeline_plan& plan, const source_feed& feed, const row_sink& sink,
                                 unsigned workers, const fill_progress& progress, std::size_t window_budget);
