// The pipeline: the fill of a whole target on every core, the only threads
// of the tool. Its mechanism is here (the scheduler and the source window;
// its plan in pipeline_plan.h); what it reads and where its rows go are the
// caller's, given as a feed and a sink; it runs the plan it is handed
// (plan_pipeline, made once before the work), reports its progress through
// callbacks and ends with an outcome, and prints nothing.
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
#include "reproject/pipeline_plan.h"
#include "reproject/source_feed.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// One worker's strip encoder: makes the bytes of a band's strips from
// their rows (row_count result rows, the first being file row
// first_file_row, 0 at the top; whole strips of the sink's rows_per_strip
// but for the picture's last), strip k into out + k strip_capacity and its
// size into sizes[k]. False when one would not fit the room the sink gives
// a strip. Used by its worker alone.
using strip_encoder_of_worker = std::function<bool(int first_file_row, const std::uint8_t* rows, int row_count,
                                                   std::uint8_t* out, std::size_t* sizes)>;

// Where the filled rows go. Rows reach the sink in file order: the
// picture's top row (target row N) first, in its strips.
struct row_sink {
  strip_layout strips;
  // Makes one worker's encoder, `wide` where the plan's bands are wide
  // (strips.wide_band_strips at once, its memory counted for that); the
  // pipeline calls it once for each worker as it sets up, and an empty
  // encoder means its memory cannot be had.
  std::function<strip_encoder_of_worker(bool wide)> encoder_for_worker;
  // On the calling thread, strip after strip in file order. False on failure.
  std::function<bool(const std::uint8_t* bytes, std::size_t size)> write;
};

// What the caller is told of the work, on the calling thread: `begin` once
// the pipeline is set up and the source's first unit decoded, before any
// row is filled; `rows_written` with the running count of rows that have
// reached the sink after each band, up to N. Either may be empty.
struct fill_progress {
  std::function<void()> begin;
  std::function<void(int rows)> rows_written;
};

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
