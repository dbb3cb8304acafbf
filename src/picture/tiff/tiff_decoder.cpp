#include "picture/tiff/tiff_decoder.h"

#include "picture/held_buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <new>
#include <vector>

namespace {

// How the blocks are read.
// - raw_blocks: the decoder reads each block's bytes from the file and
//   libtiff's codec decodes them (plain tables; not for the old-style JPEG
//   codec, which reads the file itself, nor for uncompressed strips, which
//   libtiff reads without a codec);
// - libtiff_blocks: libtiff reads and decodes each block, every handle with
//   its own tables;
// - scanlines: a strip too large to hold, a few rows at a time, in order;
// - rgba_blocks: libtiff's RGBA interface, block by block.
enum class tiff_method { raw_blocks, libtiff_blocks, scanlines, rgba_blocks };

// Strips larger than this are read row by row rather than held whole.
constexpr std::uint64_t largest_held_strip = 8u << 20;

// The least a strip read row by row takes of libtiff's raw buffer, where
// its size is not known from the tables.
constexpr std::uint64_t largest_chunk_read = 1u << 20;

// A unit has at least this many rows where its blocks allow it, so that the
// pipeline hands out units, not single rows.
constexpr std::uint32_t unit_rows_wanted = 32;

// A handle's own records and codec state beside its buffers (libjpeg's
// decoder for a JPEG tile is the largest of them).
constexpr std::size_t handle_base_bytes = 512u << 10;

// A b-bit sample widened to 8 bits by repeating its bits, so that 0 stays 0
// and the largest value becomes 255 (a 2-bit 3 is 255); a wider sample
// keeps its top 8 bits.
inline std::uint32_t widen_to_8(std::uint32_t value, int bits) {
  if (bits >= 8) {
    return value >> (bits - 8);
  }
  std::uint32_t wide = 0;
  int filled = 0;
  while (filled < 8) {
    wide = (wide << bits) | value;
    filled += bits;
  }
  return wide >> (filled - 8);
}

// Sample number `index` of a row of b-bit samples, most significant bits first.
inline std::uint32_t sample_at(const std::uint8_t* row, std::uint64_t index, int bits) {
  if (bits == 8) {
    return row[index];
  }
  if (bits == 16) {
    std::uint16_t value = 0;
    std::memcpy(&value, row + 2 * index, 2);  // libtiff gives 16-bit samples in the machine's order
    return value;
  }
  const std::uint64_t bit = index * bits;
  std::uint32_t value = 0;
  for (int k = 0; k < bits; ++k) {
    const std::uint64_t at = bit + k;
    value = (value << 1) | ((row[at >> 3] >> (7 - (at & 7))) & 1u);
  }
  return value;
}

// (max - ink)(max - black) / max, as the image library's CMYK conversion
// forms it, made a byte.
inline std::uint8_t ink_to_light(std::uint32_t ink, std::uint32_t black, int bits) {
  if (bits == 16) {
    return static_cast<std::uint8_t>(((65535u - ink) * (65535u - black) / 65535u) >> 8);
  }
  return static_cast<std::uint8_t>((255u - ink) * (255u - black) / 255u);
}

}  // namespace

struct tiff_decoder {
  tiff_layout layout;
  std::vector<tiff_colour> palette;
  tiff_tables tables;
  positioned_file file;
  tiff_method method = tiff_method::libtiff_blocks;
  bool separate = false;              // one plane per sample
  bool mirrored = false;              // rows run from the right (a YCbCr picture, as the library reads it)
  int planes = 1;                     // planes read for each block: 1, or one per sample used
  std::uint64_t block_bytes = 0;      // one decoded block of one plane
  std::uint64_t block_row_bytes = 0;  // one row of it
  std::uint64_t blocks_per_plane = 0;
  std::uint32_t blocks_across = 1;
  std::uint32_t unit_rows = 0;
  std::size_t state_bytes = 0;
  unsigned handle_count = 1;         // the handles the plan gives
  std::size_t held_per_handle = 0;  // the block buffer of each
  struct handle {
    std::mutex lock;
    std::vector<tiff_connection_ptr> connections;  // one, or one per plane when reading by scanline
    held_buffer<std::uint8_t> block;               // a block of each plane, or a row of each
    held_buffer<std::uint8_t> raw;                 // raw_blocks: one block's bytes as stored
    held_buffer<std::uint8_t> slice;               // raw_blocks: the table entries of one row of blocks
    held_buffer<std::uint32_t> rgba;               // rgba_blocks: one block's pixels
    std::uint32_t next_row = 0;                    // scanlines: the next row the handles give
  };
  std::vector<std::unique_ptr<handle>> handles;
};

void tiff_decoder_closer::operator()(tiff_decoder* decoder) const { delete decoder; }

namespace {

// The outcome of a libtiff call that failed on this connection.
source_outcome failure_of(const tiff_connection& connection) {
  return connection.errors.out_of_memory ? source_outcome::no_memory : source_outcome::damaged;
}

// Where column x0 of a row goes, and the step to the next column: from
// the right where the picture is mirrored.
std::uint8_t* column_at(const tiff_decoder& decoder, std::uint8_t* row, std::uint32_t x0, std::ptrdiff_t& step) {
  step = decoder.mirrored ? -3 : 3;
  return row + 3 * static_cast<std::size_t>(decoder.mirrored ? decoder.layout.width - 1 - x0 : x0);
}

// Makes `columns` pixels of one row 24-bit colour from their samples, into
// the row from column x0 on: plane_rows[p] is the row's samples of plane p
// (plane 0 holds them all when the samples are interleaved).
void colour_row(const tiff_decoder& decoder, const std::uint8_t* const* plane_rows, std::uint32_t columns,
                std::uint8_t* row, std::uint32_t x0) {
  const tiff_layout& layout = decoder.layout;
  const int bits = layout.bits;
  const bool separate = decoder.separate;
  const int step = layout.samples;
  std::uint32_t s[4] = {0, 0, 0, 0};
  std::ptrdiff_t next = 3;
  std::uint8_t* out = column_at(decoder, row, x0, next);
  for (std::uint32_t x = 0; x < columns; ++x, out += next) {
    for (int k = 0; k < layout.used; ++k) {
      s[k] = separate ? sample_at(plane_rows[k], x, bits)
                      : sample_at(plane_rows[0], static_cast<std::uint64_t>(x) * step + k, bits);
    }
    switch (layout.colours) {
      case tiff_colours::grey: {
        const std::uint32_t grey = widen_to_8(s[0], bits);
        out[0] = out[1] = out[2] = static_cast<std::uint8_t>(layout.inverted ? 255 - grey : grey);
        break;
      }
      case tiff_colours::palette: {
        const tiff_colour& colour = decoder.palette[s[0] & 0xFF];
        out[0] = colour.blue;
        out[1] = colour.green;
        out[2] = colour.red;
        break;
      }
      case tiff_colours::cmyk: {
        const std::uint32_t black = layout.used == 4 ? s[3] : 0;
        out[0] = ink_to_light(s[2], black, bits);
        out[1] = ink_to_light(s[1], black, bits);
        out[2] = ink_to_light(s[0], black, bits);
        break;
      }
      case tiff_colours::rgb:
      case tiff_colours::jpeg_ycbcr:  // as libjpeg gives it, RGB
      case tiff_colours::rgba_interface:  // (never unpacked here)
        out[0] = static_cast<std::uint8_t>(widen_to_8(s[2], bits));
        out[1] = static_cast<std::uint8_t>(widen_to_8(s[1], bits));
        out[2] = static_cast<std::uint8_t>(widen_to_8(s[0], bits));
        break;
    }
  }
}

// `count` rows of a decoded block (of every plane) into the rows at column x0.
void colour_block(const tiff_decoder& decoder, const std::uint8_t* block, std::uint32_t count, std::uint32_t columns,
                  std::uint8_t* const* rows, std::uint32_t x0) {
  const std::uint8_t* plane_rows[4] = {};
  for (std::uint32_t r = 0; r < count; ++r) {
    for (int p = 0; p < decoder.planes; ++p) {
      plane_rows[p] = block + static_cast<std::size_t>(decoder.block_bytes) * p + r * decoder.block_row_bytes;
    }
    colour_row(decoder, plane_rows, columns, rows[r], x0);
  }
}

// A block's place in the file as its table entries state it: where it
// starts, and the bytes libtiff reads it with.
struct block_place {
  std::uint64_t offset;
  std::uint64_t size;
};

block_place place_of(const tiff_tables& tables, const std::uint8_t* offset_entry, const std::uint8_t* count_entry,
                     std::uint64_t block_bytes) {
  const std::uint64_t offset = tiff_integer(offset_entry, tables.offset_size, tables.little_endian);
  return block_place{offset, bytes_libtiff_reads(tiff_integer(count_entry, tables.count_size, tables.little_endian),
                                                 block_bytes)};
}

// The table slice of a row of blocks: every plane's offsets, then every
// plane's byte counts.
std::uint8_t* slice_offsets(const tiff_decoder::handle& handle) { return handle.slice.data(); }
std::uint8_t* slice_counts(const tiff_decoder& decoder, const tiff_decoder::handle& handle) {
  return handle.slice.data() + static_cast<std::size_t>(decoder.blocks_across) * decoder.planes * decoder.tables.offset_size;
}

// Reads block `index` of plane `plane`'s row of blocks through the table
// slice, and decodes it into `into` (`out_size` bytes).
source_outcome decode_raw_block(tiff_decoder& decoder, tiff_decoder::handle& handle, std::uint32_t across, int plane,
                                std::uint64_t index, std::uint8_t* into, std::uint64_t out_size) {
  const tiff_tables& tables = decoder.tables;
  const std::size_t entry = static_cast<std::size_t>(plane) * decoder.blocks_across + across;
  const block_place place = place_of(tables, slice_offsets(handle) + entry * tables.offset_size,
                                     slice_counts(decoder, handle) + entry * tables.count_size, decoder.block_bytes);
  const std::uint64_t offset = place.offset;
  const std::uint64_t size = place.size;
  if (size == 0 || !held_in_file(decoder.file, offset, size)) {
    return source_outcome::damaged;  // as libtiff finds it: no data, or data past the file's end
  }
  if (!make_room(handle.raw, static_cast<std::size_t>(size))) {
    return source_outcome::no_memory;
  }
  if (read_tiff_bytes(decoder.file, offset, handle.raw.data(), static_cast<std::size_t>(size)) != size) {
    return source_outcome::damaged;
  }
  tiff_connection& connection = *handle.connections[0];
  if (TIFFReadFromUserBuffer(connection.tiff, static_cast<std::uint32_t>(index), handle.raw.data(),
                             static_cast<tmsize_t>(size), into, static_cast<tmsize_t>(out_size)) != 1) {
    return failure_of(connection);
  }
  return source_outcome::ready;
}

// One row of blocks (strips, or tiles across the width), every plane, into
// `rows` from file row `first`, by the raw or the libtiff method.
source_outcome decode_block_row(tiff_decoder& decoder, tiff_decoder::handle& handle, std::uint32_t first,
                                std::uint32_t count, std::uint8_t* const* rows) {
  const tiff_layout& layout = decoder.layout;
  tiff_connection& connection = *handle.connections[0];
  TIFF* tiff = connection.tiff;
  const std::uint64_t block_row = first / layout.block_height;
  if (decoder.method == tiff_method::raw_blocks) {
    // The row's table entries, plane by plane: offsets, then byte counts.
    const tiff_tables& tables = decoder.tables;
    std::uint8_t* offsets = slice_offsets(handle);
    std::uint8_t* counts = slice_counts(decoder, handle);
    for (int plane = 0; plane < decoder.planes; ++plane) {
      const std::uint64_t base = plane * decoder.blocks_per_plane + block_row * decoder.blocks_across;
      const std::size_t offset_bytes = decoder.blocks_across * static_cast<std::size_t>(tables.offset_size);
      const std::size_t count_bytes = decoder.blocks_across * static_cast<std::size_t>(tables.count_size);
      if (read_tiff_bytes(decoder.file, tables.offsets_at + base * tables.offset_size, offsets + plane * offset_bytes,
                          offset_bytes) != offset_bytes ||
          read_tiff_bytes(decoder.file, tables.counts_at + base * tables.count_size, counts + plane * count_bytes,
                          count_bytes) != count_bytes) {
        return source_outcome::damaged;
      }
    }
  }
  // A strip's decoded size: its own rows (the last strip may have fewer).
  const std::uint64_t out_size = layout.tiled ? decoder.block_bytes : TIFFVStripSize64(tiff, count);
  std::uint32_t across = 0;
  for (std::uint32_t x0 = 0; x0 < layout.width; x0 += layout.block_width, ++across) {
    const std::uint32_t columns = std::min(layout.block_width, layout.width - x0);
    for (int plane = 0; plane < decoder.planes; ++plane) {
      std::uint8_t* block = handle.block.data() + static_cast<std::size_t>(decoder.block_bytes) * plane;
      const std::uint64_t index = plane * decoder.blocks_per_plane + block_row * decoder.blocks_across + across;
      if (decoder.method == tiff_method::raw_blocks) {
        const source_outcome outcome = decode_raw_block(decoder, handle, across, plane, index, block, out_size);
        if (outcome != source_outcome::ready) return outcome;
        continue;
      }
      const auto p = static_cast<std::uint16_t>(plane);
      const tmsize_t got =
          layout.tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x0, first, 0, p), block,
                                             static_cast<tmsize_t>(decoder.block_bytes))
                       : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, first, p), block,
                                              static_cast<tmsize_t>(decoder.block_bytes));
      if (got < static_cast<tmsize_t>(decoder.block_row_bytes * count)) {
        return failure_of(connection);
      }
    }
    colour_block(decoder, handle.block.data(), count, columns, rows, x0);
  }
  return source_outcome::ready;
}

// One row of blocks through libtiff's RGBA interface, asked for the file's
// own orientation, so that it turns nothing: the rows come out in the
// file's order, and whole rows are mirrored here where the orientation
// says so (libtiff would mirror each block on its own).
source_outcome decode_rgba_row(tiff_decoder& decoder, tiff_decoder::handle& handle, std::uint32_t first,
                               std::uint32_t count, std::uint8_t* const* rows) {
  const tiff_layout& layout = decoder.layout;
  tiff_connection& connection = *handle.connections[0];
  for (std::uint32_t x0 = 0; x0 < layout.width; x0 += layout.block_width) {
    const std::uint32_t columns = std::min(layout.block_width, layout.width - x0);
    char message[1024];
    TIFFRGBAImage image;
    if (TIFFRGBAImageBegin(&image, connection.tiff, 1, message) == 0) {
      return failure_of(connection);
    }
    image.req_orientation = image.orientation;
    image.row_offset = static_cast<int>(first);
    image.col_offset = static_cast<int>(x0);
    const int got = TIFFRGBAImageGet(&image, handle.rgba.data(), columns, count);
    TIFFRGBAImageEnd(&image);
    if (got == 0) {
      return failure_of(connection);
    }
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint32_t* in = handle.rgba.data() + static_cast<std::size_t>(r) * columns;
      std::ptrdiff_t step = 3;
      std::uint8_t* out = column_at(decoder, rows[r], x0, step);
      for (std::uint32_t x = 0; x < columns; ++x, out += step) {
        out[0] = static_cast<std::uint8_t>(TIFFGetB(in[x]));
        out[1] = static_cast<std::uint8_t>(TIFFGetG(in[x]));
        out[2] = static_cast<std::uint8_t>(TIFFGetR(in[x]));
      }
    }
  }
  return source_outcome::ready;
}

// Rows in order through TIFFReadScanline, each plane's from its own handle.
source_outcome decode_scanlines(tiff_decoder& decoder, tiff_decoder::handle& handle, std::uint32_t first,
                                std::uint32_t end, std::uint8_t* const* rows) {
  if (first != handle.next_row) {
    return source_outcome::damaged;  // read in order only
  }
  const std::uint8_t* plane_rows[4] = {};
  for (std::uint32_t row = first; row < end; ++row) {
    for (int plane = 0; plane < decoder.planes; ++plane) {
      std::uint8_t* line = handle.block.data() + static_cast<std::size_t>(decoder.block_row_bytes) * plane;
      tiff_connection& connection = *handle.connections[static_cast<std::size_t>(plane)];
      if (TIFFReadScanline(connection.tiff, line, row, static_cast<std::uint16_t>(plane)) != 1) {
        return failure_of(connection);
      }
      plane_rows[plane] = line;
    }
    colour_row(decoder, plane_rows, decoder.layout.width, rows[row - first], 0);
  }
  handle.next_row = end;
  return source_outcome::ready;
}

opened_tiff_decoder not_opened(source_outcome outcome) { return opened_tiff_decoder{outcome, nullptr}; }

// How the decoder reads its blocks: libtiff's RGBA interface where the
// library reads the picture so; a huge strip row by row; raw blocks read at
// their offsets and decoded on many threads where the tables are plain;
// else libtiff's own block reads.
tiff_method method_of(const tiff_decoder& decoder, const tiff_directory& directory) {
  const tiff_layout& layout = decoder.layout;
  const bool huge_strip = !layout.tiled && decoder.block_bytes > largest_held_strip;
  const bool raw_readable = layout.compression != COMPRESSION_OJPEG &&
                            (layout.tiled || layout.compression != COMPRESSION_NONE || decoder.separate);
  if (layout.colours == tiff_colours::rgba_interface) return tiff_method::rgba_blocks;
  if (huge_strip) return tiff_method::scanlines;
  if (directory.tables.plain && raw_readable && directory.blocks > 1) return tiff_method::raw_blocks;
  return tiff_method::libtiff_blocks;
}

// The rows of a unit: a whole number of blocks' rows, about
// unit_rows_wanted, or that many scanlines.
std::uint32_t unit_rows_of(const tiff_decoder& decoder) {
  const tiff_layout& layout = decoder.layout;
  if (decoder.method == tiff_method::scanlines) {
    return std::min(layout.height, unit_rows_wanted);
  }
  const std::uint32_t block_rows = std::min(layout.block_height, layout.height);
  return std::min(layout.height, block_rows * std::max(1u, unit_rows_wanted / block_rows));
}

// What one handle holds, and so how many the budget gives (at most
// `at_once`, one for scanlines): the decoder's handles and state.
void weigh_handles(tiff_decoder* decoder, const tiff_directory& directory, unsigned at_once, std::size_t budget) {
  const tiff_layout& layout = decoder->layout;
  const std::uint64_t tables_bytes = directory.blocks * 16;
  std::uint64_t per_handle = handle_base_bytes;
  std::uint64_t held = decoder->block_bytes * decoder->planes;
  switch (decoder->method) {
    case tiff_method::raw_blocks:
      per_handle += held + directory.largest_stored +
                    static_cast<std::uint64_t>(decoder->blocks_across) * decoder->planes * 16 +
                    (decoder->tables.loaded_by_libtiff ? tables_bytes : 0);
      break;
    case tiff_method::libtiff_blocks:
      // libtiff reads a compressed block's bytes whole into a buffer of the
      // handle's own (uncompressed ones straight into the block).
      per_handle += held + tables_bytes +
                    (layout.compression == COMPRESSION_NONE ? 0
                                                            : std::max(directory.largest_stored, decoder->block_bytes));
      break;
    case tiff_method::rgba_blocks:
      per_handle += 4ull * layout.block_width * layout.block_height + 2 * decoder->block_bytes + tables_bytes;
      held = 0;
      break;
    case tiff_method::scanlines:
      // Each plane's handle reads its strip's stored bytes whole as it
      // comes to it (libtiff as built here reads a strip in pieces only
      // where the file is mapped, which it never is), beside its rows.
      held = decoder->block_row_bytes * decoder->planes;
      per_handle = decoder->planes * (handle_base_bytes + 16 * decoder->block_row_bytes + (1u << 20) +
                                      std::max(directory.largest_stored, largest_chunk_read)) +
                   held + tables_bytes * decoder->planes;
      break;
  }
  unsigned count = decoder->method == tiff_method::scanlines ? 1 : std::max(1u, at_once);
  count = static_cast<unsigned>(std::clamp<std::uint64_t>(budget / std::max<std::uint64_t>(per_handle, 1), 1, count));
  decoder->handle_count = count;
  decoder->held_per_handle = static_cast<std::size_t>(held);
  decoder->state_bytes = static_cast<std::size_t>(per_handle * count);
}

// The decoder's plan, made from the directory before anything large is
// made: its layout and blocks, how the blocks are read, the rows of a
// unit, what each handle will hold and so how many handles the budget
// gives.
void plan_decoder(tiff_decoder* decoder, const positioned_file& file, const tiff_directory& directory,
                  unsigned at_once, std::size_t budget) {
  decoder->layout = directory.layout;
  decoder->palette = directory.palette;
  decoder->tables = directory.tables;
  decoder->file = file;
  const tiff_layout& layout = decoder->layout;
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
  decoder->separate = separate;
  // The library reads YCbCr through libtiff's RGBA interface, which
  // mirrors the pictures whose rows run from the right (and turns over
  // those whose first row is the bottom one, which are read in the
  // file's order here, as every other TIFF is).
  const std::uint16_t o = layout.orientation;
  decoder->mirrored = (layout.colours == tiff_colours::jpeg_ycbcr || layout.colours == tiff_colours::rgba_interface) &&
                      (o == ORIENTATION_TOPRIGHT || o == ORIENTATION_BOTRIGHT || o == ORIENTATION_RIGHTTOP ||
                       o == ORIENTATION_RIGHTBOT);
  decoder->planes = separate ? layout.used : 1;
  decoder->block_bytes = directory.block_bytes;
  decoder->blocks_across = layout.tiled ? (layout.width + layout.block_width - 1) / layout.block_width : 1;
  decoder->blocks_per_plane = separate ? directory.blocks / layout.samples : directory.blocks;
  decoder->method = method_of(*decoder, directory);
  const int per_block_pixel = separate ? 1 : layout.samples;
  decoder->block_row_bytes = (static_cast<std::uint64_t>(layout.block_width) * per_block_pixel * layout.bits + 7) / 8;
  decoder->unit_rows = unit_rows_of(*decoder);
  weigh_handles(decoder, directory, at_once, budget);
}

}  // namespace

bool foresee_tiff_units(const positioned_file& file, const tiff_directory& directory, unsigned at_once,
                        std::size_t budget, tiff_units& units) {
  try {
    tiff_decoder planned;
    plan_decoder(&planned, file, directory, at_once, budget);
    units = units_of(&planned);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

opened_tiff_decoder open_tiff_decoder(const positioned_file& file, const tiff_directory& directory, unsigned at_once,
                                      std::size_t budget) {
  tiff_decoder_ptr decoder(new (std::nothrow) tiff_decoder);
  if (decoder == nullptr) {
    return not_opened(source_outcome::no_memory);
  }
  try {
    plan_decoder(decoder.get(), file, directory, at_once, budget);
    const tiff_layout& layout = decoder->layout;
    const std::uint64_t held = decoder->held_per_handle;
    const unsigned count = decoder->handle_count;
    const char* mode = decoder->method == tiff_method::raw_blocks ? "D" : "";
    const int connections = decoder->method == tiff_method::scanlines ? decoder->planes : 1;
    for (unsigned h = 0; h < count; ++h) {
      auto handle = std::make_unique<tiff_decoder::handle>();
      for (int c = 0; c < connections; ++c) {
        tiff_connection_ptr connection = connect_tiff(file, mode);
        if (connection == nullptr) return not_opened(source_outcome::no_memory);
        if (connection->tiff == nullptr) {
          return not_opened(connection->errors.out_of_memory ? source_outcome::no_memory : source_outcome::damaged);
        }
        prepare_tiff_handle(connection->tiff, layout);
        handle->connections.push_back(std::move(connection));
      }
      const std::size_t slice = decoder->method != tiff_method::raw_blocks
                                    ? 0
                                    : static_cast<std::size_t>(decoder->blocks_across) * decoder->planes *
                                          (decoder->tables.offset_size + decoder->tables.count_size);
      const std::size_t pixels = decoder->method != tiff_method::rgba_blocks
                                     ? 0
                                     : static_cast<std::size_t>(layout.block_width) *
                                           std::min(layout.block_height, layout.height);
      if (!make_room(handle->block, static_cast<std::size_t>(held)) || !make_room(handle->slice, slice) ||
          !make_room(handle->rgba, pixels)) {
        return not_opened(source_outcome::no_memory);
      }
      decoder->handles.push_back(std::move(handle));
    }
  } catch (const std::exception&) {
    return not_opened(source_outcome::no_memory);
  }
  return opened_tiff_decoder{source_outcome::ready, std::move(decoder)};
}

tiff_units units_of(const tiff_decoder* decoder) {
  return tiff_units{static_cast<int>(decoder->unit_rows), decoder->method != tiff_method::scanlines,
                    decoder->state_bytes};
}

namespace {

// A handle no other thread holds, or when all are busy, the unit's own by
// turns; locked for the caller.
tiff_decoder::handle& take_handle(tiff_decoder& decoder, int unit, std::unique_lock<std::mutex>& hold) {
  for (auto& handle : decoder.handles) {
    std::unique_lock<std::mutex> free(handle->lock, std::try_to_lock);
    if (free.owns_lock()) {
      hold = std::move(free);
      return *handle;
    }
  }
  tiff_decoder::handle& turn = *decoder.handles[static_cast<std::size_t>(unit) % decoder.handles.size()];
  hold = std::unique_lock<std::mutex>(turn.lock);
  return turn;
}

}  // namespace

source_outcome decode_tiff_unit(tiff_decoder* decoder, int unit, std::uint8_t* const* rows) {
  const tiff_layout& layout = decoder->layout;
  std::unique_lock<std::mutex> hold;
  tiff_decoder::handle& handle = take_handle(*decoder, unit, hold);
  const std::uint32_t first = static_cast<std::uint32_t>(unit) * decoder->unit_rows;
  const std::uint32_t end = std::min(layout.height, first + decoder->unit_rows);
  if (decoder->method == tiff_method::scanlines) {
    return decode_scanlines(*decoder, handle, first, end, rows);
  }
  for (std::uint32_t row = first; row < end; row += layout.block_height) {
    const std::uint32_t count = std::min(layout.block_height, end - row);
    const source_outcome outcome = decoder->method == tiff_method::rgba_blocks
                                       ? decode_rgba_row(*decoder, handle, row, count, rows + (row - first))
                                       : decode_block_row(*decoder, handle, row, count, rows + (row - first));
    if (outcome != source_outcome::ready) return outcome;
  }
  return source_outcome::ready;
}
