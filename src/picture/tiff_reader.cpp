// The TIFF side of reading. libtiff reads the directory; the tool's reader
// undoes only the layout (strips or tiles, planes, sample sizes such as 2
// or 12 bits) into interleaved rows of whole samples; each band of rows
// then fills a bitmap of the image library's own type for those samples,
// and the library's own conversion makes 24-bit colour of it. A map thus
// converts to the same bytes whatever its layout.
#include "picture/tiff_reader.h"

#include "platform/platform.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {

// libtiff's I/O procedures on the run's buffered stream, reading only; the
// TIFF starts where the stream stood when it was opened.
struct tiff_stream {
  std::FILE* stream;
  std::uint64_t start;
};

tmsize_t stream_read_proc(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<std::size_t>(size), static_cast<tiff_stream*>(handle)->stream));
}

tmsize_t stream_write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t stream_seek_proc(thandle_t handle, toff_t offset, int origin) {
  auto* in = static_cast<tiff_stream*>(handle);
  std::uint64_t target = offset;
  if (origin == SEEK_SET) {
    target = in->start + offset;
  } else if (origin == SEEK_CUR) {
    target = file_position(in->stream) + offset;
  } else {
    target = file_size(in->stream) + offset;
  }
  if (!seek_file(in->stream, target)) {
    return static_cast<toff_t>(-1);
  }
  return target - in->start;
}

int stream_close_proc(thandle_t) { return 0; }

toff_t stream_size_proc(thandle_t handle) {
  auto* in = static_cast<tiff_stream*>(handle);
  return file_size(in->stream) - in->start;
}

int no_mapping(thandle_t, void**, toff_t*) { return 0; }
void no_unmapping(thandle_t, void*, toff_t) {}

TIFF* open_for_reading(tiff_stream& in) {
  return TIFFClientOpen("picture", "rm", &in, stream_read_proc, stream_write_proc, stream_seek_proc,
                        stream_close_proc, stream_size_proc, no_mapping, no_unmapping);
}

// What the first directory holds, as far as decoding needs it.
struct tiff_layout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = 0;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  bool tiled = false;
  std::uint32_t block_width = 0;   // a tile's, or a strip's (the whole width)
  std::uint32_t block_height = 0;  // a tile's, or the rows of a strip
  int used = 0;                    // samples kept: 1 (grey, palette) or 3 (RGB)
};

bool read_layout(TIFF* tiff, tiff_layout& layout) {
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) != 1 ||
      TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height) != 1 ||
      TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) != 1) {
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout.format);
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
  switch (layout.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_PALETTE:
      layout.used = 1;
      break;
    case PHOTOMETRIC_RGB:
      layout.used = 3;
      break;
    default:
      return false;
  }
  // Whole unsigned samples of 1 to 16 bits have a sound 8-bit reading;
  // floating-point or signed samples and wider ones do not.
  return layout.width > 0 && layout.height > 0 && layout.bits >= 1 && layout.bits <= 16 &&
         layout.format == SAMPLEFORMAT_UINT && layout.samples >= layout.used && layout.block_width > 0 &&
         layout.block_height > 0 && (layout.photometric != PHOTOMETRIC_PALETTE || layout.bits <= 8);
}

// A b-bit sample widened to 8 or 16 bits by repeating its bits, so that 0
// stays 0 and the largest value becomes the largest (a 2-bit 3 is 255).
std::uint32_t widen(std::uint32_t value, int bits, int to) {
  std::uint32_t wide = 0;
  int filled = 0;
  while (filled < to) {
    wide = (wide << bits) | value;
    filled += bits;
  }
  return wide >> (filled - to);
}

// Sample number `index` of a row of b-bit samples, most significant bits first.
std::uint32_t sample_at(const std::uint8_t* row, std::uint64_t index, int bits) {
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

// Reads the rows first .. first + count - 1 of every plane in use into
// `samples`: `used` samples per pixel, each a whole number of `bits` bits.
bool read_band(TIFF* tiff, const tiff_layout& layout, std::uint32_t first, std::uint32_t count,
               std::vector<std::uint8_t>& block, std::vector<std::uint16_t>& samples) {
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
  const int per_block_pixel = separate ? 1 : layout.samples;
  const int planes = separate ? layout.used : 1;
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(layout.block_width) * per_block_pixel * layout.bits + 7) / 8;
  for (int plane = 0; plane < planes; ++plane) {
    for (std::uint32_t x0 = 0; x0 < layout.width; x0 += layout.block_width) {
      const tmsize_t got =
          layout.tiled
              ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x0, first, 0, static_cast<std::uint16_t>(plane)),
                                    block.data(), static_cast<tmsize_t>(block.size()))
              : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, first, static_cast<std::uint16_t>(plane)),
                                     block.data(), static_cast<tmsize_t>(block.size()));
      if (got < static_cast<tmsize_t>(row_bytes * count)) {
        return false;
      }
      const std::uint32_t columns = std::min(layout.block_width, layout.width - x0);
      for (std::uint32_t r = 0; r < count; ++r) {
        const std::uint8_t* row = block.data() + r * row_bytes;
        std::uint16_t* out = samples.data() + (static_cast<std::size_t>(r) * layout.width + x0) * layout.used;
        for (std::uint32_t x = 0; x < columns; ++x) {
          if (separate) {
            out[x * layout.used + plane] = static_cast<std::uint16_t>(sample_at(row, x, layout.bits));
          } else {
            for (int s = 0; s < layout.used; ++s) {
              out[x * layout.used + s] =
                  static_cast<std::uint16_t>(sample_at(row, static_cast<std::uint64_t>(x) * per_block_pixel + s, layout.bits));
            }
          }
        }
      }
    }
  }
  return true;
}

// A band of `count` rows as a bitmap of the image library's own type for
// these samples: 8-bit greyscale or palette, 24-bit colour, 16-bit greyscale
// or 48-bit colour. Row 0 of the band is its top row.
FIBITMAP* band_bitmap(const tiff_layout& layout, const std::vector<RGBQUAD>& palette, std::uint32_t count,
                      const std::vector<std::uint16_t>& samples) {
  const int W = static_cast<int>(layout.width);
  const int H = static_cast<int>(count);
  const bool wide = layout.bits > 8 && layout.photometric != PHOTOMETRIC_PALETTE;
  const bool inverted = layout.photometric == PHOTOMETRIC_MINISWHITE;
  FIBITMAP* band = nullptr;
  if (layout.used == 1) {
    band = wide ? FreeImage_AllocateT(FIT_UINT16, W, H) : FreeImage_Allocate(W, H, 8);
    if (band != nullptr && !wide) {
      RGBQUAD* colours = FreeImage_GetPalette(band);
      for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<BYTE>(inverted ? 255 - i : i);
        colours[i] = layout.photometric == PHOTOMETRIC_PALETTE ? palette[static_cast<std::size_t>(i)]
                                                                : RGBQUAD{grey, grey, grey, 0};
      }
    }
  } else {
    band = wide ? FreeImage_AllocateT(FIT_RGB16, W, H) : FreeImage_Allocate(W, H, 24);
  }
  if (band == nullptr) {
    return nullptr;
  }
  for (int r = 0; r < H; ++r) {
    BYTE* line = FreeImage_GetScanLine(band, H - 1 - r);
    const std::uint16_t* in = samples.data() + static_cast<std::size_t>(r) * W * layout.used;
    for (int x = 0; x < W; ++x) {
      if (layout.used == 1) {
        const std::uint32_t v = in[x];
        if (layout.photometric == PHOTOMETRIC_PALETTE) {
          line[x] = static_cast<BYTE>(v);
        } else if (wide) {
          const std::uint32_t grey = widen(v, layout.bits, 16);
          reinterpret_cast<WORD*>(line)[x] = static_cast<WORD>(inverted ? 65535 - grey : grey);
        } else {
          line[x] = static_cast<BYTE>(widen(v, layout.bits, 8));
        }
      } else if (wide) {
        FIRGB16& pixel = reinterpret_cast<FIRGB16*>(line)[x];
        pixel.red = static_cast<WORD>(widen(in[3 * x], layout.bits, 16));
        pixel.green = static_cast<WORD>(widen(in[3 * x + 1], layout.bits, 16));
        pixel.blue = static_cast<WORD>(widen(in[3 * x + 2], layout.bits, 16));
      } else {
        BYTE* pixel = line + 3 * x;
        pixel[FI_RGBA_RED] = static_cast<BYTE>(widen(in[3 * x], layout.bits, 8));
        pixel[FI_RGBA_GREEN] = static_cast<BYTE>(widen(in[3 * x + 1], layout.bits, 8));
        pixel[FI_RGBA_BLUE] = static_cast<BYTE>(widen(in[3 * x + 2], layout.bits, 8));
      }
    }
  }
  return band;
}

// The colormap's 16-bit entries as the image library reads a TIFF's: the
// high byte of each.
bool read_palette(TIFF* tiff, const tiff_layout& layout, std::vector<RGBQUAD>& palette) {
  palette.assign(256, RGBQUAD{0, 0, 0, 0});
  if (layout.photometric != PHOTOMETRIC_PALETTE) {
    return true;
  }
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) {
    return false;
  }
  const std::size_t entries = std::size_t{1} << layout.bits;
  // A colormap whose entries all fit in 8 bits was written by a tool that
  // stores bytes; otherwise each 16-bit entry is scaled to 0 .. 255, rounding down.
  bool bytes_only = true;
  for (std::size_t i = 0; i < entries; ++i) {
    bytes_only = bytes_only && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  }
  const auto to_byte = [bytes_only](std::uint16_t v) {
    return static_cast<BYTE>(bytes_only ? v : static_cast<std::uint32_t>(v) * 255u / 65535u);
  };
  for (std::size_t i = 0; i < entries; ++i) {
    palette[i] = RGBQUAD{to_byte(blue[i]), to_byte(green[i]), to_byte(red[i]), 0};
  }
  return true;
}


bool has_colormap(TIFF* tiff, const tiff_layout& layout) {
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  return layout.photometric != PHOTOMETRIC_PALETTE || TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 1;
}

// A strip or tile buffer the header asks for, against the picture's own
// decoded size (at least 24-bit colour, at most four samples of two bytes
// each) and the small allowance that lets small pictures in the usual
// 256 x 256 tiles read.
bool blocks_within_bound(TIFF* tiff, const tiff_layout& layout) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(layout.width) * layout.height;
  const std::uint64_t sample_bytes = layout.bits > 8 ? 2 : 1;
  const std::uint64_t pixel_bytes = std::max<std::uint64_t>(3, std::min<std::uint64_t>(layout.samples, 4) * sample_bytes);
  const std::uint64_t bound = std::max<std::uint64_t>(pixels * pixel_bytes, block_allowance);
  const std::uint64_t block = layout.tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
  return block > 0 && block <= bound;
}

// The layouts the image library decodes itself but into other bytes than
// the tool's reader does (compared kind by kind): a 4-bit greyscale or
// palette picture with an extra sample, 16-bit greyscale with an extra
// sample and 16-bit white-is-zero, in strips or in interleaved tiles (the
// library takes no tiles with separate planes). They keep the library's
// reading.
bool decoded_otherwise_by_library(const tiff_layout& layout) {
  const bool library_layout = !layout.tiled || layout.planar == PLANARCONFIG_CONTIG || layout.samples == 1;
  const bool interleaved = layout.planar == PLANARCONFIG_CONTIG || layout.samples == 1;
  if (!library_layout || layout.used != 1) {
    return false;
  }
  return (layout.bits == 4 && layout.samples > 1 && interleaved) || (layout.bits == 16 && layout.samples > 1) ||
         (layout.bits == 16 && layout.photometric == PHOTOMETRIC_MINISWHITE);
}

// The number of values the directory at `offset` states for each of the
// tags below (0 when a tag is absent), read from the file itself: libtiff
// mends tables of the wrong length as it reads them, the image library's
// decoder does not.
struct stated_counts {
  std::uint64_t bits = 0;
  std::uint64_t offsets = 0;
  std::uint64_t byte_counts = 0;
  bool read = false;
};

std::uint64_t unpack(const std::uint8_t* bytes, int size, bool little_endian) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    const int at = little_endian ? size - 1 - i : i;
    value = (value << 8) | bytes[at];
  }
  return value;
}

stated_counts read_stated_counts(const tiff_stream& in, bool big, bool little_endian, std::uint64_t offset, bool tiled) {
  stated_counts counts;
  const std::uint64_t size = file_size(in.stream);
  const int count_size = big ? 8 : 2;
  const int entry_size = big ? 20 : 12;
  std::uint8_t head[8] = {};
  if (in.start + offset + count_size > size || !seek_file(in.stream, in.start + offset) ||
      std::fread(head, 1, static_cast<std::size_t>(count_size), in.stream) != static_cast<std::size_t>(count_size)) {
    return counts;
  }
  const std::uint64_t entries = unpack(head, count_size, little_endian);
  if (entries > (size - in.start - offset) / static_cast<std::uint64_t>(entry_size)) {
    return counts;
  }
  const std::uint16_t offsets_tag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const std::uint16_t byte_counts_tag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
  std::vector<std::uint8_t> entry(static_cast<std::size_t>(entry_size));
  for (std::uint64_t e = 0; e < entries; ++e) {
    if (std::fread(entry.data(), 1, entry.size(), in.stream) != entry.size()) {
      return counts;
    }
    const auto tag = static_cast<std::uint16_t>(unpack(entry.data(), 2, little_endian));
    const std::uint64_t count = unpack(entry.data() + 4, big ? 8 : 4, little_endian);
    if (tag == TIFFTAG_BITSPERSAMPLE) counts.bits = count;
    if (tag == offsets_tag) counts.offsets = count;
    if (tag == byte_counts_tag) counts.byte_counts = count;
  }
  counts.read = true;
  return counts;
}

// Whether the image library's TIFF decoder may be given this directory:
// its tiles are multiples of 16 as TIFF requires, its strip or tile tables
// have one entry per strip or tile, every sample has the size it states,
// one the library reads, and no strip or tile buffer passes the bound.
bool sound_for_library(TIFF* tiff, const tiff_stream& in) {
  std::uint16_t bits = 0;
  std::uint16_t samples = 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1 ||
      TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &bits) != 1 || width == 0 || height == 0) {
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  const bool known_bits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 32 || bits == 64;
  if (!known_bits || samples < 1 || samples > 8) {
    return false;
  }
  const bool tiled = TIFFIsTiled(tiff) != 0;
  if (tiled) {
    std::uint32_t tile_width = 0;
    std::uint32_t tile_length = 0;
    if (TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) != 1 || TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) != 1 ||
        tile_width == 0 || tile_length == 0 || tile_width % 16 != 0 || tile_length % 16 != 0) {
      return false;
    }
  }
  tiff_layout layout;
  layout.width = width;
  layout.height = height;
  layout.bits = bits;
  layout.samples = samples;
  layout.tiled = tiled;
  if (!blocks_within_bound(tiff, layout)) {
    return false;
  }
  const std::uint64_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  const stated_counts counts =
      read_stated_counts(in, TIFFIsBigTIFF(tiff) != 0, TIFFIsBigEndian(tiff) == 0, TIFFCurrentDirOffset(tiff), tiled);
  return counts.read && counts.bits == samples && counts.offsets == blocks && counts.byte_counts == blocks;
}

}  // namespace

int clamp_to_int(std::uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

tiff_verdict judge_tiff(std::FILE* stream) {
  tiff_stream in{stream, file_position(stream)};
  tiff_verdict verdict;
  TIFF* tiff = open_for_reading(in);
  if (tiff == nullptr) {
    seek_file(stream, in.start);
    return verdict;
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) == 1) {
    verdict.sized = true;
    verdict.width = clamp_to_int(w);
    verdict.height = clamp_to_int(h);
  }
  tiff_layout layout;
  verdict.reader_takes = verdict.sized && read_layout(tiff, layout) && has_colormap(tiff, layout) &&
                         blocks_within_bound(tiff, layout);
  if (verdict.reader_takes && !decoded_otherwise_by_library(layout)) {
    verdict.route = tiff_route::tool_reader;
  } else if (verdict.sized && sound_for_library(tiff, in)) {
    verdict.route = tiff_route::image_library;
  }
  TIFFClose(tiff);
  if (!seek_file(stream, in.start)) {
    verdict.route = tiff_route::refused;
  }
  return verdict;
}

FIBITMAP* load_tiff_with_libtiff(std::FILE* stream, FIBITMAP* (*to_24_bits)(FIBITMAP*)) {
  tiff_stream in{stream, file_position(stream)};
  TIFF* tiff = open_for_reading(in);
  if (tiff == nullptr) {
    return nullptr;
  }
  tiff_layout layout;
  std::vector<RGBQUAD> palette;
  FIBITMAP* picture = nullptr;
  if (read_layout(tiff, layout) && blocks_within_bound(tiff, layout) && read_palette(tiff, layout, palette) &&
      layout.width <= INT32_MAX && layout.height <= INT32_MAX) {
    picture = FreeImage_Allocate(static_cast<int>(layout.width), static_cast<int>(layout.height), 24);
  }
  std::vector<std::uint8_t> block;
  std::vector<std::uint16_t> samples;
  if (picture != nullptr) {
    // A band holds at most the picture's height of rows (a hostile tile may
    // claim more), so its samples never outnumber the picture's own.
    const std::uint64_t block_bytes = layout.tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    try {
      if (block_bytes == 0 || block_bytes > SIZE_MAX / 2) {
        throw std::bad_alloc();
      }
      block.resize(static_cast<std::size_t>(block_bytes));
      samples.resize(static_cast<std::size_t>(layout.width) * std::min(layout.block_height, layout.height) *
                     static_cast<std::size_t>(layout.used));
    } catch (const std::exception&) {
      FreeImage_Unload(picture);
      picture = nullptr;
    }
  }
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(layout.width);
  for (std::uint32_t first = 0; picture != nullptr && first < layout.height; first += layout.block_height) {
    const std::uint32_t count = std::min(layout.block_height, layout.height - first);
    FIBITMAP* band = read_band(tiff, layout, first, count, block, samples) ? band_bitmap(layout, palette, count, samples)
                                                                            : nullptr;
    FIBITMAP* colour = band == nullptr ? nullptr : to_24_bits(band);  // releases the band
    if (colour == nullptr) {
      FreeImage_Unload(picture);
      picture = nullptr;
      break;
    }
    for (std::uint32_t r = 0; r < count; ++r) {
      std::memcpy(FreeImage_GetScanLine(picture, static_cast<int>(layout.height - 1 - (first + r))),
                  FreeImage_GetScanLine(colour, static_cast<int>(count - 1 - r)), row_bytes);
    }
    FreeImage_Unload(colour);
  }
  TIFFClose(tiff);
  return picture;
}
