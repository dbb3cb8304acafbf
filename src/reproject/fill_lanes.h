// A row's fill on lanes: included by the unit of each vector path
// (fill_on_path.cpp, lanes/path_list.h), each built for its own instruction
// set, so that the same steps run over eight, four, two or one column at a
// time with the same bits (lanes/lane_ops.h says why). Private to
// reproject/.
#pragma once

#include "lanes/lane_ops.h"
#include "reproject/fill.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// How one column's source position (u, v) fares against the ranges, in
// the order the checks are made: below the first centres (or NaN), past
// the last column or row, or needing a row the window may not hold. The
// lanes find that some column fails; this says which and how.
fill_outcome range_outcome(const fill_job& job, double u, double v) {
  if (!(u >= 0.5) || !(v >= 0.5)) {  // also catches a NaN
    return fill_outcome::below_range;
  }
  // The half-pixel strips before the first centres take the first column or row.
  if (u < 1.0) u = 1.0;
  if (v < 1.0) v = 1.0;
  u = exact_floor(u);
  v = exact_floor(v);
  if (u > job.source.W || v > job.source.H) {
    return fill_outcome::above_range;
  }
  const std::int64_t row = static_cast<std::int64_t>(v);
  const std::int64_t next_row = row == job.source.H ? row : row + 1;  // the top row repeats
  if (row < job.lowest_row || next_row > job.highest_row) {
    return fill_outcome::outside_window;  // never read a row the window may not hold
  }
  return fill_outcome::complete;
}

// The lanes of columns l .. l + lane_count - 1 (1-based) of a row: their
// source positions, the weights toward the upper neighbours, and whether
// any of them fails a range check (those lanes are then looked at one at a
// time, in order, by range_outcome).
struct lane_positions {
  lanes u, v, u_next, v_next;  // whole numbers
  lanes w00, w10, w01, w11;    // the bilinear weights, (1-fv)(1-fu), (1-fu) fv, (1-fv) fu, fv fu
  bool failed;
};

lane_positions locate_lanes(const fill_job& job, lanes u, lanes v) {
  lane_positions at;
  const lanes W = splat(static_cast<double>(job.source.W));
  const lanes H = splat(static_cast<double>(job.source.H));
  lane_mask failed = lanes_not(both(u >= 0.5, v >= 0.5));  // also catches a NaN
  u = select(u < 1.0, splat(1.0), u);
  v = select(v < 1.0, splat(1.0), v);
  const lanes u_floor = lane_floor(u);
  const lanes v_floor = lane_floor(v);
  const lanes fu = u - u_floor;
  const lanes fv = v - v_floor;
  failed = either(failed, either(u_floor > W, v_floor > H));
  at.u = u_floor;
  at.v = v_floor;
  at.u_next = select(u_floor == W, splat(1.0), u_floor + 1.0);
  at.v_next = select(v_floor == H, v_floor, v_floor + 1.0);
  failed = either(failed, either(v_floor < static_cast<double>(job.lowest_row),
                                 at.v_next > static_cast<double>(job.highest_row)));
  at.failed = any(failed);
  at.w00 = (1.0 - fv) * (1.0 - fu);
  at.w10 = (1.0 - fu) * fv;
  at.w01 = (1.0 - fv) * fu;
  at.w11 = fv * fu;
  return at;
}

// The double two units in the last place below b > 0 (b').
inline double two_units_below(double b) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &b, sizeof bits);
  bits -= 2;
  std::memcpy(&b, &bits, sizeof bits);
  return b;
}

// floored_mod(a, b) for b > 0: a - b floor(a / b). Where every lane's a
// lies in [0, b'), b' = two_units_below(b), a / b is at
// most 1 - 3 2^-53 (a is at least three units below b, and a unit of b is
// more than 2^-53 b), so it rounds below 1 and its floor is 0: the result
// is a itself, bit for bit (a - b * 0 = a, +0 included), and the division
// is left out. Most lanes of a map are such: every latitude, and the
// longitudes inside the disc.
inline lanes wrapped(lanes a, double b, double below_b) {
  if (every(both(a >= 0.0, a < below_b))) {
    return a;
  }
  return a - b * lane_floor(a / b);
}

// The source column position of longitudes: wrapped into [-pi, pi], then
// u = (lon + pi) W / (2 pi) + 0.5, where position k is column k's centre.
lanes source_u_lanes(double W, double pi, double below_two_pi, lanes longitude) {
  const double two_pi = pi + pi;
  longitude = wrapped(longitude + pi, two_pi, below_two_pi) - pi;
  return (longitude + pi) * W / two_pi + 0.5;
}

// The source row position of latitudes, as source_row_position.
lanes source_v_lanes(double H, double pi, double below_pi, lanes latitude) {
  const double half_pi = pi / 2.0;
  latitude = wrapped(half_pi + latitude, pi, below_pi) - half_pi;
  return (half_pi + latitude) * H / pi + 0.5;
}

#if defined(KVADRAKART_AVX2_LANES)
// A source pixel's three channels as doubles in lanes 0 .. 2 (lane 3 is
// whatever follows them): one load of four bytes where `wide` says they
// lie in the row, else three.
inline __m256d channels_at(const std::uint8_t* pixel, bool wide) {
  std::uint32_t bytes = 0;
  if (wide) {
    std::memcpy(&bytes, pixel, sizeof bytes);
  } else {
    bytes = static_cast<std::uint32_t>(pixel[0]) | static_cast<std::uint32_t>(pixel[1]) << 8 |
            static_cast<std::uint32_t>(pixel[2]) << 16;
  }
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(bytes))));
}
#endif

#if defined(KVADRAKART_AVX2_LANES)
// Four pixels' channels, each as whole numbers 0 .. 255 in four 32-bit
// lanes, written as the row's twelve bytes: B0 B1 B2 B3 G0 G1 G2 G3 R0 R1
// R2 R3 packed, then each pixel's three together.
inline void store_four_pixels(const __m128i (&channel)[3], std::uint8_t* pixels) {
  const __m128i planar =
      _mm_packus_epi16(_mm_packus_epi32(channel[0], channel[1]), _mm_packus_epi32(channel[2], channel[2]));
  const __m128i interleaved =
      _mm_shuffle_epi8(planar, _mm_setr_epi8(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11, -1, -1, -1, -1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), interleaved);
  const auto last = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(interleaved, 8)));
  std::memcpy(pixels + 8, &last, sizeof last);
}

// Four pixels blended at once where each one's right-hand corners are the
// next pixel of its rows (u + 1 < W), as blend_eight on AVX-512: eight
// bytes from each lower and upper left-hand corner hold both corners of
// that row; a channel at a time each corner's byte is moved to the low
// byte of its lane's 64 bits and made the double 2^52 + byte (the bits of
// 2^52 with the byte as the lowest of the mantissa), from which taking
// 2^52 leaves the byte exactly; then the blend's sum of the same products
// in the same order as one pixel at a time, and the bytes written.
inline void blend_four(const fill_job& job, const lane_positions& at, std::uint8_t* pixels) {
  const __m128i one = _mm_set1_epi32(1);
  alignas(16) std::int32_t low_rows[4], high_rows[4], lefts[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(low_rows), _mm_sub_epi32(_mm256_cvttpd_epi32(at.v), one));
  _mm_store_si128(reinterpret_cast<__m128i*>(high_rows), _mm_sub_epi32(_mm256_cvttpd_epi32(at.v_next), one));
  const __m128i left_column = _mm_sub_epi32(_mm256_cvttpd_epi32(at.u), one);
  _mm_store_si128(reinterpret_cast<__m128i*>(lefts),
                  _mm_add_epi32(_mm_add_epi32(left_column, left_column), left_column));
  const auto four = [&](const std::int32_t* rows_of) {
    long long bytes[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&bytes[k], job.source.rows[rows_of[k]] + lefts[k], sizeof bytes[k]);
    return _mm256_set_epi64x(bytes[3], bytes[2], bytes[1], bytes[0]);
  };
  const __m256i low = four(low_rows);
  const __m256i high = four(high_rows);
  const __m256i two_to_52_bits = _mm256_set1_epi64x(0x4330000000000000ll);
  const __m256d two_to_52 = _mm256_set1_pd(4503599627370496.0);
  const auto byte_at = [&](__m256i corners, int at_byte) {
    const auto p = static_cast<char>(at_byte);
    const auto q = static_cast<char>(8 + at_byte);
    const __m256i pick = _mm256_setr_epi8(p, -1, -1, -1, -1, -1, -1, -1, q, -1, -1, -1, -1, -1, -1, -1,
                                          p, -1, -1, -1, -1, -1, -1, -1, q, -1, -1, -1, -1, -1, -1, -1);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_shuffle_epi8(corners, pick), two_to_52_bits)),
                         two_to_52);
  };
  __m128i channel[3];
  for (int j = 0; j < 3; ++j) {
    const __m256d s00 = byte_at(low, j);
    const __m256d s10 = byte_at(high, j);
    const __m256d s01 = byte_at(low, 3 + j);
    const __m256d s11 = byte_at(high, 3 + j);
    const __m256d value = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(at.w00, s00), _mm256_mul_pd(at.w10, s10)), _mm256_mul_pd(at.w01, s01)),
        _mm256_mul_pd(at.w11, s11));
    channel[j] = _mm256_cvttpd_epi32(value);  // each value lies in 0 .. 255
  }
  store_four_pixels(channel, pixels);
}
#endif

#if defined(KVADRAKART_AVX512_LANES)
// Eight pixels blended at once, where each one's right-hand corners are the
// next pixel of its rows (u + 1 < W, so that u_next = u + 1 and eight bytes
// from a left-hand corner stay in the row: pixel u, pixel u + 1 and two
// bytes of u + 2): eight bytes from each lower and upper left-hand corner,
// which hold both corners of that row, put into the lanes; then a channel
// at a time each corner's byte in its lane (a whole number, converted to
// its double exactly), the blend's sum of the same products in the same
// order as one pixel at a time, and each pixel's three bytes put together
// and the eight pixels' 24 written. (The zero-masking forms with every lane
// kept: the same instructions, without the plain forms' undefined start
// value, which GCC 12 warns of.)
inline void blend_eight(const fill_job& job, const lane_positions& at, std::uint8_t* pixels) {
  const __m256i one = _mm256_set1_epi32(1);
  alignas(32) std::int32_t low_rows[8], high_rows[8], lefts[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(low_rows), _mm256_sub_epi32(_mm512_maskz_cvttpd_epi32(0xFF, at.v), one));
  _mm256_store_si256(reinterpret_cast<__m256i*>(high_rows),
                     _mm256_sub_epi32(_mm512_maskz_cvttpd_epi32(0xFF, at.v_next), one));
  const __m256i left_column = _mm256_sub_epi32(_mm512_maskz_cvttpd_epi32(0xFF, at.u), one);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lefts),
                     _mm256_add_epi32(_mm256_add_epi32(left_column, left_column), left_column));
  const auto corner_bytes = [&](const std::int32_t* rows_of, int k) {
    long long bytes = 0;
    std::memcpy(&bytes, job.source.rows[rows_of[k]] + lefts[k], sizeof bytes);
    return bytes;
  };
  const auto two = [&](const std::int32_t* rows_of, int k) {
    return _mm_set_epi64x(corner_bytes(rows_of, k + 1), corner_bytes(rows_of, k));
  };
  const auto eight = [&](const std::int32_t* rows_of) {
    const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(two(rows_of, 0)), two(rows_of, 2), 1);
    const __m256i second = _mm256_inserti128_si256(_mm256_castsi128_si256(two(rows_of, 4)), two(rows_of, 6), 1);
    return _mm512_maskz_inserti64x4(0xFF, _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), first, 0), second, 1);
  };
  const __m512i low = eight(low_rows);
  const __m512i high = eight(high_rows);
  const auto byte_at = [&](__m512i corners, unsigned shift) {
    // The byte of each lane's 64 bits at `shift`, alone in the lane's lowest byte.
    const auto p = static_cast<char>(shift / 8);
    const auto q = static_cast<char>(8 + shift / 8);
    const __m128i pick_of_pair = _mm_setr_epi8(p, -1, -1, -1, -1, -1, -1, -1, q, -1, -1, -1, -1, -1, -1, -1);
    const __m512i pick = _mm512_maskz_broadcast_i32x4(0xFFFF, pick_of_pair);
    return _mm512_maskz_cvtepi64_pd(0xFF, _mm512_shuffle_epi8(corners, pick));
  };
  __m256i packed = _mm256_setzero_si256();
  for (unsigned j = 0; j < 3; ++j) {
    const __m512d s00 = byte_at(low, 8 * j);
    const __m512d s10 = byte_at(high, 8 * j);
    const __m512d s01 = byte_at(low, 24 + 8 * j);
    const __m512d s11 = byte_at(high, 24 + 8 * j);
    const __m512d value = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(at.w00, s00), _mm512_mul_pd(at.w10, s10)), _mm512_mul_pd(at.w01, s01)),
        _mm512_mul_pd(at.w11, s11));
    const __m256i truncated = _mm512_maskz_cvttpd_epi32(0xFF, value);  // each value lies in 0 .. 255
    packed = _mm256_or_si256(packed, _mm256_slli_epi32(truncated, static_cast<int>(8 * j)));
  }
  // Each pixel's word holds its blue, green and red bytes; the first three
  // bytes of the four words of each half, then those twelve from each half.
  const __m256i three_of_four = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                                 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i compact = _mm256_shuffle_epi8(packed, three_of_four);
  const __m256i together = _mm256_permutevar8x32_epi32(compact, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
  _mm256_mask_storeu_epi8(pixels, 0xFFFFFF, together);
}
#endif

// Blends the lanes' pixels into `row` (columns `first` .. first + count - 1):
// a whole lane whose columns all lie before the last two at once, eight on
// AVX-512 (blend_eight), four on AVX2 (blend_four); otherwise one pixel at
// a time, the bytes read one by one and the weights, formed on the lanes,
// read back from where they were stored whole.
void blend_lanes(const fill_job& job, const lane_positions& at, int first, int count, std::uint8_t* row) {
#if defined(KVADRAKART_AVX512_LANES)
  if (count == lane_count && every(at.u < static_cast<double>(job.source.W - 1))) {
    blend_eight(job, at, row + (first - 1) * 3);
    return;
  }
#elif defined(KVADRAKART_AVX2_LANES)
  if (count == lane_count && every(at.u < static_cast<double>(job.source.W - 1))) {
    blend_four(job, at, row + (first - 1) * 3);
    return;
  }
#endif
  alignas(32) double u[lane_count], v[lane_count], u_next[lane_count], v_next[lane_count];
  alignas(32) double w00[lane_count], w10[lane_count], w01[lane_count], w11[lane_count];
  store_lanes(u, at.u);
  store_lanes(v, at.v);
  store_lanes(u_next, at.u_next);
  store_lanes(v_next, at.v_next);
  store_lanes(w00, at.w00);
  store_lanes(w10, at.w10);
  store_lanes(w01, at.w01);
  store_lanes(w11, at.w11);
  const std::uint8_t* corner[4][lane_count];  // low left, high left, low right, high right
  bool wide[lane_count];                      // four bytes from each corner stay in its row
  for (int k = 0; k < count; ++k) {
    const std::uint8_t* low = job.source.rows[static_cast<std::int64_t>(v[k]) - 1];
    const std::uint8_t* high = job.source.rows[static_cast<std::int64_t>(v_next[k]) - 1];
    const std::int64_t left = (static_cast<std::int64_t>(u[k]) - 1) * 3;
    const std::int64_t right = (static_cast<std::int64_t>(u_next[k]) - 1) * 3;
    corner[0][k] = low + left;
    corner[1][k] = high + left;
    corner[2][k] = low + right;
    corner[3][k] = high + right;
    wide[k] = u[k] < job.source.W && u_next[k] < job.source.W;
  }
#if !defined(KVADRAKART_AVX2_LANES)
  (void)wide;
#endif
  for (int k = 0; k < count; ++k) {
    std::uint8_t* pixel = row + (first - 1 + k) * 3;
#if defined(KVADRAKART_AVX2_LANES)
    // The three channels in three lanes of one vector: the same sum of the
    // same products in each, one pixel at a time.
    const __m256d value = _mm256_add_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(w00[k]), channels_at(corner[0][k], wide[k])),
                                    _mm256_mul_pd(_mm256_set1_pd(w10[k]), channels_at(corner[1][k], wide[k]))),
                      _mm256_mul_pd(_mm256_set1_pd(w01[k]), channels_at(corner[2][k], wide[k]))),
        _mm256_mul_pd(_mm256_set1_pd(w11[k]), channels_at(corner[3][k], wide[k])));
    const __m128i truncated = _mm256_cvttpd_epi32(value);  // each value lies in 0 .. 255
    const std::uint32_t bytes =
        static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(truncated, truncated), truncated)));
    pixel[0] = static_cast<std::uint8_t>(bytes);
    pixel[1] = static_cast<std::uint8_t>(bytes >> 8);
    pixel[2] = static_cast<std::uint8_t>(bytes >> 16);
#else
    for (int c = 0; c < 3; ++c) {
      // The blend's sum (fill.h), its weights formed once for the three channels.
      const double value = w00[k] * corner[0][k][c] + w10[k] * corner[1][k][c] + w01[k] * corner[2][k][c] +
                           w11[k] * corner[3][k][c];
      pixel[c] = static_cast<std::uint8_t>(static_cast<int>(value));
    }
#endif
  }
}

// The scratch of a row's fill: the inverse's longitudes and source rows
// for the row's distinct columns, then each column's longitude and row in
// column order (column l's at l - 1, and a last lane's past the row).
struct row_scratch {
  double* longitudes;
  double* vs;
  double* column_longitudes;
  double* column_vs;
};

row_scratch scratch_of(double* scratch, int distinct, int N) {
  double* column_longitudes = scratch + 2 * distinct;
  return row_scratch{scratch, scratch + distinct, column_longitudes, column_longitudes + N + lane_count};
}

// The inverse over the row's distinct columns (on the same vector path),
// and their source rows.
void invert_distinct_columns(const fill_job& job, int j, const row_scratch& at) {
  const column_plan& columns = *job.columns;
  const int distinct = static_cast<int>(columns.X2.size());
  const double pi = circle_pi();
  const double below_pi = two_units_below(pi);
  inverse_van_der_grinten_points(columns.X2.data(), columns.one_plus_X2.data(), columns.two_X.data(), distinct,
                                 inverse_terms_of_y(grid_coordinate(j, job.N)), at.longitudes, at.vs);
  const int whole = distinct / lane_count * lane_count;
  for (int k = 0; k < whole; k += lane_count) {
    store_lanes(at.vs + k, source_v_lanes(job.source.H, pi, below_pi, load_lanes(at.vs + k)));
  }
  for (int k = whole; k < distinct; ++k) {
    at.vs[k] = source_row_position(job.source.H, at.vs[k]);
  }
}

// The lanes of columns that lie in the plan's columns in order: their
// results are read where the inverse put them.
int columns_in_place(const column_plan& columns) { return columns.in_order / lane_count * lane_count; }

// Each column's longitude and source row in column order, from the
// columns past those in place on, a last lane past the row repeating the
// row's first column. (The processors' gathers, each lane of columns
// reading its own by their terms, measured slower: on AVX2 1.04 of the
// fill's time, on AVX-512 no faster.)
void spread_to_columns(const column_plan& columns, int N, const row_scratch& at) {
  for (int l = columns_in_place(columns) + 1; l <= N + lane_count; ++l) {
    const int from = l <= N ? l : 1;
    // A mirrored column's longitude is its mirror's negated, and adding 0,
    // as the inverse's last step does, makes a negated zero the +0 it gives.
    // Every other column's is its own, which the inverse never gives as -0:
    // adding 0 leaves it as it is, so every column takes the same steps.
    const std::uint64_t flip = static_cast<std::uint64_t>(columns.mirrored[from - 1] != 0) << 63;
    double longitude = at.longitudes[columns.terms[from - 1]];
    std::uint64_t bits = 0;
    std::memcpy(&bits, &longitude, sizeof bits);
    bits ^= flip;
    std::memcpy(&longitude, &bits, sizeof bits);
    at.column_longitudes[l - 1] = longitude + 0.0;
    at.column_vs[l - 1] = at.vs[columns.terms[from - 1]];
  }
}

// The longitudes and source rows of the lane of columns from `first` on.
void lanes_of_columns(const column_plan& columns, int first, const row_scratch& at, lanes& longitude, lanes& v) {
  if (first <= columns_in_place(columns)) {
    // Each column's own results, which the inverse never gives as -0:
    // adding 0, as spread_to_columns does, would leave them as they are.
    longitude = load_lanes(at.longitudes + first - 1);
    v = load_lanes(at.vs + first - 1);
    return;
  }
  longitude = load_lanes(at.column_longitudes + first - 1);
  v = load_lanes(at.column_vs + first - 1);
}

// Of a lane that failed a range check, the first column's outcome, in
// column order.
fill_result failure_of_lane(const fill_job& job, int j, int first, int count, lanes u, lanes v) {
  alignas(64) double us[lane_count];
  store_lanes(us, u);
  alignas(64) double vs_of_lane[lane_count];
  store_lanes(vs_of_lane, v);
  for (int k = 0; k < count; ++k) {
    const fill_outcome outcome = range_outcome(job, us[k], vs_of_lane[k]);
    if (outcome != fill_outcome::complete) {
      return fill_result{outcome, j, first + k};
    }
  }
  // The lanes and the one-column check disagree: never read such a
  // position.
  return fill_result{fill_outcome::outside_window, j, first};
}

// fill_row on lanes: the inverse over the row's distinct columns, their
// source rows, each column's longitude and row in column order, then the
// columns a lane at a time.
fill_result fill_row_in_lanes(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
  const column_plan& columns = *job.columns;
  const int N = job.N;
  const double pi = circle_pi();
  const double below_two_pi = two_units_below(pi + pi);
  const row_scratch at = scratch_of(scratch, static_cast<int>(columns.X2.size()), N);
  invert_distinct_columns(job, j, at);
  spread_to_columns(columns, N, at);
  for (int first = 1; first <= N; first += lane_count) {
    const int count = N - first + 1 < lane_count ? N - first + 1 : lane_count;
    lanes longitude, v;
    lanes_of_columns(columns, first, at, longitude, v);
    const lanes u = source_u_lanes(job.source.W, pi, below_two_pi, longitude);
    const lane_positions positions = locate_lanes(job, u, v);
    if (positions.failed) {
      return failure_of_lane(job, j, first, count, u, v);
    }
    blend_lanes(job, positions, first, count, row);
  }
  return fill_result{fill_outcome::complete, 0, 0};
}

}  // namespace
