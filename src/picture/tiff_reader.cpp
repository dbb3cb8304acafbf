// The fallback decoder for TIFF layouts the image library cannot decode
// (tiles, separate planes, sample sizes such as 2 or 12 bits): libtiff undoes
// only the layout, into interleaved rows of whole samples; each band of rows
// then fills a bitmap of the image library's own type for those samples,
// and the library's own conversion makes 24-bit colour of it. A map thus
// converts to the same bytes whatever its layout.
#include "picture/tiff_reader.h"

#include "platform/platform.h"

#include <tiffio.h>

#include <algorithm>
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
  for (std::size_t i = 0; i < entries; ++i) {
    palette[i] = RGBQUAD{static_cast<BYTE>(blue[i] >> 8), static_cast<BYTE>(green[i] >> 8),
                         static_cast<BYTE>(red[i] >> 8), 0};
  }
  return true;
}

}  // namespace

bool read_tiff_size_with_libtiff(std::FILE* stream, int& width, int& height) {
  tiff_stream in{stream, file_position(stream)};
  TIFF* tiff = open_for_reading(in);
  if (tiff == nullptr) {
    return false;
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  const bool read = TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h) == 1;
  TIFFClose(tiff);
  if (read) {
    width = static_cast<int>(std::min<std::uint32_t>(w, INT32_MAX));
    height = static_cast<int>(std::min<std::uint32_t>(h, INT32_MAX));
  }
  return read && seek_file(stream, in.start);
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
  if (read_layout(tiff, layout) && read_palette(tiff, layout, palette) && layout.width <= INT32_MAX &&
      layout.height <= INT32_MAX) {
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
