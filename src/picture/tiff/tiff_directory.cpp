#include "picture/tiff/tiff_directory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

namespace {

// A size from a file's header as an int: values past INT_MAX become INT_MAX.
int clamp_to_int(std::uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

bool read_fields(TIFF* tiff, tiff_layout& layout) {
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) != 1 ||
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) != 1) {
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &layout.compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &layout.orientation);
  layout.tiled = TIFFIsTiled(tiff) != 0;
  if (layout.tiled) {
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &layout.block_width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &layout.block_height) != 1) {
      return false;
    }
  } else {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    layout.block_width = layout.width;
    layout.block_height = std::min(rows, layout.height);
  }
  return layout.width > 0 && layout.height > 0 && layout.block_width > 0 && layout.block_height > 0 &&
         layout.samples >= 1;
}

bool has_colormap(TIFF* tiff) {
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  return TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 1;
}

// The kind of the picture and how its samples are taken; false for a kind
// that is refused.
bool judge_colours(TIFF* tiff, tiff_layout& layout) {
  std::uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
    return false;  // signed or floating-point samples have no 8-bit reading here
  }
  const int bits = layout.bits;
  switch (layout.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      layout.colours = tiff_colours::grey;
      layout.used = 1;
      layout.inverted = layout.photometric == PHOTOMETRIC_MINISWHITE;
      return bits >= 1 && bits <= 16;
    case PHOTOMETRIC_PALETTE:
      layout.colours = tiff_colours::palette;
      layout.used = 1;
      return bits >= 1 && bits <= 8 && has_colormap(tiff);
    case PHOTOMETRIC_RGB:
      layout.colours = tiff_colours::rgb;
      layout.used = 3;
      return bits >= 1 && bits <= 16 && layout.samples >= 3;
    case PHOTOMETRIC_SEPARATED: {
      // The pixel sizes the library's CMYK load takes (it refuses five
      // samples of 8 bits, say).
      layout.colours = tiff_colours::cmyk;
      layout.used = std::min<int>(layout.samples, 4);
      const long depth = static_cast<long>(bits) * layout.samples;
      const bool library_depth = depth == 24 || depth == 32 || depth == 48 || depth == 64 || depth == 96 || depth == 128;
      return (bits == 8 || bits == 16) && layout.samples >= 3 && library_depth;
    }
    case PHOTOMETRIC_YCBCR: {
      if (layout.compression == COMPRESSION_JPEG && layout.planar == PLANARCONFIG_CONTIG && bits == 8 &&
          layout.samples == 3) {
        // libjpeg undoes the subsampling and the colour transform itself.
        layout.colours = tiff_colours::jpeg_ycbcr;
        layout.used = 3;
        return true;
      }
      layout.colours = tiff_colours::rgba_interface;
      layout.used = 3;
      char message[1024];
      return TIFFRGBAImageOK(tiff, message) != 0;
    }
    default:
      return false;  // Lab, LogLuv, CFA, masks and the rest
  }
}

// The colormap's 16-bit entries as the image library reads a TIFF's: a
// colormap whose entries all fit in 8 bits was written by a tool that
// stores bytes and is read as it stands; otherwise each entry is scaled to
// 0 .. 255, rounding down.
void read_palette(TIFF* tiff, const tiff_layout& layout, std::vector<tiff_colour>& palette) {
  palette.assign(256, tiff_colour{0, 0, 0});
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
    return;
  }
  const std::size_t entries = std::size_t{1} << layout.bits;
  bool bytes_only = true;
  for (std::size_t i = 0; i < entries; ++i) {
    bytes_only = bytes_only && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  }
  const auto to_byte = [bytes_only](std::uint16_t v) {
    return static_cast<std::uint8_t>(bytes_only ? v : static_cast<std::uint32_t>(v) * 255u / 65535u);
  };
  for (std::size_t i = 0; i < entries; ++i) {
    palette[i] = tiff_colour{to_byte(blue[i]), to_byte(green[i]), to_byte(red[i])};
  }
}

// A strip or tile buffer the header asks for, against the picture's own
// decoded size (at least 24-bit colour, at most four samples of two bytes
// each) and the small allowance that lets small pictures in the usual
// 256 x 256 tiles read.
bool blocks_within_bound(const tiff_layout& layout, std::uint64_t block) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(layout.width) * layout.height;
  const std::uint64_t sample_bytes = layout.bits > 8 ? 2 : 1;
  const std::uint64_t pixel_bytes = std::max<std::uint64_t>(3, std::min<std::uint64_t>(layout.samples, 4) * sample_bytes);
  const std::uint64_t bound = std::max<std::uint64_t>(pixels * pixel_bytes, block_allowance);
  return block > 0 && block <= bound;
}

int type_size(std::uint64_t type) {
  switch (type) {
    case TIFF_SHORT:
      return 2;
    case TIFF_LONG:
    case TIFF_IFD:
      return 4;
    case TIFF_LONG8:
    case TIFF_IFD8:
      return 8;
    default:
      return 0;
  }
}

// What the directory itself states, read from the file: the strip or tile
// tables (libtiff mends tables of the wrong length as it reads them, and
// each handle of it holds both whole), whether a table states fewer
// entries than the file has strips or tiles (libtiff gives the missing
// ones offset 0, the header), and whether a palette picture states a
// colour map (libtiff reads one without it as greyscale). Of a tag stated
// twice, the first entry counts, as libtiff reads it.
//
// The file's strips are counted from its own rows per strip, not from
// libtiff's: libtiff chops an uncompressed picture stored as one strip (of
// more than 8 KiB, or strips past 2 GiB) into strips of its own as it reads
// the directory, and the file's one table entry stands for all of them.
struct stated_directory {
  tiff_tables tables;
  bool palette_without_map = false;
  bool tables_short = false;
};

// The strips or tiles the file itself has, where libtiff counts `blocks`:
// fewer where libtiff chopped the file's uncompressed strips into smaller
// ones of its own (its rows per strip then fewer than the file's, `stated`,
// 0 where the file states none: then all rows are one strip). Only strips
// of one plane are chopped.
std::uint64_t file_blocks(TIFF* tiff, std::uint64_t blocks, std::uint64_t stated) {
  std::uint32_t height = 0, rows = 0;
  if (TIFFIsTiled(tiff) || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 || height == 0) {
    return blocks;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
  stated = stated == 0 ? height : std::min<std::uint64_t>(stated, height);
  if (rows == 0 || rows >= stated) {
    return blocks;
  }
  return (height + stated - 1) / stated;
}

// The directory's entries as the file states them, walked once: the few
// values read here, and the first entry of each block table.
struct table_entry {
  std::uint16_t tag;
  int size;
  std::uint64_t count;
  std::uint8_t values[8];
  std::uint64_t value_at;
};
struct directory_entries {
  bool read = false;  // the walk reached every entry
  bool big = false;
  bool little_endian = true;
  int inline_size = 4;
  int photometric = -1;
  std::uint64_t colormap = 0;
  bool subsampling_stated = false;
  std::uint64_t rows_per_strip = 0;  // none stated
  table_entry tables[2] = {};
  int table_entries = 0;
};

directory_entries walk_entries(TIFF* tiff, const positioned_file& in) {
  directory_entries found;
  found.big = TIFFIsBigTIFF(tiff) != 0;
  found.little_endian = TIFFIsBigEndian(tiff) == 0;
  const bool big = found.big;
  const bool little_endian = found.little_endian;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint64_t offset = TIFFCurrentDirOffset(tiff);
  const int count_size = big ? 8 : 2;
  const int entry_size = big ? 20 : 12;
  found.inline_size = big ? 8 : 4;
  std::uint8_t head[8] = {};
  if (read_tiff_bytes(in, offset, head, static_cast<std::size_t>(count_size)) != static_cast<std::size_t>(count_size)) {
    return found;
  }
  const std::uint64_t entries = tiff_integer(head, count_size, little_endian);
  if (entries > in.size / static_cast<std::uint64_t>(entry_size)) {
    return found;
  }
  const std::uint16_t offsets_tag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const std::uint16_t counts_tag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
  bool offsets_seen = false;
  bool counts_seen = false;
  bool rows_seen = false;
  std::uint8_t entry[20];
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = offset + count_size + e * static_cast<std::uint64_t>(entry_size);
    if (read_tiff_bytes(in, at, entry, static_cast<std::size_t>(entry_size)) != static_cast<std::size_t>(entry_size)) {
      return found;
    }
    const auto tag = static_cast<std::uint16_t>(tiff_integer(entry, 2, little_endian));
    const int size = type_size(tiff_integer(entry + 2, 2, little_endian));
    const std::uint64_t count = tiff_integer(entry + 4, big ? 8 : 4, little_endian);
    const std::uint64_t value_at = at + (big ? 12 : 8);
    if (tag == TIFFTAG_COLORMAP) found.colormap = count;
    if (tag == TIFFTAG_YCBCRSUBSAMPLING) found.subsampling_stated = true;
    if (tag == TIFFTAG_PHOTOMETRIC && count == 1 && found.photometric < 0) {
      found.photometric = static_cast<int>(tiff_integer(entry + (big ? 12 : 8), 2, little_endian));
    }
    if (tag == TIFFTAG_ROWSPERSTRIP && !rows_seen && count == 1 && size > 0 && size <= found.inline_size) {
      rows_seen = true;
      found.rows_per_strip = tiff_integer(entry + (big ? 12 : 8), size, little_endian);
    }
    if (tag != offsets_tag && tag != counts_tag) {
      continue;
    }
    bool& seen = tag == offsets_tag ? offsets_seen : counts_seen;
    if (seen) {
      continue;  // a second entry of the tag, which libtiff passes over
    }
    seen = true;
    table_entry& kept = found.tables[found.table_entries++];
    kept.tag = tag;
    kept.size = size;
    kept.count = count;
    std::memcpy(kept.values, entry + (big ? 12 : 8), static_cast<std::size_t>(found.inline_size));
    kept.value_at = value_at;
  }
  found.read = true;
  return found;
}

// The block tables as the decoders may read them: short of the file's own
// blocks or not, and plain (entry by entry, in the file) where they are
// the file's and lie in it.
void judge_tables(TIFF* tiff, const positioned_file& in, std::uint64_t blocks, const directory_entries& found,
                  stated_directory& stated) {
  const std::uint16_t offsets_tag = TIFFIsTiled(tiff) != 0 ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const std::uint64_t in_file = file_blocks(tiff, blocks, found.rows_per_strip);
  bool offsets_plain = false;
  bool counts_plain = false;
  for (int t = 0; t < found.table_entries; ++t) {
    const table_entry& kept = found.tables[t];
    stated.tables_short = stated.tables_short || kept.count < in_file;
    // The decoders read plain tables entry by entry for libtiff's strips:
    // only where those are the file's.
    if (kept.size > 0 && kept.count == blocks && blocks == in_file) {
      const std::uint64_t bytes = kept.count * static_cast<std::uint64_t>(kept.size);
      const std::uint64_t values = bytes <= static_cast<std::uint64_t>(found.inline_size)
                                       ? kept.value_at
                                       : tiff_integer(kept.values, found.inline_size, found.little_endian);
      const bool fits = held_in_file(in, values, bytes);
      if (kept.tag == offsets_tag) {
        offsets_plain = fits;
        stated.tables.offsets_at = values;
        stated.tables.offset_size = kept.size;
      } else {
        counts_plain = fits;
        stated.tables.counts_at = values;
        stated.tables.count_size = kept.size;
      }
    }
  }
  stated.tables.plain = offsets_plain && counts_plain;
  stated.tables.little_endian = found.little_endian;
  stated.tables.entries = blocks;
}

stated_directory read_stated(TIFF* tiff, const positioned_file& in, std::uint64_t blocks) {
  stated_directory stated;
  const directory_entries found = walk_entries(tiff, in);
  if (!found.read) {
    return stated;
  }
  judge_tables(tiff, in, blocks, found, stated);
  std::uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  stated.tables.loaded_by_libtiff = compression == COMPRESSION_JPEG && found.photometric == PHOTOMETRIC_YCBCR &&
                                    planar == PLANARCONFIG_CONTIG && samples == 3 && !found.subsampling_stated;
  stated.palette_without_map = found.photometric == PHOTOMETRIC_PALETTE && found.colormap == 0;
  return stated;
}

// Where the blocks are this few, their sizes are read from libtiff's tables.
constexpr std::uint64_t few_blocks = 4096;

// The largest number of bytes any block is read with, among the blocks the
// file holds whole: counts past the file's end cost nothing, since such a
// block is found damaged before anything is allocated for it. False when
// the tables cannot be read.
bool largest_block_read(const positioned_file& file, const tiff_tables& tables, std::uint64_t block_bytes,
                        std::uint64_t& largest) {
  constexpr std::size_t chunk_entries = 8192;
  std::vector<std::uint8_t> counts(chunk_entries * tables.count_size);
  std::vector<std::uint8_t> offsets(chunk_entries * tables.offset_size);
  largest = 0;
  for (std::uint64_t first = 0; first < tables.entries; first += chunk_entries) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_entries, tables.entries - first));
    const std::size_t count_bytes = n * tables.count_size;
    const std::size_t offset_bytes = n * tables.offset_size;
    if (read_tiff_bytes(file, tables.counts_at + first * tables.count_size, counts.data(), count_bytes) != count_bytes ||
        read_tiff_bytes(file, tables.offsets_at + first * tables.offset_size, offsets.data(), offset_bytes) !=
            offset_bytes) {
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t offset = tiff_integer(&offsets[i * tables.offset_size], tables.offset_size, tables.little_endian);
      const std::uint64_t size = bytes_libtiff_reads(
          tiff_integer(&counts[i * tables.count_size], tables.count_size, tables.little_endian), block_bytes);
      if (held_in_file(file, offset, size)) {
        largest = std::max(largest, size);
      }
    }
  }
  return true;
}

}  // namespace

void prepare_tiff_handle(TIFF* tiff, const tiff_layout& layout) {
  if (layout.colours == tiff_colours::jpeg_ycbcr) {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
}

bool read_tiff_directory(const positioned_file& file, tiff_directory& directory) {
  const tiff_connection_ptr connection = connect_tiff(file, "D");
  if (connection == nullptr || connection->tiff == nullptr) {
    directory.out_of_memory = connection == nullptr || connection->errors.out_of_memory;
    return false;
  }
  TIFF* tiff = connection->tiff;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) == 1) {
    directory.sized = true;
    directory.width = clamp_to_int(w);
    directory.height = clamp_to_int(h);
  }
  tiff_layout& layout = directory.layout;
  try {
    if (!directory.sized || !read_fields(tiff, layout) || !judge_colours(tiff, layout) ||
        layout.width > INT32_MAX || layout.height > INT32_MAX) {
      return true;
    }
    prepare_tiff_handle(tiff, layout);
    directory.blocks = layout.tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    directory.block_bytes = layout.tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    const stated_directory stated = read_stated(tiff, file, directory.blocks);
    if (stated.palette_without_map || stated.tables_short || !blocks_within_bound(layout, directory.block_bytes)) {
      return true;
    }
    if (layout.colours == tiff_colours::palette) {
      read_palette(tiff, layout, directory.palette);
    }
    directory.tables = stated.tables;
    // The largest block as it is read: from the plain tables in the file
    // (which the decoders then read themselves, each block's bytes held
    // whole), else from libtiff's tables where the blocks are few (a strip
    // for the whole picture, say, whose stored bytes libtiff holds whole).
    if (directory.tables.plain) {
      directory.tables.plain = largest_block_read(file, directory.tables, directory.block_bytes,
                                                  directory.largest_stored);
    } else if (directory.blocks <= few_blocks) {
      for (std::uint64_t b = 0; b < directory.blocks; ++b) {
        const std::uint64_t stored = TIFFGetStrileByteCount(tiff, static_cast<std::uint32_t>(b));
        directory.largest_stored =
            std::max(directory.largest_stored, bytes_libtiff_reads(stored, directory.block_bytes));
      }
    }
    directory.decodable = true;
  } catch (const std::exception&) {
    directory.out_of_memory = true;
  }
  return true;
}
