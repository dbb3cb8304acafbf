#include "lanes/lanes.h"
#include "projection/van_der_grinten.h"

#include "glibc_math.h"

#include "support/reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const double pi = 2 * std::acos(0.0);

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }


// The points of one row (a shared y) evaluated at once, as the fill does,
// against the plain formulas: the indices of the points whose bits differ.
std::vector<int> row_mismatches(const std::vector<double>& xs, double y) {
  std::vector<double> X2, one_plus_X2, two_X;
  for (const double x : xs) {
    const inverse_x_terms t = inverse_terms_of_x(x);
    X2.push_back(t.X2);
    one_plus_X2.push_back(t.one_plus_X2);
    two_X.push_back(t.two_X);
  }
  const int count = static_cast<int>(xs.size());
  std::vector<double> lon(xs.size()), lat(xs.size());
  inverse_van_der_grinten_points(X2.data(), one_plus_X2.data(), two_X.data(), count, inverse_terms_of_y(y), lon.data(),
                                 lat.data());
  std::vector<int> differing;
  for (int i = 0; i < count; ++i) {
    double plain_lon = 0, plain_lat = 0;
    reference_inverse(xs[static_cast<std::size_t>(i)], y, plain_lon, plain_lat);
    if (!same_bits(lon[i], plain_lon) || !same_bits(lat[i], plain_lat)) differing.push_back(i);
  }
  return differing;
}

// Puts the evaluation on each path in turn, and back on the run's own at the end.
class OnEveryPath : public testing::Test {
 protected:
  void TearDown() override { use_vector_path(usual_vector_path()); }
};

struct Case {
  double x, y, lon, lat, tol;
  bool round_trip;  // inside the disc with x != 0
};

TEST(InverseVanDerGrinten, EdgeTable) {
  const Case cases[] = {
      {0.5, 0.5, 0.512657032, 0.485785920, 1e-9, true},
      {-0.5, 0.5, -0.512657032, 0.485785920, 1e-9, true},
      {1.0, -2.0, 1.539850760, -1.376156240, 1e-9, true},
      {1.0, 0.0, 1.000000000, 0.0, 1e-9, true},
      {0.0, 0.0, 0.000010000, 0.0, 1e-9, false},
      {-0.0, 0.0, 0.000010000, 0.0, 1e-9, false},
      {0.0, 1.0, 0.000011127, 0.908000332, 1e-9, false},
      // The four centre pixels of an even grid (N = 20), opposite in sign in pairs.
      {pi / 20, pi / 20, 0.157472329, 0.156668427, 1e-9, true},
      {-pi / 20, pi / 20, -0.157472329, 0.156668427, 1e-9, true},
      {pi / 20, -pi / 20, 0.157472329, -0.156668427, 1e-9, true},
      {-pi / 20, -pi / 20, -0.157472329, -0.156668427, 1e-9, true},
      {-pi + pi / 20, -pi + pi / 20, -4.742975267, -1.193199743, 1e-9, false},
  };
  for (const Case& c : cases) {
    double lon = 0;
    double lat = 0;
    inverse_van_der_grinten(c.x, c.y, lon, lat);
    EXPECT_NEAR(lon, c.lon, c.tol) << "x=" << c.x << " y=" << c.y;
    EXPECT_NEAR(lat, c.lat, c.tol) << "x=" << c.x << " y=" << c.y;
    if (c.round_trip) {
      double x = 0;
      double y = 0;
      forward_van_der_grinten(lon, lat, x, y);
      EXPECT_NEAR(x, c.x, 1e-12) << "round trip of x=" << c.x << " y=" << c.y;
      EXPECT_NEAR(y, c.y, 1e-12) << "round trip of x=" << c.x << " y=" << c.y;
    }
  }
}

// The round trip as PROJ's tests make it: points spread over the globe
// (the poles, the central meridian and the equator left out, where the
// inverse stands in x = 1e-5 or gives 0 at once) come back to within a
// nanoradian from their image.
TEST(InverseVanDerGrinten, InvertsTheForwardProjection) {
  std::mt19937 random(20261223);
  std::uniform_real_distribution<double> longitude(-pi, pi), latitude(-pi / 2, pi / 2);
  for (int i = 0; i < 20000; ++i) {
    const double lon = longitude(random);
    const double lat = latitude(random);
    if (std::fabs(lon) < 1e-3 || std::fabs(lat) < 1e-3 || std::fabs(lat) > pi / 2 - 1e-3) continue;
    double x = 0, y = 0, back_lon = 0, back_lat = 0;
    forward_van_der_grinten(lon, lat, x, y);
    ASSERT_LE(x * x + y * y, pi * pi * (1 + 1e-12)) << lon << ", " << lat << ": outside the disc";
    inverse_van_der_grinten(x, y, back_lon, back_lat);
    EXPECT_NEAR(back_lon, lon, 1e-9) << lon << ", " << lat;
    EXPECT_NEAR(back_lat, lat, 1e-9) << lon << ", " << lat;
  }
}

TEST(InverseVanDerGrinten, LatitudeIsExactlyZeroOnTheEquator) {
  for (double x : {-3.0, -0.1, 0.0, 0.7, 3.1}) {
    double lon = 0;
    double lat = 1;
    inverse_van_der_grinten(x, 0.0, lon, lat);
    EXPECT_EQ(lat, 0.0) << x;
  }
}

// Beside the poles rounding pushes cos(3 theta) just below -1; without the
// clamp those pixels would get NaN. The two middle pixels of the bottom and
// top rows of an 8000-pixel grid are such points.
TEST(InverseVanDerGrinten, ClampKeepsPolePixelsFinite) {
  const int N = 8000;
  auto grid = [&](int k) { return 2 * (k - 0.5) * pi / N - pi; };
  struct Pixel {
    int row, column;
    double lon, lat;
  } pixels[] = {{1, 4000, -1.301405, -1.570796}, {1, 4001, 1.301405, -1.570796},
                {N, 4000, -1.301405, 1.570796}, {N, 4001, 1.301405, 1.570796}};
  for (const Pixel& p : pixels) {
    double lon = 0;
    double lat = 0;
    inverse_van_der_grinten(grid(p.column), grid(p.row), lon, lat);
    EXPECT_NEAR(lon, p.lon, 1e-6) << p.row << "," << p.column;
    EXPECT_NEAR(lat, p.lat, 1e-6) << p.row << "," << p.column;
  }
}

// The tool splits the inverse into terms of x and of y and squares by
// multiplying; neither may change a single bit against the plain formulas.
TEST_F(OnEveryPath, SameBitsAsThePlainFormulasOverGridsAndRandomPoints) {
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    SCOPED_TRACE(vector_path_name(path));
    long mismatches = 0;
    auto compare = [&](double x, double y) {
      double lon = 0, lat = 0, ref_lon = 0, ref_lat = 0;
      inverse_van_der_grinten(x, y, lon, lat);
      reference_inverse(x, y, ref_lon, ref_lat);
      if (!same_bits(lon, ref_lon) || !same_bits(lat, ref_lat)) {
        if (++mismatches <= 5) ADD_FAILURE() << "x=" << x << " y=" << y;
      }
    };
    for (int N : {20, 1000}) {
      for (int j = 1; j <= N; ++j) {
        for (int l = 1; l <= N; ++l) {
          compare(2 * (l - 0.5) * pi / N - pi, 2 * (j - 0.5) * pi / N - pi);
        }
      }
    }
    const int N = 8000;
    for (int j = 1; j <= N; j += j < 10 || j > N - 10 ? 1 : 97) {
      for (int l = 1; l <= N; ++l) {
        compare(2 * (l - 0.5) * pi / N - pi, 2 * (j - 0.5) * pi / N - pi);
      }
    }
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> inside(-pi, pi);
    for (int i = 0; i < 1000000; ++i) compare(inside(random), inside(random));
    EXPECT_EQ(mismatches, 0);
  }
}

// Squares are products because pow(v, 2), as a compiler evaluates it in
// any build of the formulas, is the product v * v: being exact, it is
// folded so. (A call of glibc's own pow(v, 2) without FMA would differ in
// about one value in a thousand. Cubes keep pow: a product of three
// differs from it in about a quarter of all values.)
TEST(InverseVanDerGrinten, PowOfTwoEqualsTheProductOnThisPlatform) {
  std::mt19937_64 random(2024);
  long square_mismatches = 0;
  const long samples = 20000000;
  for (long i = 0; i < samples; ++i) {
    const std::uint64_t bits = random();
    // Mantissa at random, exponents 2^-40 to 2^7, either sign: wider than
    // any square the inverse takes over the target square.
    const double mantissa = static_cast<double>(bits >> 11) / 9007199254740992.0 + 1.0;
    double v = std::ldexp(mantissa, static_cast<int>(bits % 48) - 40);
    if (bits & 64) v = -v;
    volatile double by_pow = std::pow(v, 2);
    volatile double by_product = v * v;
    if (!same_bits(by_pow, by_product)) ++square_mismatches;
  }
  EXPECT_EQ(square_mismatches, 0) << "of " << samples;
}

// The inverse over many points at once gives each point exactly the bits
// of the one-point form, for any count (groups full and partial).
TEST_F(OnEveryPath, PointsAtOnceGiveTheBitsOfThePlainFormulas) {
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    SCOPED_TRACE(vector_path_name(path));
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> inside(-pi, pi);
    long mismatches = 0;
    for (const int count : {1, 2, 63, 64, 65, 130, 1000, 2700}) {
      for (int trial = 0; trial < 20; ++trial) {
        const double y = trial == 0 ? 0.0 : inside(random);
        std::vector<double> xs(static_cast<std::size_t>(count));
        for (double& x : xs) x = inside(random);
        mismatches += static_cast<long>(row_mismatches(xs, y).size());
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// The hard points, whole rows of them at once on every path, against the
// plain formulas: the disc's edge, the axes (x = 0 stands in 1e-5), the
// corners beyond the disc, the seam at +-180 degrees, the poles, and the
// points just inside and outside each; every count of points up to two
// groups, so that every lane of a partial group is seen.
TEST_F(OnEveryPath, HardPointsInRowsGiveThePlainBits) {
  const double tiny = 1e-12;
  const double edge = pi - 1e-9;
  // (1e-40 and 1e-155: squares below 2^-60, where the quotients are
  // divisions on every path; the second's below the normal doubles.)
  const std::vector<double> xs = {0.0, -0.0, tiny, -tiny, 1e-5, edge, -edge, pi, -pi, pi - tiny, -(pi - tiny),
                                  pi / 2, -pi / 2, 3.0, -3.0, 2.221441469079183, -2.221441469079183, 1e-40};
  const double ys[] = {0.0, -0.0, tiny, -tiny, edge, -edge, pi, -pi, pi - tiny, -(pi - tiny),
                       pi / 2, -pi / 2, 2.221441469079183, -2.221441469079183, 1e-300, 1e-155};
  long mismatches = 0;
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    for (const double y : ys) {
      for (int count = 1; count <= 130; ++count) {
        std::vector<double> chosen;
        for (int i = 0; i < count; ++i) chosen.push_back(xs[static_cast<std::size_t>(i * 7 + count) % xs.size()]);
        for (const int i : row_mismatches(chosen, y)) {
          if (++mismatches <= 5) {
            ADD_FAILURE() << vector_path_name(path) << ": x = " << chosen[i] << ", y = " << y << " of " << count;
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// cube_as_pow returns pow(c, 3)'s bits for every value: special values and
// values whose exact cube lies near a rounding boundary (powers of two,
// exact cubes, c = 1 + 2^-k), then random values of the inverse's range
// and far beyond it. CI takes 2 * 10^7 random values; the long run takes
// KVADRAKART_CUBE_VALUES of them (10^9 or more) over every CPU.
TEST(InverseVanDerGrinten, CubeAsPowEqualsPow) {
  std::vector<double> table = {0.0, -0.0, INFINITY, -INFINITY, 1e-100, -1e-100, 1e100, 0x1p-200, 0x1p200,
                               0x1p-201, 3.0, -3.0, 0.5, 2.0, -4.0, 1.0, -1.0, 1.5, 0.1, -0.3333333333333333,
                               2.220446049250313e-16, 12.25, 10.0, 0.7937005259840998,
                               // the edges of the range the candidate is trusted in
                               0x1p-16, -0x1p-16, 0x1p16, -0x1p16, std::nextafter(0x1p-16, 0.0),
                               std::nextafter(0x1p16, INFINITY), std::nextafter(0x1p-16, 1.0),
                               std::nextafter(0x1p16, 0.0)};
  for (int k = 1; k <= 52; ++k) {
    table.push_back(1.0 + std::ldexp(1.0, -k));
    table.push_back(-(1.0 - std::ldexp(1.0, -k - 1)));
    table.push_back(std::cbrt(static_cast<double>(k)));
  }
  for (const double c : table) {
    EXPECT_TRUE(same_bits(cube_as_pow(c), glibc_pow(c, 3.0))) << c;
  }
  EXPECT_TRUE(std::isnan(cube_as_pow(NAN)));

  const char* wanted = std::getenv("KVADRAKART_CUBE_VALUES");
  const long long values = wanted != nullptr ? std::atoll(wanted) : 20000000LL;
  const unsigned threads = wanted != nullptr ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
  std::vector<long long> mismatches(threads, 0);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 random(1000 + t);
      for (long long i = t; i < values; i += threads) {
        const std::uint64_t bits = random();
        const double mantissa = static_cast<double>(bits >> 11) / 9007199254740992.0 + 1.0;
        // Three in four within 2^-8 .. 2^5, where the inverse's c2 and c3
        // lie; the rest within 2^-60 .. 2^60.
        const int exponent = (bits & 3) != 0 ? static_cast<int>((bits >> 2) % 13) - 8 : static_cast<int>((bits >> 2) % 120) - 60;
        double c = std::ldexp(mantissa, exponent);
        if (bits & 1024) c = -c;
        if (!same_bits(cube_as_pow(c), glibc_pow(c, 3.0))) ++mismatches[t];
      }
    });
  }
  for (auto& worker : workers) worker.join();
  long long total = 0;
  for (const long long m : mismatches) total += m;
  EXPECT_EQ(total, 0) << "of " << values;
}

// glibc's acos, cos and pow(x, 3) on lanes (acos_points, cos_points,
// cube_points) against the scalar functions, bit for bit, on every path.
//
// The arguments: every edge of glibc's ranges and every table entry each
// function reads (the first double where an entry changes, its neighbours
// and a point within), both signs; the special values; then arguments drawn
// from the fill's own distribution (its t over a grid and the cosine's
// argument from it; for the cube, the inverse's c2 and c3 range) and
// uniformly, over and past the ranges the lanes carry. The test command
// takes 2 * 10^6 drawn arguments a function and path; the long run takes
// KVADRAKART_LANE_MATH_VALUES of them over every CPU.
std::uint64_t bits_of(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double from_high_word(std::uint32_t high, std::uint32_t low) {
  const std::uint64_t b = (static_cast<std::uint64_t>(high) << 32) | low;
  double v = 0;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The arguments' values with their neighbours (one and two units either
// way) and negatives.
void add_with_neighbours(std::vector<double>& values, double v) {
  double below = v, above = v;
  values.push_back(v);
  for (int i = 0; i < 2; ++i) {
    below = std::nextafter(below, -INFINITY);
    above = std::nextafter(above, INFINITY);
    values.push_back(below);
    values.push_back(above);
  }
  const std::size_t end = values.size();
  for (std::size_t i = end - 5; i < end; ++i) values.push_back(-values[i]);
}

std::vector<double> acos_edges() {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, INFINITY, -INFINITY, NAN, -NAN, 1e-300, -1e-300,
                                0x1p-1074, -0x1p-1074, 0.5, 0.125, 0.75, 0.921875, 0.953125, 0.96875};
  // The range edges of glibc's acos, by the high word of |x|.
  for (const std::uint32_t high : {0x3c880000u, 0x3fc00000u, 0x3fd00000u, 0x3fe00000u, 0x3fe80000u, 0x3fed8000u,
                                   0x3fee8000u, 0x3fef0000u, 0x3ff00000u}) {
    add_with_neighbours(values, from_high_word(high, 0));
  }
  // Every table entry of 0.125 <= |x| < 0.96875: entries change every
  // 0x2000 of the high word at the finest; a point within each block too.
  for (std::uint32_t high = 0x3fc00000u; high < 0x3fef0000u; high += 0x2000u) {
    add_with_neighbours(values, from_high_word(high, 0));
    add_with_neighbours(values, from_high_word(high + 0x1000u, 0x89abcdefu));
  }
  // 0.96875 <= |x| < 1 through z = (1 - |x|) / 2: every entry of the root
  // table (128 a binade) and every power of two, down to the last double
  // below 1.
  for (int exponent = -54; exponent <= -6; ++exponent) {
    for (int entry = 0; entry < 128; ++entry) {
      const double z = std::ldexp(1.0 + (entry + 0.5) / 128.0, exponent - 1);
      add_with_neighbours(values, 1.0 - 2.0 * z);
    }
  }
  // The series below 0.125 at every binade.
  for (int exponent = -60; exponent <= -4; ++exponent) add_with_neighbours(values, std::ldexp(1.37, exponent));
  return values;
}

std::vector<double> cos_edges() {
  const double hp0 = 1.5707963267948966;
  std::vector<double> values = {0.0, -0.0, INFINITY, -INFINITY, NAN, pi / 3, 2 * pi / 3, hp0, pi, 1e-10, 1e10};
  // The range edges of glibc's cos, by the high word of |x|.
  for (const std::uint32_t high : {0x3e400000u, 0x3feb6000u, 0x400368fdu, 0x419921fbu}) {
    add_with_neighbours(values, from_high_word(high, 0));
  }
  // Where pi / 2 - |x| crosses 0.126 (the series ends) and where it
  // crosses from one table entry to the next, at (j + 1/2) / 128, and the
  // table points themselves.
  for (const double a : {0.126, -0.126}) add_with_neighbours(values, hp0 - a);
  for (int j = 0; j <= 110; ++j) {
    for (const double a : {(j + 0.5) / 128.0, j / 128.0}) {
      add_with_neighbours(values, hp0 - a);
      add_with_neighbours(values, hp0 + a);
    }
  }
  return values;
}

// pow(x, 3): its special values; every entry of the logarithm's table (128
// in [0.7071, 1.4142), each binade's z), at several powers of two; every
// entry of exp's table (exp's argument 3 log x at each 1/128 of ln 2 and
// halfway between); the ends of exp's range (3 log |x| = +-512) and x = 1;
// values whose cube lies at or near a rounding boundary.
std::vector<double> cube_edges() {
  std::vector<double> values = {0.0,     -0.0,   INFINITY,     -INFINITY,    NAN,    -NAN,   0x1p-1074, 0x1p-1030,
                                0x1p-1022, 0x1.fffffffffffffp1023, 0x1p-200, 0x1p200, 3.0, 0.5, 2.0, 10.0, 0.1};
  for (const double v : {1.0, 0x1p-1022, 0x1.fffffffffffffp1023, std::exp(512.0 / 3), std::exp(-512.0 / 3),
                         std::exp(1024.0 / 3), std::exp(-1075.0 / 3)}) {
    add_with_neighbours(values, v);
  }
  const std::uint64_t off = 0x3fe6955500000000ull;
  for (int exponent = -3; exponent <= 3; ++exponent) {
    for (std::uint64_t j = 0; j < 128; ++j) {
      const std::uint64_t b = off + (j << 45);
      double z = 0;
      std::memcpy(&z, &b, sizeof z);
      add_with_neighbours(values, std::ldexp(z, exponent));
    }
  }
  for (int m = -3 * 128; m <= 3 * 128; ++m) {
    for (const double at : {m / 384.0, (m + 0.5) / 384.0}) add_with_neighbours(values, std::exp2(at));
  }
  for (int k = 1; k <= 52; ++k) {
    add_with_neighbours(values, 1.0 + std::ldexp(1.0, -k));
    add_with_neighbours(values, std::cbrt(static_cast<double>(k)));
    add_with_neighbours(values, std::cbrt(static_cast<double>(k) + 0.5));
  }
  return values;
}

enum class lane_function { arc_cosine, cosine, cube };

const char* name_of(lane_function f) {
  return f == lane_function::arc_cosine ? "acos" : f == lane_function::cosine ? "cos" : "pow(x, 3)";
}

// The indices of `values` whose lane results differ from the scalar ones.
std::vector<std::size_t> lane_mismatches(lane_function f, const std::vector<double>& values) {
  std::vector<double> results(values.size());
  const auto on_lanes = f == lane_function::arc_cosine ? acos_points : f == lane_function::cosine ? cos_points : cube_points;
  on_lanes(values.data(), static_cast<int>(values.size()), results.data());
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const double scalar = f == lane_function::arc_cosine ? glibc_acos(v)
                          : f == lane_function::cosine   ? glibc_cos(v)
                                                         : glibc_pow(v, 3.0);
    if (bits_of(results[i]) != bits_of(scalar)) differing.push_back(i);
  }
  return differing;
}

// Drawn arguments, `count` of them from seed `seed`: a quarter each from
// the fill's own arguments (t over a grid, or the cosine's argument from
// it), uniformly over the carried range, near its ends (log-uniformly), and
// uniformly over a wider range.
std::vector<double> drawn_arguments(lane_function f, std::uint64_t seed, std::size_t count) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> values(count);
  const bool cosine = f == lane_function::cosine;
  for (double& v : values) {
    const std::uint64_t kind = random() & 3;
    if (f == lane_function::cube) {
      // Within 2^-8 .. 2^5 (the inverse's c2 and c3), within the carried
      // range, and any bits at all.
      const std::uint64_t bits = random();
      const double mantissa = static_cast<double>(bits >> 11) / 9007199254740992.0 + 1.0;
      if (kind <= 1) {
        v = std::ldexp(mantissa, static_cast<int>(random() % 13) - 8);
      } else if (kind == 2) {
        v = std::ldexp(mantissa, static_cast<int>(random() % 500) - 250);
      } else {
        std::memcpy(&v, &bits, sizeof v);
      }
    } else if (kind == 0) {
      const double t = reference_arc_cosine_argument(unit(random) * 2 * pi - pi, unit(random) * 2 * pi - pi);
      v = cosine ? pi * 0.3333333333333333 + glibc_acos(t) * 0.3333333333333333 : t;
    } else if (kind == 1) {
      v = cosine ? 0.85 + unit(random) * 1.6 : unit(random) * 2 - 1;
    } else if (kind == 2) {
      const double near = std::ldexp(1.0, -static_cast<int>(random() % 60));
      v = cosine ? (random() & 1 ? 0.855469 + near : 2.426265 - near) : (random() & 1 ? 1 - near : near);
    } else {
      v = cosine ? unit(random) * 8 - 4 : unit(random) * 2.2 - 1.1;
    }
    if (random() & 1) v = -v;
  }
  return values;
}

TEST_F(OnEveryPath, LaneMathGivesTheScalarFunctionsBits) {
  const char* wanted = std::getenv("KVADRAKART_LANE_MATH_VALUES");
  const long long drawn = wanted != nullptr ? std::atoll(wanted) : 2000000LL;
  const unsigned threads = wanted != nullptr ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
  // Every path of the list is held here where the build and the processor
  // have it, and named where they have not.
  for (const vector_path path : all_vector_paths()) {
    if (!vector_path_available(path)) {
      std::cout << vector_path_name(path) << " path left out: " << why_left_out(path) << "\n";
      RecordProperty(std::string("left out: ") + vector_path_name(path), why_left_out(path));
    }
  }
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    for (const lane_function f : {lane_function::arc_cosine, lane_function::cosine, lane_function::cube}) {
      SCOPED_TRACE(std::string(vector_path_name(path)) + ": " + name_of(f));
      const std::vector<double> edges = f == lane_function::arc_cosine ? acos_edges()
                                        : f == lane_function::cosine   ? cos_edges()
                                                                       : cube_edges();
      // Each edge in every lane position of the widest path.
      for (std::size_t shift = 0; shift < static_cast<std::size_t>(most_lanes()); ++shift) {
        const std::vector<double> shifted(edges.begin() + static_cast<std::ptrdiff_t>(shift), edges.end());
        int shown = 0;
        for (const std::size_t i : lane_mismatches(f, shifted)) {
          if (++shown <= 5) ADD_FAILURE() << std::hexfloat << shifted[i];
        }
      }
      std::vector<long long> mismatches(threads, 0);
      std::vector<std::thread> workers;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          const long long chunk = 1 << 16;
          for (long long first = static_cast<long long>(t) * chunk; first < drawn; first += threads * chunk) {
            const std::size_t count = static_cast<std::size_t>(std::min(chunk, drawn - first));
            mismatches[t] += static_cast<long long>(
                lane_mismatches(f, drawn_arguments(f, 77 + static_cast<std::uint64_t>(first), count)).size());
          }
        });
      }
      for (auto& worker : workers) worker.join();
      long long total = 0;
      for (const long long m : mismatches) total += m;
      EXPECT_EQ(total, 0) << "of " << drawn;
    }
  }
}

// exact_floor is floor, bit for bit, zero signs included.
TEST(ExactFloor, EqualsFloorBitForBit) {
  const double table[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 2.9999999999999996, -2.9999999999999996,
                          1e-300, -1e-300, 4503599627370495.5, -4503599627370495.5, 4503599627370496.0,
                          -4503599627370497.0, 1e300, -1e300, INFINITY, -INFINITY, 2700.5, -2700.0};
  for (const double v : table) {
    EXPECT_TRUE(same_bits(exact_floor(v), std::floor(v))) << v;
  }
  EXPECT_TRUE(std::isnan(exact_floor(NAN)));
  std::mt19937_64 random(5);
  long mismatches = 0;
  for (long i = 0; i < 10000000; ++i) {
    const std::uint64_t bits = random();
    const double mantissa = static_cast<double>(bits >> 11) / 9007199254740992.0 + 1.0;
    double v = std::ldexp(mantissa, static_cast<int>(bits % 70) - 10);
    if (bits & 128) v = -v;
    if (!same_bits(exact_floor(v), std::floor(v))) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(SignOf, Values) {
  struct Row {
    double v, expected;
  } rows[] = {{-2.5, -1}, {-1e-300, -1}, {-0.0, 0}, {0.0, 0}, {1e-300, 1}, {2.5, 1}, {NAN, 1}};
  for (const Row& r : rows) {
    EXPECT_EQ(sign_of(r.v), r.expected) << r.v;
  }
  EXPECT_FALSE(std::signbit(sign_of(-0.0)));
}

TEST(FlooredMod, Values) {
  struct Row {
    double a, b, expected;
  } rows[] = {
      {-1, 2 * pi, 2 * pi - 1}, {7, 2 * pi, 7 - 2 * pi}, {3, 0, 3}, {-1e-20, 2 * pi, 2 * pi},
      {pi, pi, 0},              {0.25, 1, 0.25},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(floored_mod(r.a, r.b), r.expected) << r.a << " mod " << r.b;
  }
}

}  // namespace
