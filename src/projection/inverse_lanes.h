// The grouped inverse on lanes: included by the unit of each vector path
// (inverse_on_path.cpp, lanes/path_list.h), each compiled for its own
// instruction set (lanes/lane_ops.h), so that the same steps run eight,
// four, two or one point at a time. Private to projection/.
#pragma once

#include "lanes/glibc_lanes.h"
#include "lanes/lane_ops.h"
#include "projection/van_der_grinten.h"
#include "glibc_math.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr double one_27th = 0.037037037037037035;        // 1/27
constexpr double one_third = 0.3333333333333333;         // 1/3
constexpr double minus_one_third = -0.3333333333333333;  // -1/3

// a * b = product + error exactly, for |a|, |b| within 2^-200 .. 2^200,
// where nothing overflows or underflows: by Veltkamp's split and Dekker's
// product, or on the AVX2 and AVX-512 paths, whose processors have the
// fused multiply-subtract (the AVX2 path is chosen only where the processor
// has FMA), by a * b - product rounded once. The error of a product in that
// range is itself a double, so that both give it exactly, the same bits:
// this is not a formula's product and sum fused (every one of those is
// rounded on its own, as everywhere), but one exact number found two ways.
inline void exact_product(lanes a, lanes b, lanes& product, lanes& error) {
#if defined(KVADRAKART_AVX512_LANES)
  product = a * b;
  error = _mm512_fmsub_pd(a, b, product);
#elif defined(KVADRAKART_AVX2_LANES)
  product = a * b;
  error = _mm256_fmsub_pd(a, b, product);
#else
  constexpr double splitter = 134217729.0;  // 2^27 + 1
  const lanes sa = splitter * a;
  const lanes a_high = sa - (sa - a);
  const lanes a_low = a - a_high;
  const lanes sb = splitter * b;
  const lanes b_high = sb - (sb - b);
  const lanes b_low = b - b_high;
  product = a * b;
  error = ((a_high * b_high - product) + a_high * b_low + a_low * b_high) + a_low * b_low;
#endif
}

// The cube of c rounded to nearest, and where that is certainly the value
// glibc's pow(c, 3) returns (see cube_as_pow): c^3 = t1 + e1 + t2 + e2
// exactly, the small part summed with an error below 2^-50 of one unit of
// t1, and the rounded value's distance from the exact cube checked against
// 0.48 of its unit; certain only where the rounded value lies within
// 2^-48 .. 2^48 (so that |c| lies within 2^-16 .. 2^16, where the products
// are exact) and is not a power of two (whose neighbour below is closer).
inline lanes candidate_cube(lanes c, lane_mask& certain) {
  lanes square_high, square_low, t1, e1, t2, e2;
  exact_product(c, c, square_high, square_low);
  exact_product(square_high, c, t1, e1);
  exact_product(square_low, c, t2, e2);
  const lanes small = (e1 + t2) + e2;
  const lanes rounded = t1 + small;
  const lanes distance = (t1 - rounded) + small;  // t1 - rounded is exact (Sterbenz)
  // 2^e of rounded's binade 2^e .. 2^(e+1) (its exponent's bits alone), and
  // 0.48 of a unit there, 2^e 0.48 2^-52, exactly.
  const lanes binade = from_bits(bits_of(rounded) & 0x7FF0000000000000ull);
  const lane_mask trusted = both(binade >= 0x1p-48, binade <= 0x1p47);
  const lane_mask power_of_two = (bits_of(rounded) & 0x000FFFFFFFFFFFFFull) == 0;
  certain = both(both(trusted, lanes_not(power_of_two)), lane_abs(distance) <= binade * (0.48 * 0x1p-52));
  return rounded;
}

// The points of a group of the inverse: enough that the cubes left to
// pow (about one in twenty-five) are gathered a few times a row rather
// than once every 64 points (on AVX-512 the fill took 0.95 of its time
// with 256), few enough that the group's arrays (30 KB) stay in the
// first-level cache. A multiple of every lane count and of 64.
constexpr int inverse_group = 256;

// A bit for each point of a group, from the first on.
struct group_bits {
  std::uint64_t words[inverse_group / 64] = {};
  void set_from(int first, unsigned bits) { words[first / 64] |= static_cast<std::uint64_t>(bits) << (first % 64); }
};

// pow(c, 3) for the arguments of `a` and `b` whose bits are set, into the
// same places of `a_cubed` and `b_cubed`: gathered into whole lanes (the
// last repeating the first), cubed, and put back.
inline void cube_where_unsure(const double* a, const group_bits& a_unsure, const double* b, const group_bits& b_unsure,
                              double* a_cubed, double* b_cubed) {
  alignas(64) double values[2 * inverse_group];
  double* to[2 * inverse_group];
  int n = 0;
  const auto gather = [&](const double* from, const group_bits& unsure, double* cubed) {
    for (int w = 0; w < inverse_group / 64; ++w) {
      for (std::uint64_t bits = unsure.words[w]; bits != 0; bits &= bits - 1, ++n) {
        const int i = 64 * w + __builtin_ctzll(bits);
        values[n] = from[i];
        to[n] = cubed + i;
      }
    }
  };
  gather(a, a_unsure, a_cubed);
  gather(b, b_unsure, b_cubed);
  if (n == 0) return;
  const int padded = (n + lane_count - 1) / lane_count * lane_count;
  for (int i = n; i < padded; ++i) values[i] = values[0];
  cube_of_points(values, padded, values);
  for (int i = 0; i < n; ++i) *to[i] = values[i];
}

// See inverse_van_der_grinten_points: the steps of the closed-form solution
// in their order, each over a group of points before the next, a lane of
// points at a time.
[[maybe_unused]] void inverse_points_in_lanes(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                             const inverse_y_terms& yt, double* longitude, double* latitude) {
  constexpr int group = inverse_group;
  const double pi = circle_pi();
  const lanes Y2 = splat(yt.Y2);
  const lanes two_Y2 = splat(yt.two_Y2);
  const lanes minus_abs_Y = splat(yt.minus_abs_Y);
  const lanes sign_pi = splat(yt.sign_pi);
  const double pi_third = pi * one_third;
  alignas(32) double x2_copy[group], opx2_copy[group], twox_copy[group], lat_copy[group], lon_copy[group];
  alignas(32) double c1[group], c2[group], r4[group], c3[group], c2_cubed[group], c3_cubed[group];
  alignas(32) double m1[group], t[group], angle[group], c3_reciprocal[group];
  // The quotients by 3 and by c3 are quotient's (lane_ops.h) where X^2
  // and Y^2 lie within 2^-60 .. 16, as over the whole target square: then
  // 1 <= c3 <= 2^11; c2 is never -0 (X^2 > 0 is its last term) and, as a
  // sum of multiples of 2^-113, 0 or at least 2^-113 in magnitude; and so
  // every dividend (Y^2, c2, c2^2 and their thirds) is +0 or lies within
  // 2^-240 .. 2^16, and so does every quotient. Elsewhere (NaN,
  // infinities, a tiny or huge coordinate) the group divides.
  const bool y_ordinary = yt.Y2 >= 0x1p-60 && yt.Y2 <= 16.0;
  const lanes three = splat(3.0), third = splat(one_third);
  const auto by_reciprocal = [](lanes a, lanes b, lanes reciprocal) { return quotient(a, b, reciprocal); };
  const auto by_division = [](lanes a, lanes b, lanes) { return a / b; };
  for (int first = 0; first < count; first += group) {
    const int n = std::min(group, count - first);
    // The group's x terms, read where they are; a group of fewer points
    // than whole lanes has them copied, its lanes past the points repeating
    // its first point (their results are dropped).
    const int padded = (n + lane_count - 1) / lane_count * lane_count;
    const double* x2 = X2 + first;
    const double* opx2 = one_plus_X2 + first;
    const double* twox = two_X + first;
    double* lat = latitude + first;
    double* lon = longitude + first;
    if (padded != n) {
      for (int i = 0; i < padded; ++i) {
        const int from = first + (i < n ? i : 0);
        x2_copy[i] = X2[from];
        opx2_copy[i] = one_plus_X2[from];
        twox_copy[i] = two_X[from];
      }
      x2 = x2_copy;
      opx2 = opx2_copy;
      twox = twox_copy;
      lat = lat_copy;
      lon = lon_copy;
    }
    // The lanes whose cubes are not certain, a bit each, from the group's first on.
    group_bits c2_unsure, c3_unsure;
    unsigned x_ordinary = (1u << lane_count) - 1;
    for (int i = 0; i < padded; i += lane_count) {
      const lanes X2i = load_lanes(x2 + i);
      x_ordinary &= mask_bits(both(X2i >= 0x1p-60, X2i <= 16.0));
      const lanes c1i = minus_abs_Y * (Y2 + load_lanes(opx2 + i));  // c1 = -|Y| (Y^2 + (1 + X^2))
      const lanes c2i = c1i - two_Y2 + X2i;                          // c2 = c1 - 2 Y^2 + X^2
      const lanes sum = X2i + Y2;
      const lanes r4i = sum * sum;                                   // (X^2 + Y^2)^2
      const lanes c3i = r4i + (-2.0 * c1i + 1.0 + two_Y2);           // c3 = (X^2 + Y^2)^2 + (-2 c1 + 1 + 2 Y^2)
      store_lanes(c1 + i, c1i);
      store_lanes(c2 + i, c2i);
      store_lanes(r4 + i, r4i);
      store_lanes(c3 + i, c3i);
      lane_mask c2_sure, c3_sure;
      store_lanes(c2_cubed + i, candidate_cube(c2i, c2_sure));
      store_lanes(c3_cubed + i, candidate_cube(c3i, c3_sure));
      c2_unsure.set_from(i, mask_bits(lanes_not(c2_sure)));
      c3_unsure.set_from(i, mask_bits(lanes_not(c3_sure)));
    }
    // c2^3 and c3^3 as pow gives them, where the candidate is not certain
    // (about one in twenty-five): those arguments gathered, pow's own steps on
    // lanes for them (glibc_lanes.h), the cubes put back.
    cube_where_unsure(c2, c2_unsure, c3, c3_unsure, c2_cubed, c3_cubed);
    const bool ordinary = y_ordinary && x_ordinary == (1u << lane_count) - 1;
    // The steps from the cubes to t, and then those to the latitudes and
    // longitudes, with the quotients by 3 and by c3 as `divided` finds them.
    const auto cubes_to_t = [&](auto divided) {
      for (int i = 0; i < padded; i += lane_count) {
        const lanes c1i = load_lanes(c1 + i);
        const lanes c2i = load_lanes(c2 + i);
        const lanes c3i = load_lanes(c3 + i);
        const lanes c2c = load_lanes(c2_cubed + i);
        const lanes c3_squared = c3i * c3i;
        const lanes inverse_c3 = 1.0 / c3i;
        const lanes cube_terms = ((c2c + c2c) / load_lanes(c3_cubed + i) - 9.0 * c1i * c2i / c3_squared) * one_27th;
        const lanes d = divided(Y2, c3i, inverse_c3) + cube_terms;
        const lanes a1 = (c1i - divided(divided(c2i * c2i, three, third), c3i, inverse_c3)) * inverse_c3;
        store_lanes(c3_reciprocal + i, inverse_c3);
        const lanes root = lane_sqrt(a1 * minus_one_third);
        const lanes m1i = root + root;                 // m1 = 2 sqrt(-a1 / 3)
        const lanes cos_3theta = 3.0 * d / (a1 * m1i);  // t = cos(3 theta1)
        // Rounding pushes t just below -1 on the equator and at the poles.
        store_lanes(t + i, select(cos_3theta < -1.0, splat(-1.0), cos_3theta));
        store_lanes(m1 + i, m1i);
      }
    };
    if (ordinary) {
      cubes_to_t(by_reciprocal);
    } else {
      cubes_to_t(by_division);
    }
    // theta1 = acos(t), then cos(pi / 3 + theta1 / 3).
    acos_of_points(t, padded, angle);
    for (int i = 0; i < padded; i += lane_count) {
      store_lanes(angle + i, pi_third + load_lanes(angle + i) * one_third);
    }
    cos_of_points(angle, padded, angle);
    const auto latitudes_and_longitudes = [&](auto divided) {
      for (int i = 0; i < padded; i += lane_count) {
        const lanes X2i = load_lanes(x2 + i);
        const lanes c2i = load_lanes(c2 + i);
        const lanes c3i = load_lanes(c3 + i);
        const lanes c2_third_over_c3 = divided(divided(c2i, three, third), c3i, load_lanes(c3_reciprocal + i));
        store_lanes(lat + i, (-load_lanes(m1 + i) * load_lanes(angle + i) - c2_third_over_c3) * sign_pi);
        const lanes twice_difference = (X2i - Y2) + (X2i - Y2);
        const lanes root = lane_sqrt(load_lanes(r4 + i) + (twice_difference + 1.0));
        store_lanes(lon + i, pi * (root + (X2i + Y2 - 1.0)) / load_lanes(twox + i) + 0.0);
      }
    };
    if (ordinary) {
      latitudes_and_longitudes(by_reciprocal);
    } else {
      latitudes_and_longitudes(by_division);
    }
    if (padded != n) {
      std::copy(lat, lat + n, latitude + first);
      std::copy(lon, lon + n, longitude + first);
    }
  }
}

}  // namespace
