// The real tool on pictures the tests make: what it writes, under which
// names, in which files, within which memory.
#include "cli/conversion_run.h"

#include "lanes/lanes.h"
#include "projection/van_der_grinten.h"
#include "support/tool_fixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST_F(Tool, UsageWithoutTwoArguments) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"karta.jpg"}}) {
    const tool_run result = run(arguments);
    EXPECT_EQ(result.out, usage);
    EXPECT_EQ(result.status, 2);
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

// Started without standard input, output or error (as a daemon or a
// careless script may start it), the run writes the same file: no file of
// the run takes their numbers, so nothing printed reaches the result.
TEST_F(Tool, ClosedStandardDescriptorsLeaveTheResultWhole) {
  make_picture("karta.jpg", 400, 200, FIF_JPEG);
  ASSERT_EQ(run({"karta.jpg", "1"}).out, ten_marks);
  const std::string whole = file_bytes(at("grinten-karta.tif"));
  const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const bool without_proc : {false, true}) {
    if (without_proc && !can_hide_proc()) {
      std::cout << "no user namespaces here: the named temporary is not tried\n";
      continue;
    }
    for (const std::vector<int>& closed : closings) {
      std::remove(at("grinten-karta.tif").c_str());
      tool_options options;
      options.closed = closed;
      options.without_proc = without_proc;
      const tool_run result = run({"karta.jpg", "1"}, options);
      const bool out_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
      const std::string label = testing::PrintToString(closed) + (without_proc ? " named temporary" : "");
      EXPECT_EQ(result.status, 0) << label;
      EXPECT_EQ(result.out, out_closed ? "" : ten_marks) << label;
      EXPECT_TRUE(file_bytes(at("grinten-karta.tif")) == whole) << label;
      EXPECT_EQ(files(), (std::vector<std::string>{"grinten-karta.tif", "karta.jpg"})) << label;
    }
  }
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

// The run itself, in this process, on each vector path: the same messages
// and the file of the plain evaluation, byte for byte, from a noise TIFF
// and from the sample map. (The processes the other tests start take the
// AVX2 path where the processor has it; here the baseline is forced.)
TEST_F(Tool, EveryVectorPathWritesThePlainFile) {
  FIBITMAP* noise = noise_picture(1202, 601, 23);
  write_picture(noise, FIF_TIFF, at("brus.tif"));
  FIBITMAP* expected = FreeImage_Allocate(1200, 1200, 24);
  ASSERT_TRUE(reference_fill(FreeImage_GetBits(noise), 1202, 601, FreeImage_GetPitch(noise) - 3 * 1202,
                             FreeImage_GetBits(expected), 1200));
  ASSERT_TRUE(FreeImage_Save(FIF_TIFF, expected, at("plain.tif").c_str(), TIFF_DEFAULT));
  FreeImage_Unload(expected);
  FreeImage_Unload(noise);
  const std::string plain = file_bytes(at("plain.tif"));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(directory_.c_str()), 0);
  for (const vector_path path : available_vector_paths()) {
    use_vector_path(path);
    const char* name = vector_path_name(path);
    testing::internal::CaptureStdout();
    convert_picture("brus.tif", "1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ten_marks) << name;
    EXPECT_TRUE(file_bytes(at("grinten-brus.tif")) == plain) << name;
    if (access(KVADRAKART_SAMPLE_MAP, R_OK) == 0) {
      testing::internal::CaptureStdout();
      convert_picture(KVADRAKART_SAMPLE_MAP, "2");
      EXPECT_EQ(testing::internal::GetCapturedStdout(), ten_marks) << name;
      expect_plain_evaluation(KVADRAKART_SAMPLE_MAP, at("grinten-earth.tif"), 1020);
    }
  }
  use_vector_path(usual_vector_path());
  ASSERT_EQ(chdir(previous), 0);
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
  // A 64 x 32 grey TIFF in four strips of 8 rows whose tables hold three.
  write_file(at("kort-tabell.tif"),
             handmade_tiff({{256, 3, {64}}, {257, 3, {32}}, {259, 3, {1}}, {262, 3, {1}}, {278, 3, {8}},
                            {273, 4, {pixels_at, pixels_after(512), pixels_after(1024)}}, {279, 4, {512, 512, 512}}},
                           std::string(2048, '\x40')));
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  } cases[] = {
      {{"saknas.jpg", "2"}, cannot_open("saknas.jpg")},
      {{"saknas åäö.jpg", "2"}, cannot_open("saknas åäö.jpg")},
      {{"bild.png", "2"}, not_jpeg_or_tiff("bild.png")},
      {{"bild.bmp", "2"}, not_jpeg_or_tiff("bild.bmp")},
      {{"trasig.tif", "2"}, not_jpeg_or_tiff("trasig.tif")},
      {{"kort-tabell.tif", "1"}, not_jpeg_or_tiff("kort-tabell.tif")},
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
    EXPECT_EQ(result.status, 1) << c.arguments[0];
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"bild.bmp", "bild.png", "kort-tabell.tif", "liten.tif", "tom.tif",
                                               "trasig.tif"}));
}

TEST_F(Tool, ScaleWithoutDigitsFallsBackTo2) {
  make_picture("karta.tif", 40, 20);
  for (const char* scale : {"0", "abc", ""}) {
    const tool_run result = run({"karta.tif", scale});
    EXPECT_EQ(result.out, scale_replaced + ten_marks) << '"' << scale << '"';
    EXPECT_EQ(result.status, 0) << '"' << scale << '"';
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
    EXPECT_EQ(result.status, 1);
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
  EXPECT_EQ(result.status, 1);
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
    EXPECT_EQ(result.status, 1) << without_proc;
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
    EXPECT_EQ(result.status, 1) << source;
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

  // In a sticky directory that everyone may write, as /tmp is, another
  // user's result cannot be replaced even where its mode lets anyone write
  // it: found before the work.
  if (as_root) {
    ASSERT_EQ(chmod(directory_.c_str(), 01777), 0);
    write_file(result, "another user's result");
    ASSERT_EQ(chown(result.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(result.c_str(), 0666), 0);
    EXPECT_EQ(run({"karta.tif", "2"}, as_user).out, save_refused("grinten-karta.tif"));
    EXPECT_EQ(file_bytes(result), "another user's result");
    // Nor another user's symbolic link there.
    ASSERT_EQ(std::remove(result.c_str()), 0);
    ASSERT_EQ(symlink("mål", result.c_str()), 0);
    const tool_run linked = run({"karta.tif", "2"}, as_user);
    EXPECT_EQ(linked.out, save_refused("grinten-karta.tif"));
    EXPECT_EQ(linked.status, 1);
    ASSERT_EQ(lstat(result.c_str(), &seen), 0);
    EXPECT_TRUE(S_ISLNK(seen.st_mode));
    EXPECT_EQ(file_bytes(at("mål")), "not a picture");
  }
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
    EXPECT_EQ(too_little.status, 1) << c.name;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"kakel.tif", "stor.jpg"}));
}

// A codec that cannot have its memory says so with the memory message,
// never as a verdict on a sound file: zlib's decoder refusing its state
// (its inflateInit_ preloaded to fail as it does then) for a deflate TIFF.
TEST_F(Tool, ACodecsLackOfMemoryIsTheMemoryMessage) {
#ifdef KVADRAKART_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must come first: nothing is preloaded before it";
#else
  const auto value = [](int x, int y, int s) -> unsigned { return static_cast<unsigned>(x + 2 * y + 50 * s) & 255u; };
  ASSERT_TRUE(write_tiff_layout(at("zip.tif"), 400, 200, {8, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_ADOBE_DEFLATE},
                                value));
  setenv("LD_PRELOAD", KVADRAKART_ZLIB_REFUSAL, 1);
  const tool_run refused = run({"zip.tif", "2"});
  unsetenv("LD_PRELOAD");
  EXPECT_EQ(refused.out, out_of_memory);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(files(), std::vector<std::string>{"zip.tif"});
  EXPECT_EQ(run({"zip.tif", "2"}).out, ten_marks);
#endif
}

// Memory may run out anywhere: under a sweep of address-space limits, from
// one that holds nothing to one that holds the whole run, on one CPU, on
// three and on all, each run ends with the whole result or with the
// message (before the progress bar or on a line of its own after the marks
// so far), never by a signal, and leaves no other file; the result of the
// tightest limit that converts, whose window is the least, is the plain
// evaluation byte for byte. A map in 16 x 16 LZW tiles has many units and
// many handles at work at once.
TEST_F(Tool, EveryMemoryLimitEndsInTheResultOrTheMessage) {
#ifdef KVADRAKART_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes no address-space limit";
#else
  const auto value = [](int x, int y, int s) -> unsigned { return static_cast<unsigned>(x * (s + 1) + 3 * y) & 255u; };
  ASSERT_TRUE(write_tiff_layout(at("kakel.tif"), 1600, 800, {8, 3, PHOTOMETRIC_RGB, false, true, COMPRESSION_LZW},
                                value));
  const std::string midway = "\n" + out_of_memory;
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  int results = 0;
  int refusals = 0;
  for (const int cpus : {1, 3, all}) {
    bool tightest = true;  // the first limit that converts leaves the least window
    for (long limit = 20; limit <= 100; limit += 10) {
      tool_options options;
      options.address_space_limit = limit << 20;
      options.cpus = cpus;
      const tool_run r = run({"kakel.tif", "1"}, options);
      const std::string name = std::to_string(limit) + " MiB on " + std::to_string(cpus) + " CPUs";
      EXPECT_EQ(r.status, r.out == ten_marks ? 0 : 1) << name;
      const bool told_midway = r.out.rfind(ruler, 0) == 0 && r.out.size() > midway.size() &&
                               r.out.compare(r.out.size() - midway.size(), midway.size(), midway) == 0;
      if (r.out == ten_marks) {
        ++results;
        EXPECT_EQ(width_of(at("grinten-kakel.tif")), 1600u) << name;
        if (tightest) expect_plain_evaluation(at("kakel.tif"), at("grinten-kakel.tif"), 1600);
        tightest = false;
        EXPECT_EQ(files(), (std::vector<std::string>{"grinten-kakel.tif", "kakel.tif"})) << name;
        std::remove(at("grinten-kakel.tif").c_str());
      } else {
        ++refusals;
        EXPECT_TRUE(r.out == out_of_memory || told_midway) << name << ": " << r.out;
        EXPECT_EQ(files(), std::vector<std::string>{"kakel.tif"}) << name;
      }
    }
  }
  // The sweep reaches both ends.
  EXPECT_GT(results, 0);
  EXPECT_GT(refusals, 0);
#endif
}

// Another process in the memory cgroup `group`, holding `bytes` of memory
// it has written, until it is ended; its pid, or -1.
int hold_memory_in(const std::string& group, long bytes) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const int procs = open((group + "/cgroup.procs").c_str(), O_WRONLY);
    if (procs < 0 || write(procs, "0", 1) != 1) _exit(1);
    close(procs);
    auto* held = static_cast<volatile char*>(std::malloc(static_cast<std::size_t>(bytes)));
    if (held == nullptr) _exit(1);
    for (long at = 0; at < bytes; at += 4096) held[at] = 1;
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char said = 0;
  const bool holds = child > 0 && read(ready[0], &said, 1) == 1;
  close(ready[0]);
  return holds ? child : -1;
}

// The machine's memory is heeded: under a limit smaller than the memory
// rule (a 4000 x 2000 JPEG's is 69 MiB), the run plans within it and writes
// the unlimited run's bytes; under one smaller than the least it can do
// with, it says so before the work and leaves no file. The limits: a
// memory cgroup where the machine lets the test make one (there also one
// shared with another process that holds part of it, which must live on),
// else an address-space limit (which counts the libraries too, so its
// figures are larger); and a limit on the data mappings. A progressive
// JPEG (4:4:4) holds libjpeg's coefficients, 46 MiB, beyond the rule: it is
// weighed before they are made, and refused where they cannot fit.
TEST_F(Tool, TheMachinesMemoryLimitIsHeeded) {
#ifdef KVADRAKART_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#else
  FIBITMAP* map = coded_picture(4000, 2000);
  write_picture(map, FIF_JPEG, at("karta.jpg"));
  write_picture(map, FIF_JPEG, at("progressiv.jpg"), JPEG_PROGRESSIVE | JPEG_SUBSAMPLING_444);
  FreeImage_Unload(map);
  tool_options unlimited;
  unlimited.cpus = 2;
  std::string expected[2];
  for (const int p : {0, 1}) {
    const std::string name = p == 0 ? "karta" : "progressiv";
    ASSERT_EQ(run({name + ".jpg", "1"}, unlimited).out, ten_marks);
    expected[p] = file_bytes(at("grinten-" + name + ".tif"));
    std::remove(at("grinten-" + name + ".tif").c_str());
  }
  const memory_cgroup probe(50L << 20);
  const bool by_cgroup = !probe.path.empty();
  enum limit_kind { cgroup, address_space, data };
  struct Case {
    limit_kind kind;
    long limit;
    long neighbour;  // what another process in the cgroup holds
    bool progressive;
    bool converts;
  } cases[] = {
      {cgroup, 50L << 20, 0, false, true},          {cgroup, 50L << 20, 30L << 20, false, false},
      {cgroup, 20L << 20, 0, false, false},         {cgroup, 60L << 20, 0, true, false},
      {cgroup, 120L << 20, 0, true, true},          {address_space, 100L << 20, 0, false, true},
      {address_space, 40L << 20, 0, false, false},  {address_space, 100L << 20, 0, true, false},
      {address_space, 200L << 20, 0, true, true},   {data, 80L << 20, 0, false, true},
      {data, 40L << 20, 0, false, false},           {data, 80L << 20, 0, true, false},
      {data, 200L << 20, 0, true, true},
  };
  for (const Case& c : cases) {
    if ((c.kind == cgroup && !by_cgroup) || (c.kind == address_space && by_cgroup)) continue;
    const char* kinds[] = {"cgroup of ", "address space of ", "data of "};
    const std::string source = c.progressive ? "progressiv" : "karta";
    const std::string name = source + ", " + kinds[c.kind] + std::to_string(c.limit >> 20) + " MiB" +
                             (c.neighbour > 0 ? ", shared with " + std::to_string(c.neighbour >> 20) + " MiB" : "");
    const memory_cgroup group(c.limit);
    tool_options limited;
    limited.cpus = 2;
    int neighbour = -1;
    if (c.kind == cgroup) {
      ASSERT_FALSE(group.path.empty()) << name;
      limited.memory_cgroup = group.path;
      if (c.neighbour > 0) {
        neighbour = hold_memory_in(group.path, c.neighbour);
        ASSERT_GT(neighbour, 0) << name;
      }
    } else if (c.kind == address_space) {
      limited.address_space_limit = c.limit;
    } else {
      limited.data_limit = c.limit;
    }
    const tool_run r = run({source + ".jpg", "1"}, limited);
    if (neighbour > 0) {
      int status = 0;
      EXPECT_EQ(waitpid(neighbour, &status, WNOHANG), 0) << name << ": the other process was ended";
      kill(neighbour, SIGKILL);
      waitpid(neighbour, &status, 0);
    }
    EXPECT_EQ(r.status, c.converts ? 0 : 1) << name;
    if (c.converts) {
      EXPECT_EQ(r.out, ten_marks) << name;
      EXPECT_TRUE(file_bytes(at("grinten-" + source + ".tif")) == expected[c.progressive ? 1 : 0]) << name;
      std::remove(at("grinten-" + source + ".tif").c_str());
    } else {
      EXPECT_EQ(r.out, out_of_memory) << name;
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"karta.jpg", "progressiv.jpg"})) << name;
  }
#endif
}

// Runs that start together in one memory cgroup where they cannot all
// fit (an 8000 x 4000 JPEG at scale 1 peaks at about 70 MiB alone; four
// runs in 120 MiB): each plans in its turn and counts what the others have
// promised, so each ends with the whole result or the memory message,
// none is killed, and at least one converts. (A bound on
// several processes' memory together is a cgroup's to set: where none can
// be made, the test is left out and says so.)
TEST_F(Tool, RunsStartedTogetherShareTheirCgroup) {
#ifdef KVADRAKART_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory takes no memory limit";
#else
  const memory_cgroup group(120L << 20);
  if (group.path.empty()) {
    GTEST_SKIP() << "no memory cgroup can be made here: runs side by side are not tried";
  }
  FIBITMAP* map = coded_picture(8000, 4000);
  write_picture(map, FIF_JPEG, at("karta.jpg"));
  FreeImage_Unload(map);
  ASSERT_EQ(run({"karta.jpg", "1"}).out, ten_marks);
  const std::string whole = file_bytes(at("grinten-karta.tif"));
  std::remove(at("grinten-karta.tif").c_str());
  for (int round = 0; round < 2; ++round) {
    std::vector<running_tool> tools;
    for (int k = 0; k < 4; ++k) {
      const std::string folder = at("körning-" + std::to_string(k));
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      tool_options options;
      options.memory_cgroup = group.path;
      tools.push_back(start_tool({"../karta.jpg", "1"}, folder, options));
    }
    int converted = 0;
    for (int k = 0; k < 4; ++k) {
      const std::string folder = at("körning-" + std::to_string(k));
      const std::string out = read_until(tools[static_cast<std::size_t>(k)], std::string(1, '\0'));
      const int status = wait_for(tools[static_cast<std::size_t>(k)]);
      const std::string label = "round " + std::to_string(round) + ", run " + std::to_string(k) + ": " + out;
      if (status == 0) {
        ++converted;
        EXPECT_EQ(out, ten_marks) << label;
        EXPECT_TRUE(file_bytes(folder + "/grinten-karta.tif") == whole) << label;
      } else {
        EXPECT_EQ(status, 1) << label << " (-9: killed)";
        const std::string midway = "\n" + out_of_memory;
        EXPECT_TRUE(out == out_of_memory || (out.rfind(ruler, 0) == 0 && out.size() > midway.size() &&
                                             out.compare(out.size() - midway.size(), midway.size(), midway) == 0))
            << label;
        EXPECT_TRUE(directory_entries(folder).empty()) << label;
      }
      remove_tree(folder);
    }
    EXPECT_GE(converted, 1) << "round " << round;
  }
#endif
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
      // One uncompressed strip of 9600 bytes, which libtiff chops into
      // strips of its own as it reads it; of two bytes a sample, and planes.
      {"one-strip", {8, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE, 0}, rgb8, plain_rgb, rgb8},
      {"one-strip-16", {16, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE, 0}, rgb16,
       {16, 3, PHOTOMETRIC_RGB, false, false, COMPRESSION_NONE}, rgb16},
      {"one-strip-planes", {8, 3, PHOTOMETRIC_RGB, true, false, COMPRESSION_NONE, 0}, rgb8, plain_rgb, rgb8},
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
