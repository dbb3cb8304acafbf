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
#include "reproject/reprojection.h"
#include "writing/writing.h"

#include <cstddef>
#include <cstdint>
#include <string>

// ---- The plan ----------------------------------------------------------

// The memory rule: a fifth of the decoded source and 64 MiB (plus, for a
// TIFF, its largest compressed strip or tile), which a run keeps within
// whatever the sizes, the kind, the layout and the CPUs. This gives the
// first two; the decoders' state counts the third.
std::uint64_t memory_rule(int W, int H);

// The workers' state budget the tests and benchmarks use, and the least a
// run gives them.
constexpr std::size_t least_workers_budget = std::size_t{24} << 20;

// The workers a pipeline of side N is planned for on `cpus` CPUs: as many
// as the CPUs, at most N, at least 1.
unsigned most_workers_for_cpus(unsigned cpus, int N);

// The workers a run of `pipeline` takes when their own state may take
// `state_budget` bytes: as many as it holds (each worker's state as the
// plan counts it), at most pipeline.workers, at least 1.
unsigned workers_within(const pipeline_plan& pipeline, std::size_t state_budget);

// What a run of a W x H source to a result of side N on `cpus` CPUs may
// take and how it spends it, where the machine grants `granted` (at most
// the rule: less where the machine's limit, less a margin for the program
// itself, is smaller): the pipeline's plan, made here once for the result
// file's strips, and the shares the run gives its parts.
struct run_plan {
  pipeline_plan pipeline;
  // The same with wide bands (the strips the encoders compress at once),
  // where the result's strips and the work have them (wide_pipeline.bands.wide),
  // for as many workers: fit_window takes it where the memory holds it.
  pipeline_plan wide_pipeline;
  std::uint64_t memory;         // all the run may take
  bool bounded;                 // by the machine's grant rather than the rule: memory is that grant (less the margin)
  std::uint64_t granted;        // the machine's grant less the margin (grant_unknown: not known), which also
                                // holds what the rule cannot bound (a progressive JPEG's coefficients)
  unsigned workers;             // at most: fewer when the memory asks for it (fit_window)
  std::size_t decoders_budget;  // the decoders' own buffers, beyond which fewer decoders serve by turns
  std::uint64_t thread_stack;   // what each thread reserves beyond its use (a stack under an address-space limit)
};
run_plan plan_run(int W, int H, int N, unsigned cpus, const memory_grant& granted);

// Whether what starting the decoders makes, foreseen to hold
// `decoder_bytes` over units of `unit_rows` rows, fits beside the least the
// rest of the run takes (one worker) in the machine's grant: else the run
// is refused before any of it is made.
bool decoders_fit(const run_plan& plan, std::size_t decoder_bytes, int unit_rows);

// What the process may hold in all while the run lasts, once its decoders,
// foreseen to hold `decoder_bytes` over units of `unit_rows` rows, are
// weighed: the plan's memory (or, where the decoders take more than the
// rule, what they and one worker's run take) and the program beside it.
// Runs side by side count it as taken (platform/memory.h).
std::uint64_t memory_promised(const run_plan& plan, std::size_t decoder_bytes, int unit_rows);

// The run's memory beside the source window and the decoders for `workers`
// workers over units of `unit_rows` rows: the pipeline's output window and
// workers' state as its plan counts them, the program itself (also the
// allocator's slack), their threads' reservations.
std::uint64_t rest_of_run_memory(const run_plan& plan, unsigned workers, int unit_rows);

// The workers, the source window's budget and the bands once the decoders
// are set up and hold `decoder_bytes`, decoding units of `unit_rows` rows
// (`parallel`: several at once): the wide bands with the planned workers
// where, beside them, the memory still gives the window its ample rows;
// else the planned workers and what the memory leaves for the window;
// where that is less than the pipeline's least window, fewer workers,
// whose state and output window take less. fits is false when even one
// worker's least window does not fit: the memory cannot hold the run.
// Under the rule, where the decoders alone take more than the rule (a
// progressive JPEG's coefficients), the least window must fit the
// machine's grant.
struct window_fit {
  bool fits;
  unsigned workers;
  std::size_t window_budget;
  bool wide;  // the run takes plan.wide_pipeline, else plan.pipeline
};
window_fit fit_window(const run_plan& plan, std::size_t decoder_bytes, int unit_rows, bool parallel);

// The pipeline plan a fit takes.
const pipeline_plan& pipeline_of(const run_plan& plan, const window_fit& fit);

// ---- The adapters --------------------------------------------------------

// The opened and started source as the pipeline's feed.
source_feed feed_of(source_picture* source);

// The result file's strips for side N, as its sink makes them.
strip_layout result_strips(int N);

// The result file as the pipeline's sink: each worker compresses strips
// with an encoder of its own; the strips are appended in order to the file.
row_sink result_sink(int N, tiff_output* output);

// ---- The stages ----------------------------------------------------------

// Every way a run ends or warns. Whether it says so before the work began
// or while it ran is the run's end's other half (run_end).
enum class run_note {
  none,              // nothing to say: the run goes on, or its result is saved
  cannot_open,       // the path cannot be opened
  not_jpeg_or_tiff,  // the file cannot be read as a picture, or its data turns out damaged
  wrong_shape,       // the width is not twice the height
  scale_replaced,    // a warning: the scale is 0 and 2 is used
  target_too_small,  // the scale leaves no picture
  out_of_memory,
  save_failed,       // the name cannot take the result, or it could not be written
  range_error_low,   // a source position below the source
  range_error_high,  // above it, or outside the rows the window holds
  cut_short,         // a warning: a JPEG's data ended before its picture did
  corrupt,           // a warning: a JPEG's data is wrong in places
  source_changed     // the source's file was written while it was read
};

// The picture opened, identified and its header judged: its shape too.
struct run_source {
  run_note note;  // none when it may be converted
  source_picture_ptr source;
  int W;
};
run_source open_run_source(const char* path);

// How a conversion ended: its note (none: the result is saved), the
// warning of a damaged source (none, cut_short or corrupt), said before the
// note, and whether the work began (the progress's begin was called).
struct run_end {
  run_note note;
  run_note warning;
  bool began;
};

// The conversion of an opened source to the N x N result `name`: plan,
// decode, fill, save, telling `progress` of the work.
run_end convert_source(source_picture* source, int N, const std::string& name, const fill_progress& progress);
