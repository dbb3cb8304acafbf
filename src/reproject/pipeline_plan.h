// The pipeline's plan, made once before the work: the target's strips
// grouped into bands, the source rows each band needs, the column plan,
// and what they take. The pipeline (pipeline.h) runs it.
#pragma once

#include "reproject/fill.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The result's strips as the sink makes them: `rows_per_strip` rows each
// (the last strip may be shorter), at most `strip_capacity` bytes, made by
// encoders that hold `encoder_bytes` each, and `wide_encoder_bytes` more
// where a band has `wide_band_strips` strips or more (they compress that
// many at once; 0 strips where the encoders never do).
struct strip_layout {
  int rows_per_strip;
  std::size_t strip_capacity;
  std::size_t encoder_bytes;
  int wide_band_strips = 0;
  std::size_t wide_encoder_bytes = 0;
};

// The target's strips grouped into bands, the unit of work, in file order.
// The bands shrink toward the end of the picture (each about a quarter of
// what is left per worker, within 1 .. strips_per_band strips), so that the
// workers finish together without small bands all along.
struct band_plan {
  int N;
  int rows_per_strip;
  int strips_per_band;  // the largest band
  int slots_per_worker;  // of the output window, and `extra_slots` beside them (output_slots)
  int extra_slots;
  bool wide;             // the bands hold the strips the encoders compress at once (strip_layout)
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
// Wide where asked and the strips allow it (plan_bands).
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

// The plan for side N >= 1 over a W x H source, a sink's strips and at
// most `workers` workers (at least 1). Throws std::bad_alloc when its
// memory cannot be had.
pipeline_plan plan_pipeline(int N, int W, int H, const strip_layout& strips, unsigned workers, bool wide = false);

// Both plans a run chooses between once its memory is known: the bands the
// output window's budget gives and, where the strips and the work allow
// it, wide ones (wide.bands.wide; else wide is an empty plan). The source
// rows every target row needs are found once for both.
struct pipeline_plans {
  pipeline_plan narrow;
  pipeline_plan wide;
};
pipeline_plans plan_pipelines(int N, int W, int H, const strip_layout& strips, unsigned workers);

// What the plan takes on `workers` workers (at most plan.workers) over a
// source decoded in units of `unit_rows` rows: the output window (the
// bands waiting to be written, output_slots of them: at most about 32 MiB
// where the bands are not wide), the workers' state (with the row pointers of the unit each
// decodes, and a sequential decoder's), and the least source window (the
// widest span of rows a band needs and a unit more, at most the source).
struct pipeline_costs {
  std::uint64_t output_window;
  std::uint64_t workers_state;
  std::uint64_t least_window;
};
pipeline_costs costs_of(const pipeline_plan& plan, unsigned workers, int unit_rows);

// ---- Its parts, for the pipeline's rooms ---------------------------------

// The output window's slots for `workers` workers: the bands' slots a
// worker and the plan's extra ones (eight a worker, so that a band that is
// slow to finish holds no worker up; for wide bands, whose slots are large,
// one a worker and eight more), one for one worker.
int output_slots(const band_plan& bands, unsigned workers);

// The bands for side N and these strips, shared out for `workers` workers.
// `wide`: bands of the strips the encoders compress at once, where the
// strips have such and each worker's share of the result is worth their
// memory; else (and not wide) the bands the output window's budget gives.
band_plan plan_bands(int N, const strip_layout& strips, unsigned workers, bool wide = false);

// The source rows each band of `bands` needs, for a source of H rows.
band_needs plan_needs(const band_plan& bands, int H);


// The rows a window over a source of H rows, decoded in units of
// `unit_rows`, holds at the least for bands that need `needs`: the widest
// span a band needs and a unit more, at most the source.
int least_window_rows(int H, int unit_rows, const band_needs& needs);

// The rows past which a larger window lets `workers` workers go no faster:
// the widest span of rows that a band and the next one a worker each (the
// bands they may be filling while it is the oldest unfinished) need, and
// room to decode ahead: a unit a worker and one more where units are
// decoded in parallel, two where one decoder decodes them in turn; at
// least the least window, at most the source. A larger ring only has the
// system give it more fresh pages.
int ample_window_rows(int H, int unit_rows, const band_needs& needs, unsigned workers, bool parallel);
