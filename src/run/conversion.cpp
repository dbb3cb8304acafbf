// The conversion's stages: the source opened and judged, then planned,
// decoded, filled and saved.
#include "run/run.h"

#include "run/source_outcomes.h"

#include "platform/memory.h"
#include "platform/threads.h"

#include <cstdint>
#include <utility>

namespace {

bool is_two_to_one(int W, int H) { return 2 * static_cast<std::int64_t>(H) == W; }

// How a reading step ends the run (ready: it goes on).
run_note note_of(source_outcome outcome) { return meaning_of(outcome).note; }

// How the pipeline ended the run (complete: the result is yet to be saved).
run_note note_of(const pipeline_result& result) {
  switch (result.outcome) {
    case pipeline_outcome::complete:
      return run_note::none;
    case pipeline_outcome::out_of_range:
      return result.fill.outcome == fill_outcome::below_range ? run_note::range_error_low : run_note::range_error_high;
    case pipeline_outcome::no_memory:
      return run_note::out_of_memory;
    case pipeline_outcome::strip_too_large:
    case pipeline_outcome::sink_failed:
      return run_note::save_failed;
    case pipeline_outcome::source_damaged:
      break;
  }
  return run_note::not_jpeg_or_tiff;
}

// The warning of a source whose data was damaged but still made a picture.
run_note warning_of(source_damage damage) {
  switch (damage) {
    case source_damage::none:
      break;
    case source_damage::cut_short:
      return run_note::cut_short;
    case source_damage::corrupt:
      return run_note::corrupt;
  }
  return run_note::none;
}

// A run that ends before the work began.
run_end before_work(run_note note) { return run_end{note, run_note::none, false}; }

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
  return run_source{run_note::none, std::move(opened.source), size.W};
}

run_end convert_source(source_picture* source, int N, const std::string& name, const fill_progress& progress) {
  return_large_blocks_when_freed();
  const picture_size size = size_of(source);
  // The grant is read and the run planned in this run's turn among the runs
  // of the machine, and what it plans is promised before the next may plan:
  // runs that start together see each other. The promise lasts the run.
  const memory_turn_ptr turn = take_memory_turn();
  const run_plan plan =
      plan_run(size.W, size.H, N, cpus_this_process_may_use(), memory_granted_in_turn(turn.get()));
  // What starting the decoders makes (their buffers, libjpeg's coefficient
  // arrays among them, and the first unit), as the header foretells it, is
  // weighed against the machine's grant before any of it is made, beside
  // the least the rest of the run takes (one worker); the window is fitted
  // once the decoders are set up.
  const foreseen_decoding foreseen = foresee_decoding(source, plan.workers, plan.decoders_budget);
  if (foreseen.outcome != source_outcome::ready) {
    return before_work(note_of(foreseen.outcome));
  }
  if (!decoders_fit(plan, foreseen.layout.state_bytes, foreseen.layout.unit_rows)) {
    return before_work(run_note::out_of_memory);
  }
  promise_memory(turn.get(), memory_promised(plan, foreseen.layout.state_bytes, foreseen.layout.unit_rows));
  const source_outcome started = start_decoding(source, plan.workers, plan.decoders_budget);
  if (started != source_outcome::ready) {
    return before_work(note_of(started));
  }
  output_ptr output = open_tiff_output(name, N, needs_big_tiff(N));
  if (output == nullptr) {
    return before_work(run_note::save_failed);
  }
  const decoding_layout layout = layout_of(source);
  const window_fit fit = fit_window(plan, layout.state_bytes, layout.unit_rows, layout.parallel);
  if (!fit.fits) {
    return before_work(run_note::out_of_memory);
  }
  const pipeline_result filled = reproject_stream(pipeline_of(plan, fit), feed_of(source), result_sink(N, output.get()),
                                                  fit.workers, progress, fit.window_budget);
  if (filled.outcome != pipeline_outcome::complete) {
    return run_end{note_of(filled), run_note::none, filled.began};
  }
  // Rows read from a file that another program wrote meanwhile may come
  // from neither picture: such a result is not named.
  if (!source_unchanged(source)) {
    return run_end{run_note::source_changed, run_note::none, true};
  }
  const run_note warning = warning_of(damage_of(source));
  return run_end{finish_tiff_output(std::move(output)) ? run_note::none : run_note::save_failed, warning, true};
}
