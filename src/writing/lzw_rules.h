// libtiff's LZW codes, their widths and when its table is cleared (see
// strip_lzw.h), shared by the searches of strip_lzw.cpp and of the vector
// paths (lzw_on_path.cpp). Private to writing/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lzw {

constexpr std::uint32_t clear_code = 256;
constexpr std::uint32_t end_code = 257;
constexpr std::uint32_t first_free_code = 258;
constexpr std::uint32_t full_table = 4094;  // the free code at which the table is cleared
constexpr std::uint32_t first_width = 9;
constexpr std::int64_t checkpoint_gap = 10000;

// Codes packed from the most significant bit on, 32 bits written at a time,
// none past `end` (a strip too large for its room is noted, not written).
struct code_writer {
  std::uint8_t* out;
  std::uint8_t* end;
  bool overflowed = false;
  std::uint64_t pending = 0;  // the low `bits` bits not yet written
  std::uint32_t bits = 0;
  std::uint32_t width = first_width;
  std::int64_t written_bits = 0;  // since the last clear, as the ratio counts them

  void put(std::uint32_t code) {
    pending = pending << width | code;
    bits += width;
    written_bits += width;
    if (bits >= 32) {
      bits -= 32;
      if (end - out < 4) {
        overflowed = true;
        return;
      }
      const auto word = static_cast<std::uint32_t>(pending >> bits);
      out[0] = static_cast<std::uint8_t>(word >> 24);
      out[1] = static_cast<std::uint8_t>(word >> 16);
      out[2] = static_cast<std::uint8_t>(word >> 8);
      out[3] = static_cast<std::uint8_t>(word);
      out += 4;
    }
  }
  // The last bits, the final byte filled with zeros.
  void finish() {
    for (; bits > 0 && out < end; bits = bits > 8 ? bits - 8 : 0) {
      // The next 8 bits, zeros after the last.
      *out++ = static_cast<std::uint8_t>(bits >= 8 ? pending >> (bits - 8) : pending << (8 - bits));
    }
    overflowed = overflowed || bits > 0;
  }
  std::size_t size(const std::uint8_t* start) const {
    return overflowed ? 0 : static_cast<std::size_t>(out - start);
  }
};

// libtiff's ratio of bytes read to code bits written since the last clear,
// times 256, as it computes it (also past 2^23 bytes, which a strip's
// table never reaches: it fills first).
inline std::int64_t compression_ratio(std::int64_t bytes, std::int64_t bits) {
  if (bytes > 0x007fffff) {
    const std::int64_t scaled = bits >> 8;
    return scaled == 0 ? 0x7fffffff : bytes / scaled;
  }
  return (bytes << 8) / bits;
}

// What follows a new string's entry, its code written: the clear where the
// table is full, else a wider code where the next free code no longer fits
// `width` bits, else at a checkpoint (`read` bytes since the last clear
// passing `checkpoint`) the ratio check, which moves the checkpoint on and
// clears the table where the ratio has not grown. The checkpoint is never
// reset; a clear resets the last ratio.
enum class after_entry { nothing, wider, clear };
inline after_entry next_after_entry(std::uint32_t free_code, std::uint32_t width, std::int64_t read,
                                    std::int64_t written_bits, std::int64_t& checkpoint, std::int64_t& last_ratio) {
  if (free_code == full_table) return after_entry::clear;
  if (free_code > (1u << width) - 1) return after_entry::wider;
  if (read >= checkpoint) {
    checkpoint = read + checkpoint_gap;
    const std::int64_t ratio = compression_ratio(read, written_bits);
    if (ratio <= last_ratio) return after_entry::clear;
    last_ratio = ratio;
  }
  return after_entry::nothing;
}

}  // namespace lzw
