// Files and names: the source file read by offset from any thread, and
// what names look like on this system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// The length of a drive prefix such as "C:" that starts `path` on Windows;
// 0 elsewhere, where a colon is an ordinary character.
std::size_t drive_prefix_length(std::string_view path);

// An open source file: its stream, and on Windows a second handle of its
// own for reads at an offset, closed with it.
struct source_file;
struct source_file_closer {
  void operator()(source_file* file) const;
};
using source_file_ptr = std::unique_ptr<source_file, source_file_closer>;

// Opens `path` for binary reading without ever waiting (a FIFO with no
// writer, a device), and keeps it only when it is a regular file: a
// directory, a FIFO, a socket or a device gives nullptr. Everything later
// reads through the one record returned.
source_file_ptr open_source_file(const char* path);

// Whether the open file is still as it was when it was opened: the same
// file (device and number), of the same size, with the same modification
// and change times. Another program writing over it in place while it is
// read (a save over it, a copy onto its name) changes them; a rename or an
// unlink changes the change time too. False where its state cannot be read
// now; true where it could not be read at the open (nothing to compare).
bool file_unchanged_since_open(const source_file* file);

// The file's stream, for what reads it in order (positioned at its start).
std::FILE* stream_of(const source_file* file);

// Moves the stream to byte `offset` from its start, with 64-bit offsets
// everywhere. False on failure.
bool seek_file(std::FILE* stream, std::uint64_t offset);

// Reads up to `size` bytes at byte `offset` of the file without
// moving the stream or touching its buffer (pread, or ReadFile at an
// offset), so that several threads may read one open file at once. Returns
// the bytes read; fewer at the end of the file, 0 on failure.
std::size_t read_file_at(const source_file* file, std::uint64_t offset, void* buffer, std::size_t size);

// The stream's position, and the size of its file, with 64-bit offsets.
std::uint64_t file_position(std::FILE* stream);
std::uint64_t file_size(std::FILE* stream);
