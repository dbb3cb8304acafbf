// What the tests share: fixture pictures, scratch directories and ways to
// run the real tool (POSIX), and the reference evaluation of the formulas.
#pragma once

#include "support/reference.h"
#include "support/tiff_layouts.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- Pictures ------------------------------------------------------------

// A 24-bit W x H bitmap whose pixel at (row, column), both from 1, holds blue
// = column, green = row and red = column + row (each modulo 256).
FIBITMAP* coded_picture(int W, int H);

// A 24-bit W x H bitmap of pseudo-random bytes (fixed seed).
FIBITMAP* noise_picture(int W, int H, unsigned seed);

// Writes a bitmap to `path` in `format`; fails the test if the library refuses.
void write_picture(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& path, int flags = 0);

// Loads a picture file through the library (nullptr if it cannot).
FIBITMAP* read_picture(const std::string& path);

// The picture's pixel bytes, row 1 first, each row 3 W bytes with no padding.
std::vector<std::uint8_t> packed_pixels(FIBITMAP* picture);

// The image library's whole load of a file with its default options, made
// 24-bit colour by the library's own conversions (16-bit grey through 8
// bits), packed row 1 first; empty when the library cannot read it.
std::vector<std::uint8_t> library_reading(const std::string& path);

// libtiff's own reading of a TIFF through its RGBA interface, packed the
// same way; empty when libtiff cannot read it.
std::vector<std::uint8_t> rgba_reading(const std::string& path);

// ---- Files and processes -------------------------------------------------

// A new empty directory under the system's temporary directory.
std::string scratch_directory();

// Removes a directory and everything in it.
void remove_tree(const std::string& path);

// The names in a directory, sorted.
std::vector<std::string> directory_entries(const std::string& path);

std::string file_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

struct tool_run {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status;       // exit status, or -signal when a signal ended it (-1000: it hung and was killed)
};

// How the tool is started. It always starts with every signal at its
// default disposition and an empty signal mask, with no standard input,
// whatever the test process itself has set.
struct tool_options {
  long file_size_limit = 0;      // RLIMIT_FSIZE, when positive
  long address_space_limit = 0;  // RLIMIT_AS, when positive
  long data_limit = 0;           // RLIMIT_DATA, when positive
  std::string memory_cgroup;     // a cgroup to run in (memory_cgroup_of), when not empty
  int cpus = 0;                  // the number of CPUs it may run on (the first the test may use), when positive
  std::vector<int> ignored;      // signals ignored when it starts (as under nohup)
  std::vector<int> closed;       // of standard input, output and error (0, 1, 2), those it starts without
  int user = -1;                 // the user (and group) it runs as, when not -1
  int umask = -1;                // its umask, when not -1
  bool without_proc = false;     // its /proc/self/fd hidden, so that no unnamed result file can be named
  int timeout_seconds = 300;     // a hang is ended after this long
  std::vector<std::string> under;  // a command the tool runs under (valgrind and its options)
  std::string executable;          // another build of the tool (the Windows one, under wine), when not empty
};

// Runs the real kvadrakart with these arguments in `directory`.
tool_run run_tool(const std::vector<std::string>& arguments, const std::string& directory,
                  const tool_options& options = {});

// A started kvadrakart whose standard output is a pipe the test reads.
struct running_tool {
  int pid;
  int out;  // read end of the tool's standard output
};

running_tool start_tool(const std::vector<std::string>& arguments, const std::string& directory,
                        const tool_options& options = {});

// Reads the tool's output until it has printed `marker` (or the pipe ends);
// returns all read so far.
std::string read_until(running_tool& tool, const std::string& marker);

// Waits for the tool to end. Returns its exit status, or -signal when a
// signal ended it.
int wait_for(running_tool& tool);

// A fresh memory cgroup below this process's own, holding at most `bytes`
// (cgroup v2's memory.max or v1's memory.limit_in_bytes), for a run of the
// tool to be placed in; removed with the value's end. Empty where the
// machine lets no such cgroup be made (no writable cgroup file system, or
// no memory controller there).
struct memory_cgroup {
  std::string path;
  explicit memory_cgroup(long bytes);
  ~memory_cgroup();
  memory_cgroup(const memory_cgroup&) = delete;
  memory_cgroup& operator=(const memory_cgroup&) = delete;
};

// Whether a tool started with `without_proc` can run here (it needs user
// and mount namespaces).
bool can_hide_proc();

// An unprivileged user for running the tool as someone who is not root.
constexpr int nobody = 65534;

// Runs a test body inside a fresh scratch directory as the current directory.
class InScratchDirectory : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string directory_;
  std::string previous_;
};
