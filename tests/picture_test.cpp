#include "picture/picture_access.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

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
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  FIBITMAP* loaded = load_through_stream("quiet.tif");
  EXPECT_TRUE(save_tiff(loaded, "again.tif"));
  release_picture(loaded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(InScratchDirectory, SavedTiffReadsBackIdenticalAndLeavesNothingElse) {
  FIBITMAP* picture = noise_picture(60, 60, 3);
  write_file("grinten-x.tif", "an earlier result");
  ASSERT_TRUE(save_tiff(picture, "grinten-x.tif"));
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
  EXPECT_FALSE(save_tiff(picture, "grinten-d.tif"));
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-d.tif"});
  FreeImage_Unload(picture);
}

// Under a file size limit the library's TIFF writer can claim success for a
// file it could not finish; the save must see the failed writes.
TEST_F(InScratchDirectory, SaveCutShortByAFileSizeLimitFailsAndKeepsTheEarlierFile) {
  FIBITMAP* picture = noise_picture(200, 200, 5);
  write_file("grinten-y.tif", "an earlier result");
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 16384;
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(save_tiff(picture, "grinten-y.tif") ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut-short save was reported as saved";
  EXPECT_EQ(directory_entries("."), std::vector<std::string>{"grinten-y.tif"});
  EXPECT_EQ(file_bytes("grinten-y.tif"), "an earlier result");
  FreeImage_Unload(picture);
}

}  // namespace
