// Everything that differs between Windows and the POSIX systems, in one
// small place: the rest of the tool is the same code everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Whether the console expects the OEM code page 850 (Windows) rather than
// UTF-8 (everywhere else).
bool console_uses_code_page_850();

// Writes bytes to standard output and flushes them at once.
void write_to_console(std::string_view bytes);

// The number of CPUs this process may run on: its affinity mask where the
// system has one, else the hardware's count; at least 1.
unsigned cpus_this_process_may_use();

// The length of a drive prefix such as "C:" that starts `path` on Windows;
// 0 elsewhere, where a colon is an ordinary character.
std::size_t drive_prefix_length(std::string_view path);

// ---- Files that must never be left half-written --------------------------

// Forces what has been written to `stream` onto the disk. False on failure.
bool flush_file_to_disk(std::FILE* stream);

// Makes a rename within the current directory durable (POSIX); nothing elsewhere.
void flush_current_directory();

// Moves the stream to byte `offset` from its start, with 64-bit offsets
// everywhere. False on failure.
bool seek_file(std::FILE* stream, std::uint64_t offset);

// The stream's position, and the size of its file, with 64-bit offsets.
std::uint64_t file_position(std::FILE* stream);
std::uint64_t file_size(std::FILE* stream);

// Starts the disk write of what `stream` holds so far without waiting for it
// (Linux), so that a later flush_file_to_disk has little left to wait for.
void start_writing_to_disk(std::FILE* stream);

// Installs the interruption handlers: on SIGINT, SIGTERM or SIGHUP the file
// registered below, if any, is removed and the process then ends as the
// signal would. A closed console pipe (SIGPIPE) no longer ends the process.
// Call once, early.
void install_interruption_cleanup();

// Creates `name` as a new, empty file open for reading and writing, failing
// if it exists, and registers it for removal on interruption. Creation and
// registration happen with the interruption signals held back, so a signal
// never leaves the file behind unregistered.
std::FILE* create_file_removed_on_interruption(const char* name);

// Renames the registered file `from` over `to` (replacing it atomically), or
// removes it when `keep` is false, and unregisters it, all with the
// interruption signals held back. True when the file now stands under `to`.
bool settle_registered_file(const char* from, const char* to, bool keep);

// ---- Calls into a library that may crash on outside input ----------------

// Calls call(context) with standard error silenced and the fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) caught: a fault inside the call
// ends the call instead of the process, and the result is false. What the
// callee leaves behind after a fault must not be used again. On Windows the
// call is made plainly.
bool call_with_faults_contained(void (*call)(void*), void* context);
