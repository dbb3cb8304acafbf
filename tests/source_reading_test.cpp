// The source as the tool reads it, kind by kind, against the image
// library's whole load (the reference for what a decoded picture is) or,
// where the library's reading is plainly wrong, libtiff's own RGBA reading.
#include "picture/picture_access.h"

#include "support/cmyk_jpeg.h"
#include "support/in_memory.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

class Reading : public InScratchDirectory {
 protected:
  void SetUp() override {
    prepare_image_library();
    InScratchDirectory::SetUp();
  }
};

unsigned mixed_value(int x, int y, int s) { return static_cast<unsigned>(x * 37 + y * 91 + s * 53 + x * y); }

// The grey a W x H picture of mixed_value samples shows in its first sample
// of `bits` bits (4: repeated to 8 bits; 16: the high byte), packed row 1
// first.
std::vector<std::uint8_t> first_sample_as_grey(int W, int H, int bits, bool white_is_zero) {
  std::vector<std::uint8_t> bytes;
  for (int y = H - 1; y >= 0; --y) {
    for (int x = 0; x < W; ++x) {
      const unsigned v = mixed_value(x, y, 0) & ((1u << bits) - 1);
      unsigned grey = bits == 4 ? v * 17 : v >> (bits - 8);
      if (white_is_zero) grey = 255 - grey;
      bytes.insert(bytes.end(), 3, static_cast<std::uint8_t>(grey));
    }
  }
  return bytes;
}

// A smooth picture with detail, as maps are: JPEG's artefacts then differ
// between decoder settings, which the comparison must see.
FIBITMAP* map_like_picture(int W, int H) {
  FIBITMAP* picture = FreeImage_Allocate(W, H, 24);
  for (int y = 0; y < H; ++y) {
    BYTE* line = FreeImage_GetScanLine(picture, y);
    for (int x = 0; x < W; ++x) {
      line[3 * x] = static_cast<BYTE>(128 + 100 * std::sin(x * 0.11) * std::cos(y * 0.07));
      line[3 * x + 1] = static_cast<BYTE>((x * y) % 251);
      line[3 * x + 2] = static_cast<BYTE>(x * 255 / W);
    }
  }
  return picture;
}

// Writes a TIFF with libtiff: the fields are set by `setup`, then every strip
// or tile gets the bytes `fill` makes for it (as many as libtiff's own size
// of that block).
bool write_tiff(const std::string& path, const std::function<void(TIFF*)>& setup,
                const std::function<void(TIFF*, std::uint32_t block, std::vector<std::uint8_t>&)>& fill) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  setup(tiff);
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  bool written = true;
  for (std::uint32_t b = 0; b < blocks && written; ++b) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff)));
    fill(tiff, b, bytes);
    written = (tiled ? TIFFWriteEncodedTile(tiff, b, bytes.data(), static_cast<tmsize_t>(bytes.size()))
                     : TIFFWriteEncodedStrip(tiff, b, bytes.data(), static_cast<tmsize_t>(bytes.size()))) >= 0;
  }
  TIFFClose(tiff);
  return written;
}

void noise_bytes(std::uint32_t seed, std::vector<std::uint8_t>& bytes) {
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
}

// ---- Every kind gives the library's bytes -----------------------------------

// Pictures of odd widths (rows the library pads) and other pixel types come
// out as the library's 24-bit colour rows, packed.
TEST_F(Reading, PixelTypesGiveTheLibrarysRows) {
  struct Kind {
    const char* name;
    FIBITMAP* (*make)();
  } kinds[] = {
      {"6 x 3 colour", [] { return coded_picture(6, 3); }},
      {"10 x 5 colour", [] { return noise_picture(10, 5, 3); }},
      {"8-bit palette",
       [] {
         FIBITMAP* p = FreeImage_Allocate(6, 3, 8);
         RGBQUAD* palette = FreeImage_GetPalette(p);
         for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
         for (int y = 0; y < 3; ++y)
           for (int x = 0; x < 6; ++x) FreeImage_GetScanLine(p, y)[x] = static_cast<BYTE>(x * 40 + y);
         return p;
       }},
      {"1-bit",
       [] {
         FIBITMAP* p = FreeImage_Allocate(6, 3, 1);
         RGBQUAD* palette = FreeImage_GetPalette(p);
         palette[0] = RGBQUAD{0, 0, 0, 0};
         palette[1] = RGBQUAD{255, 255, 255, 0};
         FreeImage_GetScanLine(p, 0)[0] = 0x40;
         return p;
       }},
      {"32-bit RGBA",
       [] {
         FIBITMAP* p = FreeImage_Allocate(6, 3, 32);
         for (int i = 0; i < 6 * 3 * 4; ++i) FreeImage_GetBits(p)[i] = static_cast<BYTE>(i * 11);
         return p;
       }},
      {"48-bit RGB",
       [] {
         FIBITMAP* p = FreeImage_AllocateT(FIT_RGB16, 6, 3);
         FIRGB16* pixel = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(p, 0)) + 1;
         *pixel = FIRGB16{0x1234, 0x5678, 0x9ABC};
         return p;
       }},
      {"16-bit greyscale",
       [] {
         FIBITMAP* p = FreeImage_AllocateT(FIT_UINT16, 6, 3);
         reinterpret_cast<unsigned short*>(FreeImage_GetScanLine(p, 0))[1] = 0xC8FF;
         return p;
       }},
  };
  for (const Kind& kind : kinds) {
    FIBITMAP* made = kind.make();
    write_picture(made, FIF_TIFF, "kind.tif");
    FreeImage_Unload(made);
    const decoded_picture ours = decode_picture("kind.tif");
    ASSERT_EQ(ours.outcome, source_outcome::ready) << kind.name;
    const std::vector<std::uint8_t> expected = library_reading("kind.tif");
    ASSERT_FALSE(expected.empty()) << kind.name;
    EXPECT_TRUE(ours.bytes == expected) << kind.name;
  }
  // One known pixel: 16-bit grey keeps its high byte.
  FIBITMAP* grey = FreeImage_AllocateT(FIT_UINT16, 4, 2);
  reinterpret_cast<unsigned short*>(FreeImage_GetScanLine(grey, 0))[1] = 0xC8FF;
  write_picture(grey, FIF_TIFF, "grey.tif");
  FreeImage_Unload(grey);
  const decoded_picture ours = decode_picture("grey.tif");
  ASSERT_EQ(ours.bytes.size(), 24u);
  EXPECT_EQ(ours.bytes[3], 0xC8);
  EXPECT_EQ(ours.bytes[5], 0xC8);
}

// Every TIFF layout and sample kind, strips, planes and tiles, plain, LZW
// and deflate, gives the library's bytes; the kinds the library reads
// plainly wrong give the correct reading instead: the grey of the first
// sample for a 4-bit picture with an extra sample (read by the library as
// one 8-bit index), 16-bit grey with an extra sample (read as colour) and
// 16-bit white-is-zero (read as black-is-zero); libtiff's RGBA reading for
// CMYK in tiles (its inks read as colours). Each kind in strips of 7 rows
// at 80 x 40, and at 400 x 200 in strips of all rows, which libtiff chops
// into its own as it reads an uncompressed one past 8 KiB.
TEST_F(Reading, TiffKindsGiveTheLibrarysBytes) {
  struct Kind {
    int bits, samples, photometric;
    bool separate, tiled;
    bool libtiff_reference;
  } kinds[] = {
      {1, 1, PHOTOMETRIC_MINISBLACK, false, false, false},
      {1, 1, PHOTOMETRIC_MINISWHITE, false, true, false},
      {4, 1, PHOTOMETRIC_MINISBLACK, false, false, false},
      {4, 1, PHOTOMETRIC_MINISWHITE, false, true, false},
      {8, 1, PHOTOMETRIC_MINISBLACK, false, false, false},
      {8, 2, PHOTOMETRIC_MINISWHITE, false, false, false},
      {8, 2, PHOTOMETRIC_MINISBLACK, true, false, false},
      {16, 1, PHOTOMETRIC_MINISBLACK, false, true, false},
      {1, 1, PHOTOMETRIC_PALETTE, false, false, false},
      {4, 1, PHOTOMETRIC_PALETTE, false, true, false},
      {8, 1, PHOTOMETRIC_PALETTE, false, false, false},
      {8, 2, PHOTOMETRIC_PALETTE, true, false, false},
      {8, 3, PHOTOMETRIC_RGB, false, false, false},
      {8, 4, PHOTOMETRIC_RGB, true, false, false},
      {8, 4, PHOTOMETRIC_RGB, false, true, false},
      {16, 3, PHOTOMETRIC_RGB, false, false, false},
      {16, 4, PHOTOMETRIC_RGB, false, true, false},
      {8, 4, PHOTOMETRIC_SEPARATED, false, false, false},
      {8, 4, PHOTOMETRIC_SEPARATED, true, false, false},
      {8, 3, PHOTOMETRIC_SEPARATED, false, false, false},
      {8, 6, PHOTOMETRIC_SEPARATED, false, false, false},
      {16, 4, PHOTOMETRIC_SEPARATED, false, false, false},
      {8, 4, PHOTOMETRIC_SEPARATED, false, true, true},
      {4, 2, PHOTOMETRIC_MINISBLACK, false, false, true},
      {16, 1, PHOTOMETRIC_MINISWHITE, false, false, true},
      {16, 2, PHOTOMETRIC_MINISBLACK, true, false, true},
  };
  struct Size {
    int W, H, rows;
  };
  for (const Size size : {Size{80, 40, 7}, Size{400, 200, 0}}) {
    for (const int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
      for (const Kind& k : kinds) {
        if (size.rows == 0 && k.tiled) continue;  // tiles are read alike at any size
        const std::string name = std::to_string(k.bits) + "-bit, " + std::to_string(k.samples) +
                                 " samples, photometric " + std::to_string(k.photometric) +
                                 (k.separate ? ", planes" : "") + (k.tiled ? ", tiles" : ", strips") +
                                 ", compression " + std::to_string(compression) + ", " + std::to_string(size.W) +
                                 " x " + std::to_string(size.H);
        ASSERT_TRUE(write_tiff_layout("kind.tif", size.W, size.H,
                                      {k.bits, k.samples, k.photometric, k.separate, k.tiled, compression, size.rows},
                                      mixed_value))
            << name;
        // The correct reading: libtiff's RGBA for CMYK; for grey, the first
        // sample (libtiff's RGBA takes no 4-bit extra samples and weighs the
        // grey by the alpha, which every other kind drops).
        const std::vector<std::uint8_t> expected =
            !k.libtiff_reference                     ? library_reading("kind.tif")
            : k.photometric == PHOTOMETRIC_SEPARATED ? rgba_reading("kind.tif")
                                                     : first_sample_as_grey(size.W, size.H, k.bits,
                                                                            k.photometric == PHOTOMETRIC_MINISWHITE);
        ASSERT_FALSE(expected.empty()) << name << ": the reference must read this kind";
        for (const unsigned workers : {1u, 3u}) {
          const decoded_picture ours = decode_picture("kind.tif", workers);
          ASSERT_EQ(ours.outcome, source_outcome::ready) << name;
          EXPECT_TRUE(ours.bytes == expected) << name << ", " << workers << " workers";
        }
      }
    }
  }
  // An 8-bit colormap, as some writers store it, is read as it stands.
  const std::string colormap8 = handmade_tiff(
      {{256, 3, {4}}, {257, 3, {2}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {3}}, {273, 4, {pixels_at}},
       {277, 3, {1}}, {278, 3, {2}}, {279, 4, {8}}, {320, 3, [] {
         std::vector<std::uint32_t> map(3 * 256);
         for (std::uint32_t i = 0; i < map.size(); ++i) map[i] = (i * 7) % 256;
         return map;
       }()}},
      std::string("\x00\x05\x09\xFF\x10\x20\x30\x40", 8));
  write_file("colormap8.tif", colormap8);
  EXPECT_TRUE(decode_picture("colormap8.tif").bytes == library_reading("colormap8.tif"));
}

// YCbCr, as GIS tools store big colour imagery: JPEG-compressed in tiles
// and in strips at several qualities (libjpeg's conversion to RGB, as
// libtiff's RGBA interface uses it), and subsampled with other codecs
// (libtiff's RGBA interface, block by block). In every orientation: rows
// that run from the right are mirrored whole, as the library mirrors them;
// rows that run from the bottom keep the file's order, which the library's
// reading alone turns over.
TEST_F(Reading, YCbCrTiffsGiveTheLibrarysBytes) {
  FIBITMAP* map = map_like_picture(200, 100);
  struct Kind {
    const char* name;
    bool tiled;
    int compression;
    int quality;
    std::uint16_t subsampling;
  } kinds[] = {
      {"JPEG tiles, quality 75", true, COMPRESSION_JPEG, 75, 2},
      {"JPEG tiles, quality 95", true, COMPRESSION_JPEG, 95, 2},
      {"JPEG strips, quality 50", false, COMPRESSION_JPEG, 50, 2},
      {"JPEG strips, no subsampling", false, COMPRESSION_JPEG, 90, 1},
      {"LZW strips, 2 x 2", false, COMPRESSION_LZW, 0, 2},
      {"LZW tiles, 2 x 2", true, COMPRESSION_LZW, 0, 2},
      {"plain strips, 1 x 1", false, COMPRESSION_NONE, 0, 1},
  };
  for (const Kind& k : kinds) {
    for (std::uint16_t orientation = ORIENTATION_TOPLEFT; orientation <= ORIENTATION_LEFTBOT; ++orientation) {
      const std::string name = std::string(k.name) + ", orientation " + std::to_string(orientation);
      const bool jpeg = k.compression == COMPRESSION_JPEG;
      const auto setup = [&](TIFF* tiff) {
        set_tiff_fields(tiff, 200, 100, 3, PHOTOMETRIC_YCBCR, k.compression, k.tiled ? 0 : 16);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, k.subsampling, k.subsampling);
        if (k.tiled) {
          TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 64);
          TIFFSetField(tiff, TIFFTAG_TILELENGTH, 32);
        }
        if (jpeg) {
          TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, k.quality);
          TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libtiff takes RGB and stores YCbCr
        }
      };
      // JPEG is given the map's RGB; the others raw YCbCr data units.
      const auto fill = [&](TIFF* tiff, std::uint32_t block, std::vector<std::uint8_t>& bytes) {
        if (!jpeg) {
          noise_bytes(block, bytes);
          return;
        }
        const std::uint32_t bw = k.tiled ? 64 : 200;
        const std::uint32_t bh = k.tiled ? 32 : 16;
        const std::uint32_t across = k.tiled ? (200 + 63) / 64 : 1;
        const std::uint32_t x0 = (block % across) * bw, y0 = (block / across) * bh;
        bytes.assign(static_cast<std::size_t>(bw) * bh * 3, 0);
        for (std::uint32_t r = 0; r < bh && y0 + r < 100; ++r) {
          const BYTE* line = FreeImage_GetScanLine(map, static_cast<int>(99 - (y0 + r)));
          for (std::uint32_t x = 0; x < bw && x0 + x < 200; ++x) {
            for (int c = 0; c < 3; ++c) bytes[(r * bw + x) * 3 + c] = line[3 * (x0 + x) + 2 - c];
          }
        }
        (void)tiff;
      };
      ASSERT_TRUE(write_tiff("ycbcr.tif", setup, fill)) << name;
      std::vector<std::uint8_t> expected = library_reading("ycbcr.tif");
      ASSERT_FALSE(expected.empty()) << name;
      const bool bottom_first = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
                                orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
      if (bottom_first) {
        std::vector<std::uint8_t> in_file_order;
        for (int row = 99; row >= 0; --row) {
          in_file_order.insert(in_file_order.end(), expected.begin() + row * 600, expected.begin() + (row + 1) * 600);
        }
        expected = in_file_order;
      }
      for (const unsigned workers : {1u, 4u}) {
        const decoded_picture ours = decode_picture("ycbcr.tif", workers);
        ASSERT_EQ(ours.outcome, source_outcome::ready) << name;
        EXPECT_TRUE(ours.bytes == expected) << name << ", " << workers << " workers";
      }
    }
  }
  FreeImage_Unload(map);
}

// Every JPEG kind gives the image library's whole load byte for byte
// (libjpeg's own defaults differ by up to 57 levels): subsamplings, grey,
// progressive, optimised, restarts, arithmetic coding, and CMYK and YCCK in
// Adobe's inverted form and the plain one. Bytes after the end change
// nothing; a file cut short gives the library's picture and says so.
TEST_F(Reading, JpegKindsGiveTheLibrarysBytes) {
  if (std::system("cjpeg -version </dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no cjpeg here (package libjpeg-turbo-progs)";
  }
  // No multiple of 16 either way; the large one's files pass the 64 KiB
  // the decoder's input is read in.
  FIBITMAP* picture = map_like_picture(170, 85);
  ASSERT_TRUE(FreeImage_Save(FIF_PPMRAW, picture, "map.ppm", 0));
  FreeImage_Unload(picture);
  picture = map_like_picture(1202, 601);
  ASSERT_TRUE(FreeImage_Save(FIF_PPMRAW, picture, "large.ppm", 0));
  FreeImage_Unload(picture);
  struct Kind {
    const char* name;
    const char* options;  // cjpeg's; nullptr for the four-component ones
    J_COLOR_SPACE space;
    bool adobe;
  } kinds[] = {
      {"4:2:0", "-sample 2x2", JCS_UNKNOWN, false},
      {"4:2:2", "-sample 2x1", JCS_UNKNOWN, false},
      {"4:4:4", "-sample 1x1", JCS_UNKNOWN, false},
      {"grey", "-grayscale", JCS_UNKNOWN, false},
      {"progressive", "-progressive", JCS_UNKNOWN, false},
      {"optimised", "-optimize", JCS_UNKNOWN, false},
      {"restarts", "-restart 1", JCS_UNKNOWN, false},
      {"arithmetic", "-arithmetic", JCS_UNKNOWN, false},
      {"arithmetic, progressive", "-arithmetic -progressive", JCS_UNKNOWN, false},
      {"grey progressive", "-grayscale -progressive", JCS_UNKNOWN, false},
      {"CMYK, Adobe", nullptr, JCS_CMYK, true},
      {"CMYK, plain", nullptr, JCS_CMYK, false},
      {"YCCK, Adobe", nullptr, JCS_YCCK, true},
  };
  for (const char* source : {"map.ppm", "large.ppm"}) {
  for (const Kind& k : kinds) {
    if (k.options != nullptr) {
      ASSERT_EQ(std::system((std::string("cjpeg -quality 85 ") + k.options + " " + source + " > kind.jpg").c_str()), 0)
          << k.name << ", " << source;
      if (std::string(source) == "large.ppm") {
        ASSERT_GT(file_bytes("kind.jpg").size(), std::size_t{64} << 10) << k.name << ", " << source;
      }
    } else if (std::string(source) == "large.ppm") {
      continue;  // the inks are made at one size
    } else {
      ASSERT_TRUE(write_cmyk_jpeg("kind.jpg", 170, 85, k.space, k.adobe, 85, [](int y, std::uint8_t* inks) {
        for (int x = 0; x < 170; ++x) {
          inks[4 * x] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.1));
          inks[4 * x + 1] = static_cast<std::uint8_t>((x * y) % 251);
          inks[4 * x + 2] = static_cast<std::uint8_t>(y * 255 / 85);
          inks[4 * x + 3] = static_cast<std::uint8_t>(40 + (x + y) % 200);
        }
      })) << k.name << ", " << source;
    }
    const std::string bytes = file_bytes("kind.jpg");
    const std::vector<std::uint8_t> expected = library_reading("kind.jpg");
    ASSERT_FALSE(expected.empty()) << k.name << ", " << source;
    const decoded_picture ours = decode_picture("kind.jpg");
    ASSERT_EQ(ours.outcome, source_outcome::ready) << k.name << ", " << source;
    EXPECT_FALSE(ours.cut_short) << k.name << ", " << source;
    EXPECT_TRUE(ours.bytes == expected) << k.name << ", " << source;
    // Bytes after the end change nothing.
    write_file("after.jpg", bytes + std::string(300, '\x5A'));
    EXPECT_TRUE(decode_picture("after.jpg").bytes == expected) << k.name << ", " << source << ", bytes after the end";
    // Cut short: the picture libjpeg fills as the library's load does, and the cut noted.
    for (const double part : {0.5, 0.8, 0.97}) {
      write_file("cut.jpg", bytes.substr(0, static_cast<std::size_t>(bytes.size() * part)));
      const decoded_picture cut = decode_picture("cut.jpg");
      EXPECT_TRUE(cut.cut_short) << k.name << ", " << source << " cut at " << part;
      EXPECT_TRUE(cut.bytes == library_reading("cut.jpg")) << k.name << ", " << source << " cut at " << part;
    }
  }
  }
}

// How a JPEG's data ends: a scan that stops early at a marker is cut short
// as one that stops at the end of the file is (another JPEG after the cut,
// an EOI marker written into the scan), and gives the library's picture; a
// file whose scans are whole but that lacks only its final EOI is whole and
// gives the whole file's picture, but for arithmetic coding, whose decoder
// reads into the marker after every scan and so cannot tell that end from
// a cut; a file with no complete row of blocks is damaged; stray bytes
// before a marker, and a marker libjpeg does not know, are wrong data in a
// whole picture. Huffman and arithmetic coding, sequential and progressive.
TEST_F(Reading, JpegDataEndsAsItSays) {
  FIBITMAP* map = map_like_picture(200, 100);
  ASSERT_TRUE(FreeImage_Save(FIF_PPMRAW, map, "map.ppm", 0));
  const bool have_cjpeg = std::system("cjpeg -version </dev/null >/dev/null 2>&1") == 0;
  struct Coding {
    const char* name;
    int flags;              // the library's writer's, where cjpeg's options are null
    const char* options;    // cjpeg's
    bool progressive;
    bool arithmetic;
  } codings[] = {
      {"sequential", JPEG_DEFAULT, nullptr, false, false},
      {"progressive", JPEG_PROGRESSIVE, nullptr, true, false},
      {"arithmetic", 0, "-arithmetic", false, true},
      {"arithmetic, progressive", 0, "-arithmetic -progressive", true, true},
  };
  for (const Coding& coding : codings) {
    if (coding.options != nullptr && !have_cjpeg) {
      continue;  // no cjpeg here (package libjpeg-turbo-progs)
    }
    if (coding.options == nullptr) {
      write_picture(map, FIF_JPEG, "whole.jpg", coding.flags);
    } else {
      ASSERT_EQ(std::system((std::string("cjpeg -quality 85 ") + coding.options + " map.ppm > whole.jpg").c_str()), 0);
    }
    const std::string whole = file_bytes("whole.jpg");
    const std::size_t half = whole.size() / 2;
    const std::size_t scan = whole.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    std::string eoi_inside = whole;
    eoi_inside.replace(half, 2, "\xFF\xD9");
    const std::string before_eoi = whole.substr(0, whole.size() - 2);
    struct Case {
      const char* name;
      std::string bytes;
      source_outcome outcome;
      bool cut_short;
      bool corrupt = false;
    } cases[] = {
        {"whole", whole, source_outcome::ready, false},
        {"cut at half", whole.substr(0, half), source_outcome::ready, true},
        {"cut in the last scan", whole.substr(0, whole.size() * 6 / 10 + whole.size() * 4 / 10 * 6 / 10),
         source_outcome::ready, true},
        {"cut, another JPEG after", whole.substr(0, half) + whole, source_outcome::ready, true},
        {"an EOI inside the scan", eoi_inside, source_outcome::ready, true},
        {"no final EOI", before_eoi, source_outcome::ready, coding.arithmetic},
        {"no data", whole.substr(0, scan + 14), source_outcome::damaged, false},
        // Data that is wrong, not short: stray bytes before the final EOI,
        // a marker libjpeg does not know in front of the frame.
        {"stray bytes before the end", before_eoi + std::string(32, '\x12') + "\xFF\xD9", source_outcome::ready, false,
         true},
        {"an unknown marker first", whole.substr(0, 2) + "\xFF\x02" + whole.substr(2), source_outcome::ready, false, true},
    };
    const std::vector<std::uint8_t> whole_picture = library_reading("whole.jpg");
    write_file("cut.jpg", whole.substr(0, half));
    const std::vector<std::uint8_t> cut_picture = library_reading("cut.jpg");
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + ", " + coding.name;
      write_file("case.jpg", c.bytes);
      const decoded_picture ours = decode_picture("case.jpg");
      // The library reads the second JPEG's SOI as an error once its picture
      // is complete; the picture itself is the plain cut's. Among a
      // progressive file's scans, libjpeg meets that error before any row.
      std::vector<std::uint8_t> expected = library_reading("case.jpg");
      if (expected.empty() && c.bytes.size() > whole.size() && !coding.progressive) expected = cut_picture;
      const source_outcome outcome = expected.empty() ? source_outcome::damaged : c.outcome;
      ASSERT_EQ(ours.outcome, outcome) << name;
      if (outcome != source_outcome::ready) continue;
      EXPECT_EQ(ours.cut_short, c.cut_short) << name;
      EXPECT_EQ(ours.corrupt, c.corrupt) << name;
      EXPECT_TRUE(ours.bytes == expected) << name;
      if (std::string(c.name) == "whole" || std::string(c.name) == "no final EOI") {
        EXPECT_TRUE(ours.bytes == whole_picture) << name;
      }
    }
  }
  FreeImage_Unload(map);
}

// Pictures that are refused or cannot be read: floating-point samples,
// signed samples and Lab colour are refused; a TIFF signature with nothing
// libtiff can read is no picture; a TIFF whose strip libtiff cannot decode
// is damaged (found at its turn, or at the start for the first).
TEST_F(Reading, RefusedAndDamagedSources) {
  FIBITMAP* floats = FreeImage_AllocateT(FIT_FLOAT, 4, 2);
  write_picture(floats, FIF_TIFF, "float.tif");
  FreeImage_Unload(floats);
  EXPECT_EQ(decode_picture("float.tif").outcome, source_outcome::refused);
  const auto kind = [](int photometric, int format) {
    return [=](TIFF* tiff) {
      set_tiff_fields(tiff, 16, 8, 3, photometric, COMPRESSION_NONE, 8);
      TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    };
  };
  const auto noise = [](TIFF*, std::uint32_t block, std::vector<std::uint8_t>& bytes) { noise_bytes(block, bytes); };
  ASSERT_TRUE(write_tiff("signed.tif", kind(PHOTOMETRIC_RGB, SAMPLEFORMAT_INT), noise));
  EXPECT_EQ(decode_picture("signed.tif").outcome, source_outcome::refused);
  ASSERT_TRUE(write_tiff("lab.tif", kind(PHOTOMETRIC_CIELAB, SAMPLEFORMAT_UINT), noise));
  EXPECT_EQ(decode_picture("lab.tif").outcome, source_outcome::refused);

  write_file("broken.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(40, '\x7f'));
  EXPECT_EQ(decode_picture("broken.tif").outcome, source_outcome::not_a_picture);

  // A BigTIFF strip whose byte count passes the largest signed 64-bit size
  // (2^63 + 5) is no strip, as libtiff finds it, however much of the file
  // would follow its offset.
  TIFF* big = TIFFOpen("big.tif", "w8");
  ASSERT_NE(big, nullptr);
  set_tiff_fields(big, 400, 200, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 8);
  for (std::uint32_t strip = 0; strip < TIFFNumberOfStrips(big); ++strip) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(TIFFStripSize(big)));
    noise_bytes(strip, bytes);
    ASSERT_GT(TIFFWriteEncodedStrip(big, strip, bytes.data(), static_cast<tmsize_t>(bytes.size())), 0);
  }
  TIFFClose(big);
  std::string bytes = file_bytes("big.tif");
  const auto integer = [&](std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  const std::size_t directory = integer(8, 8);
  for (std::uint64_t e = 0; e < integer(directory, 8); ++e) {
    const std::size_t entry = directory + 8 + 20 * e;
    if (integer(entry, 2) == TIFFTAG_STRIPBYTECOUNTS) {
      // The counts again as 8-byte values at the end of the file, the
      // second strip's impossible.
      const std::uint64_t strips = integer(entry + 4, 8);
      const int size = integer(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
      const std::size_t values = strips * size <= 8 ? entry + 12 : integer(entry + 12, 8);
      std::string table;
      for (std::uint64_t k = 0; k < strips; ++k) {
        const std::uint64_t count = k == 1 ? (std::uint64_t{1} << 63) + 5 : integer(values + k * size, size);
        for (int i = 0; i < 8; ++i) table += static_cast<char>(count >> (8 * i));
      }
      const std::uint64_t at = bytes.size();
      bytes += table;
      for (int i = 0; i < 2; ++i) bytes[entry + 2 + i] = static_cast<char>(TIFF_LONG8 >> (8 * i));
      for (int i = 0; i < 8; ++i) bytes[entry + 12 + i] = static_cast<char>(at >> (8 * i));
    }
  }
  write_file("big-count.tif", bytes);
  EXPECT_EQ(decode_picture("big.tif").outcome, source_outcome::ready);
  EXPECT_EQ(decode_picture("big-count.tif").outcome, source_outcome::damaged);

  for (const std::uint32_t at : {0u, 2u}) {
    for (const bool tiled : {false, true}) {
      ASSERT_TRUE(write_tiff_with_garbage_block("garbage.tif", 80, 40, 4, PHOTOMETRIC_SEPARATED, tiled ? 0 : 8, at,
                                                std::string(700, '\xF3')));
      EXPECT_EQ(decode_picture("garbage.tif").outcome, source_outcome::damaged)
          << "garbage in block " << at << (tiled ? ", tiles" : ", strips");
    }
  }
}

// Directories no writer would make: tiles that are no multiple of 16,
// tables of the wrong length, BitsPerSample left out, a tile larger than
// the picture itself and the allowance, tables stated twice. libtiff reads
// or refuses each; none is read past its bytes. Tables shorter than the
// strips or tiles are refused (libtiff would give the rest the header's
// bytes), uncompressed as compressed; of tables stated twice the first
// counts, as libtiff and the library read them.
TEST_F(Reading, HandmadeDirectoriesAreReadOrRefused) {
  const std::string pixels(64, '\x55');
  const auto cmyk = [&](std::uint32_t tile, std::uint32_t table, bool with_bits) {
    std::vector<tiff_entry> entries{{256, 3, {160}}, {257, 3, {80}}, {259, 3, {1}}, {262, 3, {5}}, {277, 3, {4}},
                                    {322, 3, {tile}}, {323, 3, {16}},
                                    {324, 4, std::vector<std::uint32_t>(table, pixels_at)},
                                    {325, 4, std::vector<std::uint32_t>(table, 64)}};
    if (with_bits) entries.push_back({258, 3, {8, 8, 8, 8}});
    return handmade_tiff(entries, pixels);
  };
  struct Case {
    std::string name, bytes;
    source_outcome outcome;
  } cases[] = {
      {"cmyk-tiles-16.tif", cmyk(16, 50, true), source_outcome::damaged},
      {"cmyk-tiles-13.tif", cmyk(13, 65, true), source_outcome::damaged},
      {"cmyk-short-table.tif", cmyk(16, 10, true), source_outcome::refused},
      {"cmyk-no-bits.tif", cmyk(16, 50, false), source_outcome::refused},
      {"huge-tile.tif", huge_tile_tiff(), source_outcome::refused},
      {"grey-tiles-13.tif",
       handmade_tiff({{256, 3, {160}}, {257, 3, {80}}, {259, 3, {1}}, {262, 3, {1}}, {322, 3, {13}}, {323, 3, {16}},
                      {324, 4, std::vector<std::uint32_t>(10, pixels_at)}, {325, 4, std::vector<std::uint32_t>(10, 26)}},
                     pixels),
       source_outcome::refused},
  };
  // A 32 x 32 grey picture, uncompressed, in strips of 8 rows or 16 x 16
  // tiles (which the tool reads itself through the tables); tables one
  // entry short of the four blocks, or stated twice over other bytes.
  std::string four_strips;
  for (int i = 0; i < 4 * 256; ++i) four_strips += static_cast<char>((i * 7 + i / 256 * 50) & 0xFF);
  const auto grey_strips = [&](std::uint32_t table, bool twice) {
    std::vector<tiff_entry> entries{{256, 3, {32}}, {257, 3, {32}}, {259, 3, {1}}, {262, 3, {1}}, {278, 3, {8}}};
    std::vector<std::uint32_t> offsets, counts(table, 256);
    for (std::uint32_t k = 0; k < table; ++k) offsets.push_back(pixels_after(256 * k));
    entries.push_back({273, 4, offsets});
    entries.push_back({279, 4, counts});
    if (twice) {
      entries.push_back({273, 4, {pixels_after(512), pixels_after(768), pixels_after(0), pixels_after(256)}});
      entries.push_back({279, 4, {256, 256, 256, 256}});
    }
    return handmade_tiff(entries, four_strips);
  };
  const auto grey_tiles = [&](bool twice) {
    std::vector<tiff_entry> entries{{256, 3, {32}}, {257, 3, {32}}, {259, 3, {1}}, {262, 3, {1}}, {322, 3, {16}},
                                    {323, 3, {16}}};
    entries.push_back({324, 4, {pixels_at, pixels_after(256), pixels_after(512), pixels_after(768)}});
    entries.push_back({325, 4, {256, 256, 256, 256}});
    if (twice) {
      entries.push_back({324, 4, {pixels_after(768), pixels_after(512), pixels_after(256), pixels_at}});
      entries.push_back({325, 4, {256, 256, 256, 256}});
    }
    return handmade_tiff(entries, four_strips);
  };
  // One uncompressed strip of 9216 bytes, which libtiff chops into strips
  // of its own: with its rows per strip stated, or left out (all rows).
  std::string colour_strip;
  for (int i = 0; i < 64 * 48 * 3; ++i) colour_strip += static_cast<char>((i * 13 + i / 192) & 0xFF);
  const auto one_strip = [&](bool rows_stated) {
    std::vector<tiff_entry> entries{{256, 3, {64}}, {257, 3, {48}}, {258, 3, {8, 8, 8}}, {259, 3, {1}},
                                    {262, 3, {2}},  {273, 4, {pixels_at}}, {277, 3, {3}}, {279, 4, {64 * 48 * 3}}};
    if (rows_stated) entries.push_back({278, 3, {48}});
    return handmade_tiff(entries, colour_strip);
  };
  const Case more[] = {
      {"one-strip.tif", one_strip(true), source_outcome::ready},
      {"one-strip-no-rows.tif", one_strip(false), source_outcome::ready},
      {"strips-short.tif", grey_strips(3, false), source_outcome::refused},
      {"strips-twice.tif", grey_strips(4, true), source_outcome::ready},
      {"tiles-twice.tif", grey_tiles(true), source_outcome::ready},
  };
  for (const Case& c : cases) {
    write_file(c.name, c.bytes);
    EXPECT_EQ(decode_picture(c.name).outcome, c.outcome) << c.name;
  }
  for (const Case& c : more) {
    write_file(c.name, c.bytes);
    const decoded_picture ours = decode_picture(c.name);
    EXPECT_EQ(ours.outcome, c.outcome) << c.name;
    if (c.outcome == source_outcome::ready && c.name.rfind("one-strip", 0) == 0) {
      EXPECT_TRUE(ours.bytes == library_reading(c.name)) << c.name;
    } else if (c.outcome == source_outcome::ready) {
      write_file("once.tif", c.name == "tiles-twice.tif" ? grey_tiles(false) : grey_strips(4, false));
      EXPECT_TRUE(ours.bytes == library_reading(c.name)) << c.name;
      EXPECT_TRUE(ours.bytes == library_reading("once.tif")) << c.name;
    }
  }
}

// Codec diagnostics never reach the console.
TEST_F(Reading, DiagnosticsStayOffTheConsole) {
  FIBITMAP* made = coded_picture(8, 4);
  write_picture(made, FIF_TIFF, "quiet.tif");
  FreeImage_Unload(made);
  write_file("broken.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(40, '\x7f'));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_EQ(decode_picture("quiet.tif").outcome, source_outcome::ready);
  EXPECT_EQ(decode_picture("broken.tif").outcome, source_outcome::not_a_picture);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A picture in strips too large to hold (one LZW strip of 2400 x 1200, 8.6
// MB decoded) is read row by row, in order; its planes apart are small
// enough to be held.
TEST_F(Reading, OneHugeStripIsReadRowByRow) {
  for (const bool planes : {false, true}) {
    TIFF* tiff = TIFFOpen("strip.tif", "w");
    ASSERT_NE(tiff, nullptr);
    const std::uint32_t W = 2400, H = 1200;
    set_tiff_fields(tiff, W, H, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, H);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    std::vector<std::uint8_t> line(3 * W);
    for (int plane = 0; plane < (planes ? 3 : 1); ++plane) {
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::uint8_t>(mixed_value(i / 3, y, plane + i % 3));
        ASSERT_EQ(TIFFWriteScanline(tiff, line.data(), y, static_cast<std::uint16_t>(plane)), 1);
      }
    }
    TIFFClose(tiff);
    const std::vector<std::uint8_t> expected = library_reading("strip.tif");
    ASSERT_FALSE(expected.empty());
    const decoded_picture ours = decode_picture("strip.tif", 3);
    EXPECT_EQ(ours.layout.parallel, planes) << "planes of 2.9 MB each are held whole";
    EXPECT_TRUE(ours.bytes == expected) << (planes ? "planes" : "interleaved");
  }
}

// The decoders' state is counted, and the budget makes them fewer: strips of
// 64 rows of 2000 pixels (375 KiB each) on 8 workers within 1 MiB are read
// through fewer handles, to the same bytes.
TEST_F(Reading, DecoderStateIsCountedAndBounded) {
  ASSERT_TRUE(write_tiff(
      "strips.tif",
      [](TIFF* tiff) { set_tiff_fields(tiff, 2000, 1000, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 64); },
      [](TIFF*, std::uint32_t block, std::vector<std::uint8_t>& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i / 3) % 200 + block);
      }));
  const std::vector<std::uint8_t> expected = library_reading("strips.tif");
  for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{64} << 20}) {
    const opened_picture opened = open_source_picture("strips.tif");
    ASSERT_EQ(opened.outcome, source_outcome::ready);
    ASSERT_EQ(start_decoding(opened.source.get(), 8, budget), source_outcome::ready);
    const decoding_layout layout = layout_of(opened.source.get());
    const std::size_t one_strip = 2000 * 3 * 64;
    if (budget < (std::size_t{2} << 20)) {
      EXPECT_LT(layout.state_bytes, 2 * one_strip + (std::size_t{2} << 20)) << "one handle";
    } else {
      EXPECT_GT(layout.state_bytes, 8 * one_strip) << "a handle a worker";
    }
  }
  EXPECT_TRUE(decode_picture("strips.tif", 8).bytes == expected);

  // A YCbCr JPEG in 16 x 16 tiles that does not state its subsampling:
  // libtiff then loads both tile tables whole into every handle (16 bytes a
  // tile), and they are counted.
  std::size_t state[2] = {};
  for (const bool stated : {true, false}) {
    ASSERT_TRUE(write_tiff(
        "ycbcr.tif",
        [stated](TIFF* tiff) {
          set_tiff_fields(tiff, 2000, 1000, 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0);
          TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
          TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
          if (stated) TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
          TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        },
        [](TIFF*, std::uint32_t block, std::vector<std::uint8_t>& bytes) {
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 97 + block);
        }));
    const opened_picture opened = open_source_picture("ycbcr.tif");
    ASSERT_EQ(opened.outcome, source_outcome::ready);
    ASSERT_EQ(start_decoding(opened.source.get(), 8, std::size_t{64} << 20), source_outcome::ready);
    state[stated ? 0 : 1] = layout_of(opened.source.get()).state_bytes;
    EXPECT_TRUE(decode_picture("ycbcr.tif", 8).bytes == library_reading("ycbcr.tif")) << stated;
  }
  const std::size_t tables = 16 * std::size_t{125} * 63;
  EXPECT_GE(state[1], state[0] + 8 * tables);
}

}  // namespace
