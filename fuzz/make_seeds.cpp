// Writes the fuzzer's seed corpus into a directory: small valid world maps
// (2:1, 160 x 80, so scale 4 reaches the fill) in the pixel types and
// encodings the tool reads (among them tiled and band-interleaved layouts
// and unusual sample sizes, CMYK, and YCbCr compressed as JPEG), and one of
// the wrong shape.
#include "support/tiff_layouts.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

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

// The seed map's bytes for a layout's samples, cut down or widened to the
// sample size: the same pattern in every layout.
unsigned map_byte(int x, int y, int sample) { return static_cast<unsigned>(x * (sample + 1) + 3 * y) & 255u; }
unsigned map_sample_2(int x, int y, int sample) { return map_byte(x, y, sample) >> 6; }
unsigned map_sample_12(int x, int y, int sample) { return map_byte(x, y, sample) << 4; }
unsigned map_sample_16(int x, int y, int sample) { return map_byte(x, y, sample) << 8; }

bool save_layout(const std::string& path, const tiff_file_layout& layout, unsigned (*value)(int, int, int)) {
  const bool saved = write_tiff_layout(path, 160, 80, layout, value);
  if (!saved) std::fprintf(stderr, "could not write %s\n", path.c_str());
  return saved;
}

// The map as a YCbCr TIFF compressed as JPEG in 16 x 16 tiles, as GIS
// tools store colour imagery (libtiff takes the RGB and stores YCbCr).
bool save_ycbcr_jpeg(const std::string& path, FIBITMAP* map) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  const int W = static_cast<int>(FreeImage_GetWidth(map));
  const int H = static_cast<int>(FreeImage_GetHeight(map));
  set_tiff_fields(tiff, static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H), 3, PHOTOMETRIC_YCBCR,
                  COMPRESSION_JPEG, 0);
  TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
  bool saved = true;
  unsigned char tile[16 * 16 * 3];
  for (int y0 = 0; y0 < H && saved; y0 += 16) {
    for (int x0 = 0; x0 < W && saved; x0 += 16) {
      for (int r = 0; r < 16; ++r) {
        const BYTE* line = FreeImage_GetScanLine(map, H - 1 - std::min(H - 1, y0 + r));
        for (int x = 0; x < 16; ++x) {
          const BYTE* pixel = line + 3 * std::min(W - 1, x0 + x);
          for (int c = 0; c < 3; ++c) tile[(r * 16 + x) * 3 + c] = pixel[2 - c];
        }
      }
      saved = TIFFWriteTile(tiff, tile, static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), 0, 0) >= 0;
    }
  }
  TIFFClose(tiff);
  if (!saved) std::fprintf(stderr, "could not write %s\n", path.c_str());
  return saved;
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
  // Layouts of GIS tools that only libtiff decodes.
  ok &= save_layout(at + "map-tiled-planes.tif", {8, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, map_byte);
  ok &= save_layout(at + "map-tiled-planes-lzw.tif", {8, 4, PHOTOMETRIC_RGB, true, true, COMPRESSION_LZW}, map_byte);
  ok &= save_layout(at + "map-tiled-planes-16.tif", {16, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE},
                    map_sample_16);
  ok &= save_layout(at + "map-strips-planes.tif", {8, 3, PHOTOMETRIC_RGB, true, false, COMPRESSION_LZW}, map_byte);
  ok &= save_layout(at + "map-grey-2.tif", {2, 1, PHOTOMETRIC_MINISBLACK, false, false, COMPRESSION_NONE},
                    map_sample_2);
  ok &= save_layout(at + "map-grey-12-tiled.tif", {12, 1, PHOTOMETRIC_MINISBLACK, false, true, COMPRESSION_LZW},
                    map_sample_12);
  // Colour spaces read through libtiff's own conversions.
  ok &= save_layout(at + "map-cmyk.tif", {8, 4, PHOTOMETRIC_SEPARATED, false, false, COMPRESSION_LZW}, map_byte);
  ok &= save_layout(at + "map-cmyk-tiled-planes.tif", {8, 4, PHOTOMETRIC_SEPARATED, true, true, COMPRESSION_NONE},
                    map_byte);
  ok &= save_ycbcr_jpeg(at + "map-ycbcr-jpeg.tif", map);
  FreeImage_Unload(map);
  return ok ? 0 : 1;
}
