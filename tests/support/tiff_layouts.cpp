/*
 * Builds TIFF fixtures in two ways. The writers that take a path go through libtiff: they set the
 * header fields first, because the block counts, tile numbers and sizes used later depend on them,
 * then fill and write block by block, and report whether the writes succeeded. The handmade
 * builder bypasses libtiff and returns the bytes as a string, so a directory can state what
 * libtiff would not write; the huge-tile fixture is one such call.
 */
#include "support/tiff_layouts.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

void set_tiff_fields(TIFF* tiff, std::uint32_t W, std::uint32_t H, int samples, int photometric, int compression,
                     std::uint32_t rows) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  if (rows > 0) TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
}

// Calls value only for pixels inside the picture and keeps the low `bits` bits of what it returns.
// With separate planes each pass over the picture asks for one sample, otherwise all samples of a
// pixel are asked for together.
bool write_tiff_layout(const std::string& path, int W, int H, const tiff_file_layout& layout,
                       unsigned (*value)(int x, int y, int sample)) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) {
    return false;
  }
  bool written_whole = true;
  const bool planes = layout.separate && layout.samples > 1;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(W));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(H));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  const int colour_samples = layout.photometric == PHOTOMETRIC_RGB         ? 3
                             : layout.photometric == PHOTOMETRIC_SEPARATED ? std::min(layout.samples, 4)
                                                                           : 1;
  // Samples beyond the photometric's own colours must be declared as extra: RGB with 4 samples
  // gives 4 - 3 = 1 alpha entry.
  if (layout.samples > colour_samples) {
    std::vector<std::uint16_t> extra(static_cast<std::size_t>(layout.samples - colour_samples), EXTRASAMPLE_UNASSALPHA);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
  }
  std::vector<std::uint16_t> red, green, blue;
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    // libtiff takes 1 << bits entries from each array, 16 for 4-bit samples, so all three must
    // have that length.
    red.resize(std::size_t{1} << layout.bits);
    green.resize(red.size());
    blue.resize(red.size());
    for (std::size_t i = 0; i < red.size(); ++i) {
      red[i] = static_cast<std::uint16_t>(i * 3001 + 0x0ABC);
      // For 8-bit palettes this goes below zero from i = 27, where the cast wraps -1965 to 63571.
      green[i] = static_cast<std::uint16_t>(65535 - i * 2500);
      blue[i] = static_cast<std::uint16_t>((i * 7919) ^ 0x5A5A);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  // A strip spans the full width, so the x0 loop below runs once for strips.
  const int block_width = layout.tiled ? 16 : W;
  const int block_height = layout.tiled ? 16 : layout.rows > 0 ? layout.rows : H;
  if (layout.tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(block_height));
  }
  const int per_pixel = planes ? 1 : layout.samples;
  // Each row starts on a byte boundary: 5 samples of 12 bits are 60 bits, rounded up to 8 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(block_width) * per_pixel * layout.bits + 7) / 8;
  std::vector<std::uint8_t> block(row_bytes * block_height);
  for (int plane = 0; plane < (planes ? layout.samples : 1); ++plane) {
    for (int y0 = 0; y0 < H; y0 += block_height) {
      for (int x0 = 0; x0 < W; x0 += block_width) {
        // Sub-16-bit samples are ORed in below, so bits left from the previous block would corrupt
        // them; the zeros also pad tiles that reach past the picture's edge.
        std::fill(block.begin(), block.end(), 0);
        for (int r = 0; r < block_height && y0 + r < H; ++r) {
          for (int x = 0; x < block_width && x0 + x < W; ++x) {
            for (int k = 0; k < per_pixel; ++k) {
              const unsigned v = value(x0 + x, y0 + r, planes ? plane : k);
              const std::size_t index = static_cast<std::size_t>(x) * per_pixel + k;
              std::uint8_t* row = block.data() + r * row_bytes;
              if (layout.bits == 16) {
                // Stored in the host's byte order, which is what libtiff expects of 16-bit samples
                // in memory.
                const auto wide = static_cast<std::uint16_t>(v);
                std::memcpy(row + 2 * index, &wide, 2);
              } else {
                // Packs the highest bit first, across byte boundaries: the second 12-bit sample
                // starts at bit 12, that is at mask 0x08 of byte 1.
                for (int b = 0; b < layout.bits; ++b) {
                  const std::size_t bit = index * layout.bits + b;
                  if ((v >> (layout.bits - 1 - b)) & 1u) row[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
                }
              }
            }
          }
        }
        // Tiles are written at full size even at the edges, but the last strip holds only the rows
        // left: 40 rows in strips of 7 end with one of 5.
        const tmsize_t size = layout.tiled ? static_cast<tmsize_t>(block.size())
                                         : static_cast<tmsize_t>(row_bytes * std::min(block_height, H - y0));
        const tmsize_t written_size =
            layout.tiled
                ? TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, x0, y0, 0, static_cast<std::uint16_t>(plane)),
                                       block.data(), size)
                : TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, y0, static_cast<std::uint16_t>(plane)),
                                        block.data(), size);
        written_whole = written_whole && written_size == size;
      }
    }
  }
  TIFFClose(tiff);
  return written_whole;
}

std::string handmade_tiff(std::vector<tiff_entry> entries, const std::string& pixels) {
  // TIFF directories are in ascending tag order; the stable sort keeps repeated tags in the order
  // given.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const tiff_entry& a, const tiff_entry& b) { return a.tag < b.tag; });
  auto put = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::uint32_t directory_size = 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  std::uint32_t extra_size = 0;
  for (const tiff_entry& e : entries) {
    // Values of at most 4 bytes sit in the entry itself. This must agree with the choice made when
    // the entries are written, or the pixel offset is wrong.
    const std::uint32_t size = static_cast<std::uint32_t>(e.values.size()) * (e.type == 3 ? 2 : 4);
    if (size > 4) extra_size += size;
  }
  // Known before any entry is written, since entries may refer to it.
  const std::uint32_t pixels_offset = 8 + directory_size + extra_size;
  // The explicit length keeps the NUL, at which a plain C string would end.
  std::string out = std::string("II*\0", 4);
  put(out, 8, 4);
  std::string extra;
  put(out, static_cast<std::uint32_t>(entries.size()), 2);
  for (const tiff_entry& e : entries) {
    const int width = e.type == 3 ? 2 : 4;
    std::string values;
    for (std::uint32_t v : e.values) {
      // pixels_at is tested first because it also lies above pixels_after(0). Ordinary values must
      // therefore stay below 0xFFF00000.
      put(values, v == pixels_at ? pixels_offset : v >= pixels_after(0) ? pixels_offset + (v - pixels_after(0)) : v, width);
    }
    put(out, e.tag, 2);
    put(out, e.type, 2);
    put(out, static_cast<std::uint32_t>(e.values.size()), 4);
    if (values.size() <= 4) {
      values.resize(4, '\0');
      out += values;
    } else {
      // Taken before appending, so it points at where this entry's values are about to land.
      put(out, 8 + directory_size + static_cast<std::uint32_t>(extra.size()), 4);
      extra += values;
    }
  }
  // A zero offset to the next directory ends the chain.
  put(out, 0, 4);
  return out + extra + pixels;
}

// Ten entries make a directory of 126 bytes and the three SHORTs of tag 258 add 6, so the pixels
// start at 8 + 126 + 6 = 140. Tag 325 must match the length of the string.
std::string huge_tile_tiff() {
  return handmade_tiff({{256, 3, {64}}, {257, 3, {32}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                        {277, 3, {3}}, {322, 4, {65536}}, {323, 4, {65536}}, {324, 4, {pixels_at}}, {325, 4, {64}}},
                       std::string(64, '\x55'));
}

bool write_tiff_with_garbage_block(const std::string& path, std::uint32_t W, std::uint32_t H, int samples,
                                   int photometric, std::uint32_t rows, std::uint32_t garbage_at,
                                   const std::string& garbage) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  const bool tiled = rows == 0;
  set_tiff_fields(tiff, W, H, samples, photometric, COMPRESSION_LZW, rows);
  if (tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
  }
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::vector<std::uint8_t> block(static_cast<std::size_t>(tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff)));
  bool written = true;
  // Stops at the first failed block. A garbage_at past the last block leaves every block
  // decodable.
  for (std::uint32_t b = 0; b < blocks && written; ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + b);
    auto* bytes = const_cast<char*>(garbage.data());
    const auto size = static_cast<tmsize_t>(garbage.size());
    if (b == garbage_at) {
      // The raw calls skip the LZW encoder, so the garbage reaches the file as given.
      written = (tiled ? TIFFWriteRawTile(tiff, b, bytes, size) : TIFFWriteRawStrip(tiff, b, bytes, size)) > 0;
    } else if (tiled) {
      written = TIFFWriteEncodedTile(tiff, b, block.data(), static_cast<tmsize_t>(block.size())) > 0;
    } else {
      written = TIFFWriteEncodedStrip(tiff, b, block.data(), static_cast<tmsize_t>(block.size())) > 0;
    }
  }
  TIFFClose(tiff);
  return written;
}
