// The arguments as the run takes them: the scale read as atoi reads it,
// the side it gives, the result's name, and when a progress mark is due.
#include "cli/conversion_run.h"

#include "cli/texts.h"

#include "platform/files.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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
  // A side that is a multiple of 20 (target_side) is one of the marks'
  // count too, so that each mark stands for N / progress_marks rows exactly
  // and the last is due as the last row begins; a count that did not divide
  // 20 would need the side rounded to a multiple of it instead.
  const int marks_every = N / texts::progress_marks;
  if (marks_every <= 0) {
    return 0;
  }
  return std::min(rows_written + 1, N) / marks_every;
}

