// The conversion's stages: the source opened and judged, then planned,
// decoded, filled and saved.
#include "run/run.h"

#include "platform/memory.h"
#include "platform/threads.h"

#include <cstdint>
#include <utility>

namespace {

bool is_two_to_one(int W, int H) { return 2 * static_cast<std::int64_t>(H) == W; }

// How a reading step that did not succeed ends the run.
run_note note_of(source_outcome outcome) {
  switch (outcome) {
    case source_outcome::cannot_open:
      return run_note::cannot_open;
    case source_outcome::no_memory:
      return run_note::out_of_memory;
    case source_outcome::ready:
    case source_outcome::not_a_picture:
    case source_outcome::refused:
    case source_outcome::damaged:
      break;
  }
  return run_note::not_jpeg_or_tiff;
}

// How the fill ended the run (complete: the result is yet to be saved), and
// how it ends before the work began (the first unit is decoded then).
run_note note_of(fill_outcome outcome, bool began) {
  switch (outcome) {
    case fill_outcome::complete:
      return run_note::saved;
    case fill_outcome::below_range:
      return run_note::range_error_low;
    case fill_outcome::above_range:
    case fill_outcome::outside_window:
      return run_note::range_error_high;
    case fill_outcome::no_memory_at_start:
      return run_note::out_of_memory;
    case fill_outcome::no_memory_midway:
      return began ? run_note::out_of_memory_midway : run_note::out_of_memory;
    case fill_outcome::strip_too_large:
    case fill_outcome::sink_failed:
      return run_note::save_failed;
    case fill_outcome::source_damaged:
      break;
  }
  return began ? run_note::damaged_midway : run_note::not_jpeg_or_tiff;
}

}  // namespace

run_source open_run_source(const char* path) {
  prepare_image_library();
  opened_picture opened = open_source_picture(path);
  if (opened.outcome != source_outcome::ready) {
    return run_source{note_of(opened.outcome), nullptr, 0};
  }
  // The shape is judged from the header first, so that a picture of the
  // wrong shape is refused before its pixels cost any time or memory.
  const picture_size size = size_of(opened.source.get());
  if (!is_two_to_one(size.W, size.H)) {
    return run_source{run_note::wrong_shape, nullptr, size.W};
  }
  return run_source{run_note::saved, std::move(opened.source), size.W};
}

run_note convert_source(source_picture* source, int N, const std::string& name, const run_console& console) {
  const picture_size size = size_of(source);
  const run_plan plan = plan_run(size.W, size.H, N, cpus_this_process_may_use(), memory_granted());
  // What starting the decoders makes (their buffers, libjpeg's coefficient
  // arrays among them, and the first unit), as the header foretells it, is
  // weighed against the machine's grant before any of it is made, beside
  // the least the rest of the run takes (one worker); the window is fitted
  // once the decoders are set up.
  const foreseen_decoding foreseen = foresee_decoding(source, plan.workers, plan.decoders_budget);
  if (foreseen.outcome != source_outcome::ready) {
    return note_of(foreseen.outcome);
  }
  if (plan.granted != UINT64_MAX &&
      rest_of_run(plan, size.W, N, result_sink(N, nullptr), 1) + foreseen.layout.state_bytes > plan.granted) {
    return run_note::out_of_memory;
  }
  const source_outcome started = start_decoding(source, plan.workers, plan.decoders_budget);
  if (started != source_outcome::ready) {
    return note_of(started);
  }
  output_ptr output = open_tiff_output(name, N, needs_big_tiff(N));
  if (output == nullptr) {
    return run_note::save_failed_at_start;
  }
  const source_feed feed = feed_of(source);
  const row_sink sink = result_sink(N, output.get());
  const window_fit fit = fit_window(plan, size.W, N, layout_of(source).state_bytes, sink, [&](unsigned workers) {
    return least_window_rows(N, feed, sink, workers);
  });
  if (!fit.fits) {
    return run_note::out_of_memory;
  }
  bool began = false;
  fill_progress progress = console.progress;
  progress.begin = [&] {
    began = true;
    if (console.progress.begin) console.progress.begin();
  };
  const fill_result filled = reproject_stream(feed, N, sink, fit.workers, progress, fit.window_budget);
  if (filled.outcome != fill_outcome::complete) {
    return note_of(filled.outcome, began);
  }
  switch (damage_of(source)) {
    case source_damage::none:
      break;
    case source_damage::cut_short:
      console.warn(run_note::cut_short);
      break;
    case source_damage::corrupt:
      console.warn(run_note::corrupt);
      break;
  }
  return finish_tiff_output(std::move(output)) ? run_note::saved : run_note::save_failed;
}
