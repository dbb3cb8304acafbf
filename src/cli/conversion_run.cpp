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

// What a note prints: its text, what stands for its %s, and whether it
// begins on a line of its own (after the progress marks so far).
struct note_text {
  const char* text;
  enum { nothing, path, name } argument;
  bool own_line;
};

note_text text_of(run_note note) {
  switch (note) {
    case run_note::saved:
      break;
    case run_note::cannot_open:
      return {texts::cannot_open, note_text::path, false};
    case run_note::not_jpeg_or_tiff:
      return {texts::not_jpeg_or_tiff, note_text::path, false};
    case run_note::wrong_shape:
      return {texts::wrong_shape, note_text::nothing, false};
    case run_note::scale_replaced:
      return {texts::scale_replaced, note_text::nothing, false};
    case run_note::target_too_small:
      return {texts::target_too_small, note_text::nothing, false};
    case run_note::out_of_memory:
      return {texts::out_of_memory, note_text::nothing, false};
    case run_note::save_failed_at_start:
      return {texts::save_failed, note_text::name, false};
    case run_note::range_error_low:
      return {texts::range_error_low, note_text::nothing, true};
    case run_note::range_error_high:
      return {texts::range_error_high, note_text::nothing, true};
    case run_note::out_of_memory_midway:
      return {texts::out_of_memory, note_text::nothing, true};
    case run_note::damaged_midway:
      return {texts::not_jpeg_or_tiff, note_text::path, true};
    case run_note::cut_short:
      return {texts::picture_cut_short, note_text::path, true};
    case run_note::corrupt:
      return {texts::picture_corrupt, note_text::path, true};
    case run_note::save_failed:
      return {texts::save_failed, note_text::name, true};
  }
  return {nullptr, note_text::nothing, false};
}

// The one place the run's notes are printed.
void say(run_note note, const char* path) {
  const note_text said = text_of(note);
  if (said.text == nullptr) {
    return;
  }
  if (said.own_line) {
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

// The progress bar: the ruler as the work begins (`began` then says so),
// then a mark for each tenth.
fill_progress progress_bar(int N, bool& began) {
  const auto marks_shown = std::make_shared<int>(0);
  const auto mark = [N, marks_shown](int rows_written) {
    for (const int due = progress_marks_due(rows_written, N); *marks_shown < due; ++*marks_shown) {
      print_text(texts::progress_mark);
    }
  };
  return fill_progress{[&began] {
                         print_text(texts::progress_ruler);
                         began = true;
                       },
                       mark, {}};
}

// The run's stages in their order; warnings are said as they arise, the
// note that ends the run is returned. `began` tells whether the progress
// bar has begun, `damaged` whether the source's data ended early or was
// wrong in places.
run_note convert(const char* path, const char* scale_text, bool& began, bool& damaged) {
  const run_source opened = open_run_source(path);
  if (opened.note != run_note::saved) {
    return opened.note;
  }
  int s = parse_scale(scale_text);
  if (s == 0) {
    say(run_note::scale_replaced, path);
    s = 2;
  }
  const int N = target_side(opened.W, s);
  if (N <= 0) {
    return run_note::target_too_small;
  }
  const run_console console{[path, &damaged](run_note warning) {
                              damaged = damaged || warning == run_note::cut_short || warning == run_note::corrupt;
                              say(warning, path);
                            },
                            progress_bar(N, began)};
  return convert_source(opened.source.get(), N, output_name(path), console);
}

}  // namespace

exit_status convert_picture(const char* path, const char* scale_text) {
  bool began = false;
  bool damaged = false;
  run_note note = run_note::saved;
  try {
    note = convert(path, scale_text, began, damaged);
  } catch (const std::bad_alloc&) {
    // Memory that every step beforehand checks for ran out where a step
    // does not: whatever the run had made, the unfinished result among it,
    // is gone by now, and no file is left.
    note = began ? run_note::out_of_memory_midway : run_note::out_of_memory;
  }
  try {
    say(note, path);
  } catch (const std::bad_alloc&) {
    // The note's own words could not be formed.
    if (began) print_text(texts::line_break);
    print_text(texts::out_of_memory);
  }
  if (note != run_note::saved) {
    return exit_no_result;
  }
  return damaged ? exit_saved_damaged : exit_saved;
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
