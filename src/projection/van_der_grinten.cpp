#include "projection/van_der_grinten.h"

#include "projection/inverse_lanes.h"
#include "projection/vector_paths.h"
#include "glibc_math.h"

#include <atomic>
#include <cmath>

// Squares are written as products: on this platform pow(v, 2) and v * v give
// the same bits (a test compares them over many millions of values), and the
// product is far cheaper. Cubes give pow's bits through cube_as_pow.
//
// This translation unit is built for the baseline instruction set: its
// lanes (inverse_lanes.h) are the baseline path's.
namespace {

constexpr double zero_x = 1e-5;  // stands in for x = 0

double square(double v) { return v * v; }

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

double circle_pi() {
  static const double pi = 2.0 * glibc_acos(0.0);
  return pi;
}

double cube_as_pow(double c) {
  lane_mask certain;
  double candidate[lane_count], sure[lane_count];
  store_lanes(candidate, candidate_cube(splat(c), certain));
  store_lanes(sure, select(certain, splat(1.0), splat(0.0)));
  return sure[0] != 0.0 ? candidate[0] : glibc_pow(c, 3.0);
}

inverse_x_terms inverse_terms_of_x(double x) {
  const double pi = circle_pi();
  if (x == 0.0) {
    x = zero_x;
  }
  inverse_x_terms t{};
  t.X = x / pi;
  t.X2 = square(t.X);
  t.one_plus_X2 = 1.0 + t.X2;
  t.two_X = t.X + t.X;
  return t;
}

inverse_y_terms inverse_terms_of_y(double y) {
  const double pi = circle_pi();
  inverse_y_terms t{};
  t.Y = y / pi;
  t.Y2 = square(t.Y);
  t.two_Y2 = t.Y2 + t.Y2;
  t.minus_abs_Y = -std::fabs(t.Y);
  t.sign_pi = sign_of(y) * pi;
  return t;
}

void inverse_van_der_grinten_points(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                                    const inverse_y_terms& yt, double* longitude, double* latitude) {
  switch (vector_path_in_use()) {
    case vector_path::avx2:
#if defined(KVADRAKART_AVX2_PATH)
      inverse_points_avx2(X2, one_plus_X2, two_X, count, yt, longitude, latitude);
      return;
#else
      break;
#endif
    case vector_path::one_lane:
      inverse_points_one_lane(X2, one_plus_X2, two_X, count, yt, longitude, latitude);
      return;
    case vector_path::baseline:
      break;
  }
  inverse_points_in_lanes(X2, one_plus_X2, two_X, count, yt, longitude, latitude);
}

namespace {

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

void acos_points(const double* x, int count, double* result) {
  on_path_in_use(acos_points_avx2, acos_points_one_lane, acos_of_points)(x, count, result);
}

void cos_points(const double* x, int count, double* result) {
  on_path_in_use(cos_points_avx2, cos_points_one_lane, cos_of_points)(x, count, result);
}

void inverse_van_der_grinten(double x, double y, double& longitude, double& latitude) {
  const inverse_x_terms xt = inverse_terms_of_x(x);
  inverse_van_der_grinten_points(&xt.X2, &xt.one_plus_X2, &xt.two_X, 1, inverse_terms_of_y(y), &longitude, &latitude);
}

void forward_van_der_grinten(double longitude, double latitude, double& x, double& y) {
  const double pi = circle_pi();
  const double theta = std::asin(std::fabs(2 * latitude / pi));
  if (latitude == 0) {
    x = longitude;
    y = 0;
    return;
  }
  const double latitude_sign = latitude < 0 ? -1 : 1;
  if (longitude == 0 || std::fabs(latitude) == pi / 2) {
    x = 0;
    y = pi * latitude_sign * std::tan(theta / 2);
    return;
  }
  const double A = 0.5 * std::fabs(pi / longitude - longitude / pi);
  const double G = std::cos(theta) / (std::sin(theta) + std::cos(theta) - 1);
  const double P = G * (2 / std::sin(theta) - 1);
  const double Q = A * A + G;
  const double P2 = P * P;
  const double A2 = A * A;
  x = pi * (longitude < 0 ? -1 : 1) *
      (A * (G - P2) + std::sqrt(A2 * (G - P2) * (G - P2) - (P2 + A2) * (G * G - P2))) / (P2 + A2);
  y = pi * latitude_sign * (P * Q - A * std::sqrt((A2 + 1) * (P2 + A2) - Q * Q)) / (P2 + A2);
}
