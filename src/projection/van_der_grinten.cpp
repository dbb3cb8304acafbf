/*
 * Inverts map points to longitude and latitude, and projects them forward again. The inverse first
 * splits each coordinate into terms that depend on x or on y alone, then hands arrays of x terms
 * and one set of y terms to the vector path in use. A single point takes the same route with a
 * count of 1. Everything scales by circle_pi, so both directions agree on pi.
 */
#include "projection/van_der_grinten.h"

#include "projection/inverse_lanes.h"
#include "projection/inverse_paths.h"
#include "glibc_math.h"

#include "lanes/lanes.h"

#include <cmath>

// Squares are written as products: on this platform pow(v, 2) and v * v give
// the same bits (a test compares them over many millions of values), and the
// product is far cheaper. Cubes give pow's bits through cube_as_pow.
//
// This translation unit is built for the baseline instruction set: its
// lanes (cube_as_pow's, inverse_lanes.h) are the baseline path's.
namespace {

constexpr double zero_x = 1e-5;  // stands in for x = 0

double square(double v) { return v * v; }

}  // namespace

double circle_pi() {
  // Computed on the first call and kept; later calls return the same bits.
  static const double pi = 2.0 * glibc_acos(0.0);
  return pi;
}

double cube_as_pow(double c) {
  lane_mask certain;
  double candidate[lane_count], sure[lane_count];
  store_lanes(candidate, candidate_cube(splat(c), certain));
  // The mask's form differs between paths, so it is turned into 1.0 or 0.0 before being read.
  // Every lane holds the same c, so lane 0 answers for all.
  store_lanes(sure, select(certain, splat(1.0), splat(0.0)));
  return sure[0] != 0.0 ? candidate[0] : glibc_pow(c, 3.0);
}

inverse_x_terms inverse_terms_of_x(double x) {
  const double pi = circle_pi();
  // At x = 0 two_X would be 0, and the longitude is a quotient by it.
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
  // The solution sees only Y squared and -|Y|, so the hemisphere returns here: y = -pi/2 gives
  // minus_abs_Y = -0.5 and sign_pi = -pi.
  t.sign_pi = sign_of(y) * pi;
  return t;
}

void inverse_van_der_grinten_points(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                                    const inverse_y_terms& yt, double* longitude, double* latitude) {
#define KVADRAKART_INVERSE_ENTRY(path, ...) inverse_points_##path,
  using inverse_function = void (*)(const double*, const double*, const double*, int, const inverse_y_terms&, double*,
                                    double*);
  // Expanded from the same list that declares the functions, so table and declarations stay in
  // step.
  static const inverse_function by_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_INVERSE_ENTRY)};
#undef KVADRAKART_INVERSE_ENTRY
  on_path_in_use(by_path)(X2, one_plus_X2, two_X, count, yt, longitude, latitude);
}

void inverse_van_der_grinten(double x, double y, double& longitude, double& latitude) {
  const inverse_x_terms xt = inverse_terms_of_x(x);
  inverse_van_der_grinten_points(&xt.X2, &xt.one_plus_X2, &xt.two_X, 1, inverse_terms_of_y(y), &longitude, &latitude);
}

void forward_van_der_grinten(double longitude, double latitude, double& x, double& y) {
  const double pi = circle_pi();
  const double theta = std::asin(std::fabs(2 * latitude / pi));
  // Must precede the general formulas: theta is 0 here, and G would divide by zero.
  if (latitude == 0) {
    x = longitude;
    y = 0;
    return;
  }
  const double latitude_sign = latitude < 0 ? -1 : 1;
  // Longitude 0 would make A infinite. At a pole theta is pi/2, so y = pi tan(pi/4), the disc's
  // edge.
  if (longitude == 0 || std::fabs(latitude) == pi / 2) {
    x = 0;
    y = pi * latitude_sign * std::tan(theta / 2);
    return;
  }
  // A, G and P ignore signs; those of longitude and latitude are put back in x and y below.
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
