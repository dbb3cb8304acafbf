// The sixteen strips' LZW on the lanes of the path being built (a unit of
// each path includes this file; lanes/path_list.h). Only AVX-512 has it:
// its gathers read sixteen lanes' slots at once and its scatters enter
// sixteen strings, so that no lane's string end is a branch of its own.
// Elsewhere the function declines and the strips go two at a time.
#include "writing/lzw_lanes.h"
#include "writing/lzw_rules.h"

#if defined(KVADRAKART_PATH_avx512)
// GCC 12's AVX-512 intrinsics start their results from a self-initialised
// "undefined" vector, which its flow analysis takes for an uninitialised
// one in a function as large as the search below: a false warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstring>

namespace {

using namespace lzw;

// A lane's entry: its code in bits 20 .. 31 and its key, prefix << 8 |
// byte, in bits 0 .. 19, as in strip_lzw.cpp; empty slots all ones. The
// first slot of (prefix, byte) is the prefix's 14 bits exclusive-or a
// scatter of the byte: a code's bits are the top 14 of its entry (the code
// and the top two bits of its own prefix), fixed while the entry lives; a
// single byte's are the byte times four. The byte's scatter is its
// product with an odd constant, the top 14 bits: the strings of different
// bytes lie over one another at random, and it is known ahead of the chain
// of loads.
constexpr int prefix_shift = 32 - lzw_lane_slot_bits;
constexpr std::uint32_t slot_mask = static_cast<std::uint32_t>(lzw_lane_slots - 1);

inline __m512i all(std::uint32_t value) { return _mm512_set1_epi32(static_cast<int>(value)); }

// What each lane carries from byte to byte, a lane a strip.
struct lane_state {
  __m512i prefix;        // the code of the string being extended
  __m512i prefix_bits;   // its part of the first slot
  __m512i free_code;     // the next new string's code
  __m512i width;         // of the codes written now
  __m512i written_bits;  // since the last clear, as the ratio counts them
  __m512i limit;         // the free code from which an entry asks for more: 2^width, 4094 at 12 bits
  __m512i due;           // the byte index i + 1 at which the next checkpoint is reached
  __m512i count;         // the codes of the run so far
};

// What a lane keeps that changes only at its rare steps.
struct lane_counts {
  std::int64_t checkpoint = checkpoint_gap;
  std::int64_t last_ratio = 0;
  std::int64_t cleared_at = 0;
};

std::uint32_t limit_of(std::uint32_t width) { return width < 12 ? 1u << width : full_table; }

// Sixteen rows of 16 bytes, row k at rows + k stride, turned into sixteen
// columns: out[16 q + k] is byte q of row k, so that one load gives a byte
// of each lane's strip. Four rounds of pairing: bytes, then pairs, fours
// and eights of them.
inline void transpose_16(const std::uint8_t* rows, std::size_t stride, std::uint8_t* out) {
  __m128i a[16], b[16];
  for (int k = 0; k < 16; ++k) a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k * stride));
  // b[2j], b[2j + 1]: columns 0 .. 7 and 8 .. 15 of rows 2j and 2j + 1.
  for (int j = 0; j < 8; ++j) {
    b[2 * j] = _mm_unpacklo_epi8(a[2 * j], a[2 * j + 1]);
    b[2 * j + 1] = _mm_unpackhi_epi8(a[2 * j], a[2 * j + 1]);
  }
  // a[4j + h]: columns 4h .. 4h + 3 of rows 4j .. 4j + 3.
  for (int j = 0; j < 4; ++j) {
    a[4 * j] = _mm_unpacklo_epi16(b[4 * j], b[4 * j + 2]);
    a[4 * j + 1] = _mm_unpackhi_epi16(b[4 * j], b[4 * j + 2]);
    a[4 * j + 2] = _mm_unpacklo_epi16(b[4 * j + 1], b[4 * j + 3]);
    a[4 * j + 3] = _mm_unpackhi_epi16(b[4 * j + 1], b[4 * j + 3]);
  }
  // b[8j + m]: columns 2m and 2m + 1 of rows 8j .. 8j + 7.
  for (int j = 0; j < 2; ++j) {
    for (int h = 0; h < 4; ++h) {
      b[8 * j + 2 * h] = _mm_unpacklo_epi32(a[8 * j + h], a[8 * j + 4 + h]);
      b[8 * j + 2 * h + 1] = _mm_unpackhi_epi32(a[8 * j + h], a[8 * j + 4 + h]);
    }
  }
  for (int m = 0; m < 8; ++m) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (2 * m)), _mm_unpacklo_epi64(b[m], b[8 + m]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (2 * m + 1)), _mm_unpackhi_epi64(b[m], b[8 + m]));
  }
}

// After byte i, the lanes of `rare` made an entry that asks for more: a
// full table, a wider code or a checkpoint, as strip_lzw.cpp's
// after_new_entry does it; a clear empties the lane's dictionary and adds
// the clear code to its run.
void rare_steps(lane_state& lanes, lane_counts (&counts)[lzw_lane_count], __mmask16 rare, std::size_t i,
                const lzw_sixteen& job) {
  alignas(64) std::uint32_t free_code[lzw_lane_count], width[lzw_lane_count], written[lzw_lane_count],
      limit[lzw_lane_count], due[lzw_lane_count], count[lzw_lane_count];
  _mm512_store_si512(free_code, lanes.free_code);
  _mm512_store_si512(width, lanes.width);
  _mm512_store_si512(written, lanes.written_bits);
  _mm512_store_si512(limit, lanes.limit);
  _mm512_store_si512(due, lanes.due);
  _mm512_store_si512(count, lanes.count);
  for (unsigned lanes_left = rare; lanes_left != 0; lanes_left &= lanes_left - 1) {
    const int k = __builtin_ctz(lanes_left);
    lane_counts& lane = counts[k];
    const auto read = static_cast<std::int64_t>(i + 1) - lane.cleared_at;
    const after_entry next =
        next_after_entry(free_code[k], width[k], read, written[k], lane.checkpoint, lane.last_ratio);
    if (next == after_entry::wider) {
      ++width[k];
    } else if (next == after_entry::clear) {
      std::memset(job.slots + k * lzw_lane_slots, 0xFF, lzw_lane_slots * sizeof(std::uint32_t));
      lane.last_ratio = 0;
      lane.cleared_at = static_cast<std::int64_t>(i + 1);
      job.codes[k * lzw_run_codes + count[k]++] = clear_code | width[k] << 16;  // at the width in use
      written[k] = width[k];
      free_code[k] = first_free_code;
      width[k] = first_width;
    }
    limit[k] = limit_of(width[k]);
    due[k] = static_cast<std::uint32_t>(lane.cleared_at + lane.checkpoint);
  }
  lanes.free_code = _mm512_load_si512(free_code);
  lanes.width = _mm512_load_si512(width);
  lanes.written_bits = _mm512_load_si512(written);
  lanes.limit = _mm512_load_si512(limit);
  lanes.due = _mm512_load_si512(due);
  lanes.count = _mm512_load_si512(count);
}

// Each lane's codes of the run, code | width << 16, into its strip's bits.
void pack_run(const lane_state& lanes, const lzw_sixteen& job, code_writer (&writers)[lzw_lane_count]) {
  alignas(64) std::uint32_t count[lzw_lane_count];
  _mm512_store_si512(count, lanes.count);
  for (int k = 0; k < lzw_lane_count; ++k) {
    const std::uint32_t* codes = job.codes + k * lzw_run_codes;
    code_writer writer = writers[k];  // in registers while it packs
    for (std::uint32_t c = 0; c < count[k]; ++c) {
      writer.width = codes[c] >> 16;
      writer.put(codes[c] & 0xFFFF);
    }
    writers[k] = writer;
  }
}

// Where a run's bytes lie as columns, after the lanes' predicted runs.
std::uint8_t* run_columns(const lzw_sixteen& job) { return job.run + lzw_lane_count * lzw_run_stride; }

// A run's bytes [from, to) of the sixteen strips, byte q of each lane's
// strip at 16 q in the run's columns: from the strips' bytes as they came,
// or predicted here a run at a time (strips of one row), sixteen columns of
// sixteen at a time.
void read_run(const lzw_sixteen& job, std::size_t from, std::size_t to) {
  std::uint8_t* const predicted = job.run;
  const std::uint8_t* lanes_bytes = job.bytes + from;
  std::size_t stride = job.size;
  if (job.bytes == nullptr) {
    for (int k = 0; k < lzw_lane_count; ++k) {
      predict_row_span(job.rows + k * job.size, job.size, from, to, predicted + k * lzw_run_stride);
    }
    lanes_bytes = predicted;
    stride = lzw_run_stride;
  }
  for (std::size_t q = 0; q < to - from; q += 16) transpose_16(lanes_bytes + q, stride, run_columns(job) + 16 * q);
}

}  // namespace

bool KVADRAKART_ON_PATH(lzw_sixteen_on_path)() { return true; }

bool KVADRAKART_ON_PATH(lzw_compress_sixteen)(const lzw_sixteen& job) {
  const std::size_t size = job.size;
  if (size == 0 || size > (std::size_t{1} << 26)) return false;
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i slot_base = _mm512_mullo_epi32(lane, all(static_cast<std::uint32_t>(lzw_lane_slots)));
  const __m512i code_base = _mm512_mullo_epi32(lane, all(static_cast<std::uint32_t>(lzw_run_codes)));
  const __m512i one = all(1), key_mask = all(0xFFFFF), empty = all(~0u);
  const __m512i scatter_factor = all(0x9E3779B1u), index_mask = all(slot_mask);
  int* slots = reinterpret_cast<int*>(job.slots);
  int* codes = reinterpret_cast<int*>(job.codes);

  std::memset(job.slots, 0xFF, lzw_lane_count * lzw_lane_slots * sizeof(std::uint32_t));
  code_writer writers[lzw_lane_count];
  lane_counts counts[lzw_lane_count];
  for (int k = 0; k < lzw_lane_count; ++k) {
    writers[k] = code_writer{job.out + k * job.capacity, job.out + (k + 1) * job.capacity};
    writers[k].put(clear_code);
  }
  const std::uint8_t* const column = run_columns(job);
  const auto bytes_at = [column](std::size_t q) {
    return _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(column + 16 * q)));
  };
  read_run(job, 0, size < lzw_run_bytes ? size : lzw_run_bytes);
  lane_state lanes;
  lanes.prefix = bytes_at(0);
  lanes.prefix_bits = _mm512_slli_epi32(lanes.prefix, lzw_lane_slot_bits - 12);
  lanes.free_code = all(first_free_code);
  lanes.width = all(first_width);
  lanes.written_bits = all(first_width);  // the clear code's
  lanes.limit = all(limit_of(first_width));
  lanes.due = all(static_cast<std::uint32_t>(checkpoint_gap));
  lanes.count = _mm512_setzero_si512();

  for (std::size_t run_start = 0; run_start < size; run_start += lzw_run_bytes) {
    const std::size_t run_end = size - run_start < lzw_run_bytes ? size : run_start + lzw_run_bytes;
    if (run_start > 0) read_run(job, run_start, run_end);
    const std::size_t first = run_start == 0 ? 1 : run_start;  // the strip's first byte starts its first string
    for (std::size_t i = first; i < run_end; ++i) {
      const __m512i byte = bytes_at(i - run_start);
      const __m512i key = _mm512_or_si512(_mm512_slli_epi32(lanes.prefix, 8), byte);
      const __m512i byte_scatter = _mm512_srli_epi32(_mm512_mullo_epi32(byte, scatter_factor), prefix_shift);
      __m512i at = _mm512_xor_si512(lanes.prefix_bits, byte_scatter);
      __m512i slot = _mm512_i32gather_epi32(_mm512_add_epi32(slot_base, at), slots, 4);
      // The next slot is read at once beside the first (linear probing's
      // second step, which many lanes of a fuller dictionary take): only a
      // lane whose two slots both hold other strings goes on probing.
      const __m512i at_next = _mm512_and_si512(_mm512_add_epi32(at, one), index_mask);
      const __m512i slot_next = _mm512_i32gather_epi32(_mm512_add_epi32(slot_base, at_next), slots, 4);
      __mmask16 found = _mm512_cmpeq_epi32_mask(_mm512_and_si512(slot, key_mask), key);
      __mmask16 new_string = _mm512_cmpeq_epi32_mask(slot, empty);
      const __mmask16 first_other = static_cast<__mmask16>(~(found | new_string));
      found |= _mm512_mask_cmpeq_epi32_mask(first_other, _mm512_and_si512(slot_next, key_mask), key);
      new_string |= _mm512_mask_cmpeq_epi32_mask(first_other, slot_next, empty);
      slot = _mm512_mask_mov_epi32(slot, first_other, slot_next);
      at = _mm512_mask_mov_epi32(at, first_other, at_next);
      // Lanes whose two slots hold other strings probe on, until each
      // finds its string or an empty slot.
      for (__mmask16 other = static_cast<__mmask16>(~(found | new_string)); other != 0;) {
        at = _mm512_mask_and_epi32(at, other, _mm512_add_epi32(at, one), index_mask);
        slot = _mm512_mask_i32gather_epi32(slot, other, _mm512_add_epi32(slot_base, at), slots, 4);
        const __mmask16 found_now = _mm512_mask_cmpeq_epi32_mask(other, _mm512_and_si512(slot, key_mask), key);
        const __mmask16 empty_now = _mm512_mask_cmpeq_epi32_mask(other, slot, empty);
        found |= found_now;
        new_string |= empty_now;
        other &= static_cast<__mmask16>(~(found_now | empty_now));
      }
      // A found string is extended; a new one writes its prefix's code and
      // is entered, and its last byte starts the next.
      const __m512i next_prefix = _mm512_mask_srli_epi32(byte, found, slot, 20);
      const __m512i next_bits =
          _mm512_mask_srli_epi32(_mm512_slli_epi32(byte, lzw_lane_slot_bits - 12), found, slot, prefix_shift);
      if (new_string != 0) {
        const __m512i code = _mm512_or_si512(lanes.prefix, _mm512_slli_epi32(lanes.width, 16));
        _mm512_mask_i32scatter_epi32(codes, new_string, _mm512_add_epi32(code_base, lanes.count), code, 4);
        lanes.count = _mm512_mask_add_epi32(lanes.count, new_string, lanes.count, one);
        lanes.written_bits = _mm512_mask_add_epi32(lanes.written_bits, new_string, lanes.written_bits, lanes.width);
        const __m512i entry = _mm512_or_si512(_mm512_slli_epi32(lanes.free_code, 20), key);
        _mm512_mask_i32scatter_epi32(slots, new_string, _mm512_add_epi32(slot_base, at), entry, 4);
        lanes.free_code = _mm512_mask_add_epi32(lanes.free_code, new_string, lanes.free_code, one);
        const __mmask16 rare =
            new_string & (_mm512_cmpge_epu32_mask(lanes.free_code, lanes.limit) |
                          _mm512_cmpge_epu32_mask(all(static_cast<std::uint32_t>(i + 1)), lanes.due));
        if (rare != 0) rare_steps(lanes, counts, rare, i, job);
      }
      lanes.prefix = next_prefix;
      lanes.prefix_bits = next_bits;
    }
    pack_run(lanes, job, writers);
    lanes.count = _mm512_setzero_si512();
  }

  // Each strip's last codes: the pending string's, then (its entry
  // counted) a clear where the table would be full or a wider code where
  // the next would not fit, then the end of information.
  alignas(64) std::uint32_t prefix[lzw_lane_count], free_code[lzw_lane_count], width[lzw_lane_count];
  _mm512_store_si512(prefix, lanes.prefix);
  _mm512_store_si512(free_code, lanes.free_code);
  _mm512_store_si512(width, lanes.width);
  for (int k = 0; k < lzw_lane_count; ++k) {
    code_writer& writer = writers[k];
    writer.width = width[k];
    writer.put(prefix[k]);
    const std::uint32_t next = free_code[k] + 1;
    if (next == full_table) {
      writer.put(clear_code);
      writer.width = first_width;
    } else if (next > (1u << writer.width) - 1) {
      ++writer.width;
    }
    writer.put(end_code);
    writer.finish();
    job.sizes[k] = writer.size(job.out + k * job.capacity);
  }
  return true;
}

#else

bool KVADRAKART_ON_PATH(lzw_sixteen_on_path)() { return false; }

bool KVADRAKART_ON_PATH(lzw_compress_sixteen)(const lzw_sixteen&) { return false; }

#endif
