// Lanes of doubles for the code that is compiled once for each vector path
// (lanes/path_list.h): eight lanes in the AVX-512 path's unit, four in the
// AVX2 path's, two in the baseline x86-64's (SSE2) and on arm64 (NEON,
// through GCC's vector extensions), and one (plain doubles) with any other
// compiler or processor, or in the one-lane path's unit (built and tested
// everywhere). Which one a unit has is told by the path's own macro that
// the unit defines (KVADRAKART_PATH_avx512, ...), never by the compiler's
// instruction-set macros: a unit built for AVX-512 has __AVX2__ too. Any
// other unit (one built for the baseline) has the baseline's lanes.
//
// Why every path gives the same bits: each lane operation here is one IEEE
// double operation, correctly rounded in every lane as in scalar code
// (addition, subtraction, multiplication, division, square root), or exact
// (comparisons, selections, sign and bit operations, rounding toward minus
// infinity). No fused multiply-add exists in any path: -ffp-contract=off
// forbids the compiler to form one from a product and a sum, on every
// target (on arm64 too, where it would otherwise fuse a * b + c); the FMA
// intrinsics find exact values, never a formula's product and sum: the
// rounding error of a product in the inverse's exact products on the AVX2
// and AVX-512 paths (projection/inverse_lanes.h), and the remainders of
// the AVX2 path's quotients (quotient, below); and no approximate
// reciprocal or root instruction is used. Code written with these helpers
// thus rounds every value of every lane as the same code on plain doubles
// does. Library calls are made one lane at a time, but for glibc's acos,
// cos and pow(x, 3), whose own steps run on the lanes (glibc_lanes.h says
// why their bits are glibc's).
//
// Everything is in an unnamed namespace: each translation unit that
// includes this header has its own lanes, of its own width.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(KVADRAKART_PATH_one_lane)
// plain doubles, below
#elif defined(KVADRAKART_PATH_avx512)
#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "the AVX-512 path's unit is built without its instruction set"
#endif
#include <immintrin.h>
#define KVADRAKART_VECTOR_LANES 1
#define KVADRAKART_AVX512_LANES 1
#elif defined(KVADRAKART_PATH_avx2)
#if !defined(__AVX2__)
#error "the AVX2 path's unit is built without its instruction set"
#endif
#include <immintrin.h>
#define KVADRAKART_VECTOR_LANES 1
#define KVADRAKART_AVX2_LANES 1
#elif defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KVADRAKART_VECTOR_LANES 1
#define KVADRAKART_SSE2_LANES 1
#elif defined(__GNUC__) && defined(__aarch64__)
#include <arm_neon.h>
#define KVADRAKART_VECTOR_LANES 1
#define KVADRAKART_NEON_LANES 1
#endif

namespace {

#if defined(KVADRAKART_VECTOR_LANES)
#if defined(KVADRAKART_AVX512_LANES)
constexpr int lane_count = 8;
#elif defined(KVADRAKART_AVX2_LANES)
constexpr int lane_count = 4;
#else
constexpr int lane_count = 2;
#endif
using lanes = double __attribute__((vector_size(8 * lane_count)));
using lane_mask = long long __attribute__((vector_size(8 * lane_count)));  // all ones or all zeros in each lane
// Signed 64-bit integers in each lane: the vector type of a mask, for the
// lanes that hold numbers (high words, table indexes) rather than truth.
using lane_integers = lane_mask;
using lane_bits = unsigned long long __attribute__((vector_size(8 * lane_count)));

inline lane_bits bits_of(lanes v) { return __builtin_bit_cast(lane_bits, v); }
inline lanes from_bits(lane_bits b) { return __builtin_bit_cast(lanes, b); }
inline lane_mask both(lane_mask a, lane_mask b) { return a & b; }
inline lane_mask either(lane_mask a, lane_mask b) { return a | b; }
inline lane_mask lanes_not(lane_mask a) { return ~a; }
#if defined(KVADRAKART_AVX512_LANES)
// Bit i set where lane i of m is.
inline unsigned mask_bits(lane_mask m) { return _mm512_movepi64_mask(__builtin_bit_cast(__m512i, m)); }
// a where m is set, b elsewhere, as the vector conditional: where the
// compiler sees the comparison that made m, it keeps its result in a mask
// register for the blend, and where it does not (m held in memory), it
// makes a mask register of m; an explicit blend took the mask register
// from a vector always, m made a vector first (the fill 0.97 of its time).
inline lanes select(lane_mask m, lanes a, lanes b) { return m ? a : b; }
inline lanes splat(double x) { return _mm512_set1_pd(x); }
#elif defined(KVADRAKART_AVX2_LANES)
// a where m is set, b elsewhere.
inline lanes select(lane_mask m, lanes a, lanes b) { return _mm256_blendv_pd(b, a, __builtin_bit_cast(lanes, m)); }
// Bit i set where lane i of m is.
inline unsigned mask_bits(lane_mask m) { return static_cast<unsigned>(_mm256_movemask_pd(__builtin_bit_cast(lanes, m))); }
inline lanes splat(double x) { return _mm256_set1_pd(x); }
#else
// a where m is set, b elsewhere: by bits, as the baseline has no blend.
inline lanes select(lane_mask m, lanes a, lanes b) {
  const lane_bits chosen = __builtin_bit_cast(lane_bits, m);
  return from_bits((bits_of(a) & chosen) | (bits_of(b) & ~chosen));
}
#if defined(KVADRAKART_SSE2_LANES)
inline unsigned mask_bits(lane_mask m) { return static_cast<unsigned>(_mm_movemask_pd(__builtin_bit_cast(lanes, m))); }
inline lanes splat(double x) { return _mm_set1_pd(x); }
#else
inline unsigned mask_bits(lane_mask m) { return static_cast<unsigned>((m[0] & 1) | (m[1] & 2)); }
inline lanes splat(double x) { return lanes{x, x}; }
#endif
#endif
inline bool any(lane_mask m) { return mask_bits(m) != 0; }
// Whether every lane of m is set.
inline bool every(lane_mask m) { return mask_bits(m) == (1u << lane_count) - 1; }

#if defined(KVADRAKART_AVX512_LANES)
// (The zero-masking forms with every lane kept: the same instructions,
// without the plain forms' undefined start value, which GCC 12 warns of.)
inline lanes lane_sqrt(lanes v) { return _mm512_maskz_sqrt_pd(0xFF, v); }
// Rounding toward minus infinity at scale 0: floor itself, bit for bit.
inline lanes lane_floor(lanes v) { return _mm512_maskz_roundscale_pd(0xFF, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
#elif defined(KVADRAKART_AVX2_LANES)
inline lanes lane_sqrt(lanes v) { return _mm256_sqrt_pd(v); }
// Rounding toward minus infinity: floor itself, bit for bit.
inline lanes lane_floor(lanes v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
#elif defined(KVADRAKART_SSE2_LANES)
inline lanes lane_sqrt(lanes v) { return _mm_sqrt_pd(v); }
#else
inline lanes lane_sqrt(lanes v) { return __builtin_bit_cast(lanes, vsqrtq_f64(__builtin_bit_cast(float64x2_t, v))); }
#endif

#else  // plain doubles, one lane

constexpr int lane_count = 1;
using lanes = double;
using lane_mask = bool;
using lane_integers = long long;
using lane_bits = std::uint64_t;

inline lane_bits bits_of(lanes v) {
  lane_bits b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}
inline lanes from_bits(lane_bits b) {
  lanes v = 0.0;
  std::memcpy(&v, &b, sizeof v);
  return v;
}
inline lane_mask both(lane_mask a, lane_mask b) { return a && b; }
inline lane_mask either(lane_mask a, lane_mask b) { return a || b; }
inline lane_mask lanes_not(lane_mask a) { return !a; }
// a where m is set, b elsewhere.
inline lanes select(lane_mask m, lanes a, lanes b) { return m ? a : b; }
inline unsigned mask_bits(lane_mask m) { return m ? 1u : 0u; }
inline bool any(lane_mask m) { return m; }
inline bool every(lane_mask m) { return m; }
inline lanes splat(double x) { return x; }
inline lanes lane_sqrt(lanes v) { return __builtin_sqrt(v); }

#endif

inline lanes load_lanes(const double* p) {
  lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_lanes(double* p, lanes v) { std::memcpy(p, &v, sizeof v); }

constexpr std::uint64_t sign_bit = 0x8000000000000000ull;

inline lanes lane_abs(lanes v) { return from_bits(bits_of(v) & ~sign_bit); }

// a / b rounded to nearest, given r = 1 / b rounded to nearest, for
// finite a, b whose a / b, a and b all lie within 2^-900 .. 2^900 in
// magnitude (or a = +0): the caller's to ensure. On the AVX2 path, where
// a division takes as long as several fused multiply-adds and the
// inverse's are most of its steps' time, by Markstein's correction of the
// product a r: q0 = a r lies within two units of a / b; the remainder
// a - b q0, and from it q1 = q0 + (a - b q0) r, are found with one
// rounding each, so that q1 lies within half a unit and a tiny fraction
// of a / b (a faithful quotient); then, q1 being faithful and r within half
// a unit of 1 / b, a - b q1 is a double found exactly, and q1 + (a - b q1) r
// rounded once is a / b rounded to nearest (Markstein's theorem). Nothing
// underflows or overflows within that range, which the theorem asks; and
// a = +0 gives +0 at every step. Every other path divides: there the
// division is as fast or faster.
inline lanes quotient(lanes a, lanes b, lanes r) {
#if defined(KVADRAKART_AVX2_LANES)
  const lanes q0 = a * r;
  const lanes q1 = _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q0, a), r, q0);
  return _mm256_fmadd_pd(_mm256_fnmadd_pd(b, q1, a), r, q1);
#else
  (void)r;
  return a / b;
#endif
}

#if !defined(KVADRAKART_AVX512_LANES) && !defined(KVADRAKART_AVX2_LANES)
// floor(v) bit for bit, the sign of a zero included, from exact steps: for
// |v| < 2^52, |v| + 2^52 - 2^52 is |v| rounded to the nearest integer
// (exactly: the sum lies where the doubles are the integers), given v's
// sign; one less where that lies above v. Larger values, infinities and
// NaN are their own floor.
inline lanes lane_floor(lanes v) {
  const lanes magnitude = lane_abs(v);
  const lanes nearest = (magnitude + 4503599627370496.0) - 4503599627370496.0;
  const lanes signed_nearest = from_bits(bits_of(nearest) | (bits_of(v) & sign_bit));
  const lanes below = select(signed_nearest > v, signed_nearest - 1.0, signed_nearest);
  return select(magnitude < 4503599627370496.0, below, v);
}
#endif

}  // namespace
