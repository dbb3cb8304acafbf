#include "cli/conversion_run.h"

#include "support/tool_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

namespace {

// Whatever lies in a folder: each file ends the run with its own pinned
// text and the exit status it stands for, one of the tool's messages or the ten marks with a
// complete, valid result; never a crash, never a stray file.

std::string picture_bytes(FIBITMAP* picture, FREE_IMAGE_FORMAT format, int flags = 0) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  EXPECT_TRUE(FreeImage_SaveToMemory(format, picture, memory, flags));
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FreeImage_CloseMemory(memory);
  return bytes;
}

std::string random_bytes(std::size_t count, unsigned seed) {
  std::string bytes(count, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

struct hostile_case {
  std::string name;      // the file (or directory) in the scratch directory
  std::string expected;  // the exact console text
};

class HostileInput : public Tool {
 protected:
  // Runs the tool on `c` and checks its end: its text and status, a clean
  // standard error, and with the ten marks a complete square 24-bit TIFF,
  // else no result.
  void check(const hostile_case& c, const std::string& scale = "2") {
    const std::vector<std::string> before = files();
    const tool_run result = run({c.name, scale});
    EXPECT_EQ(result.status, status_of(c.expected)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    const std::string output = output_name(c.name);
    const bool decoded = result.out.rfind(ten_marks, 0) == 0;
    EXPECT_EQ(result.out, c.expected) << c.name;
    std::vector<std::string> expected_files = before;
    if (decoded && result.out.find("Kunde inte") == std::string::npos) {
      FIBITMAP* saved = read_picture(at(output));
      ASSERT_NE(saved, nullptr) << c.name;
      EXPECT_EQ(FreeImage_GetWidth(saved), FreeImage_GetHeight(saved)) << c.name;
      EXPECT_EQ(FreeImage_GetBPP(saved), 24u) << c.name;
      FreeImage_Unload(saved);
      if (std::find(before.begin(), before.end(), output) == before.end()) expected_files.push_back(output);
      std::sort(expected_files.begin(), expected_files.end());
      std::remove(at(output).c_str());
      expected_files.erase(std::find(expected_files.begin(), expected_files.end(), output));
    }
    EXPECT_EQ(files(), expected_files) << c.name;
  }
};

TEST_F(HostileInput, DamagedAndForeignFiles) {
  FIBITMAP* map = coded_picture(200, 100);
  const std::string jpeg = picture_bytes(map, FIF_JPEG);
  const std::string tiff = picture_bytes(map, FIF_TIFF);
  const std::size_t scan_start = jpeg.find("\xFF\xDA");
  write_file(at("tom.jpg"), "");
  write_file(at("huvud.jpg"), jpeg.substr(0, scan_start + 14));
  write_file(at("halv.jpg"), jpeg.substr(0, jpeg.size() / 2));
  write_file(at("kort.tif"), tiff.substr(0, 16));
  write_file(at("halv.tif"), tiff.substr(0, tiff.size() / 2));
  write_file(at("brus.jpg"), std::string("\xFF\xD8\xFF\xE0", 4) + random_bytes(4000, 1));
  write_file(at("brus.tif"), std::string("II*\0", 4) + random_bytes(4000, 2));
  write_file(at("brus-mm.tif"), std::string("MM\0*", 4) + random_bytes(4000, 3));
  write_file(at("karta.png"), picture_bytes(map, FIF_PNG));
  FIBITMAP* palette = FreeImage_ColorQuantize(map, FIQ_WUQUANT);
  write_file(at("karta.gif"), picture_bytes(palette, FIF_GIF));
  FreeImage_Unload(palette);
  write_file(at("karta.bmp"), picture_bytes(map, FIF_BMP));
  FreeImage_Unload(map);
  const hostile_case cases[] = {
      {"tom.jpg", not_jpeg_or_tiff("tom.jpg")},
      {"huvud.jpg", not_jpeg_or_tiff("huvud.jpg")},  // nothing after its scan header
      {"halv.jpg", ten_marks + cut_short("halv.jpg")},
      {"kort.tif", not_jpeg_or_tiff("kort.tif")},
      {"halv.tif", not_jpeg_or_tiff("halv.tif")},  // its strip ends past the end of the file
      {"brus.jpg", not_jpeg_or_tiff("brus.jpg")},
      {"brus.tif", not_jpeg_or_tiff("brus.tif")},
      {"brus-mm.tif", not_jpeg_or_tiff("brus-mm.tif")},
      {"karta.png", not_jpeg_or_tiff("karta.png")},
      {"karta.gif", not_jpeg_or_tiff("karta.gif")},
      {"karta.bmp", not_jpeg_or_tiff("karta.bmp")},
  };
  for (const hostile_case& c : cases) check(c);
}

TEST_F(HostileInput, UnusualPixelTypesAndLayouts) {
  FIBITMAP* map = coded_picture(200, 100);
  write_file(at("jpeg-med-fel-namn.tif"), picture_bytes(map, FIF_JPEG));
  FIBITMAP* one_bit = FreeImage_Threshold(map, 100);
  write_picture(one_bit, FIF_TIFF, at("ettbit.tif"));
  FreeImage_Unload(one_bit);
  FIBITMAP* grey = FreeImage_ConvertToGreyscale(map);
  FIBITMAP* grey16 = FreeImage_ConvertToType(grey, FIT_UINT16);
  write_picture(grey16, FIF_TIFF, at("grå16.tif"));
  FIBITMAP* floats = FreeImage_ConvertToType(grey, FIT_FLOAT);
  write_picture(floats, FIF_TIFF, at("flyttal.tif"));
  FreeImage_Unload(grey16);
  FreeImage_Unload(floats);
  FreeImage_Unload(grey);
  FIBITMAP* rgba = FreeImage_ConvertTo32Bits(map);
  write_picture(rgba, FIF_TIFF, at("cmyk.tif"), TIFF_CMYK);
  FreeImage_Unload(rgba);
  FIMULTIBITMAP* pages = FreeImage_OpenMultiBitmap(FIF_TIFF, at("sidor.tif").c_str(), TRUE, FALSE, FALSE);
  ASSERT_NE(pages, nullptr);
  FreeImage_AppendPage(pages, map);
  FIBITMAP* second = coded_picture(64, 64);
  FreeImage_AppendPage(pages, second);
  FreeImage_Unload(second);
  FreeImage_CloseMultiBitmap(pages);
  FreeImage_Unload(map);
  make_picture("pytteliten.tif", 2, 1);

  const hostile_case cases[] = {
      {"jpeg-med-fel-namn.tif", ten_marks},
      {"ettbit.tif", ten_marks},
      {"grå16.tif", ten_marks},
      {"cmyk.tif", ten_marks},
      {"sidor.tif", ten_marks},
      {"flyttal.tif", not_jpeg_or_tiff("flyttal.tif")},
      {"pytteliten.tif", too_small},
  };
  for (const hostile_case& c : cases) check(c);
  check({"pytteliten.tif", too_small}, "1");
}

TEST_F(HostileInput, DirectoriesMissingFilesAndLongNames) {
  ASSERT_EQ(mkdir(at("mapp.jpg").c_str(), 0755), 0);
  const std::string long_base(240, 'k');
  make_picture(long_base + ".tif", 40, 20);
  const std::string too_long_base(250, 'l');
  make_picture(too_long_base + ".tif", 40, 20);
  const hostile_case cases[] = {
      {"mapp.jpg", cannot_open("mapp.jpg")},
      {"saknas.tif", cannot_open("saknas.tif")},
      {long_base + ".tif", ten_marks},
      {too_long_base + ".tif", save_refused("grinten-" + too_long_base + ".tif")},
  };
  for (const hostile_case& c : cases) check(c);
}

// TIFFs whose directories the image library's decoder must not see: a
// 64 x 32 picture in one tile of 65536 x 65536 is refused before anything
// is allocated for the tile (here within 256 MB of address space, or under
// the address sanitizer with every allocation over 64 MB fatal); tiles of
// 13 x 16 with tables of the wrong length are read by libtiff or refused,
// and valgrind (where the build is not sanitized) finds no bad access.
TEST_F(HostileInput, UnsoundTiffsCostNothingAndNeverReachTheLibrary) {
  write_file(at("jättetile.tif"), huge_tile_tiff());
  // 65 tiles of 26 bytes each, with byte counts of 208 (the image library
  // then writes past its tile buffer) or with tables of 10 entries.
  std::string tile_bytes(16000, '\0');
  for (std::size_t i = 0; i < tile_bytes.size(); ++i) tile_bytes[i] = static_cast<char>(i * 37);
  for (const auto& [name, entries, count] : {std::tuple{"tiles-13.tif", 65u, 208u}, std::tuple{"tiles-13-short.tif", 10u, 26u}}) {
    write_file(at(name), handmade_tiff({{256, 3, {160}}, {257, 3, {80}}, {259, 3, {1}}, {262, 3, {1}}, {322, 3, {13}},
                                        {323, 3, {16}}, {324, 4, std::vector<std::uint32_t>(entries, pixels_at)},
                                        {325, 4, std::vector<std::uint32_t>(entries, count)}},
                                       tile_bytes));
  }
#ifdef KVADRAKART_SANITIZED
  const tool_run huge =
      run_with_sanitizer_options({"jättetile.tif", "2"}, "allocator_may_return_null=0:max_allocation_size_mb=64");
#else
  tool_options within;
  within.address_space_limit = 256L << 20;
  const tool_run huge = run({"jättetile.tif", "2"}, within);
#endif
  EXPECT_EQ(huge.out, not_jpeg_or_tiff("jättetile.tif"));
  EXPECT_EQ(huge.err, "");
  EXPECT_EQ(huge.status, 1);

  tool_options checked;
#ifndef KVADRAKART_SANITIZED
  if (std::system("valgrind --version >/dev/null 2>&1") == 0) {
    checked.under = {"valgrind", "-q", "--error-exitcode=99"};
  } else {
    std::cout << "no valgrind here: the 13 x 16 tiles are run plainly\n";
  }
#endif
  for (const std::string name : {"tiles-13.tif", "tiles-13-short.tif"}) {
    const tool_run tiles = run({name, "1"}, checked);
    EXPECT_EQ(tiles.status, status_of(tiles.out)) << name << ": " << tiles.err;
    EXPECT_TRUE(tiles.out == not_jpeg_or_tiff(name) || tiles.out == ten_marks) << tiles.out;
    std::remove(at(output_name(name)).c_str());
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"jättetile.tif", "tiles-13-short.tif", "tiles-13.tif"}));
}

// Damaged data found while the run goes on: a JPEG cut short gives the
// picture libjpeg fills, then says so after the last mark; a JPEG whose
// header claims 65000 x 32500 and has no data after it is refused at once,
// before the ruler, within 256 MB; a TIFF strip that libtiff cannot decode
// midway ends the run after the marks so far, the line ended, with no file
// and the earlier result whole. Palette TIFFs without their colour map, Lab
// colour and signed samples are refused rather than read as something else.
TEST_F(HostileInput, DamagedDataEndsTheRunOrIsNamed) {
  FIBITMAP* map = coded_picture(400, 200);
  const std::string jpeg = picture_bytes(map, FIF_JPEG);
  FreeImage_Unload(map);
  for (const double part : {0.3, 0.7, 0.95}) {
    write_file(at("kort.jpg"), jpeg.substr(0, static_cast<std::size_t>(jpeg.size() * part)));
    const tool_run cut = run({"kort.jpg", "2"});
    EXPECT_EQ(cut.out, ten_marks + cut_short("kort.jpg")) << part;
    EXPECT_EQ(cut.status, 3) << part;
    EXPECT_EQ(width_of(at("grinten-kort.tif")), 200u) << part;
    std::remove(at("grinten-kort.tif").c_str());
  }
  // A scan that stops early at a marker is cut short too: another JPEG after
  // the cut, an EOI written into the scan. A file that lacks only its final
  // EOI is whole.
  std::string eoi_inside = jpeg;
  eoi_inside.replace(jpeg.size() / 2, 2, "\xFF\xD9");
  struct Ending {
    std::string bytes, out;
  } endings[] = {
      {jpeg.substr(0, jpeg.size() / 2) + jpeg, ten_marks + cut_short("slut.jpg")},
      {eoi_inside, ten_marks + cut_short("slut.jpg")},
      {jpeg.substr(0, jpeg.size() - 2), ten_marks},
  };
  for (const Ending& e : endings) {
    write_file(at("slut.jpg"), e.bytes);
    const tool_run ended = run({"slut.jpg", "2"});
    EXPECT_EQ(ended.out, e.out) << e.bytes.size();
    EXPECT_EQ(ended.status, status_of(e.out)) << e.bytes.size();
    EXPECT_EQ(width_of(at("grinten-slut.tif")), 200u);
    std::remove(at("grinten-slut.tif").c_str());
    std::remove(at("slut.jpg").c_str());
  }
  // The frame's size is two bytes each after the SOF0 marker's length and precision.
  std::string huge = jpeg.substr(0, jpeg.find("\xFF\xDA") + 14);
  const std::size_t frame = huge.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  huge.replace(frame + 5, 4, std::string("\x7E\xF4\xFD\xE8", 4));  // height 32500, width 65000
  write_file(at("tom-jätte.jpg"), huge);
  tool_options within;
#ifndef KVADRAKART_SANITIZED
  within.address_space_limit = 256L << 20;
#endif
  EXPECT_EQ(run({"tom-jätte.jpg", "2"}, within).out, not_jpeg_or_tiff("tom-jätte.jpg"));

  // A strip of LZW garbage in the middle of a striped TIFF.
  ASSERT_TRUE(write_tiff_with_garbage_block(at("trasig-remsa.tif"), 800, 400, 3, PHOTOMETRIC_RGB, 8, 25,
                                            random_bytes(900, 5)));
  write_file(at("grinten-trasig-remsa.tif"), "an earlier result");
  const tool_run corrupt = run({"trasig-remsa.tif", "1"});
  const std::string ending = "\n" + not_jpeg_or_tiff("trasig-remsa.tif");
  ASSERT_GE(corrupt.out.size(), ruler.size() + ending.size()) << corrupt.out;
  EXPECT_EQ(corrupt.out.substr(0, ruler.size()), ruler);
  EXPECT_EQ(corrupt.out.substr(corrupt.out.size() - ending.size()), ending);
  EXPECT_LT(corrupt.out.size(), ten_marks.size() + ending.size());
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(file_bytes(at("grinten-trasig-remsa.tif")), "an earlier result");

  // Kinds that would be read as something else.
  const std::string pixels(4096, '\x21');
  const auto plain_strip = [&](std::uint16_t photometric, std::uint16_t samples, std::uint16_t format) {
    std::vector<tiff_entry> entries{{256, 3, {80}}, {257, 3, {40}}, {258, 3, std::vector<std::uint32_t>(samples, 8)},
                                    {259, 3, {1}},  {262, 3, {photometric}}, {273, 4, {pixels_at}},
                                    {277, 3, {samples}}, {278, 3, {40}}, {279, 4, {80u * 40u * samples}}};
    if (format != 1) entries.push_back({339, 3, std::vector<std::uint32_t>(samples, format)});
    return handmade_tiff(entries, pixels + std::string(80 * 40 * samples, '\x42'));
  };
  write_file(at("palett-utan-färger.tif"), plain_strip(PHOTOMETRIC_PALETTE, 1, 1));
  write_file(at("lab.tif"), plain_strip(PHOTOMETRIC_CIELAB, 3, 1));
  write_file(at("med-tecken.tif"), plain_strip(PHOTOMETRIC_MINISBLACK, 1, SAMPLEFORMAT_INT));
  for (const std::string name : {"palett-utan-färger.tif", "lab.tif", "med-tecken.tif"}) {
    EXPECT_EQ(run({name, "2"}).out, not_jpeg_or_tiff(name)) << name;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"grinten-trasig-remsa.tif", "kort.jpg", "lab.tif", "med-tecken.tif",
                                               "palett-utan-färger.tif", "tom-jätte.jpg", "trasig-remsa.tif"}));
}

// Data that is wrong rather than short, in a 512 x 256 map: a marker
// libjpeg does not know, wherever it stands outside a scan, a marker
// written into an arithmetic-coded scan (an RST, a comment), 64 bytes of a
// Huffman-coded scan written in twice, a progressive file with one of its scans
// repeated 2000 times, each said after the last mark with the exit status
// of a damaged source, the result the library's picture (the repeated
// scans are read no further than the first, so that they cost nothing); a
// table that cannot be read written into a scan, which the library refuses
// to load, ends the run without a result.
TEST_F(HostileInput, WrongDataIsSaid) {
  if (std::system("cjpeg -version </dev/null >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no cjpeg here (package libjpeg-turbo-progs)";
  }
  FIBITMAP* map = coded_picture(512, 256);
  write_picture(map, FIF_PPMRAW, at("karta.ppm"));
  FreeImage_Unload(map);
  const auto made = [&](const char* options) {
    const std::string command = "cd '" + directory_ + "' && cjpeg " + options + " karta.ppm > made.jpg";
    EXPECT_EQ(std::system(command.c_str()), 0) << options;
    return file_bytes(at("made.jpg"));
  };
  // Past the first scan's header, halfway through its data.
  const auto in_scan = [](const std::string& jpeg) {
    const std::size_t sos = jpeg.find("\xFF\xDA");
    const std::size_t data = sos + 2 + (static_cast<unsigned char>(jpeg[sos + 2]) << 8 | static_cast<unsigned char>(jpeg[sos + 3]));
    return data + (jpeg.size() - data) / 2;
  };
  const std::string arithmetic = made("-arithmetic");
  const std::string huffman = made("-quality 85");
  const std::string progressive = made("-progressive");
  const auto replaced_in_scan = [&](const std::string& jpeg, const std::string& bytes) {
    std::string changed = jpeg;
    changed.replace(in_scan(jpeg), bytes.size(), bytes);
    return changed;
  };
  std::string doubled = huffman;
  doubled.insert(in_scan(huffman), huffman.substr(in_scan(huffman), 64));
  // The first AC scan of the progressive file, up to the next marker's tables or scan.
  std::size_t scan = progressive.find("\xFF\xDA");
  while (scan != std::string::npos) {
    const std::size_t components = static_cast<unsigned char>(progressive[scan + 4]);
    if (progressive[scan + 5 + 2 * components] != 0) break;  // its first coefficient past DC
    scan = progressive.find("\xFF\xDA", scan + 2);
  }
  ASSERT_NE(scan, std::string::npos);
  const std::size_t next = std::min(progressive.find("\xFF\xDA", scan + 2), progressive.find("\xFF\xC4", scan + 2));
  std::string repeated = progressive.substr(0, next);
  for (int copy = 0; copy < 2000; ++copy) repeated += progressive.substr(scan, next - scan);
  repeated += progressive.substr(next);
  // A marker libjpeg does not know (FF 02), which the library's load
  // passes over, before the frame, before the first scan and before the end.
  const auto unknown_marker_at = [](const std::string& jpeg, std::size_t at) {
    return jpeg.substr(0, at) + "\xFF\x02" + jpeg.substr(at);
  };
  struct Case {
    std::string name, bytes;
    bool library_reads;  // else refused, after the marks so far
  } cases[] = {
      {"okänd-först.jpg", unknown_marker_at(huffman, 2), true},
      {"okänd-skanning.jpg", unknown_marker_at(huffman, huffman.find("\xFF\xDA")), true},
      {"okänd-slut.jpg", unknown_marker_at(huffman, huffman.size() - 2), true},
      {"rst.jpg", replaced_in_scan(arithmetic, "\xFF\xD3"), true},
      {"kommentar.jpg", replaced_in_scan(arithmetic, std::string("\xFF\xFE\x00\x04" "AB", 6)), true},
      {"dubbel.jpg", doubled, true},
      {"upprepad.jpg", repeated, true},
      {"tabell.jpg", replaced_in_scan(arithmetic, std::string("\xFF\xC4\x00\x05\x00\x01\x02", 7)), false},
  };
  for (const Case& c : cases) {
    write_file(at(c.name), c.bytes);
    const tool_run r = run({c.name, "1"});
    EXPECT_EQ(r.err, "") << c.name;
    if (c.library_reads) {
      EXPECT_EQ(r.out, ten_marks + corrupt(c.name)) << c.name;
      EXPECT_EQ(r.status, 3) << c.name;
      if (c.name != "upprepad.jpg") expect_plain_evaluation(at(c.name), at(output_name(c.name)), 500);
      std::remove(at(output_name(c.name)).c_str());
    } else {
      EXPECT_EQ(read_picture(at(c.name)), nullptr) << c.name << ": the library refuses it";
      const std::string ending = "\n" + not_jpeg_or_tiff(c.name);
      EXPECT_EQ(r.out.rfind(ruler, 0), 0u) << c.name << ": " << r.out;
      EXPECT_GT(r.out.size(), ending.size()) << c.name;
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), ending.size())), ending) << c.name;
      EXPECT_EQ(r.status, 1) << c.name;
    }
    std::remove(at(c.name).c_str());
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"karta.ppm", "made.jpg"}));
}

// Inputs the fuzzer found: TIFFs on which the library's own assertions end
// the process (1-bit greyscale with many extra samples, or with separate
// planes: libtiff decodes them, so they convert), and JPEGs whose headers
// claim gigapixel pictures that the library would set up in gigabytes before
// the shape could be judged. Run within 512 MB of address space: none of
// them may need more.
TEST_F(HostileInput, InputsFoundByFuzzing) {
  struct Found {
    const char* file;
    std::string message;  // empty: a complete result
  } found[] = {
      {"fuzz-tiff-1.tif", ""},          {"fuzz-tiff-2.tif", ""},
      {"fuzz-tiff-3.tif", ""},          {"fuzz-jpeg-1.jpg", wrong_shape},
      // (2, 3 and 7 hold markers libjpeg does not know, which the library
      // passes over as the tool does: it loads their pictures.)
      {"fuzz-jpeg-2.jpg", wrong_shape}, {"fuzz-jpeg-3.jpg", wrong_shape},
      {"fuzz-jpeg-4.jpg", wrong_shape}, {"fuzz-jpeg-5.jpg", wrong_shape},
      {"fuzz-jpeg-6.jpg", wrong_shape}, {"fuzz-jpeg-7.jpg", wrong_shape},
      {"fuzz-tiff-4.tif", wrong_shape},  // CMYK of 65535 samples of 65535 bits: its pixel size overflowed an int
  };
  for (const Found& f : found) {
    write_file(at(f.file), file_bytes(std::string(KVADRAKART_FOUND_INPUTS) + "/" + f.file));
    ASSERT_FALSE(file_bytes(at(f.file)).empty()) << f.file;
#ifdef KVADRAKART_SANITIZED
    const tool_run result = run({f.file, "4"});
#else
    tool_options within;
    within.address_space_limit = 512L << 20;
    const tool_run result = run({f.file, "4"}, within);
#endif
    EXPECT_EQ(result.status, f.message.empty() ? 0 : 1) << f.file;
    EXPECT_EQ(result.err, "") << f.file;
    if (f.message.empty()) {
      EXPECT_EQ(result.out, ten_marks) << f.file;
      const std::string output = at(output_name(f.file));
      EXPECT_EQ(width_of(output), 40u) << f.file;
      std::remove(output.c_str());
    } else {
      EXPECT_EQ(result.out, f.message) << f.file;
    }
    std::remove(at(f.file).c_str());
  }
  EXPECT_TRUE(files().empty());
}

}  // namespace
