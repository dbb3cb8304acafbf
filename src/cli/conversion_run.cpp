#include "cli/conversion_run.h"

#include "console/console.h"
#include "picture/picture_access.h"
#include "platform/platform.h"
#include "reproject/reprojection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_two_to_one(int W, int H) { return 2 * static_cast<std::int64_t>(H) == W; }

// Everything one run holds, released in the order result file, encoders,
// source, stream.
struct run_resources {
  std::FILE* stream = nullptr;
  FIBITMAP* source = nullptr;
  std::vector<strip_encoder*> encoders;
  tiff_output* output = nullptr;
};

void release(run_resources& held) {
  abandon_tiff_output(held.output);
  for (strip_encoder* encoder : held.encoders) {
    close_strip_encoder(encoder);
  }
  release_picture(held.source);
  if (held.stream != nullptr) {
    std::fclose(held.stream);
  }
  held = run_resources{};
}

// The result file as the fill's sink: each worker compresses strips with its
// own encoder; the strips are appended in order to a file that is created
// with the first of them.
struct result_file {
  int N;
  bool big;
  std::vector<strip_encoder*>* encoders;
  tiff_output** output;
  std::size_t capacity;
};

std::size_t compress_strip(void* context, unsigned worker, int, const std::uint8_t* rows, int row_count,
                           std::uint8_t* out) {
  const auto* file = static_cast<const result_file*>(context);
  return encode_strip((*file->encoders)[worker], rows, row_count, out, file->capacity);
}

bool append_to_result(void* context, const std::uint8_t* bytes, std::size_t size) {
  const auto* file = static_cast<const result_file*>(context);
  if (*file->output == nullptr) {
    *file->output = open_tiff_output(file->N, file->big);
    if (*file->output == nullptr) {
      return false;
    }
  }
  return append_strip(*file->output, bytes, size);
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

std::string output_name(const std::string& path) {
  const std::size_t length = path.size();
  std::size_t start = 0;  // where the base name begins
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == '\\' || path[i] == '/') {
      start = i + 1;
    }
  }
  start = std::max(start, drive_prefix_length(path));  // C:karta.jpg on Windows
  std::string base;
  if (length >= 4 && length - 4 >= start) {
    base = path.substr(start, length - 4 - start);
  } else {
    base = path.substr(start);  // the four characters reach the separator: keep the name whole
  }
  return "grinten-" + base + ".tif";
}

void convert_picture(const char* path, const char* scale_text) {
  const double pi = 2.0 * std::acos(0.0);
  prepare_image_library();
  install_interruption_cleanup();
  run_resources held;

  // A directory opens for reading on some systems; it is no picture file either way.
  std::error_code ignored;
  if (!std::filesystem::is_directory(path, ignored)) {
    held.stream = std::fopen(path, "rb");
  }
  if (held.stream == nullptr) {
    print_text_with(texts::cannot_open, path);
    return;
  }
  FreeImageIO io = stream_io();
  const FREE_IMAGE_FORMAT format = identify_picture(io, held.stream);
  if (format != FIF_JPEG && format != FIF_TIFF) {
    print_text_with(texts::not_jpeg_or_tiff, path);
    release(held);
    return;
  }
  // The shape is judged from the header first, so that a picture of the
  // wrong shape is refused before its pixels cost any time or memory.
  int W = 0;
  int H = 0;
  if (!read_picture_size(format, io, held.stream, W, H)) {
    print_text_with(texts::not_jpeg_or_tiff, path);
    release(held);
    return;
  }
  if (!is_two_to_one(W, H)) {
    print_text(texts::wrong_shape);
    release(held);
    return;
  }
  if (!memory_can_hold_picture(W, H)) {
    print_text(texts::out_of_memory);
    release(held);
    return;
  }
  held.source = load_picture(format, io, held.stream);
  if (held.source == nullptr) {
    print_text_with(texts::not_jpeg_or_tiff, path);
    release(held);
    return;
  }
  const std::uint8_t* source_bits = picture_bits(held.source);
  W = picture_width(held.source);
  H = picture_height(held.source);
  if (!is_two_to_one(W, H)) {
    print_text(texts::wrong_shape);
    release(held);
    return;
  }
  const int pad = row_padding(held.source);

  int s = parse_scale(scale_text);
  if (s == 0) {
    print_text(texts::scale_replaced);
    s = 2;
  }
  const int N = target_side(W, s);
  if (N <= 0) {
    print_text(texts::target_too_small);
    release(held);
    return;
  }
  // One strip encoder for each worker of the fill, then the fill itself,
  // which streams the strips into the result file as they are made.
  const unsigned workers = reprojection_workers(0, N);
  for (unsigned w = 0; w < workers; ++w) {
    strip_encoder* encoder = open_strip_encoder(N);
    if (encoder == nullptr) {
      print_text(texts::out_of_memory);
      release(held);
      return;
    }
    held.encoders.push_back(encoder);
  }
  const int rows_per_strip = tiff_rows_per_strip(N);
  result_file file{N, needs_big_tiff(N), &held.encoders, &held.output, strip_size_bound(N, rows_per_strip)};
  const row_sink sink{rows_per_strip, file.capacity, &file, compress_strip, append_to_result};
  const reprojection_outcome outcome = reproject_into(pi, source_bits, W, H, pad, N, sink, workers);
  const std::string name = output_name(path);
  if (outcome == reprojection_outcome::sink_failed) {
    print_text_with(texts::save_failed, name);
  } else if (outcome == reprojection_outcome::complete) {
    tiff_output* output = held.output;
    held.output = nullptr;
    if (output == nullptr || !finish_tiff_output(output, name)) {
      print_text_with(texts::save_failed, name);
    }
  }
  release(held);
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
