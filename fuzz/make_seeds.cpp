// Writes the fuzzer's seed corpus into a directory: small valid world maps
// (2:1, 160 x 80, so scale 4 reaches the fill) in the pixel types and
// encodings the tool reads (among them tiled and band-interleaved layouts
// and unusual sample sizes that only libtiff decodes), and one of the wrong
// shape.
#include <FreeImage.h>
#include <tiffio.h>

#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

namespace {

FIBITMAP* coded_map(int W, int H) {
  FIBITMAP* map = FreeImage_Allocate(W, H, 24);
  for (int row = 0; row < H; ++row) {
    BYTE* line = FreeImage_GetScanLine(map, row);
    for (int column = 0; column < W; ++column) {
      line[3 * column + 0] = static_cast<BYTE>(column);
      line[3 * column + 1] = static_cast<BYTE>(row * 3);
      line[3 * column + 2] = static_cast<BYTE>(column + row);
    }
  }
  return map;
}

bool save(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& path, int flags = 0) {
  const bool saved = FreeImage_Save(format, picture, path.c_str(), flags) != FALSE;
  if (!saved) std::fprintf(stderr, "could not write %s\n", path.c_str());
  FreeImage_Unload(picture);
  return saved;
}

// A 160 x 80 map in a layout of GIS tools that only libtiff decodes: 16 x 16
// tiles or strips of 7 rows, one plane per sample or interleaved, samples
// of `bits` bits (the map's bytes cut down to them).
bool save_layout(const std::string& path, int bits, int samples, bool tiled, bool planes, int compression) {
  const int W = 160, H = 80;
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  if (samples == 4) {
    const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
  }
  const int block_width = tiled ? 16 : W;
  const int block_height = tiled ? 16 : 7;
  if (tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
  }
  const int per_pixel = planes ? 1 : samples;
  const std::size_t row_bytes = (static_cast<std::size_t>(block_width) * per_pixel * bits + 7) / 8;
  std::vector<unsigned char> block(row_bytes * block_height);
  bool ok = true;
  for (int plane = 0; plane < (planes ? samples : 1); ++plane) {
    for (int y0 = 0; y0 < H; y0 += block_height) {
      for (int x0 = 0; x0 < W; x0 += block_width) {
        std::fill(block.begin(), block.end(), 0);
        for (int r = 0; r < block_height && y0 + r < H; ++r) {
          for (std::size_t i = 0; i < static_cast<std::size_t>(block_width) * per_pixel; ++i) {
            const unsigned byte = static_cast<unsigned>((x0 + i / per_pixel) * (plane + i % per_pixel + 1) + 3 * (y0 + r));
            const unsigned v = bits >= 8 ? (byte & 255u) << (bits - 8) : (byte & 255u) >> (8 - bits);
            for (int b = 0; b < bits; ++b) {
              const std::size_t bit = i * bits + b;
              if ((v >> (bits - 1 - b)) & 1u) block[r * row_bytes + bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
            }
          }
        }
        const auto index = static_cast<std::uint32_t>(tiled ? TIFFComputeTile(tiff, x0, y0, 0, plane)
                                                            : TIFFComputeStrip(tiff, y0, plane));
        const tmsize_t size = static_cast<tmsize_t>(tiled ? block.size() : row_bytes * std::min(block_height, H - y0));
        ok = ok && (tiled ? TIFFWriteEncodedTile(tiff, index, block.data(), size)
                          : TIFFWriteEncodedStrip(tiff, index, block.data(), size)) == size;
      }
    }
  }
  TIFFClose(tiff);
  if (!ok) std::fprintf(stderr, "could not write %s\n", path.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string at = std::string(argv[1]) + "/";
  FIBITMAP* map = coded_map(160, 80);
  bool ok = true;
  ok &= save(FreeImage_Clone(map), FIF_JPEG, at + "map.jpg");
  ok &= save(FreeImage_Clone(map), FIF_JPEG, at + "map-progressive.jpg", JPEG_PROGRESSIVE | JPEG_QUALITYGOOD);
  ok &= save(FreeImage_Clone(map), FIF_TIFF, at + "map.tif");
  ok &= save(FreeImage_Clone(map), FIF_TIFF, at + "map-plain.tif", TIFF_NONE);
  ok &= save(FreeImage_Clone(map), FIF_TIFF, at + "map-packbits.tif", TIFF_PACKBITS);
  ok &= save(FreeImage_ConvertToGreyscale(map), FIF_TIFF, at + "map-grey.tif");
  ok &= save(FreeImage_ConvertTo32Bits(map), FIF_TIFF, at + "map-rgba.tif");
  ok &= save(FreeImage_ColorQuantize(map, FIQ_WUQUANT), FIF_TIFF, at + "map-palette.tif");
  ok &= save(FreeImage_Threshold(map, 128), FIF_TIFF, at + "map-1bit.tif");
  ok &= save(FreeImage_ConvertToType(map, FIT_RGB16), FIF_TIFF, at + "map-rgb16.tif");
  FIBITMAP* grey = FreeImage_ConvertToGreyscale(map);
  ok &= save(FreeImage_ConvertToType(grey, FIT_UINT16), FIF_TIFF, at + "map-grey16.tif");
  FreeImage_Unload(grey);
  ok &= save(coded_map(160, 81), FIF_TIFF, at + "wrong-shape.tif");
  ok &= save_layout(at + "map-tiled-planes.tif", 8, 3, true, true, COMPRESSION_NONE);
  ok &= save_layout(at + "map-tiled-planes-lzw.tif", 8, 4, true, true, COMPRESSION_LZW);
  ok &= save_layout(at + "map-tiled-planes-16.tif", 16, 3, true, true, COMPRESSION_NONE);
  ok &= save_layout(at + "map-strips-planes.tif", 8, 3, false, true, COMPRESSION_LZW);
  ok &= save_layout(at + "map-grey-2.tif", 2, 1, false, false, COMPRESSION_NONE);
  ok &= save_layout(at + "map-grey-12-tiled.tif", 12, 1, true, false, COMPRESSION_LZW);
  FreeImage_Unload(map);
  return ok ? 0 : 1;
}
