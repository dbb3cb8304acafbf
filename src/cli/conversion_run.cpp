#include "cli/conversion_run.h"

#include "console/console.h"
#include "picture/picture_access.h"
#include "platform/platform.h"
#include "reproject/reprojection.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_two_to_one(int W, int H) { return 2 * static_cast<std::int64_t>(H) == W; }

// Every way a run ends or warns, each with its one text below.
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
  save_failed
};

// What a note prints: its text, what stands for its %s, and whether it
// begins on a line of its own (the text itself does not).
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
      return {texts::save_failed_at_start, note_text::name, false};
    case run_note::range_error_low:
      return {texts::range_error_low, note_text::nothing, false};
    case run_note::range_error_high:
      return {texts::range_error_high, note_text::nothing, false};
    case run_note::out_of_memory_midway:
      return {texts::out_of_memory_midway, note_text::nothing, false};
    case run_note::damaged_midway:
      return {texts::not_jpeg_or_tiff, note_text::path, true};
    case run_note::cut_short:
      return {texts::picture_cut_short, note_text::path, false};
    case run_note::save_failed:
      return {texts::save_failed, note_text::name, false};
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
    print_text("\n");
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

// How the fill ended the run (complete: the result is yet to be saved).
run_note note_of(fill_outcome outcome) {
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
      return run_note::out_of_memory_midway;
    case fill_outcome::sink_failed:
      return run_note::save_failed;
    case fill_outcome::source_damaged:
      break;
  }
  return run_note::damaged_midway;
}

// The result file as the fill's sink: each worker compresses strips with an
// encoder of its own; the strips are appended in order to the file.
row_sink result_sink(int N, tiff_output* output) {
  const int rows_per_strip = tiff_rows_per_strip(N);
  const std::size_t capacity = strip_size_bound(N, rows_per_strip);
  const auto encoder_for_worker = [N, capacity]() -> strip_encoder_of_worker {
    const std::shared_ptr<strip_encoder> encoder(open_strip_encoder(N).release(), encoder_closer{});
    if (encoder == nullptr) {
      return {};
    }
    return [encoder, capacity](int, const std::uint8_t* rows, int row_count, std::uint8_t* out) {
      return encode_strip(encoder.get(), rows, row_count, out, capacity);
    };
  };
  const auto write = [output](const std::uint8_t* bytes, std::size_t size) {
    return append_strip(output, bytes, size);
  };
  return row_sink{rows_per_strip, capacity, encoder_for_worker, write};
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

unit_decoding unit_decoding_of(source_outcome outcome) {
  switch (outcome) {
    case source_outcome::ready:
      return unit_decoding::decoded;
    case source_outcome::no_memory:
      return unit_decoding::no_memory;
    default:
      return unit_decoding::damaged;
  }
}

}  // namespace

int parse_scale(const char* scale_text) {
  const char* p = scale_text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > static_cast<std::int64_t>(INT_MAX) + 1) {
      value = static_cast<std::int64_t>(INT_MAX) + 1;  // beyond either end of int
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int target_side(int W, int s) {
  const int N = W / s;
  return N / 20 * 20;
}

namespace {

// Where the last `count` characters of the UTF-8 name begin: a character is
// a lead byte and the continuation bytes after it, so a name is never cut
// inside one. npos when the name has fewer characters.
std::size_t last_characters(const std::string& name, int count) {
  std::size_t at = name.size();
  for (int c = 0; c < count; ++c) {
    if (at == 0) {
      return std::string::npos;
    }
    --at;
    while (at > 0 && (static_cast<unsigned char>(name[at]) & 0xC0u) == 0x80u) --at;
  }
  return at;
}

}  // namespace

std::string output_name(const std::string& path) {
  const std::size_t length = path.size();
  std::size_t start = 0;  // where the base name begins
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == '\\' || path[i] == '/') {
      start = i + 1;
    }
  }
  start = std::max(start, drive_prefix_length(path));  // C:karta.jpg on Windows
  const std::size_t cut = last_characters(path, 4);
  std::string base;
  if (cut != std::string::npos && cut >= start) {
    base = path.substr(start, cut - start);
  } else {
    base = path.substr(start);  // the four characters reach the separator: keep the name whole
  }
  return "grinten-" + base + ".tif";
}

int progress_marks_due(int rows_written, int N) {
  const int marks_every = N / 10;
  if (marks_every <= 0) {
    return 0;
  }
  return std::min(rows_written + 1, N) / marks_every;
}

namespace {

// The memory a run may take: a fifth of its decoded source and 64 MiB.
std::uint64_t run_memory(int W, int H) {
  const std::uint64_t decoded = 3 * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H);
  return decoded / 5 + (64u << 20);
}

// What the decoders' own buffers may hold before they are made fewer: a
// quarter of the run's memory.
std::size_t decoders_budget(int W, int H) { return static_cast<std::size_t>(run_memory(W, H) / 4); }

// What the rest of the run holds besides the source window and the
// decoders: the output window, the workers' own state, the program itself
// and the allocator's slack, 1800 bytes per column of the source and 8 MiB
// (45 MiB for a width of 21600, 156 MiB for 86400).
constexpr std::uint64_t rest_of_run_fixed = 8u << 20;
constexpr std::uint64_t rest_of_run_per_column = 1800;

// What the workers' own state may take: a third of what the rest of the
// run is given, and at least 24 MiB (49 MiB for a width of 86400, where it
// holds 17 workers at its side of 86400).
std::size_t workers_budget(int W) {
  const std::uint64_t third = rest_of_run_per_column * static_cast<std::uint64_t>(W) / 3;
  return static_cast<std::size_t>(std::max<std::uint64_t>(third, least_workers_budget));
}

// The source window's budget: what the run's memory leaves once the rest
// of the run and the decoders' state are counted. A small source is thus
// held whole; a large one within a fifth of itself and 64 MiB in all (the
// pipeline gives the window at least the rows one band needs).
std::size_t source_window_budget(int W, int H, std::size_t decoder_bytes) {
  const std::uint64_t rest = rest_of_run_fixed + rest_of_run_per_column * static_cast<std::uint64_t>(W) + decoder_bytes;
  const std::uint64_t memory = run_memory(W, H);
  return static_cast<std::size_t>(memory > rest ? memory - rest : 0);
}

// The run from opening the picture to saving the result; warnings are said
// as they arise, the note that ends the run is returned. `began` tells
// whether the progress bar has begun.
run_note convert(const char* path, const char* scale_text, bool& began) {
  prepare_image_library();
  const opened_picture opened = open_source_picture(path);
  if (opened.outcome != source_outcome::ready) {
    return note_of(opened.outcome);
  }
  source_picture* source = opened.source.get();
  // The shape is judged from the header first, so that a picture of the
  // wrong shape is refused before its pixels cost any time or memory.
  const picture_size size = size_of(source);
  if (!is_two_to_one(size.W, size.H)) {
    return run_note::wrong_shape;
  }
  int s = parse_scale(scale_text);
  if (s == 0) {
    say(run_note::scale_replaced, path);
    s = 2;
  }
  const int N = target_side(size.W, s);
  if (N <= 0) {
    return run_note::target_too_small;
  }
  const unsigned workers = reprojection_workers(cpus_this_process_may_use(), N, workers_budget(size.W));
  const source_outcome started = start_decoding(source, workers, decoders_budget(size.W, size.H));
  if (started != source_outcome::ready) {
    return note_of(started);
  }
  output_ptr output = open_tiff_output(output_name(path), N, needs_big_tiff(N));
  if (output == nullptr) {
    return run_note::save_failed_at_start;
  }
  const decoding_layout layout = layout_of(source);
  const source_feed feed{layout.W, layout.H, layout.unit_rows, layout.parallel,
                         [source](int unit, std::uint8_t* const* rows) {
                           return unit_decoding_of(decode_unit(source, unit, rows));
                         }};
  const fill_result filled = reproject_stream(feed, N, result_sink(N, output.get()), workers, progress_bar(N, began),
                                              source_window_budget(layout.W, layout.H, layout.state_bytes));
  if (filled.outcome != fill_outcome::complete) {
    const run_note note = note_of(filled.outcome);
    // The first unit is decoded before the progress bar begins: what ends
    // the run there is said as before the work.
    if (!began && note == run_note::damaged_midway) return run_note::not_jpeg_or_tiff;
    if (!began && note == run_note::out_of_memory_midway) return run_note::out_of_memory;
    return note;
  }
  if (source_cut_short(source)) {
    say(run_note::cut_short, path);
  }
  return finish_tiff_output(std::move(output)) ? run_note::saved : run_note::save_failed;
}

}  // namespace

void convert_picture(const char* path, const char* scale_text) {
  bool began = false;
  run_note note = run_note::saved;
  try {
    note = convert(path, scale_text, began);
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
    print_text(began ? texts::out_of_memory_midway : texts::out_of_memory);
  }
}

int run_command_line(int argc, char** argv) {
  if (argc > 2) {
    convert_picture(argv[1], argv[2]);
  } else {
    print_text(texts::usage_example);
    print_text(texts::usage_command);
    print_text(texts::usage_rules);
  }
  return 0;
}
