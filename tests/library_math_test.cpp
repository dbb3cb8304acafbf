// The tool's acos, cos and pow, compiled from glibc's own code for
// processors without FMA, give the bits of the system's libm in that
// variant, over 20 million arguments each in the ranges the fill uses.
// CTest runs this with GLIBC_TUNABLES set so that glibc picks its variants
// for processors without FMA (on a processor with FMA its others round a
// few arguments differently, which is why the tool carries its own).
#include "glibc_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

std::uint64_t bits_of(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

constexpr long arguments = 20000000;
const double pi = 2 * glibc_acos(0.0);

// A double of the uniform mantissa in `bits` and the exponent e.
double with_exponent(std::uint64_t bits, int e) {
  return std::ldexp(static_cast<double>(bits >> 11) / 9007199254740992.0 + 1.0, e);
}

void skip_unless_without_fma() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr || std::string(tunables).find("-FMA") == std::string::npos) {
    GTEST_SKIP() << "run with GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX (as CTest does)";
  }
}

// The arc cosine of t = cos(3 theta1): t lies in [-1, 0), most of the
// grid's points near -1 (beside the equator and the poles) or near 0 (the
// middle of the map).
TEST(LibraryMath, AcosGivesTheSystemsBitsWithoutFma) {
  skip_unless_without_fma();
  std::mt19937_64 random(11);
  long differing = 0;
  for (long i = 0; i < arguments; ++i) {
    const std::uint64_t bits = random();
    double t = 0;
    switch (bits & 3) {
      case 0: t = -static_cast<double>(bits >> 11) / 9007199254740992.0; break;  // [-1, 0)
      case 1: t = -1.0 + with_exponent(bits, -1 - static_cast<int>((bits >> 2) % 52)); break;  // near -1
      case 2: t = -with_exponent(bits, -1 - static_cast<int>((bits >> 2) % 60)); break;  // near 0
      default: t = -1.0 + static_cast<double>((bits >> 2) % 100000) * 0x1p-53; break;  // the last units above -1
    }
    if (bits_of(glibc_acos(t)) != bits_of(std::acos(t))) ++differing;
  }
  EXPECT_EQ(differing, 0) << "of " << arguments;
}

// The cosine of pi / 3 + theta1 / 3, theta1 in [0, pi]: [pi / 3, 2 pi / 3].
TEST(LibraryMath, CosGivesTheSystemsBitsWithoutFma) {
  skip_unless_without_fma();
  std::mt19937_64 random(12);
  std::uniform_real_distribution<double> angle(pi / 3, 2 * pi / 3);
  long differing = 0;
  for (long i = 0; i < arguments; ++i) {
    const double a = angle(random);
    if (bits_of(glibc_cos(a)) != bits_of(std::cos(a))) ++differing;
  }
  EXPECT_EQ(differing, 0) << "of " << arguments;
}

// The cubes pow(c, 3) of c2 (within -5 .. 1) and c3 (within 1 .. 13), and
// of values 2^-8 to 2^4 either way.
TEST(LibraryMath, PowGivesTheSystemsBitsWithoutFma) {
  skip_unless_without_fma();
  std::mt19937_64 random(13);
  std::uniform_real_distribution<double> c2(-5.0, 1.0);
  std::uniform_real_distribution<double> c3(1.0, 13.0);
  volatile double three = 3.0;  // a call, as the tool makes it
  long differing = 0;
  for (long i = 0; i < arguments; ++i) {
    const std::uint64_t bits = random();
    double c = 0;
    switch (bits & 3) {
      case 0: c = c2(random); break;
      case 1: c = c3(random); break;
      default: c = with_exponent(bits, static_cast<int>((bits >> 2) % 13) - 8) * ((bits & 4) != 0 ? -1 : 1); break;
    }
    if (bits_of(glibc_pow(c, three)) != bits_of(std::pow(c, three))) ++differing;
  }
  EXPECT_EQ(differing, 0) << "of " << arguments;
}

}  // namespace
