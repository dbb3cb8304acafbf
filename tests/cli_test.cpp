#include "cli/conversion_run.h"

#include "console/console.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string ten_marks = std::string(texts::progress_ruler) + "xxxxxxxxxx";
const std::string usage = std::string(texts::usage_example) + texts::usage_command + texts::usage_rules;

std::string with_argument(const char* text, const std::string& argument) {
  std::string out = text;
  return out.replace(out.find("%s"), 2, argument);
}

TEST(Scale, ReadAsAtoiWouldButSaturated) {
  struct Row {
    const char* text;
    int expected;
  } rows[] = {
      {"2", 2},          {"0", 0},          {"abc", 0},          {"", 0},
      {"3x", 3},         {" 4", 4},         {"\t\n+7", 7},       {"-3", -3},
      {"- 5", 0},        {"+", 0},          {"007", 7},          {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},              {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},             {"-99999999999", INT_MIN},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(parse_scale(r.text), r.expected) << '"' << r.text << '"';
  }
}

TEST(Scale, TargetSideIsAMultipleOf20) {
  struct Row {
    int W, s, N;
  } rows[] = {
      {1000, 2, 500}, {1000, 3, 320}, {1000, 10, 100}, {1000, 51, 0},   {1000, -2, -500},
      {2, 1, 0},      {2000, 2, 1000}, {1000, INT_MAX, 0}, {1000, INT_MIN, 0}, {1000, -1, -1000},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(target_side(r.W, r.s), r.N) << r.W << " / " << r.s;
  }
}

TEST(OutputName, Table) {
  struct Row {
    std::string path, name;
  } rows[] = {
      {"C:\\kartor\\värld.jpg", "grinten-värld.tif"},
      {"karta.tif", "grinten-karta.tif"},
      {"karta.tiff", "grinten-karta..tif"},
      {"data\\ab\\xyz", "grinten-xyz.tif"},
      {"\\karta.jpg", "grinten-karta.tif"},
      {"kartor\\.jpg", "grinten-.tif"},
      {"kartor/karta.jpg", "grinten-karta.tif"},
      {"/srv/kartor/värld.tif", "grinten-värld.tif"},
      {"kartor/ab", "grinten-ab.tif"},
      {"ab", "grinten-ab.tif"},
      {"abc", "grinten-abc.tif"},
      {"abcd", "grinten-.tif"},
      {"", "grinten-.tif"},
      {std::string(300, 'k') + ".jpg", "grinten-" + std::string(300, 'k') + ".tif"},
#ifdef _WIN32
      {"C:karta.jpg", "grinten-karta.tif"},
      {"C:ab", "grinten-ab.tif"},
#else
      {"C:karta.jpg", "grinten-C:karta.tif"},
#endif
  };
  for (const Row& r : rows) {
    EXPECT_EQ(output_name(r.path), r.name) << r.path;
  }
}

// The real tool, run in a scratch directory on pictures the test makes.
class Tool : public testing::Test {
 protected:
  void SetUp() override { directory_ = scratch_directory(); }
  void TearDown() override { remove_tree(directory_); }

  std::string at(const std::string& name) const { return directory_ + "/" + name; }

  // A coded W x H picture saved in the scratch directory.
  void make_picture(const std::string& name, int W, int H, FREE_IMAGE_FORMAT format = FIF_TIFF) {
    FIBITMAP* picture = coded_picture(W, H);
    write_picture(picture, format, at(name));
    FreeImage_Unload(picture);
  }

  tool_run run(const std::vector<std::string>& arguments, long file_size_limit = 0) {
    return run_tool(arguments, directory_, file_size_limit);
  }

  std::vector<std::string> files() const { return directory_entries(directory_); }

  std::string directory_;
};

TEST_F(Tool, UsageWithoutTwoArguments) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"karta.jpg"}}) {
    const tool_run result = run(arguments);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_TRUE(files().empty());
}

// A whole conversion: the ruler and ten marks, exit 0, a clean standard
// error, and a TIFF whose every byte is the plain evaluation of the formulas.
TEST_F(Tool, ConvertsATiffAndIgnoresFurtherArguments) {
  make_picture("karta.tif", 80, 40);
  const tool_run result = run({"karta.tif", "2", "extra", "arguments"});
  EXPECT_EQ(result.out, ten_marks);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));

  FIBITMAP* source = read_picture(at("karta.tif"));
  FIBITMAP* output = read_picture(at("grinten-karta.tif"));
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(FreeImage_GetWidth(output), 40u);
  EXPECT_EQ(FreeImage_GetHeight(output), 40u);
  EXPECT_EQ(FreeImage_GetBPP(output), 24u);
  std::vector<std::uint8_t> expected(40 * 40 * 3);
  ASSERT_TRUE(reference_fill(FreeImage_GetBits(source), 80, 40, 0, expected.data(), 40));
  EXPECT_TRUE(packed_pixels(output) == expected);
  FreeImage_Unload(source);
  FreeImage_Unload(output);
}

// A JPEG given with a directory: the result lands in the current directory.
TEST_F(Tool, ConvertsAJpegFromASubdirectory) {
  ASSERT_EQ(mkdir(at("kartor").c_str(), 0755), 0);
  make_picture("kartor/karta.jpg", 200, 100, FIF_JPEG);
  const tool_run result = run({"kartor/karta.jpg", "5"});
  EXPECT_EQ(result.out, ten_marks);
  EXPECT_EQ(result.err, "");
  FIBITMAP* output = read_picture(at("grinten-karta.tif"));
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(FreeImage_GetWidth(output), 40u);
  FreeImage_Unload(output);
}

TEST_F(Tool, InputErrorsPrintTheirMessageAndWriteNothing) {
  make_picture("bild.png", 80, 40, FIF_PNG);
  make_picture("bild.bmp", 80, 40, FIF_BMP);
  make_picture("tom.tif", 64, 33);
  make_picture("liten.tif", 40, 20);
  write_file(at("trasig.tif"), std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\x55'));
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"saknas.jpg", "2"}, with_argument(texts::cannot_open, "saknas.jpg")},
      {{"bild.png", "2"}, with_argument(texts::not_jpeg_or_tiff, "bild.png")},
      {{"bild.bmp", "2"}, with_argument(texts::not_jpeg_or_tiff, "bild.bmp")},
      {{"trasig.tif", "2"}, with_argument(texts::not_jpeg_or_tiff, "trasig.tif")},
      {{"tom.tif", "2"}, texts::wrong_shape},
      {{"tom.tif", "0"}, texts::wrong_shape},  // the shape is checked before the scale
      {{"liten.tif", "3"}, texts::target_too_small},
      {{"liten.tif", "-2"}, texts::target_too_small},
      {{"liten.tif", "99999999999"}, texts::target_too_small},
      {{"liten.tif", "-99999999999"}, texts::target_too_small},
  };
  for (const Case& c : cases) {
    const tool_run result = run(c.arguments);
    EXPECT_EQ(result.out, c.out) << c.arguments[0] << " " << c.arguments[1];
    EXPECT_EQ(result.err, "") << c.arguments[0];
    EXPECT_EQ(result.status, 0) << c.arguments[0];
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"bild.bmp", "bild.png", "liten.tif", "tom.tif", "trasig.tif"}));
}

TEST_F(Tool, ScaleWithoutDigitsFallsBackTo2) {
  make_picture("karta.tif", 40, 20);
  for (const char* scale : {"0", "abc", ""}) {
    const tool_run result = run({"karta.tif", scale});
    EXPECT_EQ(result.out, texts::scale_replaced + ten_marks) << '"' << scale << '"';
    FIBITMAP* output = read_picture(at("grinten-karta.tif"));
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(output), 20u);
    FreeImage_Unload(output);
  }
  const tool_run digits_then_text = run({"karta.tif", " 1x"});
  EXPECT_EQ(digits_then_text.out, ten_marks);
  FIBITMAP* output = read_picture(at("grinten-karta.tif"));
  EXPECT_EQ(FreeImage_GetWidth(output), 40u);
  FreeImage_Unload(output);
}

TEST_F(Tool, FailedSaveIsReportedAndLeavesNoFile) {
  make_picture("karta.tif", 80, 40);
  ASSERT_EQ(mkdir(at("grinten-karta.tif").c_str(), 0755), 0);
  const tool_run result = run({"karta.tif", "2"});
  EXPECT_EQ(result.out, ten_marks + with_argument(texts::save_failed, "grinten-karta.tif"));
  EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));
}

TEST_F(Tool, SaveCutShortKeepsTheEarlierResultWhole) {
  make_picture("karta.tif", 400, 200);
  write_file(at("grinten-karta.tif"), "an earlier result");
  const tool_run result = run({"karta.tif", "1"}, 8192);
  EXPECT_EQ(result.out, ten_marks + with_argument(texts::save_failed, "grinten-karta.tif"));
  EXPECT_EQ(file_bytes(at("grinten-karta.tif")), "an earlier result");
  EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));
}

// An 8000 x 4000 source decodes in 96 MB; its 8000 x 8000 target needs
// 192 MB more, which a 200 MB address space cannot give.
TEST_F(Tool, TargetBeyondTheMemoryIsReported) {
  FIBITMAP* plain = FreeImage_Allocate(8000, 4000, 24);
  write_picture(plain, FIF_JPEG, at("stor.jpg"));
  FreeImage_Unload(plain);
  const tool_run result = run_tool({"stor.jpg", "1"}, directory_, 0, 200L << 20);
  EXPECT_EQ(result.out, texts::out_of_memory);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(files(), std::vector<std::string>{"stor.jpg"});
}

// The README's sample: Debian's 2048 x 1024 Earth at scale 2, compared byte
// for byte with the plain evaluation of the formulas on the same decoded map.
TEST_F(Tool, RealWorldMapMatchesThePlainEvaluation) {
  if (access(KVADRAKART_SAMPLE_MAP, R_OK) != 0) {
    GTEST_SKIP() << "no sample map at " << KVADRAKART_SAMPLE_MAP << " (package xplanet-images)";
  }
  const tool_run result = run({KVADRAKART_SAMPLE_MAP, "2"});
  EXPECT_EQ(result.out, ten_marks);
  EXPECT_EQ(result.err, "");
  FIBITMAP* source = read_picture(KVADRAKART_SAMPLE_MAP);
  FIBITMAP* output = read_picture(at("grinten-earth.tif"));
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(FreeImage_GetWidth(output), 1020u);
  std::vector<std::uint8_t> expected(1020 * 1020 * 3);
  ASSERT_TRUE(reference_fill(FreeImage_GetBits(source), 2048, 1024, 0, expected.data(), 1020));
  EXPECT_TRUE(packed_pixels(output) == expected);
  FreeImage_Unload(source);
  FreeImage_Unload(output);
}

}  // namespace
