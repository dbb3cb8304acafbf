// The result file: whole under its name, or absent.
#pragma once

#include <cstdio>
#include <string>

// A result while it is written. On Linux it is an unnamed file in the
// current directory (O_TMPFILE), named only when complete, so that no end
// of the process, not even SIGKILL, leaves a partial file; where unnamed
// files cannot be made or later named (no /proc), a named temporary file
// that the signal handlers remove. On Windows a named temporary, shared for
// deletion so that a console event can remove it while it is open, and put
// in place with MoveFileExW.
struct result_file {
  std::FILE* stream = nullptr;
  std::string name;         // the result's own name, in the current directory
  std::string temporary;    // the named temporary, when there is one
  int descriptor = -1;      // the unnamed file's descriptor (POSIX)
  bool replaces = false;    // an earlier regular file of that name is replaced
  unsigned mode = 0;        // its permission bits, which the result keeps
  long long owner = -1;     // its owner and group, kept where the user may set them
  long long group = -1;
};

// Checks before any work that `name` may take a new result, then opens the
// file to write it. The name is refused when it cannot be looked up (too
// long, for instance), when a directory or any other non-regular file than
// a symbolic link stands there, or when an earlier regular file stands
// there that this user may not write. A symbolic link is replaced by the
// result, never written through. False, with nothing left behind, when
// the name is refused or no file can be made.
bool open_result_file(const std::string& name, result_file& file);

// Gives the complete file the earlier file's permission bits (and owner and
// group where the user may set them; a new result has 0666 less the
// umask), forces it onto the disk and names it, replacing an earlier file
// atomically. Closes the file. False when any step failed; then nothing is
// left and an earlier file of that name is whole.
bool publish_result_file(result_file& file);

// Closes the file and removes it, leaving no trace; an empty one is allowed.
void discard_result_file(result_file& file);

// Starts the disk write of what `stream` holds so far without waiting for it
// (Linux), so that the closing flush has little left to wait for.
void start_writing_to_disk(std::FILE* stream);
