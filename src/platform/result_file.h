// The result file: whole under its name, or absent.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// A result while it is written. On Linux it is an unnamed file in the
// current directory (O_TMPFILE), named only when complete, so that no end
// of the process, not even SIGKILL, leaves a partial file; where unnamed
// files cannot be made or later named (no /proc), a named temporary file
// that the signal handlers remove. On Windows a named temporary, shared for
// deletion so that a console event can remove it while it is open, and put
// in place with MoveFileExW. Freeing a result file that was not published
// closes and removes it, leaving no trace.
struct result_file;
struct result_file_discarder {
  void operator()(result_file* file) const;
};
using result_file_ptr = std::unique_ptr<result_file, result_file_discarder>;

// Checks before any work that `name` may take a new result, then opens the
// file to write it. The name is refused when it cannot be looked up (too
// long, for instance), when a directory or any other non-regular file than
// a symbolic link stands there, or when an earlier regular file stands
// there that this user may not replace (may not write, or may not rename
// over in a sticky directory). A symbolic link is replaced by the result,
// never written through. nullptr, with nothing left behind, when the name
// is refused or no file can be made.
result_file_ptr open_result_file(const std::string& name);

// The stream the result is written through.
std::FILE* result_stream(result_file* file);

// Gives the complete file the earlier file's permission bits (and owner and
// group where the user may set them; a new result has 0666 less the
// umask), forces it onto the disk and names it, replacing an earlier file
// atomically. Closes the file. False when any step failed; then nothing is
// left and an earlier file of that name is whole.
bool publish_result_file(result_file_ptr file);

// Starts the disk write of what `stream` holds so far without waiting for it
// (Linux), so that the closing flush has little left to wait for.
void start_writing_to_disk(std::FILE* stream);
