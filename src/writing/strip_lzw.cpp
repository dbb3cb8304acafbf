// LZW for the result's strips: libtiff's codes, clears and widths (see
// strip_lzw.h), with a dictionary of at most 3836 entries in 32768 slots of
// four bytes, found at the first slot nearly always: the table is at most
// an eighth full, so that a search seldom meets another string's slot, each
// such meeting a branch mispredicted (measured: on noise one search in 16.5
// meets one, against 8.4 in 16384 slots and 4.3 in 8192; on a map's result
// one in 111, against 55 and 41). 128 KiB, two of them a worker; 65536
// slots measured no faster.
#include "writing/strip_lzw.h"
#include "lanes/lanes.h"
#include "writing/lzw_lanes.h"
#include "writing/lzw_rules.h"
#include "writing/writing.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using namespace lzw;

constexpr int slot_bits = 15;
constexpr std::uint32_t slot_count = 1u << slot_bits;
constexpr std::uint32_t empty_slot = ~std::uint32_t{0};

// An entry: its code in bits 20 .. 31 and its key, prefix << 8 | byte, in
// bits 0 .. 19. Empty slots hold all ones, the key of prefix 4095, which no
// string has.
inline std::uint32_t entry_of(std::uint32_t key, std::uint32_t code) { return code << 20 | key; }
inline std::uint32_t key_of(std::uint32_t slot) { return slot & 0xFFFFF; }
inline std::uint32_t code_of(std::uint32_t slot) { return slot >> 20; }

// Where the search for the string (prefix, byte) starts: the prefix's own
// 15 bits exclusive-or a scatter of the byte. A prefix's bits are its code
// times eight and, for a code of the table, the top three bits of its own
// prefix: the top 15 bits of its entry, one shift from the slot just
// loaded, so that the chain from one byte's slot to the next byte's is a
// load, a shift and an exclusive-or. (A code's bits are fixed while its
// entry lives, so a string is always looked for where it was entered.) For
// one byte the prefixes' slots all differ; the scatter (random 15-bit
// numbers) lays the strings of different bytes over one another at random.
inline std::uint32_t prefix_bits_of_slot(std::uint32_t slot) { return slot >> (32 - slot_bits); }
inline std::uint32_t prefix_bits_of_byte(std::uint32_t byte) { return byte << (slot_bits - 12); }

struct byte_scatter {
  std::uint32_t of[256];
};

constexpr byte_scatter make_byte_scatter() {
  byte_scatter scatter{};
  std::uint64_t state = 0;  // splitmix64's steps from a fixed seed
  for (std::uint32_t& value : scatter.of) {
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    value = static_cast<std::uint32_t>(z >> (64 - slot_bits));
  }
  return scatter;
}
constexpr byte_scatter scatter = make_byte_scatter();

inline std::uint32_t first_slot(std::uint32_t prefix_bits, std::uint32_t byte) {
  return prefix_bits ^ scatter.of[byte];
}

void clear_slots(lzw_dictionary& dictionary) {
  std::memset(dictionary.slots.get(), 0xFF, slot_count * sizeof(std::uint32_t));
}

}  // namespace

const std::size_t lzw_dictionary_bytes = slot_count * sizeof(std::uint32_t);

bool make_lzw_dictionary(lzw_dictionary& dictionary) {
  dictionary.slots.reset(new (std::nothrow) std::uint32_t[slot_count]);
  return dictionary.slots != nullptr;
}

namespace {

// The compressor's state between bytes.
struct lzw_state {
  std::uint32_t prefix;       // the code of the string being extended
  std::uint32_t prefix_bits;  // its part of the search's first slot
  std::uint32_t free_code = first_free_code;
  std::uint32_t largest = (1u << first_width) - 1;  // the largest code the width holds
  std::int64_t checkpoint = checkpoint_gap;
  std::int64_t last_ratio = 0;
  std::size_t cleared_at = 0;  // bytes read since the last clear: i + 1 - cleared_at at byte i
};

// After a new string's entry took its code at byte i: the clear where the
// table is full, else a wider code where the next no longer fits, else at
// a checkpoint libtiff's ratio check, which may clear the table too.
void after_new_entry(lzw_state& state, code_writer& writer, lzw_dictionary& dictionary, std::size_t i) {
  const auto read = static_cast<std::int64_t>(i + 1 - state.cleared_at);
  const after_entry next =
      next_after_entry(state.free_code, writer.width, read, writer.written_bits, state.checkpoint, state.last_ratio);
  if (next == after_entry::wider) {
    ++writer.width;
    state.largest = (1u << writer.width) - 1;
  }
  const bool clear = next == after_entry::clear;
  if (clear) {
    clear_slots(dictionary);
    state.last_ratio = 0;
    state.cleared_at = i + 1;
    writer.written_bits = 0;
    state.free_code = first_free_code;
    writer.put(clear_code);  // at the width in use
    writer.width = first_width;
    state.largest = (1u << first_width) - 1;
  }
}

// Where the search for (prefix, byte) ends: the slot holding it, or the
// empty slot where it is to go, by linear probing from `at`.
inline std::uint32_t probed(const std::uint32_t* slots, std::uint32_t at, std::uint32_t key, std::uint32_t& slot) {
  while (slot != empty_slot && key_of(slot) != key) {
    at = (at + 1) & (slot_count - 1);
    slot = slots[at];
  }
  return at;
}

// One strip's compression: its state, its writer, its dictionary and its
// bytes.
struct strip_work {
  lzw_state state;
  code_writer writer;
  lzw_dictionary* dictionary;
  const std::uint8_t* bytes;
  std::size_t size;
};

// What the search of a strip keeps in registers while the output has room
// for a word at every byte: its slots, the string being extended, and the
// writer's pending bits and place.
struct search_registers {
  std::uint32_t* slots;
  std::uint32_t prefix;
  std::uint32_t prefix_bits;
  std::uint64_t pending;
  std::uint32_t bits;
  std::uint8_t* out;
};

search_registers registers_of(const strip_work& strip) {
  return search_registers{strip.dictionary->slots.get(), strip.state.prefix, strip.state.prefix_bits,
                          strip.writer.pending,          strip.writer.bits,   strip.writer.out};
}

void keep_registers(strip_work& strip, const search_registers& r) {
  strip.state.prefix = r.prefix;
  strip.state.prefix_bits = r.prefix_bits;
  strip.writer.pending = r.pending;
  strip.writer.bits = r.bits;
  strip.writer.out = r.out;
}

// Byte i of a strip whose output has room for a word at every byte (each
// byte ends at most one code, of at most 12 bits): the word the writer may
// complete with a string's code is stored at once and counted only when
// complete, so that the writing takes no branch of its own; and the rare
// steps (a slot holding another string, a table that fills, a width that
// grows, a checkpoint) are one test where a string ends. (A search with no
// branch at all, the end of a string made to count by selections, measured
// slower: the selections lengthen the chain from one slot's load to the
// next, which the predicted branch leaves short.)
__attribute__((always_inline)) inline void search_byte(strip_work& strip, search_registers& r, std::size_t i) {
  const std::uint32_t byte = strip.bytes[i];
  const std::uint32_t key = r.prefix << 8 | byte;
  std::uint32_t at = first_slot(r.prefix_bits, byte);
  std::uint32_t slot = r.slots[at];
  if (key_of(slot) != key && slot != empty_slot) {
    at = probed(r.slots, at, key, slot);
  }
  if (slot != empty_slot) {
    r.prefix = code_of(slot);
    r.prefix_bits = prefix_bits_of_slot(slot);
    return;
  }
  // A new string: its prefix's code out, the word the writer may complete
  // stored and counted only when complete, the string entered.
  code_writer& writer = strip.writer;
  lzw_state& state = strip.state;
  r.pending = r.pending << writer.width | r.prefix;
  r.bits += writer.width;
  writer.written_bits += writer.width;
  const std::uint32_t word_mask = 0u - static_cast<std::uint32_t>(r.bits >= 32);
  const auto packed = static_cast<std::uint32_t>(r.pending >> ((r.bits - 32) & word_mask));
  const std::uint32_t big_endian = __builtin_bswap32(packed);
  std::memcpy(r.out, &big_endian, sizeof big_endian);
  r.out += 4 & word_mask;
  r.bits -= 32 & word_mask;
  r.slots[at] = entry_of(key, state.free_code);
  ++state.free_code;
  r.prefix = byte;
  r.prefix_bits = prefix_bits_of_byte(byte);
  if (state.free_code > state.largest || state.free_code == full_table ||
      static_cast<std::int64_t>(i + 1 - state.cleared_at) >= state.checkpoint) {
    keep_registers(strip, r);
    after_new_entry(state, writer, *strip.dictionary, i);
    r = registers_of(strip);
  }
}

// How many bytes from `from` on the strip's output has room for a word at
// each, 0 when too few are left to bother.
std::size_t bytes_with_room(const strip_work& strip, std::size_t from) {
  const auto room = static_cast<std::size_t>(strip.writer.end - strip.writer.out);
  if (strip.writer.overflowed || room < 16) return 0;
  const std::size_t run = room / 4 - 2;  // a clear may add a code of its own
  return std::min(run, strip.size - from);
}

// A strip's first code, its dictionary cleared and its first byte the
// string being extended.
void start_strip(strip_work& strip) {
  clear_slots(*strip.dictionary);
  strip.state.prefix = strip.bytes[0];
  strip.state.prefix_bits = prefix_bits_of_byte(strip.bytes[0]);
  strip.writer.put(clear_code);
}

// Bytes [from, size) of a strip, then its last codes.
void finish_strip(strip_work& strip, std::size_t from) {
  std::size_t i = from;
  // While the output has room for a word at every byte left, or a long run
  // of them: the search with its writes unchecked (search_byte).
  for (std::size_t run; i < strip.size && (run = bytes_with_room(strip, i)) > 0; i += run) {
    search_registers r = registers_of(strip);
    for (std::size_t k = i; k < i + run; ++k) search_byte(strip, r, k);
    keep_registers(strip, r);
  }
  // The rest one branch at a time, each write checked.
  lzw_state& state = strip.state;
  code_writer& writer = strip.writer;
  std::uint32_t* slots = strip.dictionary->slots.get();
  for (; i < strip.size; ++i) {
    const std::uint32_t byte = strip.bytes[i];
    const std::uint32_t key = state.prefix << 8 | byte;
    std::uint32_t at = first_slot(state.prefix_bits, byte);
    std::uint32_t slot = slots[at];
    at = probed(slots, at, key, slot);
    if (slot != empty_slot) {
      state.prefix = code_of(slot);
      state.prefix_bits = prefix_bits_of_slot(slot);
      continue;
    }
    // A new string: its prefix's code out, the string entered.
    writer.put(state.prefix);
    state.prefix = byte;
    state.prefix_bits = prefix_bits_of_byte(byte);
    slots[at] = entry_of(key, state.free_code);
    ++state.free_code;
    after_new_entry(state, writer, *strip.dictionary, i);
  }
  writer.put(state.prefix);
  ++state.free_code;
  if (state.free_code == full_table) {
    writer.put(clear_code);
    writer.width = first_width;
  } else if (state.free_code > state.largest) {
    ++writer.width;
  }
  writer.put(end_code);
  writer.finish();
}

strip_work work_of(lzw_dictionary& dictionary, const std::uint8_t* bytes, std::size_t size, std::uint8_t* out,
                   std::size_t capacity) {
  return strip_work{lzw_state{}, code_writer{out, out + capacity}, &dictionary, bytes, size};
}

std::size_t compress_alone(strip_work& strip, std::uint8_t* out) {
  if (strip.size == 0) {
    clear_slots(*strip.dictionary);
    strip.writer.put(end_code);
    strip.writer.finish();
    return strip.writer.size(out);
  }
  start_strip(strip);
  finish_strip(strip, 1);
  return strip.writer.size(out);
}

}  // namespace

std::size_t lzw_compress(lzw_dictionary& dictionary, const std::uint8_t* bytes, std::size_t size, std::uint8_t* out,
                         std::size_t capacity) {
  strip_work strip = work_of(dictionary, bytes, size, out, capacity);
  return compress_alone(strip, out);
}

void lzw_compress_two(lzw_dictionary (&dictionaries)[2], const lzw_strip (&strips)[2], std::size_t (&sizes)[2]) {
  strip_work work[2] = {
      work_of(dictionaries[0], strips[0].bytes, strips[0].size, strips[0].out, strips[0].capacity),
      work_of(dictionaries[1], strips[1].bytes, strips[1].size, strips[1].out, strips[1].capacity),
  };
  if (strips[0].size != strips[1].size || strips[0].size == 0) {
    for (int k = 0; k < 2; ++k) sizes[k] = compress_alone(work[k], strips[k].out);
    return;
  }
  // Byte after byte of both strips, while both outputs have room: the two
  // searches' chains of loads overlap.
  start_strip(work[0]);
  start_strip(work[1]);
  std::size_t i = 1;
  for (std::size_t run; i < work[0].size && (run = std::min(bytes_with_room(work[0], i), bytes_with_room(work[1], i))) > 0;
       i += run) {
    search_registers a = registers_of(work[0]);
    search_registers b = registers_of(work[1]);
    for (std::size_t k = i; k < i + run; ++k) {
      search_byte(work[0], a, k);
      search_byte(work[1], b, k);
    }
    keep_registers(work[0], a);
    keep_registers(work[1], b);
  }
  for (int k = 0; k < 2; ++k) {
    finish_strip(work[k], i);
    sizes[k] = work[k].writer.size(strips[k].out);
  }
}

const std::size_t lzw_lane_dictionaries_bytes =
    (lzw_lane_count * lzw_lane_slots + lzw_lane_count * lzw_run_codes) * sizeof(std::uint32_t) +
    2 * lzw_lane_count * lzw_run_stride;

namespace {

#define KVADRAKART_LZW_ON_PATH(path, ...) lzw_sixteen_on_path_##path,
bool (*const lanes_by_path[])() = {KVADRAKART_VECTOR_PATHS(KVADRAKART_LZW_ON_PATH)};
#undef KVADRAKART_LZW_ON_PATH
#define KVADRAKART_LZW_SIXTEEN(path, ...) lzw_compress_sixteen_##path,
bool (*const sixteen_by_path[])(const lzw_sixteen&) = {KVADRAKART_VECTOR_PATHS(KVADRAKART_LZW_SIXTEEN)};
#undef KVADRAKART_LZW_SIXTEEN

}  // namespace

bool lzw_lanes_in_use() { return on_path_in_use(lanes_by_path)(); }

bool make_lzw_lane_dictionaries(lzw_lane_dictionaries& dictionaries) {
  dictionaries.slots.reset(new (std::nothrow) std::uint32_t[lzw_lane_count * lzw_lane_slots]);
  dictionaries.codes.reset(new (std::nothrow) std::uint32_t[lzw_lane_count * lzw_run_codes]);
  dictionaries.run.reset(new (std::nothrow) std::uint8_t[2 * lzw_lane_count * lzw_run_stride]);
  return dictionaries.slots != nullptr && dictionaries.codes != nullptr && dictionaries.run != nullptr;
}

bool lzw_compress_sixteen(lzw_lane_dictionaries& dictionaries, const std::uint8_t* bytes, const std::uint8_t* rows,
                          std::size_t size, std::uint8_t* out, std::size_t capacity, std::size_t* sizes) {
  static_assert(lzw_strips_at_once == lzw_lane_count, "a strip a lane");
  if (dictionaries.slots == nullptr || dictionaries.codes == nullptr || dictionaries.run == nullptr) return false;
  const lzw_sixteen job{bytes,        rows, dictionaries.run.get(), size, dictionaries.slots.get(),
                        dictionaries.codes.get(), out, capacity, sizes};
  return on_path_in_use(sixteen_by_path)(job);
}

#if defined(__SSE2__)
namespace {

// Output byte q of a row (0 at the row's start) is in[j] - in[j - 3] with
// j = q + 2, q or q - 2 as q is a pixel's first, second or third byte: red
// from the bitmap's third byte, green from its second, blue from its first.
// For 48 bytes from a pixel's start on, which of the three each byte of the
// three 16-byte thirds takes.
struct phase_masks {
  __m128i of[3][3];  // [third][which]
};

phase_masks make_phase_masks() {
  phase_masks masks{};
  for (int third = 0; third < 3; ++third) {
    for (int which = 0; which < 3; ++which) {
      alignas(16) std::uint8_t bytes[16];
      for (int t = 0; t < 16; ++t) bytes[t] = (16 * third + t) % 3 == which ? 0xFF : 0;
      masks.of[third][which] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    }
  }
  return masks;
}

inline __m128i load_at(const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// Output bytes i .. i + 47 of a row into `to`, i a pixel's start from the
// third pixel on (every load stays within in[i - 5] .. in[i + 49]). Bytes
// subtract modulo 256 in every lane as they do alone.
inline void predict_48(const std::uint8_t* in, std::size_t i, std::uint8_t* to, const phase_masks& masks) {
  for (int third = 0; third < 3; ++third) {
    const std::uint8_t* at = in + i + 16 * third;
    const __m128i red = _mm_sub_epi8(load_at(at + 2), load_at(at - 1));
    const __m128i green = _mm_sub_epi8(load_at(at), load_at(at - 3));
    const __m128i blue = _mm_sub_epi8(load_at(at - 2), load_at(at - 5));
    const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_and_si128(red, masks.of[third][0]),
                                                    _mm_and_si128(green, masks.of[third][1])),
                                       _mm_and_si128(blue, masks.of[third][2]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * third), bytes);
  }
}

}  // namespace
#endif

void predict_row_span(const std::uint8_t* in, std::size_t row_bytes, std::size_t from, std::size_t to,
                      std::uint8_t* out) {
  std::size_t i = from;
  if (i == 0 && to >= 3) {  // the row's first pixel kept
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    i = 3;
  }
  const auto pixel = [in, from, out](std::size_t at) {
    out[at - from] = static_cast<std::uint8_t>(in[at + 2] - in[at - 1]);
    out[at - from + 1] = static_cast<std::uint8_t>(in[at + 1] - in[at - 2]);
    out[at - from + 2] = static_cast<std::uint8_t>(in[at] - in[at - 3]);
  };
#if defined(__SSE2__)
  static const phase_masks masks = make_phase_masks();
  for (; i < 6 && i < to; i += 3) pixel(i);
  for (; i + 48 <= to && i + 50 <= row_bytes; i += 48) predict_48(in, i, out + (i - from), masks);
#endif
  for (; i < to; i += 3) pixel(i);
}

void predict_rows(const std::uint8_t* rows, int N, int row_count, std::uint8_t* out) {
  const std::size_t row_bytes = result_row_bytes(N);
  for (int r = 0; r < row_count; ++r) {
    predict_row_span(rows + static_cast<std::size_t>(r) * row_bytes, row_bytes, 0, row_bytes,
                     out + static_cast<std::size_t>(r) * row_bytes);
  }
}
