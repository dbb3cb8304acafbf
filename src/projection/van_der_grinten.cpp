#include "projection/van_der_grinten.h"

#include <cmath>

// Squares are written as products: on this platform pow(v, 2) and v * v give
// the same bits (a test compares them over many millions of values), and the
// product is far cheaper. Cubes stay with pow, whose correctly rounded cube
// differs from a two-step product.
namespace {

constexpr double one_27th = 0.037037037037037035;     // 1/27
constexpr double one_third = 0.3333333333333333;      // 1/3
constexpr double minus_one_third = -0.3333333333333333;  // -1/3
constexpr double zero_x = 1e-5;                        // stands in for x = 0

double circle_pi() { return 2.0 * std::acos(0.0); }

double square(double v) { return v * v; }
double cube(double v) { return std::pow(v, 3.0); }

}  // namespace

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

void inverse_van_der_grinten(const inverse_x_terms& xt, const inverse_y_terms& yt,
                             double& longitude, double& latitude) {
  const double pi = circle_pi();
  const double X2 = xt.X2;
  const double Y2 = yt.Y2;

  const double c1 = yt.minus_abs_Y * (Y2 + xt.one_plus_X2);                   // -|Y| (Y^2 + 1 + X^2)
  const double c2 = c1 - yt.two_Y2 + X2;                                      // c1 - 2Y^2 + X^2
  const double r4 = square(X2 + Y2);                                          // (X^2 + Y^2)^2
  const double c3 = r4 + (-2.0 * c1 + 1.0 + yt.two_Y2);                       // c3
  const double c2_cubed = cube(c2);
  const double c3_squared = square(c3);
  const double c3_cubed = cube(c3);
  const double d = Y2 / c3 + ((c2_cubed + c2_cubed) / c3_cubed - 9.0 * c1 * c2 / c3_squared) * one_27th;
  const double a1 = (c1 - square(c2) / 3.0 / c3) * (1.0 / c3);
  const double root = std::sqrt(a1 * minus_one_third);
  const double m1 = root + root;                                              // 2 sqrt(-a1/3)
  double t = 3.0 * d / (a1 * m1);                                             // cos(3 theta1)
  if (t < -1.0) {
    t = -1.0;  // rounding pushes t just below -1 on the equator and at the poles
  }
  const double theta1 = std::acos(t) * one_third;
  latitude = (-m1 * std::cos(pi * one_third + theta1) - c2 / 3.0 / c3) * yt.sign_pi;

  const double twice_difference = (X2 - Y2) + (X2 - Y2);
  longitude = pi * (std::sqrt(r4 + (twice_difference + 1.0)) + (X2 + Y2 - 1.0)) / xt.two_X + 0.0;
}

void inverse_van_der_grinten(double x, double y, double& longitude, double& latitude) {
  inverse_van_der_grinten(inverse_terms_of_x(x), inverse_terms_of_y(y), longitude, latitude);
}
