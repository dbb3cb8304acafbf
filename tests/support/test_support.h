// What the tests share: fixture pictures, scratch directories and ways to
// run the real tool (POSIX), and the reference evaluation of the formulas.
#pragma once

#include "support/reference.h"
#include "support/tiff_layouts.h"

#include <FreeImage.h>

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
  int status;       // exit status, or -1 if the process did not exit normally
};

// Runs the real kvadrakart with these arguments in `directory`, with no
// standard input. Limits, when positive, are set before the tool starts:
// `file_size_limit` as RLIMIT_FSIZE (with SIGXFSZ ignored), and
// `address_space_limit` as RLIMIT_AS, and `cpus` as the number of CPUs the
// tool may run on (the first of those the test may use).
tool_run run_tool(const std::vector<std::string>& arguments, const std::string& directory,
                  long file_size_limit = 0, long address_space_limit = 0, int cpus = 0);

// A started kvadrakart whose standard output is a pipe the test reads.
struct running_tool {
  int pid;
  int out;  // read end of the tool's standard output
};

running_tool start_tool(const std::vector<std::string>& arguments, const std::string& directory);

// Reads the tool's output until it has printed `marker` (or the pipe ends);
// returns all read so far.
std::string read_until(running_tool& tool, const std::string& marker);

// Waits for the tool to end. Returns its exit status, or -signal when a
// signal ended it.
int wait_for(running_tool& tool);
