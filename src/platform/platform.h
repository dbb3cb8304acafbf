// Everything that differs between Windows and the POSIX systems, in one
// small place: the rest of the tool is the same code everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

// Whether the console expects the OEM code page 850 (Windows) rather than
// UTF-8 (everywhere else).
bool console_uses_code_page_850();

// Writes bytes to standard output and flushes them at once.
void write_to_console(std::string_view bytes);

// The number of CPUs this process may run on: its affinity mask where the
// system has one, else the hardware's count; at least 1.
unsigned cpus_this_process_may_use();

#ifdef _WIN32
// A UTF-16 argument or name in the tool's own form of names, UTF-8.
std::string utf8_from_wide(const wchar_t* wide);
#endif

// The length of a drive prefix such as "C:" that starts `path` on Windows;
// 0 elsewhere, where a colon is an ordinary character.
std::size_t drive_prefix_length(std::string_view path);

// ---- The source file ---------------------------------------------------

// Opens `path` for binary reading without ever waiting (a FIFO with no
// writer, a device), and keeps it only when it is a regular file: a
// directory, a FIFO, a socket or a device gives nullptr. Everything later
// reads through the one stream returned.
std::FILE* open_source_file(const char* path);

// Moves the stream to byte `offset` from its start, with 64-bit offsets
// everywhere. False on failure.
bool seek_file(std::FILE* stream, std::uint64_t offset);

// Reads up to `size` bytes at byte `offset` of the stream's file without
// moving the stream or touching its buffer (pread, or ReadFile at an
// offset), so that several threads may read one open file at once. Returns
// the bytes read; fewer at the end of the file, 0 on failure.
std::size_t read_file_at(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size);

// The stream's position, and the size of its file, with 64-bit offsets.
std::uint64_t file_position(std::FILE* stream);
std::uint64_t file_size(std::FILE* stream);

// ---- Signals ---------------------------------------------------------------

// Installed once, by main, before anything else. Every catchable signal
// whose default ends the process (INT, TERM, HUP, QUIT, USR1, USR2, ALRM,
// VTALRM, PROF, POLL, XCPU, PWR, STKFLT and the real-time ones) removes a
// named temporary result, if one exists, and then ends the process as the
// signal would; once the result has its name, such a signal changes
// nothing and the run ends normally. A signal ignored when the process
// started stays ignored (a run under nohup goes on). A file size limit
// (SIGXFSZ) and a closed console pipe (SIGPIPE) no longer end the process:
// the write fails instead. On Windows the console's events (Ctrl-C,
// Ctrl-Break, closing the console, logging off, shutting down) do the same:
// they remove the named temporary and end the process with
// STATUS_CONTROL_C_EXIT, as the system's own handling would, or change
// nothing once the result has its name.
void install_signal_handlers();

// Starts a thread that never takes the signals above, so that they are
// always handled on the thread that owns the result file. Throws what
// std::thread throws.
std::thread start_thread_without_interruptions(std::function<void()> body);

// ---- The result file: whole under its name, or absent ---------------------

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
