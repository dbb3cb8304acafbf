// The run: one conversion, planned in one place. Its plan (what the run may
// take of the machine's memory, how many workers, the decoders' and the
// source window's shares), the adapters between the picture, the pipeline
// and the result file (the source as the pipeline's feed, the result file
// as its sink), and the conversion's stages from the opened picture to the
// saved result. The command line (cli/) reads the arguments, drives these
// stages and says their notes.
#pragma once

#include "picture/picture_access.h"
#include "platform/memory.h"
#include "reproject/pipeline.h"
#include "writing/writing.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// ---- The plan ----------------------------------------------------------

// The memory rule: a fifth of the decoded source and 64 MiB (plus, for a
// TIFF, its largest compressed strip or tile), which a run keeps within
// whatever the sizes, the kind, the layout and the CPUs. This gives the
// first two; the decoders' state counts the third.
std::uint64_t memory_rule(int W, int H);

// What a run of a W x H source to a result of side N on `cpus` CPUs may
// take and how it spends it, where the machine grants `granted` (at most
// the rule: less where the machine's limit, less a margin for the program
// itself, is smaller).
struct run_plan {
  std::uint64_t memory;         // all the run may take
  bool bounded;                 // by the machine rather than the rule
  std::uint64_t granted;        // the machine's grant less the margin (UINT64_MAX: not known), which also
                                // holds what the rule cannot bound (a progressive JPEG's coefficients)
  unsigned workers;             // at most: fewer when the memory asks for it (fit_window)
  std::size_t decoders_budget;  // the decoders' own buffers, beyond which fewer decoders serve by turns
  std::uint64_t thread_stack;   // what each thread reserves beyond its use (a stack under an address-space limit)
};
run_plan plan_run(int W, int H, int N, unsigned cpus, const memory_grant& granted);

// The run's memory beside the source window and the decoders for `workers`
// workers: the output window of bands, the workers' own state, the program
// itself (also the allocator's slack), their threads' reservations.
std::uint64_t rest_of_run(const run_plan& plan, int W, int N, const row_sink& sink, unsigned workers);

// The workers and the source window's budget once the decoders are set up
// and hold `decoder_bytes`: the planned workers and what the memory leaves
// for the window; where that is less than the least window (`least_rows`
// of the workers' bands, a row 3 W bytes), fewer workers, whose bands and
// state take less. fits is false when even one worker's least window does
// not fit: the memory cannot hold the run. Under the rule, where the
// decoders alone take more than the rule (a progressive JPEG's
// coefficients), the least window must fit the machine's grant.
struct window_fit {
  bool fits;
  unsigned workers;
  std::size_t window_budget;
};
window_fit fit_window(const run_plan& plan, int W, int N, std::size_t decoder_bytes, const row_sink& sink,
                      const std::function<int(unsigned workers)>& least_rows);

// ---- The adapters --------------------------------------------------------

// The opened and started source as the pipeline's feed.
source_feed feed_of(source_picture* source);

// The result file as the pipeline's sink: each worker compresses strips
// with an encoder of its own; the strips are appended in order to the file.
row_sink result_sink(int N, tiff_output* output);

// ---- The stages ----------------------------------------------------------

// Every way a run ends or warns.
enum class run_note {
  saved,                 // the result is saved (nothing to say)
  cannot_open,           // the path cannot be opened
  not_jpeg_or_tiff,      // the file cannot be read as a picture, or its data is damaged before the work
  wrong_shape,           // the width is not twice the height
  scale_replaced,        // a warning: the scale is 0 and 2 is used
  target_too_small,      // the scale leaves no picture
  out_of_memory,         // before the work
  save_failed_at_start,  // the name cannot take the result
  range_error_low,       // a source position below the source
  range_error_high,      // above it, or outside the rows the window holds
  out_of_memory_midway,
  damaged_midway,  // the source's data turns out damaged while the work runs
  cut_short,       // a warning: a JPEG's data ended before its picture did
  corrupt,         // a warning: a JPEG's data is wrong in places
  save_failed
};

// The picture opened, identified and its header judged: its shape too.
struct run_source {
  run_note note;  // saved when it may be converted
  source_picture_ptr source;
  int W;
};
run_source open_run_source(const char* path);

// What the conversion tells the command line while it runs: its warnings,
// and the work's progress (begin, rows written).
struct run_console {
  std::function<void(run_note)> warn;
  fill_progress progress;
};

// The conversion of an opened source to the N x N result `name`: plan,
// decode, fill, save. The note that ends it; whether the work began
// (progress.begin was called) tells on which line that note starts.
run_note convert_source(source_picture* source, int N, const std::string& name, const run_console& console);
