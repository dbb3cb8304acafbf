// The real tool run in a scratch directory, and its console texts written
// out byte for byte (the source is UTF-8, as the console is on this
// system): what the end-to-end tests share.
#pragma once

#include "cli/texts.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// The tool's console bytes: the ruler, every mark, and the two together (a
// whole run's progress bar).
inline const std::string ruler = texts::progress_ruler;
inline const std::string all_marks(texts::progress_marks, 'x');
inline const std::string ten_marks = ruler + all_marks;
inline const std::string usage =
    "Exempel på korrekt användning av programmet:\n\n"
    "  kvadrakart bild.tif 2\n\n"
    "Bilden får vara TIFF eller JPEG och förhållandet\n"
    "bredd/höjd måste vara exakt lika med två. Resulterande\n"
    "bilden är kvadratisk och får dimensionen ursprunglig\n"
    "bredd / siffran som anges efter filnamnet.\n";
inline const std::string wrong_shape = "Fel dimension på bilden.";
inline const std::string scale_replaced = "Skalningssiffran ej korrekt, väljer den till 2.\n";
inline const std::string too_small = "Skalningssiffran ger en för liten bild.\n";
inline const std::string out_of_memory = "Minnet räcker inte till bilden.\n";
inline std::string cannot_open(const std::string& path) { return "Filnamnet " + path + " är inte korrekt.\n"; }
inline std::string not_jpeg_or_tiff(const std::string& path) { return "Filen " + path + " är inte en korrekt JPEG eller TIFF."; }
// A save that failed once the progress bar had begun, and one refused before it.
inline std::string save_failed(const std::string& name) { return "\nKunde inte spara filen " + name + ".\n"; }
inline std::string save_refused(const std::string& name) { return "Kunde inte spara filen " + name + ".\n"; }
inline std::string cut_short(const std::string& path) {
  return "\nFilen " + path + " tar slut i förtid; bilden blir ofullständig.\n";
}
inline std::string corrupt(const std::string& path) {
  return "\nFilen " + path + " har skadade data; bilden kan bli felaktig.\n";
}
inline std::string source_changed(const std::string& path) {
  return "\nFilen " + path + " ändrades medan den lästes; bilden sparas inte.\n";
}

// The exit status that ends a run with this console text, as the tool's
// own table of messages gives it (cli/texts.h): the usage text's; the
// status of the message the text ends with (its words around its %s);
// else that of the whole result (the marks last, a scale warning before
// them or none).
inline int status_of(const std::string& out) {
  if (out == usage) return exit_usage;
  const auto ends_with = [&out](const std::string& tail) {
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const message* m : messages::every) {
    const std::string text = m->text;
    const std::size_t slot = text.find("%s");
    if (slot == std::string::npos ? ends_with(text)
                                  : ends_with(text.substr(slot + 2)) && out.find(text.substr(0, slot)) != std::string::npos) {
      return m->status;
    }
  }
  return exit_saved;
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

  tool_run run(const std::vector<std::string>& arguments, const tool_options& options = {}) {
    return run_tool(arguments, directory_, options);
  }

  // A run with these address sanitizer options added (for the sanitized
  // build, where a limit on single allocations stands in for one on the
  // address space).
  tool_run run_with_sanitizer_options(const std::vector<std::string>& arguments, const std::string& added) {
    const char* before = getenv("ASAN_OPTIONS");
    const std::string options = before != nullptr ? before : "";
    setenv("ASAN_OPTIONS", (options + ":" + added).c_str(), 1);
    const tool_run result = run(arguments);
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    return result;
  }

  std::vector<std::string> files() const { return directory_entries(directory_); }

  // The width of the picture at `path`, or 0 when it cannot be read.
  static unsigned width_of(const std::string& path) {
    FIBITMAP* picture = read_picture(path);
    if (picture == nullptr) return 0;
    const unsigned width = FreeImage_GetWidth(picture);
    FreeImage_Unload(picture);
    return width;
  }

  // The result must be an N x N 24-bit TIFF equal byte for byte to the plain
  // evaluation of the formulas on the same decoded (24-bit) source.
  static void expect_plain_evaluation(const std::string& source_path, const std::string& result_path, int N) {
    FIBITMAP* source = read_picture(source_path);
    FIBITMAP* result = read_picture(result_path);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(FreeImage_GetWidth(result), static_cast<unsigned>(N));
    EXPECT_EQ(FreeImage_GetHeight(result), static_cast<unsigned>(N));
    EXPECT_EQ(FreeImage_GetBPP(result), 24u);
    const int W = static_cast<int>(FreeImage_GetWidth(source));
    const int pad = static_cast<int>(FreeImage_GetPitch(source)) - 3 * W;
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(N) * N * 3);
    EXPECT_TRUE(reference_fill(FreeImage_GetBits(source), W, W / 2, pad, expected.data(), N));
    EXPECT_TRUE(packed_pixels(result) == expected) << result_path;
    FreeImage_Unload(source);
    FreeImage_Unload(result);
  }

  std::string directory_;
};
