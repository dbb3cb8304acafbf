// The same bytes on every machine: every build of the tool this machine can
// run writes the Linux x86-64 build's result file, byte for byte, for the
// sample map at scales 1 to 3 and for every kind of source.
//
// The builds: this one on this processor (on AVX-512 where it has it); on a
// processor with AVX2 and FMA and on one without AVX (qemu-user's Haswell
// and Nehalem), so that the AVX2 and baseline paths run whatever this
// processor is; with glibc's own libm in its
// variant for processors without FMA (which the tool no longer uses); a
// build whose compiler flags bring FMA (-march=haswell); the Windows
// executable under wine; and the arm64 executable under qemu-user. The
// other builds are made by scripts/every-build, which runs this test; CMake
// is told where they are (KVADRAKART_EVERY_BUILD_*, the places the scripts
// make them in by default).
#include "lanes/lanes.h"
#include "support/cmyk_jpeg.h"
#include "support/test_support.h"
#include "support/tiff_layouts.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct source_case {
  std::string name;  // in the inputs directory
  std::string scale;
};

// A build of the tool and how it is started.
struct tool_build {
  std::string name;
  tool_options options;
  const char* tunables;  // GLIBC_TUNABLES for its run, or null
};

bool processor_has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}

std::vector<tool_build> every_build() {
  const auto under = [](std::vector<std::string> emulator, std::string executable = "") {
    tool_options options;
    options.under = std::move(emulator);
    options.executable = std::move(executable);
    options.timeout_seconds = 600;
    return options;
  };
  const std::vector<std::string> haswell{"qemu-x86_64-static", "-cpu", "Haswell"};
  // The processor's own run takes the widest vector path it has (the
  // emulated processors' the AVX2 and the baseline paths); the paths it
  // has not are named.
  for (const vector_path path : all_vector_paths()) {
    if (!vector_path_available(path)) {
      std::printf("the %s path left out here: %s\n", vector_path_name(path), why_left_out(path));
    }
  }
  return {
      {std::string("Linux x86-64, this processor (the ") + vector_path_name(usual_vector_path()) + " path)",
       tool_options{}, nullptr},
      {"Linux x86-64, AVX2 and FMA (qemu's Haswell)", under(haswell), nullptr},
      {"Linux x86-64, no AVX (qemu's Nehalem)", under({"qemu-x86_64-static", "-cpu", "Nehalem"}), nullptr},
      {"Linux x86-64, glibc's libm without FMA", tool_options{}, "glibc.cpu.hwcaps=-AVX2,-FMA,-FMA4,-AVX"},
      {"Linux x86-64 built with -march=haswell",
       under(processor_has_fma() ? std::vector<std::string>{} : haswell, KVADRAKART_MARCH_TOOL), nullptr},
      {"Windows under wine", under({"wine"}, KVADRAKART_WINDOWS_TOOL), nullptr},
      {"arm64 under qemu-user", under({"qemu-aarch64-static"}, KVADRAKART_ARM64_TOOL), nullptr},
  };
}

// The sources, made once in `directory` from the sample map: the map
// itself, and a 1000 x 500 copy of it in every kind.
std::vector<source_case> make_sources(const std::string& directory) {
  std::vector<source_case> cases;
  const std::string sample = directory + "/earth.jpg";
  write_file(sample, file_bytes(KVADRAKART_SAMPLE_MAP));
  for (const char* scale : {"1", "2", "3"}) cases.push_back({"earth.jpg", scale});
  FIBITMAP* whole = read_picture(KVADRAKART_SAMPLE_MAP);
  FIBITMAP* map = FreeImage_Rescale(whole, 1000, 500, FILTER_BILINEAR);
  FreeImage_Unload(whole);
  const auto save = [&](FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& name, int flags) {
    write_picture(picture, format, directory + "/" + name, flags);
    cases.push_back({name, "1"});
  };
  save(map, FIF_JPEG, "colour.jpg", JPEG_QUALITYGOOD);
  save(map, FIF_JPEG, "progressive.jpg", JPEG_PROGRESSIVE);
  save(map, FIF_TIFF, "lzw-strips.tif", TIFF_LZW);
  FIBITMAP* palette = FreeImage_ColorQuantize(map, FIQ_WUQUANT);
  save(palette, FIF_TIFF, "palette.tif", TIFF_LZW);
  FreeImage_Unload(palette);
  FIBITMAP* deep = FreeImage_ConvertToRGB16(map);
  save(deep, FIF_TIFF, "16-bit.tif", TIFF_NONE);
  FreeImage_Unload(deep);
  // The map's pixels from the top, for the writers below.
  const auto pixel = [map](int x, int y) { return FreeImage_GetScanLine(map, 499 - y) + 3 * x; };  // blue, green, red
  EXPECT_TRUE(write_cmyk_jpeg(directory + "/cmyk.jpg", 1000, 500, JCS_CMYK, true, 90, [&](int y, std::uint8_t* inks) {
    for (int x = 0; x < 1000; ++x) {
      inks[4 * x] = pixel(x, y)[2];  // Adobe's inverted inks: 255 - cyan is red
      inks[4 * x + 1] = pixel(x, y)[1];
      inks[4 * x + 2] = pixel(x, y)[0];
      inks[4 * x + 3] = static_cast<std::uint8_t>(255 - (x + y) % 64);
    }
  }));
  cases.push_back({"cmyk.jpg", "1"});
  const auto rgb = [&](int x, int y, int s) -> unsigned { return pixel(x, y)[2 - s]; };
  struct tiled_kind {
    const char* name;
    int compression;
    int photometric;
  } tiled[] = {{"lzw-tiles.tif", COMPRESSION_LZW, PHOTOMETRIC_RGB}, {"ycbcr-jpeg.tif", COMPRESSION_JPEG, PHOTOMETRIC_YCBCR}};
  for (const tiled_kind& kind : tiled) {
    TIFF* tiff = TIFFOpen((directory + "/" + kind.name).c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    set_tiff_fields(tiff, 1000, 500, 3, kind.photometric, kind.compression, 0);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 256);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 256);
    if (kind.compression == COMPRESSION_JPEG) {
      TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
      TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 85);
      TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libtiff takes RGB and stores YCbCr
    }
    std::vector<std::uint8_t> block(256 * 256 * 3);
    for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t) {
      const int x0 = static_cast<int>(t % 4) * 256, y0 = static_cast<int>(t / 4) * 256;
      for (int r = 0; r < 256; ++r) {
        for (int c = 0; c < 256; ++c) {
          for (int s = 0; s < 3; ++s) {
            block[(r * 256 + c) * 3 + s] =
                static_cast<std::uint8_t>(x0 + c < 1000 && y0 + r < 500 ? rgb(x0 + c, y0 + r, s) : 0);
          }
        }
      }
      EXPECT_GT(TIFFWriteEncodedTile(tiff, t, block.data(), static_cast<tmsize_t>(block.size())), 0) << kind.name;
    }
    TIFFClose(tiff);
    cases.push_back({kind.name, "1"});
  }
  // One uncompressed strip of the whole map, as most programs save a TIFF
  // by default (libtiff chops it into strips of its own as it reads it).
  TIFF* strip = TIFFOpen((directory + "/one-strip.tif").c_str(), "w");
  EXPECT_NE(strip, nullptr);
  set_tiff_fields(strip, 1000, 500, 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 500);
  std::vector<std::uint8_t> rows(1000 * 500 * 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i] = static_cast<std::uint8_t>(rgb(static_cast<int>(i / 3 % 1000), static_cast<int>(i / 3000), static_cast<int>(i % 3)));
  }
  EXPECT_GT(TIFFWriteEncodedStrip(strip, 0, rows.data(), static_cast<tmsize_t>(rows.size())), 0);
  TIFFClose(strip);
  cases.push_back({"one-strip.tif", "1"});
  FreeImage_Unload(map);
  return cases;
}

std::string result_name(const std::string& source) { return "grinten-" + source.substr(0, source.size() - 4) + ".tif"; }

TEST(EveryBuild, WritesTheSameBytesForEverySource) {
  const std::string inputs = scratch_directory();
  const std::vector<source_case> cases = make_sources(inputs);
  const std::vector<tool_build> builds = every_build();
  for (const tool_build& build : builds) {
    const std::string& executable = build.options.executable;
    ASSERT_TRUE(executable.empty() || access(executable.c_str(), X_OK) == 0)
        << build.name << ": no executable at " << executable << " (scripts/every-build makes every build)";
  }
  int compared = 0;
  for (const source_case& c : cases) {
    const std::string label = c.name + " at scale " + c.scale;
    std::string reference;
    for (const tool_build& build : builds) {
      const std::string run_in = scratch_directory();
      write_file(run_in + "/" + c.name, file_bytes(inputs + "/" + c.name));
      if (build.tunables != nullptr) setenv("GLIBC_TUNABLES", build.tunables, 1);
      const tool_run run = run_tool({c.name, c.scale}, run_in, build.options);
      if (build.tunables != nullptr) unsetenv("GLIBC_TUNABLES");
      const std::string result = file_bytes(run_in + "/" + result_name(c.name));
      remove_tree(run_in);
      EXPECT_EQ(run.status, 0) << build.name << ", " << label;
      ASSERT_FALSE(result.empty()) << build.name << ", " << label << ": no result; the tool said " << run.out;
      if (reference.empty()) {
        reference = result;  // this build's own, the Linux x86-64 result file
        continue;
      }
      EXPECT_TRUE(result == reference) << build.name << ", " << label << ": other bytes than the Linux x86-64 build's";
      ++compared;
    }
  }
  remove_tree(inputs);
  std::printf("%d result files compared with the Linux x86-64 build's: %zu sources, %zu other builds\n", compared,
              cases.size(), builds.size() - 1);
}

}  // namespace
