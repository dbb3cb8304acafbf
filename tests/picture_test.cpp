#include "picture/picture_access.h"
#include "picture/tiff_reader.h"

#include "support/in_memory.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a test body inside a fresh scratch directory as the current directory.
class InScratchDirectory : public testing::Test {
 protected:
  void SetUp() override {
    prepare_image_library();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    previous_ = here;
    directory_ = scratch_directory();
    ASSERT_EQ(chdir(directory_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(previous_.c_str()), 0);
    remove_tree(directory_);
  }
  std::string directory_;
  std::string previous_;
};

// Loads a file the way the run does: identification and loading through
// the stream callbacks on one open stream.
picture_ptr load_through_stream(const std::string& path, FREE_IMAGE_FORMAT* format_seen = nullptr) {
  const file_ptr stream = open_source(path.c_str());
  EXPECT_NE(stream, nullptr) << path;
  if (stream == nullptr) return nullptr;
  const FREE_IMAGE_FORMAT format = identify_picture(stream.get());
  if (format_seen != nullptr) *format_seen = format;
  bool cut_short = false;
  return format == FIF_UNKNOWN ? nullptr : load_picture(format, stream.get(), cut_short);
}

TEST(ByteAddressing, SourceAndTargetOffsets) {
  std::vector<std::uint8_t> source(40 * 3 * 20);
  std::iota(source.begin(), source.end(), 0);
  const std::vector<const std::uint8_t*> unpadded = row_table(source, 40, 20, 0);
  EXPECT_EQ(source_byte(source_raster{unpadded.data(), 40, 20}, 2, 3, 2), 128);
  EXPECT_EQ(source_byte(source_raster{unpadded.data(), 40, 20}, 1, 1, 0), 0);
  // With padding 2 a row is 3 W + 2 bytes long.
  const std::vector<const std::uint8_t*> padded = row_table(source, 6, 3, 2);
  EXPECT_EQ(source_byte(source_raster{padded.data(), 6, 3}, 2, 1, 0), 20);

  std::vector<std::uint8_t> target(20 * 20 * 3);
  EXPECT_EQ(target_byte(target.data(), 20, 1, 1, 0), target.data());
  EXPECT_EQ(target_byte(target.data(), 20, 2, 1, 0), target.data() + 60);
  EXPECT_EQ(target_byte(target.data(), 20, 20, 20, 2), target.data() + target.size() - 1);
}

// Pictures whose pixel bytes would fool a guess at the row padding from the
// bytes themselves: every pixel must still be read where it is.
TEST_F(InScratchDirectory, RowPaddingComesFromTheLibraryPitch) {
  struct Fixture {
    int W, H, expected_pad;
    bool black_end_of_first_row, zero_channel_starting_second_row;
  } fixtures[] = {
      {6, 3, 2, true, false},   // 2 mod 4 with a black end of row 1
      {6, 3, 2, false, true},   // 2 mod 4, row 2 starts with blue 0
      {4, 2, 0, false, true},   // no padding, row 2 starts with blue 0
      {10, 5, 2, true, true},
  };
  for (const Fixture& f : fixtures) {
    FIBITMAP* made = coded_picture(f.W, f.H);
    if (f.black_end_of_first_row) {
      BYTE* row1 = FreeImage_GetScanLine(made, 0);
      row1[3 * (f.W - 1)] = row1[3 * (f.W - 1) + 1] = row1[3 * (f.W - 1) + 2] = 0;
    }
    if (f.zero_channel_starting_second_row) {
      FreeImage_GetScanLine(made, 1)[0] = 0;
    }
    const std::string path = "fixture.tif";
    write_picture(made, FIF_TIFF, path);
    const picture_ptr loaded = load_through_stream(path);
    ASSERT_NE(loaded, nullptr);
    std::vector<const std::uint8_t*> rows;
    const source_raster raster = raster_of(loaded.get(), rows);
    EXPECT_EQ(static_cast<int>(FreeImage_GetPitch(loaded.get())) - 3 * f.W, f.expected_pad) << f.W;
    for (int row = 1; row <= f.H; ++row) {
      const BYTE* expected = FreeImage_GetScanLine(made, row - 1);
      for (int column = 1; column <= f.W; ++column) {
        for (int channel = 0; channel < 3; ++channel) {
          ASSERT_EQ(source_byte(raster, row, column, channel), expected[(column - 1) * 3 + channel])
              << f.W << "x" << f.H << " at " << row << "," << column << "," << channel;
        }
      }
    }
    FreeImage_Unload(made);
  }
}

// A 4 x 2 picture of another pixel type is saved as TIFF, loaded through the
// stream and must come back as 24-bit colour with these bytes for the pixel
// at row 1, column 2 (blue, green, red).
TEST_F(InScratchDirectory, OtherPixelTypesBecome24BitColour) {
  struct Kind {
    const char* name;
    FIBITMAP* (*make)();
    BYTE blue, green, red;
  } kinds[] = {
      {"8-bit greyscale",
       [] {
         FIBITMAP* p = FreeImage_Allocate(4, 2, 8);
         RGBQUAD* palette = FreeImage_GetPalette(p);
         for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
         FreeImage_GetScanLine(p, 0)[1] = 77;
         return p;
       },
       77, 77, 77},
      {"8-bit palette",
       [] {
         FIBITMAP* p = FreeImage_Allocate(4, 2, 8);
         RGBQUAD* palette = FreeImage_GetPalette(p);
         for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(255 - i), BYTE(i / 2), 0};
         FreeImage_GetScanLine(p, 0)[1] = 10;
         return p;
       },
       10, 245, 5},
      {"1-bit",
       [] {
         FIBITMAP* p = FreeImage_Allocate(4, 2, 1);
         RGBQUAD* palette = FreeImage_GetPalette(p);
         palette[0] = RGBQUAD{0, 0, 0, 0};
         palette[1] = RGBQUAD{255, 255, 255, 0};
         FreeImage_GetScanLine(p, 0)[0] = 0x40;  // the second pixel set
         return p;
       },
       255, 255, 255},
      {"32-bit RGBA",
       [] {
         FIBITMAP* p = FreeImage_Allocate(4, 2, 32);
         BYTE* pixel = FreeImage_GetScanLine(p, 0) + 4;
         pixel[FI_RGBA_BLUE] = 11;
         pixel[FI_RGBA_GREEN] = 22;
         pixel[FI_RGBA_RED] = 33;
         pixel[FI_RGBA_ALPHA] = 128;
         return p;
       },
       11, 22, 33},
      {"48-bit RGB",
       [] {
         FIBITMAP* p = FreeImage_AllocateT(FIT_RGB16, 4, 2);
         FIRGB16* pixel = reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(p, 0)) + 1;
         *pixel = FIRGB16{0x1234, 0x5678, 0x9ABC};  // red, green, blue
         return p;
       },
       0x9A, 0x56, 0x12},
      {"16-bit greyscale",
       [] {
         FIBITMAP* p = FreeImage_AllocateT(FIT_UINT16, 4, 2);
         reinterpret_cast<unsigned short*>(FreeImage_GetScanLine(p, 0))[1] = 0xC8FF;
         return p;
       },
       0xC8, 0xC8, 0xC8},
  };
  for (const Kind& kind : kinds) {
    FIBITMAP* made = kind.make();
    write_picture(made, FIF_TIFF, "kind.tif");
    FreeImage_Unload(made);
    const picture_ptr loaded = load_through_stream("kind.tif");
    ASSERT_NE(loaded, nullptr) << kind.name;
    EXPECT_EQ(FreeImage_GetImageType(loaded.get()), FIT_BITMAP) << kind.name;
    EXPECT_EQ(FreeImage_GetBPP(loaded.get()), 24u) << kind.name;
    std::vector<const std::uint8_t*> rows;
    const source_raster raster = raster_of(loaded.get(), rows);
    EXPECT_EQ(source_byte(raster, 1, 2, 0), kind.blue) << kind.name;
    EXPECT_EQ(source_byte(raster, 1, 2, 1), kind.green) << kind.name;
    EXPECT_EQ(source_byte(raster, 1, 2, 2), kind.red) << kind.name;
  }
}

TEST_F(InScratchDirectory, UnconvertibleOrUndecodablePicturesLoadAsNothing) {
  FIBITMAP* floats = FreeImage_AllocateT(FIT_FLOAT, 4, 2);
  write_picture(floats, FIF_TIFF, "float.tif");
  FreeImage_Unload(floats);
  EXPECT_EQ(load_through_stream("float.tif"), nullptr);

  // A TIFF signature followed by nothing the codec can read.
  write_file("broken.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(40, '\x7f'));
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  EXPECT_EQ(load_through_stream("broken.tif", &format), nullptr);
  EXPECT_EQ(format, FIF_TIFF);
}

TEST_F(InScratchDirectory, TiffCodecDiagnosticsStayOffTheConsole) {
  FIBITMAP* made = coded_picture(8, 4);
  write_picture(made, FIF_TIFF, "quiet.tif");
  FreeImage_Unload(made);
  FIBITMAP* square = noise_picture(20, 20, 1);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_NE(load_through_stream("quiet.tif"), nullptr);
  EXPECT_TRUE(save_tiff(FreeImage_GetBits(square), 20, "again.tif", false));
  EXPECT_TRUE(save_tiff(FreeImage_GetBits(square), 20, "again-big.tif", true));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  FreeImage_Unload(square);
}

// ---- The result file ---------------------------------------------------------

// An N x N 24-bit bitmap of the given kind: smooth (coded), noise or black.
enum class content { smooth, noise, black };

FIBITMAP* square_picture(int N, content kind) {
  switch (kind) {
    case content::smooth:
      return coded_picture(N, N);
    case content::noise:
      return noise_picture(N, N, static_cast<unsigned>(N));
    case content::black:
      break;
  }
  FIBITMAP* black = FreeImage_Allocate(N, N, 24);
  std::fill(FreeImage_GetBits(black), FreeImage_GetBits(black) + 3 * N * N, 0);
  return black;
}

// The tool's writer makes, byte for byte, the file the image library's own
// default TIFF save makes of the same pixels: several strips of rows with a
// short last one (N = 200), one row per strip (N = 2740), the smallest N.
TEST_F(InScratchDirectory, ResultFileIsTheLibrarysOwnTiffByteForByte) {
  struct Case {
    int N;
    content kind;
  } cases[] = {
      {20, content::smooth},  {20, content::noise},     {20, content::black},   {200, content::smooth},
      {200, content::noise},  {1000, content::noise},   {1000, content::black}, {2740, content::smooth},
  };
  for (const Case& c : cases) {
    FIBITMAP* picture = square_picture(c.N, c.kind);
    ASSERT_EQ(FreeImage_GetPitch(picture), 3u * c.N);
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, picture, "library.tif", TIFF_DEFAULT));
    ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), c.N, "ours.tif", false)) << c.N;
    const std::string library = file_bytes("library.tif");
    EXPECT_GT(library.size(), 100u);
    EXPECT_TRUE(file_bytes("ours.tif") == library) << "N = " << c.N << ", content " << static_cast<int>(c.kind);
    FreeImage_Unload(picture);
  }
}

// The same picture as a BigTIFF: the same tags, and the same pixels read
// back through the image library and through libtiff itself.
TEST_F(InScratchDirectory, BigTiffReadsBackPixelForPixel) {
  const int N = 200;
  FIBITMAP* picture = square_picture(N, content::noise);
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), N, "classic.tif", false));
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), N, "big.tif", true));
  EXPECT_EQ(file_bytes("big.tif").substr(0, 4), std::string("II+\0", 4));

  FIBITMAP* back = read_picture("big.tif");
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(packed_pixels(back) == packed_pixels(picture));
  FreeImage_Unload(back);

  TIFF* classic = TIFFOpen("classic.tif", "r");
  TIFF* big = TIFFOpen("big.tif", "r");
  ASSERT_NE(classic, nullptr);
  ASSERT_NE(big, nullptr);
  EXPECT_TRUE(TIFFIsBigTIFF(big));
  for (const ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP, TIFFTAG_SUBFILETYPE}) {
    std::uint32_t a = 0, b = 1;
    EXPECT_EQ(TIFFGetField(classic, tag, &a), 1) << tag;
    EXPECT_EQ(TIFFGetField(big, tag, &b), 1) << tag;
    EXPECT_EQ(a, b) << tag;
  }
  for (const ttag_t tag : {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_COMPRESSION, TIFFTAG_PREDICTOR,
                           TIFFTAG_PHOTOMETRIC, TIFFTAG_PLANARCONFIG, TIFFTAG_ORIENTATION, TIFFTAG_FILLORDER,
                           TIFFTAG_RESOLUTIONUNIT, TIFFTAG_SAMPLEFORMAT}) {
    std::uint16_t a = 0, b = 1;
    EXPECT_EQ(TIFFGetField(classic, tag, &a), 1) << tag;
    EXPECT_EQ(TIFFGetField(big, tag, &b), 1) << tag;
    EXPECT_EQ(a, b) << tag;
  }
  float resolution = 0;
  EXPECT_EQ(TIFFGetField(big, TIFFTAG_XRESOLUTION, &resolution), 1);
  EXPECT_EQ(resolution, 72.0f);
  // Row r of the file (0 at the top) is bitmap row N - r, in red-green-blue.
  std::vector<std::uint8_t> line(3 * N);
  for (int r = 0; r < N; ++r) {
    ASSERT_EQ(TIFFReadScanline(big, line.data(), static_cast<std::uint32_t>(r)), 1) << r;
    const BYTE* expected = FreeImage_GetScanLine(picture, N - 1 - r);
    for (int i = 0; i < 3 * N; i += 3) {
      ASSERT_EQ(line[i], expected[i + 2]) << r;
      ASSERT_EQ(line[i + 1], expected[i + 1]) << r;
      ASSERT_EQ(line[i + 2], expected[i]) << r;
    }
  }
  TIFFClose(classic);
  TIFFClose(big);
  FreeImage_Unload(picture);
}

// BigTIFF exactly when the file's bound passes 4 GiB; the bound is never
// below what a strip of noise really takes, and grows with the side.
TEST(ResultFile, BigTiffWhenTheBoundPassesFourGiB) {
  struct Row {
    int N;
    bool big;
  } rows[] = {{20, false}, {2700, false}, {21600, false}, {30860, false}, {30900, true}, {43200, true}, {65000, true}};
  for (const Row& r : rows) {
    EXPECT_EQ(needs_big_tiff(r.N), r.big) << r.N;
    EXPECT_GT(tiff_file_size_bound(r.N), 3ull * r.N * r.N) << r.N;
  }
  EXPECT_EQ(tiff_rows_per_strip(20), 136);
  EXPECT_EQ(tiff_rows_per_strip(2720), 1);
  EXPECT_EQ(tiff_rows_per_strip(2740), 1);
  EXPECT_EQ(tiff_rows_per_strip(200), 13);

  // Noise is LZW's worst case: it must fit in its bound, and not in much less.
  prepare_image_library();
  for (const int N : {20, 2740}) {
    FIBITMAP* noise = noise_picture(N, tiff_rows_per_strip(N), 8);
    const encoder_ptr encoder = open_strip_encoder(N);
    ASSERT_NE(encoder, nullptr);
    const std::size_t bound = strip_size_bound(N, tiff_rows_per_strip(N));
    std::vector<std::uint8_t> out(bound);
    const std::size_t size =
        encode_strip(encoder.get(), FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), bound);
    EXPECT_GT(size, 0u) << N;
    EXPECT_LE(size, bound) << N;
    EXPECT_EQ(encode_strip(encoder.get(), FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), size / 2), 0u)
        << "a strip larger than its room must fail";
    FreeImage_Unload(noise);
  }
}

TEST_F(InScratchDirectory, SavedTiffReadsBackIdenticalAndLeavesNothingElse) {
  FIBITMAP* picture = noise_picture(60, 60, 3);
  write_file("grinten-x.tif", "an earlier result");
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), 60, "grinten-x.tif", false));
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-x.tif"});
  FIBITMAP* back = read_picture("grinten-x.tif");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(packed_pixels(back), packed_pixels(picture));
  FreeImage_Unload(back);
  FreeImage_Unload(picture);
}

TEST_F(InScratchDirectory, SaveOverADirectoryFailsAndLeavesNoFile) {
  FIBITMAP* picture = noise_picture(20, 20, 4);
  ASSERT_EQ(mkdir("grinten-d.tif", 0755), 0);
  EXPECT_FALSE(save_tiff(FreeImage_GetBits(picture), 20, "grinten-d.tif", false));
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-d.tif"});
  FreeImage_Unload(picture);
}

// A file size limit cuts the writes short midway (in the strips, and in the
// directory at the very end): the save must fail, leave no file, and keep
// the earlier result whole.
TEST_F(InScratchDirectory, SaveCutShortByAFileSizeLimitFailsAndKeepsTheEarlierFile) {
  FIBITMAP* picture = noise_picture(200, 200, 5);
  ASSERT_TRUE(save_tiff(FreeImage_GetBits(picture), 200, "whole.tif", false));
  const long whole = static_cast<long>(file_bytes("whole.tif").size());
  std::remove("whole.tif");
  for (const long limit : {16384L, whole - 20}) {
    write_file("grinten-y.tif", "an earlier result");
    const pid_t child = fork();
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit cap {};
      cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(limit);
      setrlimit(RLIMIT_FSIZE, &cap);
      _exit(save_tiff(FreeImage_GetBits(picture), 200, "grinten-y.tif", false) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short save was reported as saved, limit " << limit;
    EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-y.tif"});
    EXPECT_EQ(file_bytes("grinten-y.tif"), "an earlier result");
  }
  FreeImage_Unload(picture);
}


// ---- Who decodes a TIFF ---------------------------------------------------------

// The image library's whole load of a file with its default options, made
// 24-bit colour by the library's own conversions: today's reading.
std::vector<std::uint8_t> library_reading(const std::string& path) {
  FIBITMAP* decoded = FreeImage_Load(FIF_TIFF, path.c_str(), 0);
  if (decoded == nullptr) return {};
  FIBITMAP* converted = nullptr;
  if (FreeImage_GetImageType(decoded) == FIT_UINT16) {
    FIBITMAP* grey = FreeImage_ConvertTo8Bits(decoded);
    converted = FreeImage_ConvertTo24Bits(grey);
    FreeImage_Unload(grey);
  } else {
    converted = FreeImage_ConvertTo24Bits(decoded);
  }
  FreeImage_Unload(decoded);
  std::vector<std::uint8_t> bytes = packed_pixels(converted);
  FreeImage_Unload(converted);
  return bytes;
}

tiff_route route_of(const std::string& path) {
  const file_ptr stream = open_source(path.c_str());
  return stream == nullptr ? tiff_route::refused : judge_tiff(stream.get()).route;
}

unsigned mixed_value(int x, int y, int s) { return static_cast<unsigned>(x * 37 + y * 91 + s * 53 + x * y); }

// Every kind the tool's reader takes, where the image library decodes it
// too, gives the library's bytes: greyscale, white-is-zero and palette of
// 1, 4 and 8 bits (16-bit colormaps and 8-bit ones), 16-bit greyscale,
// extra samples, 8- and 16-bit RGB; in strips, planes and tiles, plain and
// LZW. The kinds the library reads in its own way go to the library.
TEST_F(InScratchDirectory, TiffKindsTheToolReadsGiveTheLibrarysBytes) {
  struct Kind {
    int bits, samples, photometric;
    bool separate, tiled;
    tiff_route route;
  } kinds[] = {
      {1, 1, PHOTOMETRIC_MINISBLACK, false, false, tiff_route::tool_reader},
      {1, 1, PHOTOMETRIC_MINISWHITE, false, true, tiff_route::tool_reader},
      {4, 1, PHOTOMETRIC_MINISBLACK, false, false, tiff_route::tool_reader},
      {4, 1, PHOTOMETRIC_MINISWHITE, false, true, tiff_route::tool_reader},
      {8, 1, PHOTOMETRIC_MINISBLACK, false, false, tiff_route::tool_reader},
      {8, 2, PHOTOMETRIC_MINISWHITE, false, false, tiff_route::tool_reader},
      {8, 2, PHOTOMETRIC_MINISBLACK, true, false, tiff_route::tool_reader},
      {16, 1, PHOTOMETRIC_MINISBLACK, false, true, tiff_route::tool_reader},
      {1, 1, PHOTOMETRIC_PALETTE, false, false, tiff_route::tool_reader},
      {4, 1, PHOTOMETRIC_PALETTE, false, true, tiff_route::tool_reader},
      {8, 1, PHOTOMETRIC_PALETTE, false, false, tiff_route::tool_reader},
      {8, 2, PHOTOMETRIC_PALETTE, true, false, tiff_route::tool_reader},
      {8, 3, PHOTOMETRIC_RGB, false, false, tiff_route::tool_reader},
      {8, 4, PHOTOMETRIC_RGB, true, false, tiff_route::tool_reader},
      {8, 4, PHOTOMETRIC_RGB, false, true, tiff_route::tool_reader},
      {16, 3, PHOTOMETRIC_RGB, false, false, tiff_route::tool_reader},
      {16, 4, PHOTOMETRIC_RGB, false, true, tiff_route::tool_reader},
      // Read by the library in its own way, and so still by the library.
      {4, 2, PHOTOMETRIC_MINISBLACK, false, false, tiff_route::image_library},
      {4, 2, PHOTOMETRIC_PALETTE, false, true, tiff_route::image_library},
      {16, 1, PHOTOMETRIC_MINISWHITE, false, false, tiff_route::image_library},
      {16, 2, PHOTOMETRIC_MINISBLACK, true, false, tiff_route::image_library},
  };
  for (const int compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
    for (const Kind& k : kinds) {
      const std::string name = std::to_string(k.bits) + "-bit, " + std::to_string(k.samples) + " samples, photometric " +
                               std::to_string(k.photometric) + (k.separate ? ", planes" : "") +
                               (k.tiled ? ", tiles" : ", strips") + ", compression " + std::to_string(compression);
      ASSERT_TRUE(write_tiff_layout("kind.tif", 80, 40,
                                    {k.bits, k.samples, k.photometric, k.separate, k.tiled, compression},
                                    mixed_value))
          << name;
      EXPECT_EQ(route_of("kind.tif"), k.route) << name;
      const std::vector<std::uint8_t> expected = library_reading("kind.tif");
      ASSERT_FALSE(expected.empty()) << name << ": the library must read this kind";
      const picture_ptr ours = load_through_stream("kind.tif");
      ASSERT_NE(ours, nullptr) << name;
      EXPECT_TRUE(packed_pixels(ours.get()) == expected) << name;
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
  const picture_ptr ours = load_through_stream("colormap8.tif");
  ASSERT_NE(ours, nullptr);
  EXPECT_TRUE(packed_pixels(ours.get()) == library_reading("colormap8.tif"));
}

// Directories the image library's decoder must never be given: it writes
// past its buffers on tiles that are no multiple of 16 with tile tables of
// the wrong length. A kind the tool's reader takes goes to it (which reads
// such a file or refuses it); any other is refused. A tile larger than the
// picture itself and the allowance is refused from its header.
TEST_F(InScratchDirectory, UnsoundTiffDirectoriesNeverReachTheLibrary) {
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
    tiff_route route;
  } cases[] = {
      {"cmyk-sound.tif", cmyk(16, 50, true), tiff_route::image_library},
      {"cmyk-tiles-13.tif", cmyk(13, 65, true), tiff_route::refused},
      {"cmyk-short-table.tif", cmyk(16, 10, true), tiff_route::refused},
      {"cmyk-no-bits.tif", cmyk(16, 50, false), tiff_route::refused},
      {"huge-tile.tif",
       handmade_tiff({{256, 3, {64}}, {257, 3, {32}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                      {277, 3, {3}}, {322, 4, {65536}}, {323, 4, {65536}}, {324, 4, {pixels_at}}, {325, 4, {64}}},
                     pixels),
       tiff_route::refused},
  };
  for (const Case& c : cases) {
    write_file(c.name, c.bytes);
    EXPECT_EQ(route_of(c.name), c.route) << c.name;
  }
  // One sample, no BitsPerSample, 13 x 16 tiles, tables of the wrong length.
  write_file("grey-tiles-13.tif",
             handmade_tiff({{256, 3, {160}}, {257, 3, {80}}, {259, 3, {1}}, {262, 3, {1}}, {322, 3, {13}},
                            {323, 3, {16}}, {324, 4, std::vector<std::uint32_t>(10, pixels_at)},
                            {325, 4, std::vector<std::uint32_t>(10, 26)}},
                           pixels));
  EXPECT_NE(route_of("grey-tiles-13.tif"), tiff_route::image_library);
}


// ---- The source as a stream ---------------------------------------------------

// The whole load of any picture file, as the image library gives it and
// converts it to 24-bit colour, packed row 1 (the bottom) first.
std::vector<std::uint8_t> whole_library_reading(const std::string& path) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  FIBITMAP* decoded = FreeImage_Load(format, path.c_str(), 0);
  if (decoded == nullptr) return {};
  FIBITMAP* converted = as_24_bit_colour(decoded);
  if (converted == nullptr) return {};
  std::vector<std::uint8_t> bytes = packed_pixels(converted);
  FreeImage_Unload(converted);
  return bytes;
}

// The streamed reader's picture, its units decoded in order on `workers`
// workers by turns, packed row 1 first; empty when it does not take the file.
struct streamed_reading {
  std::vector<std::uint8_t> bytes;
  bool cut_short = false;
  bool damaged = false;
};

streamed_reading read_streamed(const std::string& path, unsigned workers = 3) {
  streamed_reading reading;
  const file_ptr stream = open_source(path.c_str());
  if (stream == nullptr) return reading;
  const FREE_IMAGE_FORMAT format = identify_picture(stream.get());
  const streamed_ptr source = open_streamed_source(format, stream.get(), workers, reading.damaged);
  if (source == nullptr) return reading;
  const streamed_layout layout = layout_of(source.get());
  std::vector<std::uint8_t> top_first(3 * static_cast<std::size_t>(layout.W) * layout.H);
  for (int unit = 0, first = 0; first < layout.H; ++unit, first += layout.unit_rows) {
    std::vector<std::uint8_t*> rows;
    for (int f = first; f < std::min(layout.H, first + layout.unit_rows); ++f) {
      rows.push_back(top_first.data() + 3 * static_cast<std::size_t>(layout.W) * f);
    }
    if (!decode_streamed_unit(source.get(), layout.parallel ? unit % workers : 0, unit, rows.data())) {
      reading.damaged = true;
      return reading;
    }
  }
  reading.cut_short = streamed_source_cut_short(source.get());
  const std::size_t row_bytes = 3 * static_cast<std::size_t>(layout.W);
  for (int f = layout.H - 1; f >= 0; --f) {
    reading.bytes.insert(reading.bytes.end(), top_first.begin() + f * row_bytes, top_first.begin() + (f + 1) * row_bytes);
  }
  return reading;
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

// Every JPEG kind the streamed reader takes gives the image library's whole
// load byte for byte (libjpeg's own defaults differ by up to 57 levels).
TEST_F(InScratchDirectory, StreamedJpegsGiveTheLibrarysBytes) {
  if (std::system("cjpeg -version </dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no cjpeg here (package libjpeg-turbo-progs)";
  }
  FIBITMAP* picture = map_like_picture(170, 85);  // no multiple of 16 either way
  ASSERT_TRUE(FreeImage_Save(FIF_PPMRAW, picture, "map.ppm", 0));
  FreeImage_Unload(picture);
  struct Kind {
    const char* name;
    const char* options;
  } kinds[] = {
      {"4:2:0", "-sample 2x2"},  {"4:2:2", "-sample 2x1"},   {"4:4:4", "-sample 1x1"},
      {"grey", "-grayscale"},    {"progressive", "-progressive"}, {"optimised", "-optimize"},
      {"restarts", "-restart 1"}, {"arithmetic", "-arithmetic"}, {"grey progressive", "-grayscale -progressive"},
  };
  for (const Kind& k : kinds) {
    ASSERT_EQ(std::system((std::string("cjpeg -quality 85 ") + k.options + " map.ppm > kind.jpg").c_str()), 0) << k.name;
    const std::string bytes = file_bytes("kind.jpg");
    const std::vector<std::uint8_t> expected = whole_library_reading("kind.jpg");
    ASSERT_FALSE(expected.empty()) << k.name;
    const streamed_reading streamed = read_streamed("kind.jpg");
    EXPECT_FALSE(streamed.cut_short) << k.name;
    EXPECT_TRUE(streamed.bytes == expected) << k.name;
    // Bytes after the end of the picture change nothing.
    write_file("after.jpg", bytes + std::string(300, '\x5A'));
    EXPECT_TRUE(read_streamed("after.jpg").bytes == expected) << k.name << ", bytes after the end";
    // Cut short: the picture libjpeg fills as the library's load does, and the cut noted.
    for (const double part : {0.5, 0.8, 0.97}) {
      write_file("cut.jpg", bytes.substr(0, static_cast<std::size_t>(bytes.size() * part)));
      const streamed_reading cut = read_streamed("cut.jpg");
      EXPECT_TRUE(cut.cut_short) << k.name << " cut at " << part;
      EXPECT_TRUE(cut.bytes == whole_library_reading("cut.jpg")) << k.name << " cut at " << part;
    }
  }
}

// The TIFF kinds read as a stream give the bytes of the tool's whole
// reading, which gives the library's (above): strips, one strip for the
// whole picture (read row by row), tiles, planes, 16 bits, palette, grey,
// white-is-zero; several workers decoding units at once.
TEST_F(InScratchDirectory, StreamedTiffsGiveTheWholeReadingsBytes) {
  struct Kind {
    tiff_file_layout layout;
    int W;
  } kinds[] = {
      {{8, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_LZW}, 200},
      {{8, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_ADOBE_DEFLATE}, 200},
      {{16, 3, PHOTOMETRIC_RGB, false, true, COMPRESSION_NONE}, 200},
      {{8, 1, PHOTOMETRIC_PALETTE, false, false, COMPRESSION_NONE}, 200},
      {{4, 1, PHOTOMETRIC_MINISWHITE, false, true, COMPRESSION_LZW}, 200},
      {{8, 2, PHOTOMETRIC_MINISBLACK, true, false, COMPRESSION_NONE}, 200},
  };
  for (const Kind& k : kinds) {
    ASSERT_TRUE(write_tiff_layout("kind.tif", k.W, k.W / 2, k.layout, mixed_value));
    const picture_ptr whole = load_through_stream("kind.tif");
    ASSERT_NE(whole, nullptr);
    for (const unsigned workers : {1u, 3u}) {
      EXPECT_TRUE(read_streamed("kind.tif", workers).bytes == packed_pixels(whole.get()))
          << k.layout.bits << " bits, photometric " << k.layout.photometric << ", " << workers << " workers";
    }
  }
  // One LZW strip of 2400 x 1200 (8.6 MB decoded): read row by row, planes too.
  for (const bool planes : {false, true}) {
    TIFF* tiff = TIFFOpen("strip.tif", "w");
    ASSERT_NE(tiff, nullptr);
    const std::uint32_t W = 2400, H = 1200;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, H);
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
    EXPECT_TRUE(read_streamed("strip.tif").bytes == expected) << (planes ? "planes" : "interleaved");
  }
}


// The whole load checks the data the image library would draw without a
// word: a JPEG with no picture in it is refused and one cut short is
// noted; a TIFF the library decodes (CMYK here) with a strip libtiff cannot
// decode is refused.
TEST_F(InScratchDirectory, TheWholeLoadChecksTheData) {
  FIBITMAP* map = coded_picture(200, 100);
  write_picture(map, FIF_JPEG, "whole.jpg");
  FreeImage_Unload(map);
  const std::string jpeg = file_bytes("whole.jpg");
  write_file("cut.jpg", jpeg.substr(0, jpeg.size() * 7 / 10));
  write_file("empty.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA") + 14));
  struct Case {
    const char* name;
    bool decoded;
    bool cut_short;
  } cases[] = {{"whole.jpg", true, false}, {"cut.jpg", true, true}, {"empty.jpg", false, false}};
  for (const Case& c : cases) {
    const file_ptr stream = open_source(c.name);
    bool cut_short = false;
    const picture_ptr picture = load_picture(FIF_JPEG, stream.get(), cut_short);
    EXPECT_EQ(picture != nullptr, c.decoded) << c.name;
    EXPECT_EQ(cut_short, c.cut_short) << c.name;
  }
  for (const bool garbage : {false, true}) {
    TIFF* tiff = TIFFOpen("cmyk.tif", "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 80);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 40);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<std::uint8_t> strip(80 * 4 * 8, 0x40);
    const std::string noise(700, '\xF3');
    for (std::uint32_t s = 0; s < 5; ++s) {
      if (garbage && s == 2) {
        ASSERT_GT(TIFFWriteRawStrip(tiff, s, const_cast<char*>(noise.data()), static_cast<tmsize_t>(noise.size())), 0);
      } else {
        ASSERT_GT(TIFFWriteEncodedStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
      }
    }
    TIFFClose(tiff);
    EXPECT_EQ(route_of("cmyk.tif"), tiff_route::image_library);
    EXPECT_EQ(load_through_stream("cmyk.tif") != nullptr, !garbage) << (garbage ? "a strip of garbage" : "sound");
  }
}

}  // namespace
