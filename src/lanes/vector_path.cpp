// The vector path in use, and glibc's acos, cos and pow(x, 3) on it.
#include "lanes/lanes.h"

#include "lanes/math_paths.h"
#include "lanes/paths_built.h"

#include <atomic>
#include <cstdint>

namespace {

// What each path asks of the processor beyond being built.
bool processor_has_any() { return true; }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The state the operating system saves at a switch of threads (XCR0), by
// xgetbv, where the processor has it (CPUID.1:ECX.OSXSAVE).
std::uint64_t saved_state() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
  if ((c & (1u << 27)) == 0) return 0;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return static_cast<std::uint64_t>(high) << 32 | low;
}
#endif

bool processor_has_avx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  // The instructions the path is built for (AVX2 and FMA), and the vector
  // registers' upper halves saved (XMM and YMM state).
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0 && (saved_state() & 0x6) == 0x6;
#else
  return false;
#endif
}

bool processor_has_avx512() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  // The instructions the path is built for, and the operating system
  // saving the mask registers and all of the 512-bit registers (XCR0's
  // opmask, ZMM_Hi256 and Hi16_ZMM state, beside XMM's and YMM's).
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
         __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
         (saved_state() & 0xE6) == 0xE6;
#else
  return false;
#endif
}

#define KVADRAKART_PATH_CHECK(path, name, lanes, options, check) check,
bool (*const processor_check[])() = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_CHECK)};
#undef KVADRAKART_PATH_CHECK

#define KVADRAKART_PATH_NAME(path, name, ...) name,
const char* const path_names[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_NAME)};
#undef KVADRAKART_PATH_NAME

// The vector path in use: -1 until it is first asked for, then the path's
// value.
std::atomic<int> chosen_path{-1};

bool processor_runs(vector_path path) {
  static const auto runs = [] {
    std::uint32_t bits = 0;
    for (int p = 0; p < vector_path_count; ++p) {
      if (processor_check[p]()) bits |= 1u << p;
    }
    return bits;
  }();
  return (runs >> static_cast<int>(path) & 1u) != 0;
}

#define KVADRAKART_PATH_FUNCTIONS(path, ...) acos_points_##path,
using points_function = void (*)(const double* x, int count, double* result);
const points_function acos_by_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_FUNCTIONS)};
#undef KVADRAKART_PATH_FUNCTIONS
#define KVADRAKART_PATH_FUNCTIONS(path, ...) cos_points_##path,
const points_function cos_by_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_FUNCTIONS)};
#undef KVADRAKART_PATH_FUNCTIONS
#define KVADRAKART_PATH_FUNCTIONS(path, ...) cube_points_##path,
const points_function cube_by_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_FUNCTIONS)};
#undef KVADRAKART_PATH_FUNCTIONS

}  // namespace

bool vector_path_available(vector_path path) {
  return path_built[static_cast<int>(path)] && processor_runs(path);
}

const char* why_left_out(vector_path path) {
  return !path_built[static_cast<int>(path)] ? "not built" : "the processor lacks it";
}

vector_path usual_vector_path() {
  vector_path usual = vector_path::baseline;
  for (int p = 0; p < vector_path_count; ++p) {
    const auto path = static_cast<vector_path>(p);
    if (path != vector_path::one_lane && vector_path_available(path)) usual = path;
  }
  return usual;
}

vector_path vector_path_in_use() {
  int path = chosen_path.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(usual_vector_path());
    chosen_path.store(path, std::memory_order_relaxed);
  }
  return static_cast<vector_path>(path);
}

void use_vector_path(vector_path path) {
  if (!vector_path_available(path)) path = vector_path::baseline;
  chosen_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

const char* vector_path_name(vector_path path) { return path_names[static_cast<int>(path)]; }

std::vector<vector_path> all_vector_paths() {
  std::vector<vector_path> paths;
  for (int p = 0; p < vector_path_count; ++p) paths.push_back(static_cast<vector_path>(p));
  return paths;
}

std::vector<vector_path> available_vector_paths() {
  std::vector<vector_path> paths;
  const vector_path usual = usual_vector_path();
  for (const vector_path path : all_vector_paths()) {
    if (path != usual && vector_path_available(path)) paths.push_back(path);
  }
  paths.push_back(usual);
  return paths;
}

void acos_points(const double* x, int count, double* result) { on_path_in_use(acos_by_path)(x, count, result); }

void cos_points(const double* x, int count, double* result) { on_path_in_use(cos_by_path)(x, count, result); }

void cube_points(const double* x, int count, double* result) { on_path_in_use(cube_by_path)(x, count, result); }
