#include "projection/van_der_grinten.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// Squares are written as products: on this platform pow(v, 2) and v * v give
// the same bits (a test compares them over many millions of values), and the
// product is far cheaper. Cubes give pow's bits through cube_as_pow below.
namespace {

constexpr double one_27th = 0.037037037037037035;     // 1/27
constexpr double one_third = 0.3333333333333333;      // 1/3
constexpr double minus_one_third = -0.3333333333333333;  // -1/3
constexpr double zero_x = 1e-5;                        // stands in for x = 0

double square(double v) { return v * v; }

// a * b = product + error exactly, by Veltkamp's split and Dekker's product
// (plain IEEE operations, no fused multiply-add), for |a|, |b| within
// 2^-200 .. 2^200, where nothing overflows or underflows.
inline void exact_product(double a, double b, double& product, double& error) {
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  const double sa = splitter * a;
  const double a_high = sa - (sa - a);
  const double a_low = a - a_high;
  const double sb = splitter * b;
  const double b_high = sb - (sb - b);
  const double b_low = b - b_high;
  product = a * b;
  error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
}

// The cube of c rounded to nearest, and whether that is certainly the
// value glibc's pow(c, 3) returns (`certain` 1, else 0); see cube_as_pow.
// Branch-free plain arithmetic, so that the compiler can take several
// values at once.
inline double candidate_cube(double c, double& certain) {
  const double magnitude = std::fabs(c);
  // Outside this range (and for zero, infinities and NaN) the products below
  // may overflow or underflow: such values are never certain.
  const bool in_range = (magnitude >= 0x1p-200) & (magnitude <= 0x1p200);
  double square_high = 0.0, square_low = 0.0;
  exact_product(c, c, square_high, square_low);  // c^2 = square_high + square_low
  double t1 = 0.0, e1 = 0.0, t2 = 0.0, e2 = 0.0;
  exact_product(square_high, c, t1, e1);  // square_high c = t1 + e1
  exact_product(square_low, c, t2, e2);   // square_low c = t2 + e2
  // c^3 = t1 + (e1 + t2 + e2) exactly; the small part is within about 1.5
  // units in the last place of t1 and is summed here with an error below
  // 2^-50 of one.
  const double small = (e1 + t2) + e2;
  const double rounded = t1 + small;
  const double distance = (t1 - rounded) + small;  // t1 - rounded is exact (Sterbenz)
  std::uint64_t bits = 0;
  std::memcpy(&bits, &rounded, sizeof bits);
  // 2^(e - 52), the spacing of the doubles of rounded's binade 2^e .. 2^(e+1).
  const std::uint64_t spacing_bits = (((bits >> 52) & 0x7FF) - 52) << 52;
  double spacing = 0.0;
  std::memcpy(&spacing, &spacing_bits, sizeof spacing);
  // At a power of two 2^e the neighbour below is closer: such values are left to pow.
  const bool power_of_two = std::fabs(rounded) == spacing * 4503599627370496.0;
  certain = (in_range & !power_of_two & (std::fabs(distance) <= 0.45 * spacing)) ? 1.0 : 0.0;
  return rounded;
}

}  // namespace

double circle_pi() {
  static const double pi = 2.0 * std::acos(0.0);
  return pi;
}

double cube_as_pow(double c) {
  double certain = 0.0;
  const double candidate = candidate_cube(c, certain);
  return certain != 0.0 ? candidate : std::pow(c, 3.0);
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
  // The steps of the closed-form solution, in their order, each taken over a
  // group of points before the next: every value is rounded exactly as in a
  // one-point evaluation, and the loops have no dependence from one point to
  // the next. X = x / pi and Y = y / pi come in through their terms.
  constexpr int group = 64;
  const double pi = circle_pi();
  const double Y2 = yt.Y2;
  const double two_Y2 = yt.two_Y2;
  const double minus_abs_Y = yt.minus_abs_Y;
  const double sign_pi = yt.sign_pi;
  const double pi_third = pi * one_third;
  double c1[group], c2[group], r4[group], c3[group], c2_cubed[group], c3_cubed[group];
  double m1[group], t[group], angle[group];
  for (int first = 0; first < count; first += group) {
    const int n = std::min(group, count - first);
    const double* x2 = X2 + first;
    const double* opx2 = one_plus_X2 + first;
    for (int i = 0; i < n; ++i) {
      c1[i] = minus_abs_Y * (Y2 + opx2[i]);            // c1 = -|Y| (Y^2 + (1 + X^2))
      c2[i] = c1[i] - two_Y2 + x2[i];                   // c2 = c1 - 2 Y^2 + X^2
      r4[i] = square(x2[i] + Y2);                       // (X^2 + Y^2)^2
      c3[i] = r4[i] + (-2.0 * c1[i] + 1.0 + two_Y2);    // c3 = (X^2 + Y^2)^2 + (-2 c1 + 1 + 2 Y^2)
    }
    double c2_certain[group], c3_certain[group];
    for (int i = 0; i < n; ++i) {
      c2_cubed[i] = candidate_cube(c2[i], c2_certain[i]);
      c3_cubed[i] = candidate_cube(c3[i], c3_certain[i]);
    }
    for (int i = 0; i < n; ++i) {  // c2^3 and c3^3, as pow gives them
      if (c2_certain[i] == 0.0) c2_cubed[i] = std::pow(c2[i], 3.0);
      if (c3_certain[i] == 0.0) c3_cubed[i] = std::pow(c3[i], 3.0);
    }
    for (int i = 0; i < n; ++i) {
      const double c3_squared = square(c3[i]);
      const double d = Y2 / c3[i] + ((c2_cubed[i] + c2_cubed[i]) / c3_cubed[i] - 9.0 * c1[i] * c2[i] / c3_squared) * one_27th;
      const double a1 = (c1[i] - square(c2[i]) / 3.0 / c3[i]) * (1.0 / c3[i]);   // a1
      const double root = std::sqrt(a1 * minus_one_third);
      m1[i] = root + root;                                                         // m1 = 2 sqrt(-a1 / 3)
      const double cos_3theta = 3.0 * d / (a1 * m1[i]);                            // t = cos(3 theta1)
      // Rounding pushes t just below -1 on the equator and at the poles.
      t[i] = cos_3theta < -1.0 ? -1.0 : cos_3theta;
    }
    for (int i = 0; i < n; ++i) {
      angle[i] = std::cos(pi_third + std::acos(t[i]) * one_third);  // cos(pi / 3 + theta1)
    }
    for (int i = 0; i < n; ++i) {
      latitude[first + i] = (-m1[i] * angle[i] - c2[i] / 3.0 / c3[i]) * sign_pi;  // the sign from y alone
      const double twice_difference = (x2[i] - Y2) + (x2[i] - Y2);
      longitude[first + i] = pi * (std::sqrt(r4[i] + (twice_difference + 1.0)) + (x2[i] + Y2 - 1.0)) / two_X[first + i] + 0.0;
    }
  }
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
