#include "cli/conversion_run.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tool's console bytes, written out here (the source is UTF-8, as the
// console is on this system).
const std::string ruler = "__________\n";
const std::string ten_marks = ruler + "xxxxxxxxxx";
const std::string usage =
    "Exempel på korrekt användning av programmet:\n\n"
    "  kvadrakart bild.tif 2\n\n"
    "Bilden får vara TIFF eller JPEG och förhållandet\n"
    "bredd/höjd måste vara exakt lika med två. Resulterande\n"
    "bilden är kvadratisk och får dimensionen ursprunglig\n"
    "bredd / siffran som anges efter filnamnet.\n";
const std::string wrong_shape = "Fel dimension på bilden.";
const std::string scale_replaced = "Skalningssiffran ej korrekt, väljer den till 2.\n";
const std::string too_small = "Skalningssiffran ger en för liten bild.\n";
const std::string out_of_memory = "Minnet räcker inte till bilden.\n";
std::string cannot_open(const std::string& path) { return "Filnamnet " + path + " är inte korrekt.\n"; }
std::string not_jpeg_or_tiff(const std::string& path) { return "Filen " + path + " är inte en korrekt JPEG eller TIFF."; }
// A save that failed once the progress bar had begun, and one refused before it.
std::string save_failed(const std::string& name) { return "\nKunde inte spara filen " + name + ".\n"; }
std::string save_refused(const std::string& name) { return "Kunde inte spara filen " + name + ".\n"; }
std::string cut_short(const std::string& path) {
  return "\nFilen " + path + " tar slut i förtid; bilden blir ofullständig.\n";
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
      // Whole characters of UTF-8 are cut, never bytes of one.
      {"kåxyz", "grinten-k.tif"},
      {"xåäöy", "grinten-x.tif"},
      {"kartor/åäöx", "grinten-.tif"},
      {"kartor/äöx", "grinten-äöx.tif"},
      {"карта.jpg", "grinten-карта.tif"},
      {"świat.jpg", "grinten-świat.tif"},
      {"карта", "grinten-к.tif"},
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

// Mark k is due as row k (N / 10) begins: ten for a positive multiple of 20.
TEST(Progress, MarksAreDueAsTheLastRowOfEachTenthBegins) {
  struct Row {
    int written, N, due;
  } rows[] = {
      {0, 20, 0},      {1, 20, 1},       {2, 20, 1},    {3, 20, 2},      {19, 20, 10},
      {20, 20, 10},    {98, 1000, 0},    {99, 1000, 1}, {199, 1000, 2},  {998, 1000, 9},
      {999, 1000, 10}, {1000, 1000, 10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(progress_marks_due(r.written, r.N), r.due) << r.written << " of " << r.N;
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

  expect_plain_evaluation(at("karta.tif"), at("grinten-karta.tif"), 40);
}

// The file does not depend on how many CPUs the run has: at 1, 2 and 3 it
// is byte for byte the image library's own TIFF of the plain evaluation.
TEST_F(Tool, SameFileOnOneTwoAndThreeCpus) {
  FIBITMAP* noise = noise_picture(1200, 600, 17);
  write_picture(noise, FIF_TIFF, at("karta.tif"));
  FIBITMAP* expected = FreeImage_Allocate(1200, 1200, 24);
  ASSERT_TRUE(reference_fill(FreeImage_GetBits(noise), 1200, 600, 0, FreeImage_GetBits(expected), 1200));
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, expected, at("library.tif").c_str(), TIFF_DEFAULT));
  FreeImage_Unload(expected);
  FreeImage_Unload(noise);
  const std::string library = file_bytes(at("library.tif"));
  for (const int cpus : {1, 2, 3}) {
    tool_options on_cpus;
    on_cpus.cpus = cpus;
    const tool_run result = run({"karta.tif", "1"}, on_cpus);
    EXPECT_EQ(result.out, ten_marks) << cpus;
    EXPECT_TRUE(file_bytes(at("grinten-karta.tif")) == library) << cpus << " CPUs";
  }
}

// A JPEG given with a directory: the result lands in the current directory.
TEST_F(Tool, ConvertsAJpegFromASubdirectory) {
  ASSERT_EQ(mkdir(at("kartor").c_str(), 0755), 0);
  make_picture("kartor/karta.jpg", 200, 100, FIF_JPEG);
  const tool_run result = run({"kartor/karta.jpg", "5"});
  EXPECT_EQ(result.out, ten_marks);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(width_of(at("grinten-karta.tif")), 40u);
}

// Names in other scripts than the Latin one, and names whose last four
// characters are not all one byte long: the result's name is made of whole
// characters, byte for byte as the table above gives it.
TEST_F(Tool, NamesInEveryScriptGiveTheirResultNames) {
  struct Case {
    std::string source, result;
  } cases[] = {{"карта.jpg", "grinten-карта.tif"}, {"świat.jpg", "grinten-świat.tif"}, {"kåxyz", "grinten-k.tif"}};
  for (const Case& c : cases) {
    make_picture(c.source, 200, 100, FIF_JPEG);
    const tool_run result = run({c.source, "2"});
    EXPECT_EQ(result.out, ten_marks) << c.source;
    EXPECT_EQ(files(), (std::vector<std::string>{c.result, c.source})) << c.source;
    EXPECT_EQ(width_of(at(c.result)), 100u) << c.source;
    std::remove(at(c.result).c_str());
    std::remove(at(c.source).c_str());
  }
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
      {{"saknas.jpg", "2"}, cannot_open("saknas.jpg")},
      {{"saknas åäö.jpg", "2"}, cannot_open("saknas åäö.jpg")},
      {{"bild.png", "2"}, not_jpeg_or_tiff("bild.png")},
      {{"bild.bmp", "2"}, not_jpeg_or_tiff("bild.bmp")},
      {{"trasig.tif", "2"}, not_jpeg_or_tiff("trasig.tif")},
      {{"tom.tif", "2"}, wrong_shape},
      {{"tom.tif", "0"}, wrong_shape},  // the shape is checked before the scale
      {{"liten.tif", "3"}, too_small},
      {{"liten.tif", "-2"}, too_small},
      {{"liten.tif", "99999999999"}, too_small},
      {{"liten.tif", "-99999999999"}, too_small},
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
    EXPECT_EQ(result.out, scale_replaced + ten_marks) << '"' << scale << '"';
    EXPECT_EQ(width_of(at("grinten-karta.tif")), 20u);
  }
  const tool_run digits_then_text = run({"karta.tif", " 1x"});
  EXPECT_EQ(digits_then_text.out, ten_marks);
  EXPECT_EQ(width_of(at("grinten-karta.tif")), 40u);
}

// A name that cannot take the result is refused before any work: a
// directory or a FIFO standing there, a name too long for the file system
// ("grinten-" and ".tif" make 262 characters).
TEST_F(Tool, ANameThatCannotTakeTheResultIsRefusedFirst) {
  const std::string too_long(250, 'l');
  make_picture("karta.tif", 80, 40);
  make_picture("fifo.tif", 80, 40);
  make_picture(too_long + ".tif", 80, 40);
  ASSERT_EQ(mkdir(at("grinten-karta.tif").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(at("grinten-fifo.tif").c_str(), 0644), 0);
  const std::vector<std::string> before = files();
  for (const std::string& source : {std::string("karta.tif"), std::string("fifo.tif"), too_long + ".tif"}) {
    const tool_run result = run({source, "2"});
    EXPECT_EQ(result.out, save_refused(output_name(source))) << source;
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(files(), before);
}

// The marks count the rows written to the file: a save that fails midway
// shows the ruler, fewer than ten marks, then the message.
void expect_cut_short(const std::string& out, const std::string& name) {
  const std::string ending = save_failed(name);
  ASSERT_GE(out.size(), ruler.size() + ending.size()) << out;
  EXPECT_EQ(out.substr(0, ruler.size()), ruler);
  EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
  const std::string marks = out.substr(ruler.size(), out.size() - ending.size() - ruler.size());
  EXPECT_LT(marks.size(), 10u) << out;
  EXPECT_EQ(marks, std::string(marks.size(), 'x')) << out;
}

// A directory that takes no new files, refused before any work: for root
// (who passes permission checks) an immutable one, for other users one
// without write permission.
TEST_F(Tool, SaveIntoAnUnwritableDirectoryIsRefusedFirst) {
  make_picture("karta.tif", 80, 40);
  const std::string locked = at("låst");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  const bool as_root = geteuid() == 0;
  const std::string lock = "chattr +i '" + locked + "' 2>/dev/null";
  const std::string unlock = "chattr -i '" + locked + "' 2>/dev/null";
  if (as_root ? std::system(lock.c_str()) != 0 : chmod(locked.c_str(), 0555) != 0) {
    GTEST_SKIP() << "cannot make a directory unwritable here";
  }
  const tool_run result = run_tool({at("karta.tif"), "2"}, locked);
  if (as_root) {
    EXPECT_EQ(std::system(unlock.c_str()), 0);
  }
  EXPECT_EQ(result.out, save_refused("grinten-karta.tif"));
  EXPECT_TRUE(directory_entries(locked).empty());
}

// A file size limit, with SIGXFSZ at its default (which would end the
// process): the writes fail after the first strips, the run says so and
// ends normally, and no file is left beside the earlier result, with the
// result written unnamed and with a named temporary alike.
TEST_F(Tool, FileSizeLimitIsAFailedSave) {
  FIBITMAP* noise = noise_picture(800, 400, 21);
  write_picture(noise, FIF_TIFF, at("karta.tif"));
  FreeImage_Unload(noise);
  for (const bool without_proc : {false, true}) {
    if (without_proc && !can_hide_proc()) {
      std::cout << "no user namespaces here: the named temporary is not tried\n";
      continue;
    }
    write_file(at("grinten-karta.tif"), "an earlier result");
    tool_options limited;
    limited.file_size_limit = static_cast<long>(file_bytes(at("karta.tif")).size()) + 16384;
    limited.without_proc = without_proc;
    const tool_run result = run({"karta.tif", "1"}, limited);
    EXPECT_EQ(result.status, 0) << without_proc;
    expect_cut_short(result.out, "grinten-karta.tif");
    EXPECT_EQ(file_bytes(at("grinten-karta.tif")), "an earlier result");
    EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));
  }
}

// A source that is not a regular file is refused at once, never waited
// for: a FIFO with no writer, a device, a directory.
TEST_F(Tool, OnlyARegularFileIsASource) {
  ASSERT_EQ(mkfifo(at("rör.jpg").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(at("mapp.jpg").c_str(), 0755), 0);
  for (const std::string& source : {at("rör.jpg"), std::string("/dev/zero"), at("mapp.jpg")}) {
    tool_options guarded;
    guarded.timeout_seconds = 60;
    const tool_run result = run({source, "2"}, guarded);
    EXPECT_EQ(result.out, cannot_open(source));
    EXPECT_EQ(result.status, 0) << source;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"mapp.jpg", "rör.jpg"}));
}

// The result honours the file it replaces: one this user may not write is
// not replaced (refused before any work, the file whole); a replaced one
// keeps its permission bits, and its owner and group where the user may
// set them; a new one has 0666 less the umask; a symbolic link is replaced,
// never written through. Run as an unprivileged user when the test is root.
TEST_F(Tool, TheResultHonoursTheFileItReplaces) {
  const bool as_root = geteuid() == 0;
  const int user = as_root ? nobody : static_cast<int>(geteuid());
  if (as_root) {
    const pid_t child = fork();
    if (child == 0) {
      _exit(setgid(nobody) == 0 && setuid(nobody) == 0 && access(KVADRAKART_EXECUTABLE, X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "the tool cannot be run by an unprivileged user from here";
    }
    ASSERT_EQ(chmod(directory_.c_str(), 0777), 0);
  }
  make_picture("karta.tif", 80, 40);
  const std::string result = at("grinten-karta.tif");
  tool_options as_user;
  as_user.user = as_root ? nobody : -1;
  as_user.umask = 027;
  struct stat seen {};

  // Read-only for its owner, this user: a direct write would fail.
  write_file(result, "an earlier result");
  const gid_t group = as_root ? static_cast<gid_t>(nobody) : getegid();
  ASSERT_EQ(chown(result.c_str(), static_cast<uid_t>(user), group), 0);
  ASSERT_EQ(chmod(result.c_str(), 0444), 0);
  EXPECT_EQ(run({"karta.tif", "2"}, as_user).out, save_refused("grinten-karta.tif"));
  EXPECT_EQ(file_bytes(result), "an earlier result");
  ASSERT_EQ(stat(result.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0444u);
  EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));

  // Writable by this user, with a mode of its own: replaced, the mode kept.
  ASSERT_EQ(chmod(result.c_str(), 0604), 0);
  EXPECT_EQ(run({"karta.tif", "2"}, as_user).out, ten_marks);
  EXPECT_EQ(width_of(result), 40u);
  ASSERT_EQ(stat(result.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0604u);
  EXPECT_EQ(seen.st_uid, static_cast<uid_t>(user));

  // Root replaces another user's file and keeps its owner and group.
  if (as_root) {
    ASSERT_EQ(chmod(result.c_str(), 0664), 0);
    EXPECT_EQ(run({"karta.tif", "2"}).out, ten_marks);
    ASSERT_EQ(stat(result.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 07777, 0664u);
    EXPECT_EQ(seen.st_uid, static_cast<uid_t>(nobody));
    EXPECT_EQ(seen.st_gid, static_cast<gid_t>(nobody));
  }

  // A new result: 0666 less the umask.
  ASSERT_EQ(std::remove(result.c_str()), 0);
  EXPECT_EQ(run({"karta.tif", "2"}, as_user).out, ten_marks);
  ASSERT_EQ(stat(result.c_str(), &seen), 0);
  EXPECT_EQ(seen.st_mode & 07777, 0640u);

  // A symbolic link at the name: the link is replaced, its target untouched.
  ASSERT_EQ(std::remove(result.c_str()), 0);
  write_file(at("mål"), "not a picture");
  ASSERT_EQ(symlink("mål", result.c_str()), 0);
  EXPECT_EQ(run({"karta.tif", "2"}, as_user).out, ten_marks);
  EXPECT_EQ(file_bytes(at("mål")), "not a picture");
  ASSERT_EQ(lstat(result.c_str(), &seen), 0);
  EXPECT_TRUE(S_ISREG(seen.st_mode));
  EXPECT_EQ(width_of(result), 40u);
}

// The source need not fit in memory: a streamed source is held in a
// window of its rows, within a fifth of it and 64 MiB. A 16000 x 8000 JPEG
// decodes to 384 MB; within 200 MB of address space (on two CPUs, so that
// the threads' own reservations stay small) the run still writes the whole
// result, which a run holding the source whole cannot; within 60 MB the
// windows cannot be had, and that is what it says. (Under the address
// sanitizer, which reserves terabytes of address space, a limit on single
// allocations stands in.)
TEST_F(Tool, MemoryForTheWindowsOnly) {
  FIBITMAP* plain = coded_picture(16000, 8000);
  write_picture(plain, FIF_JPEG, at("stor.jpg"));
  FreeImage_Unload(plain);
  // A correct TIFF whose decoders the memory cannot hold (tiles of 2048 x
  // 2048, 12 MiB each to decode, and libtiff's and the codec's buffers
  // beside them): told as a lack of memory, before the work or midway,
  // never as an incorrect file.
  TIFF* tiff = TIFFOpen(at("kakel.tif").c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const std::uint32_t tile = 2048;
  set_tiff_fields(tiff, 2 * tile, tile, 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 0);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
  std::vector<std::uint8_t> block(3 * tile * tile);
  for (std::uint32_t t = 0; t < TIFFNumberOfTiles(tiff); ++t) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((i / 3) % 251 + t);
    ASSERT_GT(TIFFWriteEncodedTile(tiff, t, block.data(), static_cast<tmsize_t>(block.size())), 0);
  }
  TIFFClose(tiff);
  struct Case {
    const char* name;
    long little, enough;        // address space
    const char* largest_block;  // under the sanitizer, the largest single allocation instead
    unsigned side;
    bool midway_allowed;
  } cases[] = {
      {"stor.jpg", 60L << 20, 200L << 20, "16", 4000, false},
      {"kakel.tif", 40L << 20, 400L << 20, "8", 1020, true},
  };
  for (const Case& c : cases) {
#ifdef KVADRAKART_SANITIZED
    const tool_run too_little = run_with_sanitizer_options(
        {c.name, "4"}, std::string("allocator_may_return_null=1:max_allocation_size_mb=") + c.largest_block);
#else
    tool_options little, enough;
    little.address_space_limit = c.little;
    enough.address_space_limit = c.enough;
    little.cpus = enough.cpus = 2;
    const tool_run too_little = run({c.name, "4"}, little);
    const tool_run within = run({c.name, "4"}, enough);
    EXPECT_EQ(within.out, ten_marks) << c.name;
    EXPECT_EQ(within.err, "") << c.name;
    EXPECT_EQ(width_of(at(output_name(c.name))), c.side) << c.name;
    std::remove(at(output_name(c.name)).c_str());
#endif
    const std::string& out = too_little.out;
    const std::string midway = "\n" + out_of_memory;
    const bool told_midway = c.midway_allowed && out.rfind(ruler, 0) == 0 && out.size() >= midway.size() &&
                             out.substr(out.size() - midway.size()) == midway;
    EXPECT_TRUE(out == out_of_memory || told_midway) << c.name << ": " << out;
    EXPECT_EQ(too_little.status, 0) << c.name;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"kakel.tif", "stor.jpg"}));
}

// ---- Hostile input ---------------------------------------------------------
// Whatever lies in a folder: each file must end with status 0 and one of the
// tool's own messages, or with a complete, valid result where the library does
// decode it; never a crash, never a stray file.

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

enum class outcome { message, result };

struct hostile_case {
  std::string name;       // the file (or directory) in the scratch directory
  std::string expected;   // the exact console text, when it is known
  bool either = false;    // the library may decode it or reject it
};

class HostileInput : public Tool {
 protected:
  // Runs the tool on `c` and checks its end: exit 0, a clean standard error,
  // and either its message with no result, or the ten marks with a complete
  // square 24-bit TIFF.
  void check(const hostile_case& c, const std::string& scale = "2") {
    const std::vector<std::string> before = files();
    const tool_run result = run({c.name, scale});
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
    const std::string output = output_name(c.name);
    const bool decoded = result.out.rfind(ten_marks, 0) == 0;
    if (!c.expected.empty()) {
      EXPECT_EQ(result.out, c.expected) << c.name;
    } else if (c.either && !decoded) {
      EXPECT_EQ(result.out, not_jpeg_or_tiff(c.name)) << c.name;
    }
    std::vector<std::string> expected_files = before;
    if (decoded && result.out.rfind(ten_marks, 0) == 0 && result.out.find("Kunde inte") == std::string::npos) {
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
      {"halv.tif", "", true},
      {"brus.jpg", "", true},
      {"brus.tif", "", true},
      {"brus-mm.tif", "", true},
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

// TIFF layouts of GIS tools that the image library does not decode itself
// (tiles with one plane per channel, sample sizes it does not read) convert
// to the same bytes as a plain strip TIFF of the same pixels, which it does.
TEST_F(Tool, EveryTiffLayoutConvertsLikeThePlainStripTiff) {
  using value_of = unsigned (*)(int, int, int);
  const value_of rgb8 = [](int x, int y, int s) -> unsigned {
    const unsigned channels[] = {unsigned(x + y) & 255u, unsigned(3 * y) & 255u, unsigned(x) & 255u, 128u + unsigned(x)};
    return channels[s];
  };
  const value_of rgb16 = [](int x, int y, int s) -> unsigned {
    const unsigned high[] = {unsigned(x + y) & 255u, unsigned(3 * y) & 255u, unsigned(x) & 255u};
    return (high[s] << 8) | ((unsigned(x) * 7u + unsigned(s) * 50u) & 255u);
  };
  const value_of grey2 = [](int x, int y, int) -> unsigned { return unsigned(x + 2 * y) % 4u; };
  const value_of grey2_widened = [](int x, int y, int) -> unsigned { return (unsigned(x + 2 * y) % 4u) * 85u; };
  const value_of grey4 = [](int x, int y, int) -> unsigned { return unsigned(x + y) % 16u; };
  const value_of grey4_widened = [](int x, int y, int) -> unsigned { return (unsigned(x + y) % 16u) * 17u; };
  const value_of grey12 = [](int x, int y, int) -> unsigned { return unsigned(x * 37 + y * 91) % 4096u; };
  const value_of grey12_widened = [](int x, int y, int) -> unsigned {
    const unsigned v = unsigned(x * 37 + y * 91) % 4096u;
    return (v << 4) | (v >> 8);
  };
  const value_of index4 = [](int x, int y, int) -> unsigned { return unsigned(x + 3 * y) % 16u; };
  const value_of grey8 = [](int x, int y, int) -> unsigned { return unsigned(3 * x + y) & 255u; };
  const tiff_file_layout plain_rgb{8, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE};
  struct Case {
    const char* name;
    tiff_file_layout layout;
    value_of value;
    tiff_file_layout plain;  // a layout the image library reads, with the same pixels
    value_of plain_value;
  } cases[] = {
      {"tiled-planes", {8, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, rgb8, plain_rgb, rgb8},
      {"tiled-planes-lzw", {8, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_LZW}, rgb8, plain_rgb, rgb8},
      {"tiled-interleaved", {8, 3, PHOTOMETRIC_RGB, false, true, COMPRESSION_NONE}, rgb8, plain_rgb, rgb8},
      {"strips-planes", {8, 3, PHOTOMETRIC_RGB, true, false, COMPRESSION_LZW}, rgb8, plain_rgb, rgb8},
      {"tiled-planes-alpha", {8, 4, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, rgb8, plain_rgb, rgb8},
      {"tiled-planes-16", {16, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, rgb16,
       {16, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE}, rgb16},
      {"grey-2", {2, 1, PHOTOMETRIC_MINISBLACK, false, false, COMPRESSION_NONE}, grey2,
       {8, 1, PHOTOMETRIC_MINISBLACK, false, false, COMPRESSION_NONE}, grey2_widened},
      {"grey-4-tiled", {4, 1, PHOTOMETRIC_MINISBLACK, false, true, COMPRESSION_NONE}, grey4,
       {8, 1, PHOTOMETRIC_MINISBLACK, false, false, COMPRESSION_NONE}, grey4_widened},
      {"grey-12-tiled", {12, 1, PHOTOMETRIC_MINISBLACK, false, true, COMPRESSION_LZW}, grey12,
       {16, 1, PHOTOMETRIC_MINISBLACK, false, false, COMPRESSION_NONE}, grey12_widened},
      {"palette-4-tiled", {4, 1, PHOTOMETRIC_PALETTE, false, true, COMPRESSION_NONE}, index4,
       {4, 1, PHOTOMETRIC_PALETTE, false, false, COMPRESSION_NONE}, index4},
      {"white-is-zero-tiled", {8, 1, PHOTOMETRIC_MINISWHITE, false, true, COMPRESSION_NONE}, grey8,
       {8, 1, PHOTOMETRIC_MINISWHITE, false, false, COMPRESSION_NONE}, grey8},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    ASSERT_TRUE(write_tiff_layout(at(name + ".tif"), 80, 40, c.layout, c.value)) << name;
    ASSERT_TRUE(write_tiff_layout(at(name + "-plain.tif"), 80, 40, c.plain, c.plain_value)) << name;
    const tool_run plain = run({name + "-plain.tif", "2"});
    ASSERT_EQ(plain.out, ten_marks) << name << ": the plain layout must be one the library reads";
    const tool_run result = run({name + ".tif", "2"});
    EXPECT_EQ(result.out, ten_marks) << name;
    EXPECT_EQ(result.err, "") << name;
    EXPECT_TRUE(file_bytes(at("grinten-" + name + ".tif")) == file_bytes(at("grinten-" + name + "-plain.tif")))
        << name;
  }
  // The shape is judged from libtiff's reading of the header too.
  ASSERT_TRUE(write_tiff_layout(at("tiled-41.tif"), 80, 41, {8, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, rgb8));
  EXPECT_EQ(run({"tiled-41.tif", "2"}).out, wrong_shape);
  // Samples wider than 16 bits have no sound 8-bit reading, in any layout.
  ASSERT_TRUE(write_tiff_layout(at("wide.tif"), 80, 40, {32, 3, PHOTOMETRIC_RGB, true, true, COMPRESSION_NONE}, rgb8));
  EXPECT_EQ(run({"wide.tif", "2"}).out, not_jpeg_or_tiff("wide.tif"));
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
  const std::string pixels(64, '\x55');
  write_file(at("jättetile.tif"),
             handmade_tiff({{256, 3, {64}}, {257, 3, {32}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                            {277, 3, {3}}, {322, 4, {65536}}, {323, 4, {65536}}, {324, 4, {pixels_at}}, {325, 4, {64}}},
                           pixels));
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
  EXPECT_EQ(huge.status, 0);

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
    EXPECT_EQ(tiles.status, 0) << name << ": " << tiles.err;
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
    EXPECT_EQ(run({"slut.jpg", "2"}).out, e.out) << e.bytes.size();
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
  {
    TIFF* tiff = TIFFOpen(at("trasig-remsa.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    const std::uint32_t W = 800, H = 400, rows = 8;
    set_tiff_fields(tiff, W, H, 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, rows);
    std::vector<std::uint8_t> strip(3 * W * rows);
    for (std::uint32_t s = 0; s < H / rows; ++s) {
      for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<std::uint8_t>(i * 7 + s);
      if (s == H / rows / 2) {
        const std::string garbage = random_bytes(900, 5);
        ASSERT_GT(TIFFWriteRawStrip(tiff, s, const_cast<char*>(garbage.data()), static_cast<tmsize_t>(garbage.size())), 0);
      } else {
        ASSERT_GT(TIFFWriteEncodedStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size())), 0);
      }
    }
    TIFFClose(tiff);
  }
  write_file(at("grinten-trasig-remsa.tif"), "an earlier result");
  const tool_run corrupt = run({"trasig-remsa.tif", "1"});
  const std::string ending = "\n" + not_jpeg_or_tiff("trasig-remsa.tif");
  ASSERT_GE(corrupt.out.size(), ruler.size() + ending.size()) << corrupt.out;
  EXPECT_EQ(corrupt.out.substr(0, ruler.size()), ruler);
  EXPECT_EQ(corrupt.out.substr(corrupt.out.size() - ending.size()), ending);
  EXPECT_LT(corrupt.out.size(), ten_marks.size() + ending.size());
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
      {"fuzz-jpeg-2.jpg", not_jpeg_or_tiff("fuzz-jpeg-2.jpg")}, {"fuzz-jpeg-3.jpg", not_jpeg_or_tiff("fuzz-jpeg-3.jpg")},
      {"fuzz-jpeg-4.jpg", wrong_shape}, {"fuzz-jpeg-5.jpg", wrong_shape},
      {"fuzz-jpeg-6.jpg", wrong_shape}, {"fuzz-jpeg-7.jpg", not_jpeg_or_tiff("fuzz-jpeg-7.jpg")},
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
    EXPECT_EQ(result.status, 0) << f.file;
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

// ---- Interruptions ----------------------------------------------------------
// A signal during the fill or the save, or a console pipe closed early, leaves
// no temporary file and no partial result, and an earlier result stays whole.

class Interruption : public Tool {
 protected:
  void SetUp() override {
    Tool::SetUp();
    // Large enough that the fill and the save each take a noticeable time.
    FIBITMAP* map = noise_picture(2700, 1350, 11);
    write_picture(map, FIF_TIFF, at("karta.tif"), TIFF_NONE);
    FreeImage_Unload(map);
    write_file(at("grinten-karta.tif"), "an earlier result");
  }

  bool temporary_file_present() const {
    for (const auto& name : files()) {
      if (name != "karta.tif" && name != "grinten-karta.tif") return true;
    }
    return false;
  }

  // After the run: only the source and the result, the result either the
  // earlier one untouched or a complete new picture.
  void expect_files_whole() {
    EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.tif"}));
    const std::string result = file_bytes(at("grinten-karta.tif"));
    if (result != "an earlier result") {
      FIBITMAP* saved = read_picture(at("grinten-karta.tif"));
      ASSERT_NE(saved, nullptr) << "a partial result replaced the earlier one";
      EXPECT_EQ(FreeImage_GetWidth(saved), 2700u);
      FreeImage_Unload(saved);
    }
  }
};

// Every catchable signal whose default ends the process, sent during the
// fill, ends it as that signal would and leaves no file beside the earlier
// result, which stays whole: the result written unnamed (then not even
// SIGKILL leaves a file, and no name exists to find), and a named
// temporary where /proc is missing (the handlers remove it).
TEST_F(Interruption, SignalsDuringTheFillLeaveNoFile) {
  for (const bool without_proc : {false, true}) {
    if (without_proc && !can_hide_proc()) {
      std::cout << "no user namespaces here: the named temporary is not tried\n";
      continue;
    }
    std::vector<int> signals{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};
    if (!without_proc) signals.push_back(SIGKILL);
    for (const int signal_number : signals) {
      tool_options options;
      options.cpus = 2;
      options.without_proc = without_proc;
      running_tool tool = start_tool({"karta.tif", "1"}, directory_, options);
      read_until(tool, ruler + "x");
      EXPECT_EQ(temporary_file_present(), without_proc) << strsignal(signal_number);
      kill(tool.pid, signal_number);
      EXPECT_EQ(wait_for(tool), -signal_number) << strsignal(signal_number);
      EXPECT_EQ(file_bytes(at("grinten-karta.tif")), "an earlier result") << strsignal(signal_number);
      expect_files_whole();
    }
  }
}

// A signal as the result is being finished (all marks shown) either ends
// the run before the result has its name, or finds it named and changes
// nothing: never a partial file.
TEST_F(Interruption, SignalsDuringTheSaveLeaveTheOldOrTheNewResult) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    running_tool tool = start_tool({"karta.tif", "1"}, directory_);
    read_until(tool, ten_marks);
    kill(tool.pid, signal_number);
    const int status = wait_for(tool);
    EXPECT_TRUE(status == -signal_number || status == 0) << status;
    expect_files_whole();
    write_file(at("grinten-karta.tif"), "an earlier result");
  }
}

// A hangup ignored when the run starts, as under nohup, stays ignored.
TEST_F(Interruption, AnIgnoredHangupLeavesTheRunGoing) {
  tool_options options;
  options.cpus = 2;
  options.ignored = {SIGHUP};
  running_tool tool = start_tool({"karta.tif", "1"}, directory_, options);
  std::string out = read_until(tool, ruler + "x");
  kill(tool.pid, SIGHUP);
  out += read_until(tool, std::string(1, '\0'));  // a marker never printed: to the end of the output
  EXPECT_EQ(wait_for(tool), 0);
  EXPECT_EQ(out, ten_marks);
  EXPECT_EQ(width_of(at("grinten-karta.tif")), 2700u);
  expect_files_whole();
}

TEST_F(Interruption, ClosedConsolePipeStillGivesTheWholePicture) {
  running_tool tool = start_tool({"karta.tif", "1"}, directory_);
  read_until(tool, ruler);
  close(tool.out);
  tool.out = -1;
  EXPECT_EQ(wait_for(tool), 0);
  EXPECT_NE(file_bytes(at("grinten-karta.tif")), "an earlier result");
  expect_files_whole();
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
  expect_plain_evaluation(KVADRAKART_SAMPLE_MAP, at("grinten-earth.tif"), 1020);
}

}  // namespace
