// glibc's acos, cos and pow(x, 3) on lanes: the steps of glibc 2.36's
// double-precision code (sysdeps/ieee754/dbl-64, e_asin.c's __ieee754_acos,
// s_sin.c's __cos and e_pow.c's __pow, in the variant without FMA that the
// tool compiles), a lane of arguments at a time, for the ranges the inverse
// projection's points fall into. Included by the translation unit of each
// vector path, after lane_ops.h; acos_of_points, cos_of_points and
// cube_of_points at its end are what such a unit calls.
//
// Why the bits are glibc's: for an argument in a range carried here, each
// lane goes through the same operations on the same values in the same
// order as glibc's C for that range (the same range tests on the same high
// word, the same table entries, each sum, difference, product and quotient
// a correctly rounded IEEE operation of its own, lane_ops.h; the integer
// steps on the bits are exact, as in C), and so rounds every intermediate
// value as glibc's code does. The constants and tables are glibc's own,
// compiled from its source (glibc_lane_parts.h). Where the lanes of one
// vector take different branches of glibc's code, each branch is evaluated
// for the whole vector and every lane keeps its own branch's value; the
// other branches' values are dropped (their table reads are masked, so
// nothing outside the tables is read). Arguments outside the carried ranges
// go to the scalar functions, glibc_acos, glibc_cos and glibc_pow.
//
// Carried: acos for every |x| <= 1 (all of glibc's ranges but NaN and
// |x| > 1); cos for 0.855469 <= |x| < 2.426265 (the high word of |x| in
// [0x3feb6000, 0x400368fd)), which holds cos(pi / 3 + acos(t) / 3) for
// every t in [-1, 1]: its argument lies within [pi / 3, 2 pi / 3]; pow(x, 3)
// for every normal x, of either sign, whose 3 log |x| lies within
// 2^-54 .. 512 in magnitude (exp_inline's own range: about 2^-246 < |x| <
// 2^246 but for |x| within about 2^-56 of 1).
#pragma once

#include "lanes/lane_ops.h"
#include "glibc_math.h"
#if defined(KVADRAKART_VECTOR_LANES) && defined(KVADRAKART_GLIBC_LANES)
#define KVADRAKART_MATH_ON_LANES 1
#include "glibc_lane_parts.h"
#endif

#include <algorithm>
#include <cstdint>

#if defined(KVADRAKART_MATH_ON_LANES)

namespace {

// The high 32 bits of each lane's double, as glibc's u.i[HIGH_HALF] (the
// sign included), and the low 32 bits, as u.i[LOW_HALF], each as integer lanes
// (lane_integers) of signed 64-bit integers.
inline lane_integers high_word(lanes v) {
#if defined(KVADRAKART_AVX512_LANES)
  return __builtin_bit_cast(lane_integers, bits_of(v)) >> 32;  // AVX-512's shift of 64 bits that keeps the sign
#else
  return __builtin_bit_cast(lane_integers, bits_of(v) >> 32) - (__builtin_bit_cast(lane_integers, bits_of(v) >> 63) << 32);
#endif
}
inline lane_integers low_word(lanes v) { return __builtin_bit_cast(lane_integers, bits_of(v) & 0xFFFFFFFFull); }

// table[index] in the lanes of `use`, 0 elsewhere (where index is not
// read), by a load a lane (the processor's gather instructions take longer
// here, on AVX2 and AVX-512 alike).
inline lanes table_lanes(const double* table, lane_integers index, lane_mask use) {
  const lane_integers safe = index & use;
#if defined(KVADRAKART_AVX512_LANES)
  const lanes loaded = _mm512_set_pd(table[safe[7]], table[safe[6]], table[safe[5]], table[safe[4]], table[safe[3]],
                                     table[safe[2]], table[safe[1]], table[safe[0]]);
#elif defined(KVADRAKART_AVX2_LANES)
  const lanes loaded = _mm256_set_pd(table[safe[3]], table[safe[2]], table[safe[1]], table[safe[0]]);
#elif defined(KVADRAKART_SSE2_LANES)
  const lanes loaded = _mm_set_pd(table[safe[1]], table[safe[0]]);
#else
  const lanes loaded = lanes{table[safe[0]], table[safe[1]]};
#endif
  return from_bits(bits_of(loaded) & __builtin_bit_cast(lane_bits, use));
}

// Whether every lane is in use and has the first lane's index: neighbouring
// arguments mostly read the same entries, and then one load serves every
// lane.
inline bool one_entry(lane_integers index, lane_mask use) {
  return every(both(use, index == index[0]));
}

// v in every lane.
inline lane_integers lane_ints(long long v) { return lane_integers{} + v; }

// a where m is set, b elsewhere, for integer lanes.
inline lane_integers select_ints(lane_mask m, lane_integers a, lane_integers b) { return (a & m) | (b & ~m); }

// table[index] as bits in the lanes of `use`, 0 elsewhere (where index is
// not read), a load a lane, for tables of 64-bit words.
inline lane_bits table_bits(const std::uint64_t* table, lane_integers index, lane_mask use) {
  const lane_integers safe = index & use;
  lane_bits loaded;
  for (int l = 0; l < lane_count; ++l) loaded[l] = table[safe[l]];
  return loaded & __builtin_bit_cast(lane_bits, use);
}

// (double) k for |k| < 2^51, exactly, as C converts it: 2^52 + 2^51 + k is
// a double whose last bits are k, and taking 2^52 + 2^51 away is exact.
inline lanes doubles_of(lane_integers k) {
  constexpr double magic = 6755399441055744.0;  // 2^52 + 2^51, 0x4338000000000000
  return from_bits(__builtin_bit_cast(lane_bits, k) + 0x4338000000000000ull) - magic;
}

// Up to math_group arguments at once, a multiple of lane_count.
constexpr int math_group = 64;
constexpr int math_vectors = math_group / lane_count;

// The vectors of a group that have a lane in a branch, in order.
struct vector_list {
  int at[math_vectors];
  int count = 0;
};

// glibc's __ieee754_acos of `count` arguments (a multiple of lane_count, at
// most math_group) into `result` (which may be `x`); the lanes not carried
// (|x| > 1 or NaN) by glibc_acos.
inline void acos_group(const double* x, int count, double* result) {
  static const glibc_acos_parts g = glibc_acos_parts_of();
  const int vectors = count / lane_count;
  const lanes hp0 = splat(g.hp0), hp1 = splat(g.hp1);
  lanes X[math_vectors], AX[math_vectors], R[math_vectors];
  lane_integers K[math_vectors];
  lane_mask NEG[math_vectors];
  vector_list series, tabled, near_one;
  std::uint64_t not_carried = 0;
  for (int v = 0; v < vectors; ++v) {
    const lanes xv = load_lanes(x + v * lane_count);
    const lane_integers m = high_word(xv);
    const lane_integers k = m & 0x7fffffff;
    const lane_mask negative = m < 0;  // glibc's m > 0 wherever k >= 0x3fc00000
    const lane_mask whole_one = both(k == 0x3ff00000, low_word(xv) == 0);
    not_carried |= static_cast<std::uint64_t>(mask_bits(lanes_not(either(k < 0x3ff00000, whole_one)))) << (v * lane_count);
    X[v] = xv;
    AX[v] = lane_abs(xv);
    K[v] = k;
    NEG[v] = negative;
    // |x| < 2.77556e-17: pi / 2; |x| = 1: 0 or pi.
    R[v] = select(whole_one, select(negative, 2.0 * hp0, splat(0.0)), hp0);
    // The branches the vector's lanes take, from where k crosses their edges.
    const unsigned past_tiny = mask_bits(k >= 0x3c880000), past_series = mask_bits(k >= 0x3fc00000);
    const unsigned past_tabled = mask_bits(k >= 0x3fef0000), past_near_one = mask_bits(k >= 0x3ff00000);
    if ((past_tiny & ~past_series) != 0) series.at[series.count++] = v;
    if ((past_series & ~past_tabled) != 0) tabled.at[tabled.count++] = v;
    if ((past_tabled & ~past_near_one) != 0) near_one.at[near_one.count++] = v;
  }
  // 2.77556e-17 <= |x| < 0.125: the series.
#pragma GCC unroll 4
  for (int i = 0; i < series.count; ++i) {
    const int v = series.at[i];
    const lanes xv = X[v];
    const lanes x2 = xv * xv;
    const lanes t = (((((g.f6 * x2 + g.f5) * x2 + g.f4) * x2 + g.f3) * x2 + g.f2) * x2 + g.f1) * (x2 * xv);
    const lanes r = hp0 - xv;
    const lanes cor = (((hp0 - r) - xv) + hp1) - t;
    R[v] = select(both(K[v] >= 0x3c880000, K[v] < 0x3fc00000), r + cor, R[v]);
  }
  // 0.125 <= |x| < 0.96875: a polynomial about a table point, of a degree
  // that grows with |x| (glibc's five ranges): for each lane its entry n
  // and its number of inner coefficients d.
  if (tabled.count > 0) {
    const double* T = g.asncs;
    lane_integers N[math_vectors], D[math_vectors];
    lane_mask USE[math_vectors];
    lanes XX[math_vectors], P[math_vectors];
    bool shared[math_vectors];
#pragma GCC unroll 4
    for (int i = 0; i < tabled.count; ++i) {
      const int v = tabled.at[i];
      const lane_integers k = K[v];
      const lane_integers low = k & 0x000fffff;
      const lane_integers block = (k & 0x000fe000) >> 13;
      lane_integers n = 768 + block * 15;
      lane_integers d = lane_ints(9);
      n = select_ints(k < 0x3fee8000, 884 + block * 14, n);
      d = select_ints(k < 0x3fee8000, lane_ints(8), d);
      n = select_ints(k < 0x3fed8000, 992 + block * 13, n);
      d = select_ints(k < 0x3fed8000, lane_ints(7), d);
      n = select_ints(k < 0x3fe80000, 1056 + ((k & 0x000fe000) >> 11) * 3, n);
      d = select_ints(k < 0x3fe80000, lane_ints(6), d);
      n = select_ints(k < 0x3fe00000, 11 * (low >> 14) + 352, n);
      d = select_ints(k < 0x3fe00000, lane_ints(5), d);
      n = select_ints(k < 0x3fd00000, 11 * (low >> 15), n);
      const lane_mask use = both(k >= 0x3fc00000, k < 0x3fef0000);
      N[v] = n;
      D[v] = d;
      USE[v] = use;
      // One entry n serves every lane (and so one degree) or each lane has its own.
      shared[v] = one_entry(n, use);
      // -x - T[n] where x < 0, x - T[n] elsewhere: both are |x| - T[n].
      XX[v] = AX[v] - (shared[v] ? splat(T[n[0]]) : table_lanes(T, n, use));
    }
    // xx^2 times the inner coefficients T[n + 2] .. T[n + d + 1] by
    // Horner's rule from the highest, plus T[n + d + 2].
#pragma GCC unroll 4
    for (int i = 0; i < tabled.count; ++i) {
      const int v = tabled.at[i];
      const lanes xx = XX[v];
      lanes h;
      if (shared[v]) {
        const double* c = T + N[v][0];
        const int d = static_cast<int>(D[v][0]);
        h = splat(c[d + 1]);
        for (int j = d; j >= 2; --j) h = c[j] + xx * h;
        P[v] = xx * xx * h + c[d + 2];
      } else {
        // Each lane starts at its own highest coefficient.
        int highest = 0;
        for (int l = 0; l < lane_count; ++l) {
          if (USE[v][l] != 0 && D[v][l] > highest) highest = static_cast<int>(D[v][l]);
        }
        h = splat(0.0);
        for (int level = highest; level >= 1; --level) {
          const lanes coefficient = table_lanes(T, N[v] + (level + 1), both(USE[v], D[v] >= level));
          h = select(D[v] == level, coefficient, coefficient + xx * h);
        }
        P[v] = xx * xx * h + table_lanes(T, N[v] + D[v] + 2, USE[v]);
      }
    }
#pragma GCC unroll 4
    for (int i = 0; i < tabled.count; ++i) {
      const int v = tabled.at[i];
      lanes first, last;
      if (shared[v]) {
        const double* c = T + N[v][0];
        first = splat(c[1]);
        last = splat(c[D[v][0] + 3]);
      } else {
        first = table_lanes(T, N[v] + 1, USE[v]);
        last = table_lanes(T, N[v] + D[v] + 3, USE[v]);
      }
      const lanes t = first * XX[v] + P[v];
      const lanes y = select(NEG[v], hp0 + last, hp0 - last);
      const lanes u = select(NEG[v], hp1 + t, hp1 - t);
      R[v] = select(USE[v], y + u, R[v]);
    }
  }
  // 0.96875 <= |x| < 1: from the square root of z = (1 - |x|) / 2.
  if (near_one.count > 0) {
    lanes Z[math_vectors], T0[math_vectors], P[math_vectors], C[math_vectors], T1[math_vectors];
#pragma GCC unroll 4
    for (int i = 0; i < near_one.count; ++i) {
      const int v = near_one.at[i];
      const lane_mask use = both(K[v] >= 0x3fef0000, K[v] < 0x3ff00000);
      // 0.5 * (1 - x) where x > 0, 0.5 * (1 + x) elsewhere: 1 + x is 1 - |x|.
      const lanes z = 0.5 * (1.0 - AX[v]);
      const lane_integers kz = high_word(z);
      Z[v] = z;
      const lane_integers power = 511 - (kz >> 21);
      T0[v] = table_lanes(g.inroot, (kz & 0x001fffff) >> 14, use) *
              (one_entry(power, use) ? splat(g.powtwo[power[0]]) : table_lanes(g.powtwo, power, use));
      P[v] = (((((g.f6 * z + g.f5) * z + g.f4) * z + g.f3) * z + g.f2) * z + g.f1) * z;
    }
#pragma GCC unroll 4
    for (int i = 0; i < near_one.count; ++i) {
      const int v = near_one.at[i];
      const lanes z = Z[v];
      lanes t = T0[v];
      const lanes r = 1.0 - t * t * z;
      t = t * (g.rt0 + r * (g.rt1 + r * (g.rt2 + r * g.rt3)));
      C[v] = t * z;
      T1[v] = t;
    }
#pragma GCC unroll 4
    for (int i = 0; i < near_one.count; ++i) {
      const int v = near_one.at[i];
      const lanes z = Z[v], c = C[v], p = P[v];
      const lanes t = c * (1.5 - 0.5 * T1[v] * c);
      const lanes y = (g.t27 * c + c) - g.t27 * c;
      const lanes cc = (z - y * y) / (t + y);
      const lanes below = (hp0 - y) + ((hp1 - cc) - (y + cc) * p);
      const lanes above = y + (cc + p * (y + cc));
      const lanes res = select(NEG[v], below, above);
      R[v] = select(both(K[v] >= 0x3fef0000, K[v] < 0x3ff00000), res + res, R[v]);
    }
  }
  // The lanes not carried by glibc_acos itself, from the arguments as read.
  for (; not_carried != 0; not_carried &= not_carried - 1) {
    const int lane = __builtin_ctzll(not_carried);
    R[lane / lane_count][lane % lane_count] = glibc_acos(X[lane / lane_count][lane % lane_count]);
  }
  for (int v = 0; v < vectors; ++v) store_lanes(result + v * lane_count, R[v]);
}

// glibc's __cos of `count` arguments (a multiple of lane_count, at most
// math_group) into `result` (which may be `x`); the lanes not carried
// (outside 0.855469 <= |x| < 2.426265) by glibc_cos.
inline void cos_group(const double* x, int count, double* result) {
  static const glibc_cos_parts g = glibc_cos_parts_of();
  const int vectors = count / lane_count;
  lanes X[math_vectors], A[math_vectors], DA[math_vectors], R[math_vectors];
  lane_mask USE[math_vectors];
  vector_list series, tabled;
  std::uint64_t not_carried = 0;
  for (int v = 0; v < vectors; ++v) {
    const lanes xv = load_lanes(x + v * lane_count);
    const lane_integers k = high_word(xv) & 0x7fffffff;
    const lane_mask carried = both(k >= 0x3feb6000, k < 0x400368fd);
    not_carried |= static_cast<std::uint64_t>(mask_bits(lanes_not(carried))) << (v * lane_count);
    X[v] = xv;
    // cos |x| = sin(pi / 2 - |x|), pi / 2 in two parts: do_sin(a, da).
    const lanes y = g.hp0 - lane_abs(xv);
    const lanes a = y + g.hp1;
    A[v] = a;
    DA[v] = (y - a) + g.hp1;
    const lane_mask near = lane_abs(a) < 0.126;
    USE[v] = both(carried, lanes_not(near));
    if (any(near)) series.at[series.count++] = v;
    if (any(USE[v])) tabled.at[tabled.count++] = v;
  }
#pragma GCC unroll 4
  for (int i = 0; i < series.count; ++i) {
    // TAYLOR_SIN(a * a, a, da).
    const int v = series.at[i];
    const lanes a = A[v], da = DA[v];
    const lanes xx = a * a;
    const lanes polynomial = ((((g.s5 * xx + g.s4) * xx + g.s3) * xx + g.s2) * xx) + g.s1;
    const lanes t = (polynomial * a - 0.5 * da) * xx + da;
    R[v] = a + t;
  }
#pragma GCC unroll 4
  for (int i = 0; i < tabled.count; ++i) {
    // The table point nearest |a| (in steps of 1/128) and the rest about it.
    const int v = tabled.at[i];
    const lanes a = A[v], abs_a = lane_abs(a);
    const lanes dx = select(a <= 0.0, -DA[v], DA[v]);
    const lanes u = g.big + abs_a;
    const lanes r = abs_a - (u - g.big);
    const lanes xx = r * r;
    const lanes s = r + (dx + r * xx * (g.sn3 + xx * g.sn5));
    const lanes c = r * dx + xx * (g.cs2 + xx * (g.cs4 + xx * g.cs6));
    const lane_integers entry = low_word(u) << 2;
    const lane_mask use = USE[v];
    lanes sn, ssn, cs, ccs;
    if (one_entry(entry, use)) {
      const double* e = g.sincostab + entry[0];
      sn = splat(e[0]);
      ssn = splat(e[1]);
      cs = splat(e[2]);
      ccs = splat(e[3]);
    } else {
      sn = table_lanes(g.sincostab, entry, use);
      ssn = table_lanes(g.sincostab, entry + 1, use);
      cs = table_lanes(g.sincostab, entry + 2, use);
      ccs = table_lanes(g.sincostab, entry + 3, use);
    }
    const lanes cor = (ssn + s * ccs - sn * c) + cs * s;
    const lanes value = sn + cor;
    // copysign(value, a)
    const lanes signed_value = from_bits((bits_of(value) & ~sign_bit) | (bits_of(a) & sign_bit));
    R[v] = select(use, signed_value, R[v]);
  }
  for (; not_carried != 0; not_carried &= not_carried - 1) {
    const int lane = __builtin_ctzll(not_carried);
    R[lane / lane_count][lane % lane_count] = glibc_cos(X[lane / lane_count][lane % lane_count]);
  }
  for (int v = 0; v < vectors; ++v) store_lanes(result + v * lane_count, R[v]);
}

// glibc's __pow(x, 3.0) of `count` arguments (a multiple of lane_count, at
// most math_group) into `result` (which may be `x`): log_inline, the
// product by y = 3 in its parts (yhi = 3, ylo = 0) and exp_inline, as
// e_pow.c writes them; the lanes not carried by glibc_pow.
inline void cube_group(const double* x, int count, double* result) {
  static const glibc_pow_parts g = glibc_pow_parts_of();
  const double* A = g.log_poly;
  const int vectors = count / lane_count;
  lanes R[math_vectors];
  std::uint64_t not_carried = 0;
#pragma GCC unroll 2
  for (int v = 0; v < vectors; ++v) {
    const lanes xv = load_lanes(x + v * lane_count);
    // A negative x: pow's sign bias (y is odd) and |x|; a normal x has no
    // special case before the logarithm.
    const lane_bits ix = bits_of(xv) & ~sign_bit;
    const lane_integers exponent = __builtin_bit_cast(lane_integers, ix >> 52);
    const lane_mask normal = both(exponent >= 1, exponent <= 0x7fe);
    const lane_bits sign_bias = (bits_of(xv) >> 63) << 18;  // SIGN_BIAS, 0x800 << 7
    // log_inline: x = 2^k z, z in [OFF, 2 OFF), its entry i.
    const lane_bits tmp = ix - 0x3fe6955500000000ull;
    const lane_integers entry = __builtin_bit_cast(lane_integers, ((tmp >> 45) & 127) << 2);
    const lane_integers k = __builtin_bit_cast(lane_integers, tmp) >> 52;
    const lane_bits iz = ix - (tmp & (0xfffull << 52));
    const lanes z = from_bits(iz);
    const lanes kd = doubles_of(k);
    const lanes invc = table_lanes(g.log_table, entry, normal);
    const lanes logc = table_lanes(g.log_table, entry + 2, normal);
    const lanes logctail = table_lanes(g.log_table, entry + 3, normal);
    const lanes zhi = from_bits((iz + (1ull << 31)) & (~0ull << 32));
    const lanes zlo = z - zhi;
    const lanes rhi = zhi * invc - 1.0;
    const lanes rlo = zlo * invc;
    const lanes r = rhi + rlo;
    const lanes t1 = kd * g.ln2hi + logc;
    const lanes t2 = t1 + r;
    const lanes lo1 = kd * g.ln2lo + logctail;
    const lanes lo2 = t1 - t2 + r;
    const lanes ar = A[0] * r;
    const lanes ar2 = r * ar;
    const lanes ar3 = r * ar2;
    const lanes arhi = A[0] * rhi;
    const lanes arhi2 = rhi * arhi;
    const lanes hi = t2 + arhi2;
    const lanes lo3 = rlo * (ar + arhi);
    const lanes lo4 = t2 - hi + arhi2;
    const lanes p = ar3 * (A[1] + r * A[2] + ar2 * (A[3] + r * A[4] + ar2 * (A[5] + r * A[6])));
    const lanes lo = lo1 + lo2 + lo3 + lo4 + p;
    const lanes log_hi = hi + lo;
    const lanes log_lo = hi - log_hi + lo;
    // ehi + elo = 3 (hi + lo), from hi's top 26 bits and the rest.
    const lanes lhi = from_bits(bits_of(log_hi) & (~0ull << 27));
    const lanes llo = log_hi - lhi + log_lo;
    const lanes ehi = 3.0 * lhi;
    const lanes elo = 0.0 * lhi + 3.0 * llo;
    // exp_inline, within 2^-54 <= |ehi| < 512 (no special case).
    const lane_integers abstop = __builtin_bit_cast(lane_integers, (bits_of(ehi) >> 52) & 0x7ff);
    const lane_mask carried = both(normal, both(abstop >= 0x3c9, abstop < 0x408));
    not_carried |= static_cast<std::uint64_t>(mask_bits(lanes_not(carried))) << (v * lane_count);
    const lanes zk = g.invln2N * ehi;
    const lanes shifted = zk + g.shift;
    const lane_bits ki = bits_of(shifted);
    const lanes kn = shifted - g.shift;
    const lanes reduced = ehi + kn * g.negln2hiN + kn * g.negln2loN;
    const lanes re = reduced + elo;
    const lane_integers idx = __builtin_bit_cast(lane_integers, (ki & 127) << 1);
    const lane_bits top = (ki + sign_bias) << 45;
    const lanes tail = from_bits(table_bits(g.exp_table, idx, carried));
    const lane_bits sbits = table_bits(g.exp_table, idx + 1, carried) + top;
    const lanes r2 = re * re;
    const lanes e = tail + re + r2 * (g.exp_poly[0] + re * g.exp_poly[1]) +
                    r2 * r2 * (g.exp_poly[2] + re * g.exp_poly[3]);
    const lanes scale = from_bits(sbits);
    R[v] = scale + scale * e;
  }
  for (; not_carried != 0; not_carried &= not_carried - 1) {
    const int lane = __builtin_ctzll(not_carried);
    R[lane / lane_count][lane % lane_count] = glibc_pow(x[lane], 3.0);
  }
  for (int v = 0; v < vectors; ++v) store_lanes(result + v * lane_count, R[v]);
}

inline double cube_by_pow(double x) { return glibc_pow(x, 3.0); }

// acos, cos or pow(x, 3) (by its group function, or `scalar`) of `count` arguments
// into `result` (which may be `x`): whole vectors in groups, the last
// arguments short of a vector by the scalar function.
template <typename Group, typename Scalar>
inline void math_of_points(const double* x, int count, double* result, Group group, Scalar scalar) {
  const int whole = count / lane_count * lane_count;
  for (int first = 0; first < whole; first += math_group) {
    group(x + first, std::min(math_group, whole - first), result + first);
  }
  for (int i = whole; i < count; ++i) result[i] = scalar(x[i]);
}

}  // namespace
#endif

namespace {

// acos of `count` arguments (result may be x itself): on lanes where the
// path has them; the arguments they do not carry, and every argument on
// the one-lane path, by glibc_acos.
inline void acos_of_points(const double* x, int count, double* result) {
#if defined(KVADRAKART_MATH_ON_LANES)
  math_of_points(x, count, result, acos_group, glibc_acos);
#else
  for (int i = 0; i < count; ++i) result[i] = glibc_acos(x[i]);
#endif
}

// cos of `count` arguments, as acos_of_points.
inline void cos_of_points(const double* x, int count, double* result) {
#if defined(KVADRAKART_MATH_ON_LANES)
  math_of_points(x, count, result, cos_group, glibc_cos);
#else
  for (int i = 0; i < count; ++i) result[i] = glibc_cos(x[i]);
#endif
}

// pow(x, 3) of `count` arguments, as acos_of_points.
inline void cube_of_points(const double* x, int count, double* result) {
#if defined(KVADRAKART_MATH_ON_LANES)
  math_of_points(x, count, result, cube_group, cube_by_pow);
#else
  for (int i = 0; i < count; ++i) result[i] = glibc_pow(x[i], 3.0);
#endif
}

}  // namespace
