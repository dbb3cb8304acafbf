// The command line: the usage text, the run's stages driven in their
// order, and every note of a run said in one place.
#include "cli/conversion_run.h"

#include "cli/texts.h"
#include "platform/console_output.h"
#include "run/run.h"

#include <memory>
#include <new>
#include <string>

namespace {

// What a note prints: its text and what stands for its %s.
struct note_text {
  const char* text;
  enum { nothing, path, name } argument;
};

note_text text_of(run_note note) {
  switch (note) {
    case run_note::none:
      break;
    case run_note::cannot_open:
      return {texts::cannot_open, note_text::path};
    case run_note::not_jpeg_or_tiff:
      return {texts::not_jpeg_or_tiff, note_text::path};
    case run_note::wrong_shape:
      return {texts::wrong_shape, note_text::nothing};
    case run_note::scale_replaced:
      return {texts::scale_replaced, note_text::nothing};
    case run_note::target_too_small:
      return {texts::target_too_small, note_text::nothing};
    case run_note::out_of_memory:
      return {texts::out_of_memory, note_text::nothing};
    case run_note::save_failed:
      return {texts::save_failed, note_text::name};
    case run_note::range_error_low:
      return {texts::range_error_low, note_text::nothing};
    case run_note::range_error_high:
      return {texts::range_error_high, note_text::nothing};
    case run_note::cut_short:
      return {texts::picture_cut_short, note_text::path};
    case run_note::corrupt:
      return {texts::picture_corrupt, note_text::path};
    case run_note::source_changed:
      return {texts::source_changed, note_text::path};
  }
  return {nullptr, note_text::nothing};
}

// The one place the run's notes are printed: once the work has begun, on a
// line of their own, after the progress marks so far.
void say(run_note note, const char* path, bool began) {
  const note_text said = text_of(note);
  if (said.text == nullptr) {
    return;
  }
  if (began) {
    print_text(texts::line_break);
  }
  switch (said.argument) {
    case note_text::nothing:
      print_text(said.text);
      return;
    case note_text::path:
      print_text_with(said.text, path);
      return;
    case note_text::name:
      print_text_with(said.text, output_name(path));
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

// The run's stages in their order; the scale's warning is said as it
// arises, the run's end is returned.
run_end convert(const char* path, const char* scale_text) {
  const run_source opened = open_run_source(path);
  if (opened.note != run_note::none) {
    return run_end{opened.note, run_note::none, false};
  }
  int s = parse_scale(scale_text);
  if (s == 0) {
    say(run_note::scale_replaced, path, false);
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
  try {
    end = convert(path, scale_text);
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
  if (end.note != run_note::none) {
    return exit_no_result;
  }
  return end.warning != run_note::none ? exit_saved_damaged : exit_saved;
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
