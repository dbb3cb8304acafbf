#include "cli/conversion_run.h"

#include "console/console.h"
#include "picture/picture_access.h"
#include "platform/platform.h"
#include "reproject/reprojection.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_two_to_one(int W, int H) { return 2 * static_cast<std::int64_t>(H) == W; }

// The result file as the fill's sink: each worker compresses strips with its
// own encoder; the strips are appended in order to the file.
struct result_sink {
  std::vector<encoder_ptr> encoders;
  output_ptr output;
  std::size_t capacity;
};

std::size_t compress_strip(void* context, unsigned worker, int, const std::uint8_t* rows, int row_count,
                           std::uint8_t* out) {
  auto* sink = static_cast<result_sink*>(context);
  return encode_strip(sink->encoders[worker].get(), rows, row_count, out, sink->capacity);
}

bool append_to_result(void* context, const std::uint8_t* bytes, std::size_t size) {
  return append_strip(static_cast<result_sink*>(context)->output.get(), bytes, size);
}

// The progress bar: the ruler as the work begins, then a mark for each tenth.
struct progress_bar {
  int N;
  int marks_shown = 0;
};

void show_progress(void* context, int rows_written) {
  auto* bar = static_cast<progress_bar*>(context);
  if (rows_written == 0) {
    print_text(texts::progress_ruler);
  }
  for (const int due = progress_marks_due(rows_written, bar->N); bar->marks_shown < due; ++bar->marks_shown) {
    print_text(texts::progress_mark);
  }
}

unit_decoding decode_source_unit(void* context, unsigned worker, int unit, std::uint8_t* const* rows) {
  switch (decode_unit(static_cast<source_picture*>(context), worker, unit, rows)) {
    case source_outcome::ready:
      return unit_decoding::decoded;
    case source_outcome::no_memory:
      return unit_decoding::no_memory;
    default:
      return unit_decoding::damaged;
  }
}

// One encoder for each worker; empty when the memory for them cannot be had.
std::vector<encoder_ptr> open_strip_encoders(int N, unsigned workers) {
  std::vector<encoder_ptr> encoders;
  for (unsigned w = 0; w < workers; ++w) {
    encoder_ptr encoder = open_strip_encoder(N);
    if (encoder == nullptr) {
      return {};
    }
    encoders.push_back(std::move(encoder));
  }
  return encoders;
}

// The fill's outcome as the run reports it.
void report(const fill_result& filled, output_ptr output, const std::string& name, const char* source, bool cut_short) {
  switch (filled.outcome) {
    case fill_outcome::complete:
      if (cut_short) {
        print_text_with(texts::picture_cut_short, source);
      }
      if (!finish_tiff_output(std::move(output))) {
        print_text_with(texts::save_failed, name);
      }
      return;
    case fill_outcome::below_range:
      print_text(texts::range_error_low);
      return;
    case fill_outcome::above_range:
    case fill_outcome::outside_window:
      print_text(texts::range_error_high);
      return;
    case fill_outcome::no_memory_at_start:
      print_text(texts::out_of_memory);
      return;
    case fill_outcome::no_memory_midway:
      print_text(texts::out_of_memory_midway);
      return;
    case fill_outcome::sink_failed:
      print_text_with(texts::save_failed, name);
      return;
    case fill_outcome::source_damaged:
      print_text("\n");
      print_text_with(texts::not_jpeg_or_tiff, source);
      return;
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

// The memory a run may take for its source: a fifth of the decoded picture
// and 64 MiB. A quarter of it is what the decoders' own buffers may hold
// before they are made fewer.
std::size_t decoders_budget(int W, int H) {
  const std::uint64_t decoded = 3 * static_cast<std::uint64_t>(W) * static_cast<std::uint64_t>(H);
  return static_cast<std::size_t>((decoded / 5 + (64u << 20)) / 4);
}

// The message for a source that cannot be read: false after printing it.
bool source_read(source_outcome outcome, const char* path) {
  switch (outcome) {
    case source_outcome::ready:
      return true;
    case source_outcome::cannot_open:
      print_text_with(texts::cannot_open, path);
      return false;
    case source_outcome::no_memory:
      print_text(texts::out_of_memory);
      return false;
    case source_outcome::not_a_picture:
    case source_outcome::refused:
    case source_outcome::damaged:
      print_text_with(texts::not_jpeg_or_tiff, path);
      return false;
  }
  return false;
}

}  // namespace

void convert_picture(const char* path, const char* scale_text) {
  prepare_image_library();
  const opened_picture opened = open_source_picture(path);
  if (!source_read(opened.outcome, path)) {
    return;
  }
  source_picture* source = opened.source.get();
  // The shape is judged from the header first, so that a picture of the
  // wrong shape is refused before its pixels cost any time or memory.
  const picture_size size = size_of(source);
  if (!is_two_to_one(size.W, size.H)) {
    print_text(texts::wrong_shape);
    return;
  }
  int s = parse_scale(scale_text);
  if (s == 0) {
    print_text(texts::scale_replaced);
    s = 2;
  }
  const int N = target_side(size.W, s);
  if (N <= 0) {
    print_text(texts::target_too_small);
    return;
  }
  const unsigned workers = reprojection_workers(cpus_this_process_may_use(), N);
  if (!source_read(start_decoding(source, workers, decoders_budget(size.W, size.H)), path)) {
    return;
  }
  result_sink result{open_strip_encoders(N, workers), nullptr, strip_size_bound(N, tiff_rows_per_strip(N))};
  if (result.encoders.empty()) {
    print_text(texts::out_of_memory);
    return;
  }
  const std::string name = output_name(path);
  result.output = open_tiff_output(name, N, needs_big_tiff(N));
  if (result.output == nullptr) {
    print_text_with(texts::save_failed_at_start, name);
    return;
  }
  const row_sink sink{tiff_rows_per_strip(N), result.capacity, &result, compress_strip, append_to_result};
  progress_bar bar{N};
  const decoding_layout layout = layout_of(source);
  const source_feed feed{layout.W,           layout.H, layout.unit_rows, layout.parallel,
                         layout.state_bytes, source,   decode_source_unit};
  const fill_result filled = reproject_stream(feed, N, sink, workers, fill_progress{&bar, show_progress});
  report(filled, std::move(result.output), name, path, source_cut_short(source));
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
