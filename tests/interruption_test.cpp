#include "cli/conversion_run.h"

#include "support/tool_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
// nothing: never a partial file, with the result unnamed and with a named
// temporary (which the handlers remove) alike.
TEST_F(Interruption, SignalsDuringTheSaveLeaveTheOldOrTheNewResult) {
  for (const bool without_proc : {false, true}) {
    if (without_proc && !can_hide_proc()) {
      std::cout << "no user namespaces here: the named temporary is not tried\n";
      continue;
    }
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      tool_options options;
      options.without_proc = without_proc;
      running_tool tool = start_tool({"karta.tif", "1"}, directory_, options);
      read_until(tool, ten_marks);
      kill(tool.pid, signal_number);
      const int status = wait_for(tool);
      EXPECT_TRUE(status == -signal_number || status == 0) << status << (without_proc ? ", named temporary" : "");
      expect_files_whole();
      write_file(at("grinten-karta.tif"), "an earlier result");
    }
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

// A source that another program writes over in place while it is read (a
// copy onto its name, bytes changed where they stand) leaves no result: the
// run says so after the marks, with status 1, and the earlier result stays.
// The run is held still (SIGSTOP) while the file is written, so that the
// writing surely falls within it; the source's times are set back first, so
// that the writing changes them even within one tick of the clock.
TEST_F(Interruption, ASourceWrittenOverWhileReadLeavesNoResult) {
  const std::string source = file_bytes(at("karta.tif"));
  FIBITMAP* other = noise_picture(2700, 1350, 12);
  write_picture(other, FIF_TIFF, at("annan.tif"), TIFF_NONE);
  FreeImage_Unload(other);
  const std::string other_bytes = file_bytes(at("annan.tif"));
  std::remove(at("annan.tif").c_str());
  const auto copied_onto = [&] { write_file(at("karta.tif"), other_bytes); };
  const auto changed_in_place = [&] {
    const int file = open(at("karta.tif").c_str(), O_WRONLY);
    const std::string bytes(65536, '\x55');
    EXPECT_EQ(pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(source.size() / 2)),
              static_cast<ssize_t>(bytes.size()));
    close(file);
  };
  const std::pair<const char*, std::function<void()>> writings[] = {{"copied onto", copied_onto},
                                                                     {"changed in place", changed_in_place}};
  for (const auto& [label, write_over] : writings) {
    write_file(at("karta.tif"), source);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at("karta.tif").c_str(), long_ago, 0), 0);
    tool_options options;
    options.cpus = 2;
    running_tool tool = start_tool({"karta.tif", "1"}, directory_, options);
    std::string out = read_until(tool, ruler);
    kill(tool.pid, SIGSTOP);
    int stopped = 0;  // every thread of it, once its parent is told
    ASSERT_EQ(waitpid(tool.pid, &stopped, WUNTRACED), tool.pid);
    ASSERT_TRUE(WIFSTOPPED(stopped)) << label;
    write_over();
    kill(tool.pid, SIGCONT);
    out += read_until(tool, std::string(1, '\0'));  // to the end of the output
    EXPECT_EQ(wait_for(tool), 1) << label;
    EXPECT_EQ(out, ten_marks + source_changed("karta.tif")) << label;
    EXPECT_EQ(file_bytes(at("grinten-karta.tif")), "an earlier result") << label;
    expect_files_whole();
  }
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

}  // namespace
