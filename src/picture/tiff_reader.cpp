// The TIFF side of reading. libtiff reads the directory; the tool's reader
// undoes only the layout (strips or tiles, planes, sample sizes such as 2
// or 12 bits) into interleaved rows of whole samples; each band of rows
// then fills a bitmap of the image library's own type for those samples,
// and the library's own conversion makes 24-bit colour of it. A map thus
// converts to the same bytes whatever its layout.
#include "picture/tiff_reader.h"

#include "picture/data_checks.h"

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

// libtiff's reading procedures on the one open file, by offset (the TIFF
// starts at `start`): each handle keeps a position of its own, so handles
// on several threads never disturb each other, and the stream is never moved.
struct positioned_file {
  std::FILE* stream;
  std::uint64_t start;
  std::uint64_t size;  // from the start on
  std::uint64_t position = 0;
};

positioned_file positioned_at_stream(std::FILE* stream) {
  const std::uint64_t start = file_position(stream);
  const std::uint64_t size = file_size(stream);
  return positioned_file{stream, start, size > start ? size - start : 0};
}

tmsize_t positioned_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<positioned_file*>(handle);
  const std::size_t got = read_file_at(file->stream, file->start + file->position, buffer, static_cast<std::size_t>(size));
  file->position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t no_writing(thandle_t, void*, tmsize_t) { return 0; }

toff_t positioned_seek(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<positioned_file*>(handle);
  if (origin == SEEK_SET) {
    file->position = offset;
  } else if (origin == SEEK_CUR) {
    file->position += offset;
  } else {
    file->position = file->size + offset;
  }
  return file->position;
}

int nothing_to_close(thandle_t) { return 0; }
toff_t positioned_size(thandle_t handle) { return static_cast<positioned_file*>(handle)->size; }
int no_mapping(thandle_t, void**, toff_t*) { return 0; }
void no_unmapping(thandle_t, void*, toff_t) {}

TIFF* open_for_reading(positioned_file& file) {
  return TIFFClientOpen("picture", "rm", &file, positioned_read, no_writing, positioned_seek, nothing_to_close,
                        positioned_size, no_mapping, no_unmapping);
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

// Takes the samples in use out of one block's rows (`count` rows of
// `columns` pixels, `row_bytes` apart; for separate planes one plane's
// samples) into `samples`: `used` samples per pixel, each a whole number.
void take_samples(const tiff_layout& layout, const std::uint8_t* block, std::uint64_t row_bytes, std::uint32_t count,
                  std::uint32_t columns, int plane, std::uint16_t* samples) {
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
  const int per_block_pixel = separate ? 1 : layout.samples;
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint8_t* row = block + r * row_bytes;
    std::uint16_t* out = samples + static_cast<std::size_t>(r) * columns * layout.used;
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

// `count` rows of `columns` pixels of samples as a bitmap of the image
// library's own type for them: 8-bit greyscale or palette, 24-bit colour,
// 16-bit greyscale or 48-bit colour. Row 0 of the band is its top row. The
// library's conversions work pixel by pixel, so a picture converted in
// pieces gives the bytes of the picture converted whole.
FIBITMAP* band_bitmap(const tiff_layout& layout, const std::vector<RGBQUAD>& palette, std::uint32_t columns,
                      std::uint32_t count, const std::uint16_t* samples) {
  const int W = static_cast<int>(columns);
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
    const std::uint16_t* in = samples + static_cast<std::size_t>(r) * W * layout.used;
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
  std::uint64_t colormap = 0;
  int photometric = -1;  // as stated (libtiff may read another for a file that lacks what its own needs)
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

stated_counts read_stated_counts(TIFF* tiff, const positioned_file& in) {
  stated_counts counts;
  const bool big = TIFFIsBigTIFF(tiff) != 0;
  const bool little_endian = TIFFIsBigEndian(tiff) == 0;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint64_t offset = TIFFCurrentDirOffset(tiff);
  const int count_size = big ? 8 : 2;
  const int entry_size = big ? 20 : 12;
  std::uint8_t head[8] = {};
  if (offset + count_size > in.size ||
      read_file_at(in.stream, in.start + offset, head, static_cast<std::size_t>(count_size)) !=
          static_cast<std::size_t>(count_size)) {
    return counts;
  }
  const std::uint64_t entries = unpack(head, count_size, little_endian);
  if (entries > (in.size - offset - count_size) / static_cast<std::uint64_t>(entry_size)) {
    return counts;
  }
  const std::uint16_t offsets_tag = tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
  const std::uint16_t byte_counts_tag = tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
  std::vector<std::uint8_t> entry(static_cast<std::size_t>(entry_size));
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = in.start + offset + count_size + e * static_cast<std::uint64_t>(entry_size);
    if (read_file_at(in.stream, at, entry.data(), entry.size()) != entry.size()) {
      return counts;
    }
    const auto tag = static_cast<std::uint16_t>(unpack(entry.data(), 2, little_endian));
    const std::uint64_t count = unpack(entry.data() + 4, big ? 8 : 4, little_endian);
    if (tag == TIFFTAG_BITSPERSAMPLE) counts.bits = count;
    if (tag == offsets_tag) counts.offsets = count;
    if (tag == byte_counts_tag) counts.byte_counts = count;
    if (tag == TIFFTAG_COLORMAP) counts.colormap = count;
    if (tag == TIFFTAG_PHOTOMETRIC && count == 1) {
      counts.photometric = static_cast<int>(unpack(entry.data() + (big ? 12 : 8), 2, little_endian));
    }
  }
  counts.read = true;
  return counts;
}

// Kinds the image library would read as something they are not: a palette
// picture without its colour map (as greyscale), Lab colour (as RGB) and
// signed samples (as unsigned). They are refused.
bool read_as_something_else(TIFF* tiff, const stated_counts& stated) {
  std::uint16_t photometric = 0;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    return false;
  }
  const bool lab = photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB ||
                   photometric == PHOTOMETRIC_ITULAB;
  // libtiff reads a palette picture without a colour map as greyscale: the
  // directory itself tells.
  const bool palette_without_map =
      (photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) != 1) ||
      (stated.photometric == PHOTOMETRIC_PALETTE && stated.colormap == 0);
  return lab || palette_without_map || format == SAMPLEFORMAT_INT;
}

// Whether the image library's TIFF decoder may be given this directory:
// its tiles are multiples of 16 as TIFF requires, its strip or tile tables
// have one entry per strip or tile, every sample has the size it states,
// one the library reads, and no strip or tile buffer passes the bound.
bool sound_for_library(TIFF* tiff, const stated_counts& counts) {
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
  return counts.read && counts.bits == samples && counts.offsets == blocks && counts.byte_counts == blocks;
}

}  // namespace

int clamp_to_int(std::uint64_t value) { return value > INT_MAX ? INT_MAX : static_cast<int>(value); }

tiff_verdict judge_tiff(std::FILE* stream) {
  positioned_file in = positioned_at_stream(stream);
  tiff_verdict verdict;
  TIFF* tiff = open_for_reading(in);
  if (tiff == nullptr) {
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
  const stated_counts stated = read_stated_counts(tiff, in);
  if (read_as_something_else(tiff, stated)) {
    verdict.reader_takes = false;
  } else if (verdict.reader_takes && !decoded_otherwise_by_library(layout)) {
    verdict.route = tiff_route::tool_reader;
  } else if (verdict.sized && sound_for_library(tiff, stated)) {
    verdict.route = tiff_route::image_library;
  }
  TIFFClose(tiff);
  return verdict;
}

namespace {


// Strips larger than this are read row by row rather than held whole.
constexpr std::uint64_t largest_held_strip = 8u << 20;

// A unit has at least this many rows where its blocks allow it, so that the
// pipeline hands out units, not single rows.
constexpr std::uint32_t unit_rows_wanted = 32;

}  // namespace

struct tiff_decoder {
  tiff_layout layout;
  std::vector<RGBQUAD> palette;
  bool by_scanline = false;
  std::uint32_t unit_rows = 0;
  int planes = 1;
  std::uint64_t block_bytes = 0;
  std::uint64_t block_row_bytes = 0;  // bytes of one row of a block (of one plane)
  struct worker {
    std::vector<std::unique_ptr<positioned_file>> files;  // one per handle
    std::vector<TIFF*> handles;                          // one, or one per plane when reading by scanline
    std::vector<std::uint8_t> block;
    std::vector<std::uint16_t> samples;
    std::uint32_t next_row = 0;                          // by scanline: the next row each handle gives
  };
  std::vector<worker> workers;
};

void tiff_decoder_closer::operator()(tiff_decoder* decoder) const {
  for (auto& worker : decoder->workers) {
    for (TIFF* handle : worker.handles) TIFFClose(handle);
  }
  delete decoder;
}

tiff_decoder_ptr open_tiff_decoder(std::FILE* stream, unsigned workers) {
  tiff_decoder_ptr decoder(new (std::nothrow) tiff_decoder);
  if (decoder == nullptr) {
    return nullptr;
  }
  const positioned_file file = positioned_at_stream(stream);
  const auto open_handle = [&](tiff_decoder::worker& worker) -> TIFF* {
    worker.files.push_back(std::make_unique<positioned_file>(file));
    TIFF* handle = open_for_reading(*worker.files.back());
    if (handle != nullptr) worker.handles.push_back(handle);
    return handle;
  };
  tiff_layout& layout = decoder->layout;
  try {
    decoder->workers.resize(1);
    TIFF* first = open_handle(decoder->workers[0]);
    if (first == nullptr || !read_layout(first, layout) || !has_colormap(first, layout) ||
        !blocks_within_bound(first, layout) || !read_palette(first, layout, decoder->palette) ||
        layout.width > INT32_MAX || layout.height > INT32_MAX) {
      return nullptr;
    }
    const bool separate = layout.planar == PLANARCONFIG_SEPARATE && layout.samples > 1;
    decoder->planes = separate ? layout.used : 1;
    decoder->block_bytes = layout.tiled ? TIFFTileSize64(first) : TIFFStripSize64(first);
    const int per_block_pixel = separate ? 1 : layout.samples;
    decoder->by_scanline = !layout.tiled && decoder->block_bytes > largest_held_strip;
    const std::uint32_t width = decoder->by_scanline ? layout.width : layout.block_width;
    decoder->block_row_bytes = (static_cast<std::uint64_t>(width) * per_block_pixel * layout.bits + 7) / 8;
    if (decoder->by_scanline) {
      decoder->block_row_bytes = static_cast<std::uint64_t>(TIFFScanlineSize64(first));
      decoder->unit_rows = std::min(layout.height, unit_rows_wanted);
    } else {
      const std::uint32_t block_rows = std::min(layout.block_height, layout.height);
      decoder->unit_rows = std::min(layout.height, block_rows * std::max(1u, unit_rows_wanted / block_rows));
    }
    // Each worker's handles and buffers: one block of each plane, or a few
    // scanlines of each, and the samples of one block of rows.
    const unsigned count = decoder->by_scanline ? 1 : std::max(1u, workers);
    decoder->workers.resize(count);
    for (unsigned w = 0; w < count; ++w) {
      tiff_decoder::worker& worker = decoder->workers[w];
      const int handles = decoder->by_scanline ? decoder->planes : 1;
      while (static_cast<int>(worker.handles.size()) < handles) {
        if (open_handle(worker) == nullptr) return nullptr;
      }
      const std::uint64_t held = decoder->by_scanline ? decoder->block_row_bytes : decoder->block_bytes;
      worker.block.resize(static_cast<std::size_t>(held) * decoder->planes);
      const std::uint32_t sample_rows = decoder->by_scanline ? decoder->unit_rows : std::min(layout.block_height, layout.height);
      worker.samples.resize(static_cast<std::size_t>(width) * sample_rows * layout.used);
    }
  } catch (const std::exception&) {
    return nullptr;
  }
  return decoder;
}

tiff_units units_of(const tiff_decoder* decoder) {
  return tiff_units{static_cast<int>(decoder->layout.width), static_cast<int>(decoder->layout.height),
                    static_cast<int>(decoder->unit_rows), !decoder->by_scanline};
}

namespace {

// Converts `count` rows of `columns` samples to 24-bit colour and copies
// them into the rows at column `x0`.
bool convert_into(const tiff_decoder& decoder, const std::uint16_t* samples, std::uint32_t columns, std::uint32_t count,
                  std::uint8_t* const* rows, std::uint32_t x0) {
  FIBITMAP* band = band_bitmap(decoder.layout, decoder.palette, columns, count, samples);
  FIBITMAP* colour = band == nullptr ? nullptr : as_24_bit_colour(band);  // releases the band
  if (colour == nullptr) {
    return false;
  }
  for (std::uint32_t r = 0; r < count; ++r) {
    std::memcpy(rows[r] + 3 * static_cast<std::size_t>(x0), FreeImage_GetScanLine(colour, static_cast<int>(count - 1 - r)),
                3 * static_cast<std::size_t>(columns));
  }
  FreeImage_Unload(colour);
  return true;
}

// One row of blocks (strips, or tiles across the width), every plane, into
// `rows` from file row `first`.
bool decode_block_row(tiff_decoder& decoder, tiff_decoder::worker& worker, std::uint32_t first, std::uint32_t count,
                      std::uint8_t* const* rows) {
  const tiff_layout& layout = decoder.layout;
  TIFF* handle = worker.handles[0];
  for (std::uint32_t x0 = 0; x0 < layout.width; x0 += layout.block_width) {
    const std::uint32_t columns = std::min(layout.block_width, layout.width - x0);
    for (int plane = 0; plane < decoder.planes; ++plane) {
      std::uint8_t* block = worker.block.data() + static_cast<std::size_t>(decoder.block_bytes) * plane;
      const auto p = static_cast<std::uint16_t>(plane);
      const tmsize_t got =
          layout.tiled ? TIFFReadEncodedTile(handle, TIFFComputeTile(handle, x0, first, 0, p), block,
                                             static_cast<tmsize_t>(decoder.block_bytes))
                       : TIFFReadEncodedStrip(handle, TIFFComputeStrip(handle, first, p), block,
                                              static_cast<tmsize_t>(decoder.block_bytes));
      if (got < static_cast<tmsize_t>(decoder.block_row_bytes * count)) {
        return false;
      }
      take_samples(layout, block, decoder.block_row_bytes, count, columns, plane, worker.samples.data());
    }
    if (!convert_into(decoder, worker.samples.data(), columns, count, rows, x0)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool decode_tiff_unit(tiff_decoder* decoder, unsigned worker_index, int unit, std::uint8_t* const* rows) {
  const tiff_layout& layout = decoder->layout;
  tiff_decoder::worker& worker = decoder->workers[decoder->by_scanline ? 0 : worker_index];
  const std::uint32_t first = static_cast<std::uint32_t>(unit) * decoder->unit_rows;
  const std::uint32_t end = std::min(layout.height, first + decoder->unit_rows);
  if (decoder->by_scanline) {
    // In order: each handle decodes its plane's strip from where it stopped.
    if (first != worker.next_row) {
      return false;
    }
    for (std::uint32_t row = first; row < end; ++row) {
      for (int plane = 0; plane < decoder->planes; ++plane) {
        std::uint8_t* line = worker.block.data() + static_cast<std::size_t>(decoder->block_row_bytes) * plane;
        if (TIFFReadScanline(worker.handles[static_cast<std::size_t>(plane)], line, row,
                             static_cast<std::uint16_t>(plane)) != 1) {
          return false;
        }
        take_samples(layout, line, decoder->block_row_bytes, 1, layout.width, plane,
                     worker.samples.data() + static_cast<std::size_t>(row - first) * layout.width * layout.used);
      }
    }
    worker.next_row = end;
    return convert_into(*decoder, worker.samples.data(), layout.width, end - first, rows, 0);
  }
  for (std::uint32_t row = first; row < end; row += layout.block_height) {
    const std::uint32_t count = std::min(layout.block_height, end - row);
    if (!decode_block_row(*decoder, worker, row, count, rows + (row - first))) {
      return false;
    }
  }
  return true;
}

FIBITMAP* load_tiff_with_libtiff(std::FILE* stream) {
  const tiff_decoder_ptr decoder = open_tiff_decoder(stream, 1);
  if (decoder == nullptr) {
    return nullptr;
  }
  const tiff_units units = units_of(decoder.get());
  FIBITMAP* picture = FreeImage_Allocate(units.W, units.H, 24);
  if (picture == nullptr) {
    return nullptr;
  }
  std::vector<std::uint8_t*> rows;
  for (int first = 0, unit = 0; first < units.H; first += units.unit_rows, ++unit) {
    rows.clear();
    for (int f = first; f < std::min(units.H, first + units.unit_rows); ++f) {
      rows.push_back(FreeImage_GetScanLine(picture, units.H - 1 - f));
    }
    if (!decode_tiff_unit(decoder.get(), 0, unit, rows.data())) {
      FreeImage_Unload(picture);
      return nullptr;
    }
  }
  return picture;
}

bool tiff_blocks_decode(std::FILE* stream) {
  positioned_file in = positioned_at_stream(stream);
  TIFF* tiff = open_for_reading(in);
  bool decoded = tiff != nullptr;
  if (decoded) {
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const tmsize_t size = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    std::vector<std::uint8_t> block;
    try {
      block.resize(static_cast<std::size_t>(std::max<tmsize_t>(size, 1)));
    } catch (const std::exception&) {
      decoded = false;
    }
    for (std::uint32_t b = 0; decoded && b < blocks; ++b) {
      decoded = (tiled ? TIFFReadEncodedTile(tiff, b, block.data(), size) : TIFFReadEncodedStrip(tiff, b, block.data(), size)) >= 0;
    }
    TIFFClose(tiff);
  }
  return decoded;
}
