// The vector path in use, and glibc's acos and cos on it. This translation
// unit is built for the baseline instruction set: its lanes are the
// baseline path's.
#include "lanes/lanes.h"

#include "lanes/glibc_lanes.h"
#include "lanes/math_paths.h"

#include <atomic>

namespace {

// The vector path in use: -1 until it is first asked for, then the path's
// value.
std::atomic<int> chosen_path{-1};

bool processor_has_avx2() {
#if defined(KVADRAKART_AVX2_PATH)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// The function of the vector path in use, of the three given (the AVX2
// one only where the build has that path).
using points_function = void (*)(const double* x, int count, double* result);
points_function on_path_in_use(points_function avx2, points_function one_lane, points_function baseline) {
  switch (vector_path_in_use()) {
    case vector_path::avx2:
#if defined(KVADRAKART_AVX2_PATH)
      return avx2;
#else
      (void)avx2;
      break;
#endif
    case vector_path::one_lane:
      return one_lane;
    case vector_path::baseline:
      break;
  }
  return baseline;
}

}  // namespace

bool avx2_path_available() {
  static const bool available = processor_has_avx2();
  return available;
}

vector_path usual_vector_path() { return avx2_path_available() ? vector_path::avx2 : vector_path::baseline; }

vector_path vector_path_in_use() {
  int path = chosen_path.load(std::memory_order_relaxed);
  if (path < 0) {
    path = static_cast<int>(usual_vector_path());
    chosen_path.store(path, std::memory_order_relaxed);
  }
  return static_cast<vector_path>(path);
}

void use_vector_path(vector_path path) {
  if (path == vector_path::avx2 && !avx2_path_available()) path = vector_path::baseline;
  chosen_path.store(static_cast<int>(path), std::memory_order_relaxed);
}

const char* vector_path_name(vector_path path) {
  switch (path) {
    case vector_path::one_lane:
      return "one lane";
    case vector_path::baseline:
      break;
    case vector_path::avx2:
      return "AVX2";
  }
  return "baseline";
}

std::vector<vector_path> available_vector_paths() {
  std::vector<vector_path> paths{vector_path::one_lane, vector_path::baseline};
  if (avx2_path_available()) paths.push_back(vector_path::avx2);
  return paths;
}

void acos_points(const double* x, int count, double* result) {
  on_path_in_use(acos_points_avx2, acos_points_one_lane, acos_of_points)(x, count, result);
}

void cos_points(const double* x, int count, double* result) {
  on_path_in_use(cos_points_avx2, cos_points_one_lane, cos_of_points)(x, count, result);
}
