/*
 * Maps each target pixel back to the source and blends it, in plain double arithmetic whose order
 * of operations fixes the last bit of the result. reference_fill goes row by row; for a pixel,
 * reference_inverse turns its centre into longitude and latitude, which are wrapped into range,
 * scaled to 1-based source positions and blended from four source bytes per channel. A position
 * out of range ends the fill, and pixels already written stay.
 */
#include "support/reference.h"

#include "glibc_math.h"

#include <cmath>

namespace {

double reference_sign(double v) {
  if (v < 0) return -1;
  if (v == 0) return 0;
  return 1;
}

// Floored remainder, which takes the sign of b, unlike fmod: for a = -1 and b = 4 it gives -1 - 4
// * -1 = 3.
double reference_mod(double a, double b) {
  if (b == 0) return a;
  return a - b * std::floor(a / b);
}

std::uint8_t reference_source_byte(const std::uint8_t* bits, int W, int pad, double row, double column,
                                   int channel) {
  // Row and column count from 1: with W = 2 and pad = 2, row 2, column 1, channel 0 lies at byte
  // 8.
  const double offset = ((column - 1) * 3 + (row - 1) * (3 * W + pad)) + channel;
  return bits[static_cast<long long>(offset)];
}

}  // namespace

namespace {

// The inverse's steps up to t = cos(3 theta1).
struct reference_steps {
  double X, Y, X2, Y2, c1, c2, c3, m1, t;
};

reference_steps reference_steps_of(double x, double y) {
  const double pi = 2 * glibc_acos(0.0);
  // The longitude is divided by X + X, so x must not be zero.
  if (x == 0) x = 1e-5;
  const double X = x / pi;
  const double Y = y / pi;
  const double X2 = std::pow(X, 2);
  const double Y2 = std::pow(Y, 2);
  const double c1 = -std::fabs(Y) * (Y2 + (1 + X2));
  const double c2 = c1 - (Y2 + Y2) + X2;
  const double c3 = std::pow(X2 + Y2, 2) + (-2 * c1 + 1 + (Y2 + Y2));
  const double c2cube = glibc_pow(c2, 3);
  const double d = Y2 / c3 + ((c2cube + c2cube) / glibc_pow(c3, 3) - 9 * c1 * c2 / std::pow(c3, 2)) *
                                 0.037037037037037035;
  const double a1 = (c1 - std::pow(c2, 2) / 3 / c3) * (1 / c3);
  const double root = std::sqrt(a1 * -0.3333333333333333);
  const double m1 = root + root;
  double t = 3 * d / (a1 * m1);
  // On y = 0 the exact value of t is -1, so rounding can take it just below, where the arc cosine
  // is not a number.
  if (t < -1) t = -1;
  return reference_steps{X, Y, X2, Y2, c1, c2, c3, m1, t};
}

}  // namespace

double reference_arc_cosine_argument(double x, double y) { return reference_steps_of(x, y).t; }

void reference_inverse(double x, double y, double& longitude, double& latitude) {
  const double pi = 2 * glibc_acos(0.0);
  const reference_steps s = reference_steps_of(x, y);
  const double X = s.X, X2 = s.X2, Y2 = s.Y2, c2 = s.c2, c3 = s.c3, m1 = s.m1, t = s.t;
  const double theta1 = glibc_acos(t) * 0.3333333333333333;
  // The steps use only |Y| and squares of Y, so the sign of y restores the hemisphere.
  latitude = (-m1 * glibc_cos(pi * 0.3333333333333333 + theta1) - c2 / 3 / c3) * (reference_sign(y) * pi);
  const double difference = X2 - Y2;
  longitude = pi * (std::sqrt(std::pow(X2 + Y2, 2) + ((difference + difference) + 1)) + (X2 + Y2 - 1)) /
                  (X + X) +
              0;
}

bool reference_fill_row(const std::uint8_t* source, int W, int H, int pad, std::uint8_t* row, int N, int j) {
  const double pi = 2 * glibc_acos(0.0);
  for (int l = 1; l <= N; ++l) {
    const double x = 2 * (l - 0.5) * pi / N - pi;
    const double y = 2 * (j - 0.5) * pi / N - pi;
    double lambda = 0;
    double phi = 0;
    reference_inverse(x, y, lambda, phi);
    lambda = reference_mod(lambda + pi, pi + pi) - pi;
    phi = reference_mod(pi / 2 + phi, pi) - pi / 2;
    double u = (lambda + pi) * W / (pi + pi) + 0.5;
    double v = (pi / 2 + phi) * H / pi + 0.5;
    if (u < 0.5 || v < 0.5) return false;
    if (u < 1) u = 1;
    if (v < 1) v = 1;
    // The fractions must be taken before u and v are floored.
    const double fu = u - std::floor(u);
    const double fv = v - std::floor(v);
    u = std::floor(u);
    v = std::floor(v);
    if (u > W || v > H) return false;
    // Past the last column the blend wraps to column 1 (W = 8, u = 8.3: 0.7 of column 8, 0.3 of
    // column 1); the last row is blended with itself.
    const double u_next = u == W ? 1 : u + 1;
    const double v_next = v == H ? v : v + 1;
    for (int c = 2; c >= 0; --c) {
      const double s00 = reference_source_byte(source, W, pad, v, u, c);
      const double s10 = reference_source_byte(source, W, pad, v_next, u, c);
      const double s01 = reference_source_byte(source, W, pad, v, u_next, c);
      const double s11 = reference_source_byte(source, W, pad, v_next, u_next, c);
      const double value =
          (1 - fv) * (1 - fu) * s00 + (1 - fu) * fv * s10 + (1 - fv) * fu * s01 + fv * fu * s11;
      // The cast truncates: 99.9 is stored as 99.
      row[(l - 1) * 3 + c] = static_cast<std::uint8_t>(value);
    }
  }
  return true;
}

bool reference_fill(const std::uint8_t* source, int W, int H, int pad, std::uint8_t* target, int N) {
  for (int j = 1; j <= N; ++j) {
    if (!reference_fill_row(source, W, H, pad, target + (j - 1) * 3 * static_cast<long long>(N), N, j)) {
      return false;
    }
  }
  return true;
}
