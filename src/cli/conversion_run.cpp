// The command line: the usage text, the run's stages driven in their
// order, and every note of a run said in one place.
#include "cli/conversion_run.h"

#include "cli/texts.h"
#include "platform/console_output.h"
#include "run/run.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

namespace {

// The message of a note (none has none).
const message* message_of(run_note note) {
  switch (note) {
    case run_note::none:
      break;
    case run_note::cannot_open:
      return &messages::cannot_open;
    case run_note::not_jpeg_or_tiff:
      return &messages::not_jpeg_or_tiff;
    case run_note::wrong_shape:
      return &messages::wrong_shape;
    case run_note::scale_replaced:
      return &messages::scale_replaced;
    case run_note::target_too_small:
      return &messages::target_too_small;
    case run_note::out_of_memory:
      return &messages::out_of_memory;
    case run_note::save_failed:
      return &messages::save_failed;
    case run_note::range_error_low:
      return &messages::range_error_low;
    case run_note::range_error_high:
      return &messages::range_error_high;
    case run_note::cut_short:
      return &messages::cut_short;
    case run_note::corrupt:
      return &messages::corrupt;
    case run_note::source_changed:
      return &messages::source_changed;
  }
  return nullptr;
}

// The exit status a note gives (none: the whole result, exit_saved).
exit_status status_of(run_note note) {
  const message* said = message_of(note);
  return said != nullptr ? said->status : exit_saved;
}

// The one place the run's notes are printed: once the work has begun, on a
// line of their own, after the progress marks so far.
void say(run_note note, const char* path, bool began) {
  const message* said = message_of(note);
  if (said == nullptr) {
    return;
  }
  if (began) {
    print_text(texts::line_break);
  }
  switch (said->argument) {
    case message_argument::nothing:
      print_text(said->text);
      return;
    case message_argument::path:
      print_text_with(said->text, path);
      return;
    case message_argument::result_name:
      print_text_with(said->text, output_name(path));
      return;
  }
}

// The progress bar: the ruler as the work begins, then a mark for each tenth.
fill_progress progress_bar(int N) {
  const auto marks_shown = std::make_shared<int>(0);
  const auto mark = [N, marks_shown](int rows_written) {
    for (const int due = progress_marks_due(rows_written, N); *marks_shown < due; ++*marks_shown) {
      print_text(texts::progress_mark);
    }
  };
  return fill_progress{[] { print_text(texts::progress_ruler); }, mark};
}

// The run's stages in their order; the run's end is returned, and the
// scale's warning, which is said as it arises (before the work, whatever
// follows), is noted in `warned`.
run_end convert(const char* path, const char* scale_text, run_note& warned) {
  const run_source opened = open_run_source(path);
  if (opened.note != run_note::none) {
    return run_end{opened.note, run_note::none, false};
  }
  int s = parse_scale(scale_text);
  if (s == 0) {
    warned = run_note::scale_replaced;
    say(warned, path, false);
    s = 2;
  }
  const int N = target_side(opened.W, s);
  if (N <= 0) {
    return run_end{run_note::target_too_small, run_note::none, false};
  }
  return convert_source(opened.source.get(), N, output_name(path), progress_bar(N));
}

}  // namespace

exit_status convert_picture(const char* path, const char* scale_text) {
  run_end end{run_note::none, run_note::none, false};
  run_note warned = run_note::none;
  try {
    end = convert(path, scale_text, warned);
  } catch (const std::bad_alloc&) {
    // Memory that every step beforehand checks for ran out where a step
    // does not (the work itself reports its own lack of memory): whatever
    // the run had made is gone by now, and no file is left.
    end = run_end{run_note::out_of_memory, run_note::none, false};
  }
  try {
    say(end.warning, path, end.began);
    say(end.note, path, end.began);
  } catch (const std::bad_alloc&) {
    // The note's own words could not be formed.
    if (end.began) print_text(texts::line_break);
    print_text(texts::out_of_memory);
  }
  // The ending message's status, else the warnings' highest.
  if (end.note != run_note::none) {
    return status_of(end.note);
  }
  return std::max(status_of(warned), status_of(end.warning));
}

int run_command_line(int argc, char** argv) {
  if (argc > 2) {
    return convert_picture(argv[1], argv[2]);
  }
  print_text(texts::usage_example);
  print_text(texts::usage_command);
  print_text(texts::usage_rules);
  return exit_usage;
}
