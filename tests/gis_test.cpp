// A result placed on the globe by a GIS: the README's commands (gdal_edit.py
// in place, or gdal_translate to a compressed copy) georeference it as the
// Van der Grinten projection of a sphere of radius 6371000 m, whose square
// reaches from -pi R to pi R both ways whatever its side; gdalinfo reads
// that projection and those corners, and gdalwarp of the placed result
// back to longitude and latitude gives the source again inside the disc,
// within a few levels.
#include "support/in_memory.h"
#include "support/test_support.h"
#include "support/tool_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The README's georeference, for a result of any side.
const std::string georeference =
    "-a_srs '+proj=vandg +R=6371000 +units=m +no_defs' -a_ullr -20015086.796 20015086.796 20015086.796 -20015086.796";

std::string output_of(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  pclose(pipe);
  return out;
}

TEST_F(InScratchDirectory, AResultIsPlacedOnTheGlobeByOneCommand) {
  if (std::system("gdal_translate --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no GDAL here (package gdal-bin)";
  }
  // A smooth world whose colours run around the globe without a seam.
  const int W = 400, H = 200;
  FIBITMAP* world = FreeImage_Allocate(W, H, 24);
  const double pi = 3.141592653589793;
  for (int row = 0; row < H; ++row) {
    BYTE* line = FreeImage_GetScanLine(world, row);
    const double latitude = (row + 0.5) / H * pi - pi / 2;
    for (int x = 0; x < W; ++x) {
      const double longitude = (x + 0.5) / W * 2 * pi - pi;
      line[3 * x] = static_cast<BYTE>(128 + 100 * std::cos(longitude) * std::cos(latitude));
      line[3 * x + 1] = static_cast<BYTE>(128 + 100 * std::sin(latitude));
      line[3 * x + 2] = static_cast<BYTE>(128 + 100 * std::sin(2 * longitude) * std::cos(latitude));
    }
  }
  write_picture(world, FIF_TIFF, "värld.tif");
  FreeImage_Unload(world);
  const tool_run run = run_tool({"värld.tif", "1"}, directory_);
  ASSERT_EQ(run.out, ten_marks);

  const decoded_picture source = decode_picture("värld.tif");
  const std::string result = file_bytes("grinten-värld.tif");
  struct Placing {
    const char* name;
    std::string command;
  } placings[] = {
      {"in place", "cp grinten-värld.tif placed.tif && gdal_edit.py " + georeference + " placed.tif"},
      {"a compressed copy", "gdal_translate -q -co COMPRESS=LZW -co PREDICTOR=2 " + georeference +
                                " grinten-värld.tif placed.tif"},
  };
  for (const Placing& placing : placings) {
    std::remove("placed.tif");
    ASSERT_EQ(std::system(placing.command.c_str()), 0) << placing.name;
    const std::string info = output_of("gdalinfo placed.tif");
    EXPECT_NE(info.find("METHOD[\"Van Der Grinten\"]"), std::string::npos) << placing.name << info;
    EXPECT_NE(info.find("Upper Left  (-20015086.796,20015086.796)"), std::string::npos) << placing.name << info;
    EXPECT_NE(info.find("Lower Right (20015086.796,-20015086.796)"), std::string::npos) << placing.name << info;

    std::remove("back.tif");
    ASSERT_EQ(std::system("gdalwarp -q -t_srs '+proj=longlat +R=6371000 +no_defs' -te -180 -90 180 90 -ts 400 200 "
                          "-r bilinear placed.tif back.tif"),
              0)
        << placing.name;
    const decoded_picture back = decode_picture("back.tif");
    ASSERT_EQ(back.outcome, source_outcome::ready) << placing.name;
    ASSERT_EQ(back.bytes.size(), source.bytes.size()) << placing.name;
    // Two bilinear resamplings apart, away from the poles, where the disc's
    // rows crowd together.
    double total = 0;
    int worst = 0;
    long count = 0;
    for (int row = H / 10; row < H - H / 10; ++row) {
      for (int i = 0; i < 3 * W; ++i) {
        const std::size_t at = static_cast<std::size_t>(row) * 3 * W + i;
        const int difference = std::abs(static_cast<int>(back.bytes[at]) - static_cast<int>(source.bytes[at]));
        total += difference;
        worst = std::max(worst, difference);
        ++count;
      }
    }
    EXPECT_LT(total / count, 1.0) << placing.name;
    EXPECT_LE(worst, 3) << placing.name << ", mean " << total / count;
  }
  EXPECT_TRUE(file_bytes("grinten-värld.tif") == result) << "the result itself is left as it was";
}

}  // namespace
