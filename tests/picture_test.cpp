#include "picture/picture_access.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>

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
FIBITMAP* load_through_stream(const std::string& path, FREE_IMAGE_FORMAT* format_seen = nullptr) {
  std::FILE* stream = std::fopen(path.c_str(), "rb");
  EXPECT_NE(stream, nullptr) << path;
  if (stream == nullptr) return nullptr;
  FreeImageIO io = stream_io();
  const FREE_IMAGE_FORMAT format = identify_picture(io, stream);
  if (format_seen != nullptr) *format_seen = format;
  FIBITMAP* picture = format == FIF_UNKNOWN ? nullptr : load_picture(format, io, stream);
  std::fclose(stream);
  return picture;
}

TEST(ByteAddressing, SourceAndTargetOffsets) {
  std::vector<std::uint8_t> source(40 * 3 * 20);
  std::iota(source.begin(), source.end(), 0);
  EXPECT_EQ(source_byte(source.data(), 40, 0, 2, 3, 2), 128);
  EXPECT_EQ(source_byte(source.data(), 40, 0, 1, 1, 0), 0);
  // With padding 2 a row is 3 W + 2 bytes long.
  EXPECT_EQ(source_byte(source.data(), 6, 2, 2, 1, 0), 20);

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
    FIBITMAP* loaded = load_through_stream(path);
    ASSERT_NE(loaded, nullptr);
    const int pad = row_padding(loaded);
    EXPECT_EQ(pad, f.expected_pad) << f.W;
    for (int row = 1; row <= f.H; ++row) {
      const BYTE* expected = FreeImage_GetScanLine(made, row - 1);
      for (int column = 1; column <= f.W; ++column) {
        for (int channel = 0; channel < 3; ++channel) {
          ASSERT_EQ(source_byte(picture_bits(loaded), f.W, pad, row, column, channel),
                    expected[(column - 1) * 3 + channel])
              << f.W << "x" << f.H << " at " << row << "," << column << "," << channel;
        }
      }
    }
    release_picture(loaded);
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
    FIBITMAP* loaded = load_through_stream("kind.tif");
    ASSERT_NE(loaded, nullptr) << kind.name;
    EXPECT_EQ(FreeImage_GetImageType(loaded), FIT_BITMAP) << kind.name;
    EXPECT_EQ(FreeImage_GetBPP(loaded), 24u) << kind.name;
    const int pad = row_padding(loaded);
    EXPECT_EQ(source_byte(picture_bits(loaded), 4, pad, 1, 2, 0), kind.blue) << kind.name;
    EXPECT_EQ(source_byte(picture_bits(loaded), 4, pad, 1, 2, 1), kind.green) << kind.name;
    EXPECT_EQ(source_byte(picture_bits(loaded), 4, pad, 1, 2, 2), kind.red) << kind.name;
    release_picture(loaded);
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
  FIBITMAP* loaded = load_through_stream("quiet.tif");
  EXPECT_TRUE(save_tiff(FreeImage_GetBits(square), 20, "again.tif", false));
  EXPECT_TRUE(save_tiff(FreeImage_GetBits(square), 20, "again-big.tif", true));
  release_picture(loaded);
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
    EXPECT_EQ(tiff_file_size_bound(r.N) > 0xFFFFFFFFull, r.big) << r.N;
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
    strip_encoder* encoder = open_strip_encoder(N);
    ASSERT_NE(encoder, nullptr);
    const std::size_t bound = strip_size_bound(N, tiff_rows_per_strip(N));
    std::vector<std::uint8_t> out(bound);
    const std::size_t size = encode_strip(encoder, FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), bound);
    EXPECT_GT(size, 0u) << N;
    EXPECT_LE(size, bound) << N;
    EXPECT_EQ(encode_strip(encoder, FreeImage_GetBits(noise), tiff_rows_per_strip(N), out.data(), size / 2), 0u)
        << "a strip larger than its room must fail";
    close_strip_encoder(encoder);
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

}  // namespace
