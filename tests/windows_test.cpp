// The Windows build (kvadrakart.exe, run under wine) against the Linux
// build on the same inputs: the same result files byte for byte, the same
// texts in code page 850 with Windows line ends, Windows path names, an
// earlier result replaced whole or kept whole, and Ctrl-C.
#include "support/tool_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The console texts as the Windows build must write them: each line ended
// by CR LF, and the Swedish letters as their code page 850 bytes.
std::string in_code_page_850(const std::string& utf8) {
  struct letter {
    const char* utf8;
    char cp850;
  } letters[] = {{"å", '\x86'}, {"ä", '\x84'}, {"ö", '\x94'}, {"Å", '\x8F'}, {"Ä", '\x8E'}, {"Ö", '\x99'}};
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    bool replaced = false;
    for (const letter& l : letters) {
      const std::string from = l.utf8;
      if (utf8.compare(i, from.size(), from) == 0) {
        out += l.cp850;
        i += from.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (utf8[i] == '\n') out += '\r';
    out += utf8[i++];
  }
  return out;
}

// Scratch directories inside the wine prefix's drive C, so that names with
// a drive prefix (C:karta.jpg) reach them.
std::string windows_scratch() {
  const char* prefix = std::getenv("WINEPREFIX");
  std::string base = std::string(prefix != nullptr ? prefix : "") + "/drive_c/kvadrakart-tests";
  mkdir(base.c_str(), 0755);
  std::string pattern = base + "/run-XXXXXX";
  EXPECT_NE(mkdtemp(&pattern[0]), nullptr);
  return pattern;
}

tool_options under_wine() {
  tool_options options;
  options.under = {"wine"};
  options.executable = KVADRAKART_WINDOWS_TOOL;
  options.timeout_seconds = 180;
  return options;
}

// A pair of directories with the same inputs: one the Linux build runs in,
// one the Windows build runs in.
class WindowsBuild : public testing::Test {
 protected:
  void SetUp() override {
    // Wine reads the Unix side's arguments and file names in the locale's
    // encoding: UTF-8, as the Linux build takes them.
    setenv("LC_ALL", "C.UTF-8", 1);
    linux_ = scratch_directory();
    windows_ = windows_scratch();
  }
  void TearDown() override {
    remove_tree(linux_);
    remove_tree(windows_);
  }

  // Runs `make` in both directories, so that each has the same inputs.
  template <typename Make>
  void in_both(Make make) {
    make(linux_);
    make(windows_);
  }

  // Saves the picture under `name` in both directories, then frees it.
  void save_in_both(FIBITMAP* picture, const std::string& name, FREE_IMAGE_FORMAT format = FIF_TIFF, int flags = 0) {
    in_both([&](const std::string& d) { write_picture(picture, format, d + "/" + name, flags); });
    FreeImage_Unload(picture);
  }

  // The Linux build's result file for these arguments.
  std::string linux_result(const std::vector<std::string>& arguments, const std::string& name) {
    EXPECT_EQ(run_tool(arguments, linux_).status, 0);
    return file_bytes(linux_ + "/" + name);
  }

  tool_run on_windows(const std::vector<std::string>& arguments, tool_options options = under_wine()) {
    return run_tool(arguments, windows_, options);
  }

  // Both builds on the same arguments: the same console bytes (in the
  // Windows form) and exit status, the same files afterwards, and each file
  // the same bytes.
  void expect_same_run(const std::vector<std::string>& arguments, const std::string& label) {
    const tool_run on_linux = run_tool(arguments, linux_);
    const tool_run windows = on_windows(arguments);
    EXPECT_EQ(on_linux.status, status_of(on_linux.out)) << label;
    EXPECT_EQ(windows.status, on_linux.status) << label;
    EXPECT_EQ(windows.out, in_code_page_850(on_linux.out)) << label;
    const std::vector<std::string> files = directory_entries(linux_);
    EXPECT_EQ(directory_entries(windows_), files) << label;
    for (const std::string& name : files) {
      EXPECT_TRUE(file_bytes(linux_ + "/" + name) == file_bytes(windows_ + "/" + name)) << label << ": " << name;
    }
  }

  std::string linux_;
  std::string windows_;
};

unsigned gradient(int x, int y, int sample) { return static_cast<unsigned>(x * 3 + y * 5 + sample * 71); }

// Results and texts on a table of maps, layouts, scales and errors.
TEST_F(WindowsBuild, SameResultsAndTextsAsTheLinuxBuild) {
  save_in_both(noise_picture(1200, 600, 29), "brus.tif");
  save_in_both(coded_picture(400, 200), "karta.jpg", FIF_JPEG);
  save_in_both(coded_picture(360, 180), "progressiv.jpg", FIF_JPEG, JPEG_PROGRESSIVE | JPEG_QUALITYGOOD);
  save_in_both(coded_picture(80, 40), "bild.png", FIF_PNG);
  save_in_both(coded_picture(64, 33), "tom.tif");
  save_in_both(coded_picture(40, 20), "liten.tif");
  const tiff_file_layout tiled{8, 3, PHOTOMETRIC_RGB, false, true, COMPRESSION_LZW};
  const tiff_file_layout planes{16, 3, PHOTOMETRIC_RGB, true, false, COMPRESSION_ADOBE_DEFLATE};
  const tiff_file_layout palette{8, 1, PHOTOMETRIC_PALETTE, false, false, COMPRESSION_PACKBITS};
  in_both([&](const std::string& d) {
    ASSERT_TRUE(write_tiff_layout(d + "/rutor.tif", 320, 160, tiled, gradient));
    ASSERT_TRUE(write_tiff_layout(d + "/plan.tif", 300, 150, planes, gradient));
    ASSERT_TRUE(write_tiff_layout(d + "/palett.tif", 200, 100, palette, gradient));
    ASSERT_TRUE(write_tiff_layout(d + "/remsa.tif", 200, 100, {8, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE, 0},
                                  gradient));  // one strip of 60 kB, which libtiff chops as it reads it
    write_file(d + "/trasig.tif", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\x55'));
    const std::string jpeg = file_bytes(d + "/karta.jpg");
    write_file(d + "/kort.jpg", jpeg.substr(0, jpeg.size() * 7 / 10));
  });
  struct Case {
    std::vector<std::string> arguments;
  } cases[] = {
      {{"brus.tif", "1"}},       {{"brus.tif", "3"}},        {{"karta.jpg", "2"}},    {{"karta.jpg", "7"}},
      {{"progressiv.jpg", "1"}}, {{"rutor.tif", "1"}},       {{"plan.tif", "2"}},     {{"palett.tif", "1"}},
      {{"karta.jpg", "0"}},      {{"karta.jpg", "abc"}},     {{}},                    {{"karta.jpg"}},
      {{"saknas.jpg", "2"}},     {{"bild.png", "2"}},        {{"trasig.tif", "2"}},   {{"tom.tif", "2"}},
      {{"liten.tif", "3"}},      {{"liten.tif", "-2"}},      {{"kort.jpg", "2"}},        {{"remsa.tif", "1"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.arguments) label += a + " ";
    expect_same_run(c.arguments, label);
  }
  const char* sample = KVADRAKART_SAMPLE_MAP;
  if (access(sample, R_OK) == 0) {
    in_both([&](const std::string& d) { write_file(d + "/earth.jpg", file_bytes(sample)); });
    expect_same_run({"earth.jpg", "2"}, "the sample map");
  }
}

// The bytes themselves: code page 850 letters, CR LF, no UTF-8.
TEST_F(WindowsBuild, TextsAreCodePage850WithWindowsLineEnds) {
  const tool_run usage = on_windows({});
  EXPECT_EQ(usage.out.substr(0, 48), "Exempel p\x86 korrekt anv\x84ndning av programmet:\r\n\r\n");
  EXPECT_NE(usage.out.find("h\x94jd m\x86ste"), std::string::npos);
  EXPECT_EQ(usage.out.find('\xC3'), std::string::npos);
  save_in_both(coded_picture(80, 40), "karta.tif");
  EXPECT_EQ(on_windows({"karta.tif", "2"}).out, in_code_page_850(ten_marks));
  EXPECT_EQ(on_windows({"karta.tif", "0"}).out,
            in_code_page_850(scale_replaced + ten_marks));
}

// In a console the letters are the console's own characters, whatever its
// code page: the texts read back from a terminal (a pseudo-terminal that
// script(1) opens, in which wine gives the program a console) in the
// terminal's UTF-8, with every Swedish letter, and a name in another script
// whole too.
TEST_F(WindowsBuild, TheLettersShowInAConsole) {
  if (std::system("script --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no script(1) here (package bsdutils)";
  }
  save_in_both(coded_picture(80, 40), "карта.tif");
  const auto in_a_terminal = [&](const std::string& arguments) {
    const std::string command = "cd '" + windows_ + "' && script -qfec \"wine '" + std::string(KVADRAKART_WINDOWS_TOOL) +
                                "' " + arguments + "\" /dev/null </dev/null 2>&1";
    // script(1) now and then ends with nothing read from the terminal when
    // the program's whole output is a line and its end (a race between the
    // program's exit and script's reading, under load): such a run, with no
    // byte at all, is made again, twice at most. Any text is judged.
    std::string seen;
    for (int attempt = 0; attempt < 3 && seen.empty(); ++attempt) {
      if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) seen.append(buffer, got);
        pclose(pipe);
      }
    }
    // The terminal's control sequences (the cursor shown and hidden, moves)
    // and its line ends left out.
    std::string text;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == '\x1b' && i + 1 < seen.size() && seen[i + 1] == '[') {
        i += 2;
        while (i < seen.size() && !(seen[i] >= '@' && seen[i] <= '~')) ++i;
        continue;
      }
      if (seen[i] != '\r') text += seen[i];
    }
    return text;
  };
  const std::string usage = in_a_terminal("");
  EXPECT_NE(usage.find("Exempel på korrekt användning av programmet:"), std::string::npos) << usage;
  EXPECT_NE(usage.find("Bilden får vara TIFF eller JPEG och förhållandet"), std::string::npos) << usage;
  EXPECT_NE(usage.find("höjd måste vara exakt lika med två."), std::string::npos) << usage;
  const std::string missing = in_a_terminal("saknad-åäö.tif 2");
  EXPECT_NE(missing.find("Filnamnet saknad-åäö.tif är inte korrekt."), std::string::npos) << missing;
  const std::string converted = in_a_terminal("карта.tif 0");
  EXPECT_NE(converted.find("Skalningssiffran ej korrekt, väljer den till 2."), std::string::npos) << converted;
  EXPECT_NE(converted.find(all_marks), std::string::npos) << converted;
}

// Backslashes, slashes and drive prefixes: the result is named after the
// file alone and lands in the current directory.
TEST_F(WindowsBuild, WindowsNamesGiveTheResultNames) {
  FIBITMAP* picture = coded_picture(200, 100);
  write_picture(picture, FIF_JPEG, linux_ + "/karta.jpg");
  ASSERT_EQ(mkdir((windows_ + "/kartor").c_str(), 0755), 0);
  write_picture(picture, FIF_JPEG, windows_ + "/kartor/karta.jpg");
  FreeImage_Unload(picture);
  const std::string expected = linux_result({"karta.jpg", "2"}, "grinten-karta.tif");
  const std::string folder = windows_.substr(windows_.rfind('/') + 1);
  write_file(windows_ + "/karta.jpg", file_bytes(windows_ + "/kartor/karta.jpg"));
  write_file(windows_ + "/ab", file_bytes(windows_ + "/kartor/karta.jpg"));
  struct Case {
    std::string argument;
    std::string result;
  } cases[] = {
      {"kartor\\karta.jpg", "grinten-karta.tif"},
      {"kartor/karta.jpg", "grinten-karta.tif"},
      {"C:karta.jpg", "grinten-karta.tif"},
      {"C:\\kvadrakart-tests\\" + folder + "\\kartor\\karta.jpg", "grinten-karta.tif"},
      {"c:/kvadrakart-tests/" + folder + "/kartor/karta.jpg", "grinten-karta.tif"},
      {"C:ab", "grinten-ab.tif"},
      {"ab", "grinten-ab.tif"},
  };
  for (const Case& c : cases) {
    const tool_run run = on_windows({c.argument, "2"});
    EXPECT_EQ(run.out, in_code_page_850(ten_marks)) << c.argument;
    EXPECT_TRUE(file_bytes(windows_ + "/" + c.result) == expected) << c.argument;
    EXPECT_EQ(directory_entries(windows_), (std::vector<std::string>{"ab", c.result, "karta.jpg", "kartor"}))
        << c.argument;
    std::remove((windows_ + "/" + c.result).c_str());
  }
}

// Names in every script: a Cyrillic, a Polish and a Swedish name are opened
// as they were given and give the Linux build's result under the same
// name, cut by whole characters; a name in a message is shown in code page
// 850, with '?' for what it cannot show. Wildcards are expanded to the
// names of matching files, as a Windows command line arrives.
TEST_F(WindowsBuild, NamesInEveryScript) {
  FIBITMAP* picture = coded_picture(200, 100);
  struct Case {
    std::string source, result;
  } cases[] = {{"карта.jpg", "grinten-карта.tif"}, {"świat.jpg", "grinten-świat.tif"}, {"kåxyz", "grinten-k.tif"}};
  for (const Case& c : cases) {
    in_both([&](const std::string& d) { write_picture(picture, FIF_JPEG, d + "/" + c.source); });
    const std::string expected = linux_result({c.source, "2"}, c.result);
    EXPECT_EQ(on_windows({c.source, "2"}).out, in_code_page_850(ten_marks)) << c.source;
    EXPECT_EQ(directory_entries(windows_), (std::vector<std::string>{c.result, c.source})) << c.source;
    EXPECT_TRUE(file_bytes(windows_ + "/" + c.result) == expected) << c.source;
    for (const std::string& d : {linux_, windows_}) {
      std::remove((d + "/" + c.source).c_str());
      std::remove((d + "/" + c.result).c_str());
    }
  }
  EXPECT_EQ(on_windows({"saknas åäö.jpg", "2"}).out, "Filnamnet saknas \x86\x84\x94.jpg \x84r inte korrekt.\r\n");
  EXPECT_EQ(on_windows({"карта.tif", "2"}).out, "Filnamnet ?????.tif \x84r inte korrekt.\r\n");
  write_picture(picture, FIF_JPEG, windows_ + "/karta.jpg");
  EXPECT_EQ(on_windows({"k*.jpg", "2"}).out, in_code_page_850(ten_marks));
  EXPECT_EQ(directory_entries(windows_), (std::vector<std::string>{"grinten-karta.tif", "karta.jpg"}));
  FreeImage_Unload(picture);
}

// An earlier result is replaced whole; one the user may not write is kept
// whole, refused before any work; a full disk leaves no file and the
// earlier result as it was.
TEST_F(WindowsBuild, AnEarlierResultIsReplacedOrKeptWhole) {
  save_in_both(noise_picture(400, 200, 29), "karta.tif");
  const std::string expected = linux_result({"karta.tif", "1"}, "grinten-karta.tif");
  const std::string earlier = windows_ + "/grinten-karta.tif";
  const std::vector<std::string> both{"grinten-karta.tif", "karta.tif"};

  write_file(earlier, "an earlier result");
  EXPECT_EQ(on_windows({"karta.tif", "1"}).out, in_code_page_850(ten_marks));
  EXPECT_TRUE(file_bytes(earlier) == expected);
  EXPECT_EQ(directory_entries(windows_), both);

  write_file(earlier, "an earlier result");
  ASSERT_EQ(chmod(earlier.c_str(), 0444), 0);  // read-only, as wine shows it to Windows
  EXPECT_EQ(on_windows({"karta.tif", "1"}).out, "Kunde inte spara filen grinten-karta.tif.\r\n");
  EXPECT_EQ(file_bytes(earlier), "an earlier result");
  EXPECT_EQ(directory_entries(windows_), both);
  ASSERT_EQ(chmod(earlier.c_str(), 0644), 0);

  // A disk of 64 KiB: a tmpfs over a folder of its own, in a mount namespace.
  const std::string disk = windows_ + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  tool_options full = under_wine();
  // The tool runs in the namespace's shell, which lists what is left on the
  // small disk once it has ended.
  full.under = {"unshare", "-rm", "sh", "-c",
                "mount -t tmpfs -o size=64k none \"$PWD/disk\" && cd disk && echo earlier >grinten-karta.tif || exit 99; "
                "\"$@\"; status=$?; cat grinten-karta.tif >&2; ls -a >&2; exit $status",
                "sh", "wine"};
  const tool_run run = on_windows({"..\\karta.tif", "1"}, full);
  if (run.status == 99 || run.out.empty()) {
    GTEST_SKIP() << "no mount namespaces here: the full disk is not tried";
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, in_code_page_850(ten_marks + save_failed("grinten-karta.tif")));
  // What the tool left on the small disk, listed after it ended.
  EXPECT_NE(run.err.find("earlier\n.\n..\ngrinten-karta.tif\n"), std::string::npos) << run.err;
}

// An earlier result that another program holds open so that it could not
// be replaced (an image viewer showing it, here a second Windows program
// under wine), and a name too long for the file system, are refused before
// any work, as on Linux; once the holder lets go, the run converts.
TEST_F(WindowsBuild, ANameThatCannotTakeTheResultIsRefusedFirst) {
  save_in_both(coded_picture(80, 40), "karta.tif");
  const std::string earlier = windows_ + "/grinten-karta.tif";
  write_file(earlier, "an earlier result");
  tool_options holder = under_wine();
  holder.executable = KVADRAKART_WINDOWS_HOLDER;
  running_tool held = start_tool({"grinten-karta.tif"}, windows_, holder);
  ASSERT_NE(read_until(held, "holding").find("holding"), std::string::npos) << "the holder did not start";
  const tool_run refused = on_windows({"karta.tif", "2"});
  kill(held.pid, SIGKILL);
  wait_for(held);
  EXPECT_EQ(refused.out, "Kunde inte spara filen grinten-karta.tif.\r\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(file_bytes(earlier), "an earlier result");
  EXPECT_EQ(directory_entries(windows_), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));
  EXPECT_EQ(on_windows({"karta.tif", "2"}).out, in_code_page_850(ten_marks));

  std::remove(earlier.c_str());
  const std::string too_long = std::string(250, 'l') + ".tif";  // "grinten-" and ".tif" make 262
  save_in_both(coded_picture(80, 40), too_long);
  expect_same_run({too_long, "2"}, "a result name of 262 characters");
}

// Paths past MAX_PATH (260 characters): a source 300 characters deep. (Wine
// cannot start a program in a folder that deep, so a result whose own path
// passes the limit is not tried.)
TEST_F(WindowsBuild, PathsPastTheirOldLimitWork) {
  std::string deep;
  for (int level = 0; level < 6; ++level) {
    deep += std::string(49, static_cast<char>('a' + level)) + "/";
    in_both([&](const std::string& d) { ASSERT_EQ(mkdir((d + "/" + deep).c_str(), 0755), 0); });
  }
  save_in_both(coded_picture(200, 100), deep + "karta.jpg", FIF_JPEG);
  ASSERT_GT(deep.size() + 9, 300u);
  const tool_run linux_first = run_tool({deep + "karta.jpg", "2"}, linux_);
  const tool_run windows_first = on_windows({deep + "karta.jpg", "2"});
  EXPECT_EQ(windows_first.out, in_code_page_850(linux_first.out));
  EXPECT_EQ(windows_first.status, 0);
  EXPECT_TRUE(file_bytes(windows_ + "/grinten-karta.tif") == file_bytes(linux_ + "/grinten-karta.tif"));
}

// All processors or one: the same bytes, the Linux build's.
TEST_F(WindowsBuild, SameBytesOnOneProcessorAndOnAll) {
  save_in_both(noise_picture(1600, 800, 29), "karta.tif");
  const std::string expected = linux_result({"karta.tif", "1"}, "grinten-karta.tif");
  for (const int cpus : {1, 0}) {
    tool_options options = under_wine();
    options.cpus = cpus;
    EXPECT_EQ(on_windows({"karta.tif", "1"}, options).out, in_code_page_850(ten_marks)) << cpus;
    EXPECT_TRUE(file_bytes(windows_ + "/grinten-karta.tif") == expected) << cpus << " processors (0: all)";
  }
}

// A 40000 x 20000 uncompressed TIFF, 2.4 GB, as a sparse file: black but for
// bands of noise around the 2 GiB offset and at its end, so that a read at
// a wrong offset past 31 or 32 bits shows in the result.
void write_sparse_large_tiff(const std::string& path) {
  const std::uint32_t W = 40000, H = 20000, rows_per_strip = 16, strips = H / rows_per_strip;
  const std::uint64_t strip_bytes = std::uint64_t{W} * 3 * rows_per_strip;
  std::vector<std::uint32_t> offsets(strips), counts(strips, static_cast<std::uint32_t>(strip_bytes));
  const std::uint32_t entries = 10, tables = 8 + 2 + entries * 12 + 4;
  const std::uint32_t pixels = tables + 6 + 8 * strips;
  for (std::uint32_t i = 0; i < strips; ++i) offsets[i] = static_cast<std::uint32_t>(pixels + i * strip_bytes);
  std::string head("II*\0\x08\0\0\0", 8);
  auto put16 = [&](std::uint32_t v) { head += static_cast<char>(v & 255), head += static_cast<char>(v >> 8); };
  auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put16(tag), put16(type), put32(count);
    type == 3 && count == 1 ? (put16(value), put16(0)) : put32(value);
  };
  put16(entries);
  entry(256, 4, 1, W), entry(257, 4, 1, H), entry(258, 3, 3, tables), entry(259, 3, 1, 1), entry(262, 3, 1, 2);
  entry(273, 4, strips, tables + 6), entry(277, 3, 1, 3), entry(278, 4, 1, rows_per_strip);
  entry(279, 4, strips, tables + 6 + 4 * strips), entry(284, 3, 1, 1);
  put32(0);
  put16(8), put16(8), put16(8);
  for (const std::uint32_t o : offsets) put32(o);
  for (const std::uint32_t c : counts) put32(c);
  ASSERT_EQ(head.size(), pixels);
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(head.data(), 1, head.size(), file);
  const std::uint64_t row = std::uint64_t{W} * 3;
  std::vector<char> noise(static_cast<std::size_t>(row) * 200);
  std::uint32_t state = 12345;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  for (const std::uint32_t first : {17800u, 17900u, 19800u}) {
    ASSERT_EQ(fseeko(file, static_cast<off_t>(pixels + first * row), SEEK_SET), 0);
    std::fwrite(noise.data(), 1, noise.size(), file);
  }
  ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(pixels + H * row)), 0);
  std::fclose(file);
}

// A source past 2 GiB, at a large scale: the same result as the Linux build.
TEST_F(WindowsBuild, ASourcePastTwoGibGivesTheSameResult) {
  write_sparse_large_tiff(windows_ + "/stor.tif");
  const tool_run on_linux = run_tool({windows_ + "/stor.tif", "40"}, linux_);
  const tool_run windows = on_windows({"stor.tif", "40"});
  EXPECT_EQ(on_linux.out, ten_marks);
  EXPECT_EQ(windows.out, in_code_page_850(on_linux.out));
  EXPECT_TRUE(file_bytes(linux_ + "/grinten-stor.tif") == file_bytes(windows_ + "/grinten-stor.tif"));
}

// Ctrl-C (wine delivers SIGINT to the program as the console's Ctrl-C
// event) during the fill removes the temporary file and ends the run with
// STATUS_CONTROL_C_EXIT; the earlier result stays whole. At the very end it
// finds either the temporary or the finished result, never a partial one.
TEST_F(WindowsBuild, CtrlCRemovesTheTemporaryFile) {
  save_in_both(noise_picture(3000, 1500, 29), "karta.tif");
  const std::string expected = linux_result({"karta.tif", "1"}, "grinten-karta.tif");
  const std::string earlier = windows_ + "/grinten-karta.tif";
  const std::vector<std::string> both{"grinten-karta.tif", "karta.tif"};
  tool_options options = under_wine();
  options.cpus = 1;

  write_file(earlier, "an earlier result");
  running_tool tool = start_tool({"karta.tif", "1"}, windows_, options);
  EXPECT_EQ(read_until(tool, "\r\nx"), in_code_page_850(ruler) + "x");
  EXPECT_EQ(directory_entries(windows_).size(), 3u) << "a temporary beside the source and the earlier result";
  kill(tool.pid, SIGINT);
  EXPECT_EQ(wait_for(tool), 0xC000013A & 0xFF);  // STATUS_CONTROL_C_EXIT, as wine passes it on
  EXPECT_EQ(file_bytes(earlier), "an earlier result");
  EXPECT_EQ(directory_entries(windows_), both);

  tool = start_tool({"karta.tif", "1"}, windows_, options);
  read_until(tool, all_marks);
  kill(tool.pid, SIGINT);
  const int status = wait_for(tool);
  EXPECT_TRUE(status == 0 || status == (0xC000013A & 0xFF)) << status;
  EXPECT_TRUE(file_bytes(earlier) == "an earlier result" || file_bytes(earlier) == expected);
  EXPECT_EQ(directory_entries(windows_), both);
}

}  // namespace
