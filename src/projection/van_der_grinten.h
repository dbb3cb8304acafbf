// Inverse Van der Grinten (I) projection of the unit sphere, a point at a
// time and grouped over a row's points; its terms of x and y; the forward
// projection (for the tests); pi as the tool forms it, the cubes as pow
// gives them; and the helpers the reprojection wraps angles with (sign,
// floor, floored modulo).
//
// Map plane: the globe fills the disc of radius pi about the origin, x grows
// east, y grows north, the central meridian is longitude 0. Angles are in
// radians. Every operation is a separate IEEE double operation in the order
// of the closed-form (trigonometric) solution of the cubic; the results are
// reproducible bit for bit.
//
// Outside the disc (the corners of the square |x|, |y| < pi) the formulas
// still give finite values: the longitude then runs beyond +-pi while the
// latitude stays within +-pi/2. Callers wrap them with floored_mod.
// Near the equator and the poles the result is less exact (acos is steep
// there): about 1e-8 in latitude, and about 1e-6 in longitude at 0.001 from
// a pole.
#pragma once

#include <cmath>

// pi, as 2 acos(0): the one value every part of the tool uses.
double circle_pi();

// The terms of the inverse that depend on x alone. A caller that evaluates
// many points sharing one x (a column of a grid) computes them once.
struct inverse_x_terms {
  double X;            // x / pi, with x = 0 taken as 1e-5 (the longitude divides by x)
  double X2;           // X squared
  double one_plus_X2;  // 1 + X squared
  double two_X;        // X + X
};

// The terms of the inverse that depend on y alone (a row of a grid).
struct inverse_y_terms {
  double Y;            // y / pi
  double Y2;           // Y squared
  double two_Y2;       // Y squared doubled
  double minus_abs_Y;  // -|Y|
  double sign_pi;      // sign_of(y) * pi: the latitude's sign comes from y alone
};

inverse_x_terms inverse_terms_of_x(double x);
inverse_y_terms inverse_terms_of_y(double y);

// (x, y) -> (longitude, latitude) for `count` points that share one y (a
// row of a grid), their x terms given as arrays (X squared, 1 + X squared,
// X + X). The points are evaluated in groups, one step over a whole group at
// a time, on the vector path in use (lanes/lanes.h), so that the
// independent divisions, roots and library calls of different points
// overlap; each step is rounded exactly as the formula states it, so every
// point gets the bits of its own plain evaluation.
void inverse_van_der_grinten_points(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                                    const inverse_y_terms& y_terms, double* longitude, double* latitude);

// (x, y) -> (longitude, latitude). At y = 0 the latitude is 0; at x = 0 the
// point x = 1e-5 is used instead (so -0 too), giving a longitude of about 1e-5.
void inverse_van_der_grinten(double x, double y, double& longitude, double& latitude);

// (longitude, latitude) -> (x, y): the forward projection of the unit
// sphere, central meridian 0, in its classic closed form (Snyder's
// formulas). The fill needs only the inverse; this one checks it by round
// trips.
void forward_van_der_grinten(double longitude, double latitude, double& x, double& y);

// pow(c, 3.0), bit for bit, mostly without calling it. The cube is formed
// exactly from error-free products (c^3 = t1 + e1 + t2 + e2) and rounded to
// nearest. glibc's pow (2.28 and later) states a worst-case error of 0.54
// units in the last place: exp's error (0.511 units without FMA, as built
// here) and the logarithm's relative error (1.5 2^-68 without FMA)
// carried through exp by |y log x| (at most 1024 ln 2). For y = 3 and
// 2^-16 <= |c| <= 2^16, |3 log c| <= 33.3 and the error is below 0.5126
// units (the largest measured there, over 3 10^8 values: 0.5106). So where
// the exact cube lies within 0.48 of a unit of that rounded value (not a
// power of two, whose neighbour below is closer), its neighbours lie 0.52
// or more from the exact cube, and pow must return it. Elsewhere (near a
// rounding boundary, about one value in twenty-five, outside 2^-16 ..
// 2^16, and for zero, infinities and NaN) pow itself is called.
double cube_as_pow(double c);

// -1 for v < 0, 0 for v = 0 (also -0), +1 otherwise (also for NaN).
inline double sign_of(double v) {
  if (v < 0.0) return -1.0;
  if (v == 0.0) return 0.0;
  return 1.0;
}

// floor(v), bit for bit (the sign of a zero included), without a library
// call where |v| < 2^52: there truncation toward zero is exact, and one less
// is exact too. NaN, infinities and larger values go to std::floor.
inline double exact_floor(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) {
    return std::floor(v);
  }
  const double truncated = std::copysign(static_cast<double>(static_cast<long long>(v)), v);
  return truncated > v ? truncated - 1.0 : truncated;
}

// a - b * floor(a / b), or a when b = 0. For b > 0 the result lies in
// [0, b]; it is b itself only when a is a negative number so small that the
// subtraction rounds to b (floored_mod(-1e-20, 2 pi) is exactly 2 pi).
inline double floored_mod(double a, double b) {
  if (b == 0.0) {
    return a;
  }
  return a - b * exact_floor(a / b);
}
