// Private to picture access: libtiff's I/O on the one open source file.
// Every handle reads the file by offset from where the TIFF starts, with a
// position of its own, so that handles on several threads never disturb
// each other and the stream itself is never moved. Each handle reports its
// errors to a record of its own, which tells a lack of memory apart from
// damaged data; nothing reaches the console.
#pragma once

#include "platform/files.h"

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <memory>

struct positioned_file {
  const source_file* opened = nullptr;
  std::uint64_t start = 0;     // where the TIFF starts in the file
  std::uint64_t size = 0;      // its bytes from the start on
  std::uint64_t position = 0;  // this handle's own
};

// The file from its stream's current position on.
positioned_file positioned_at_stream(const source_file* opened);

// Bytes of the TIFF at `offset` (from its start): fewer at its end.
std::size_t read_tiff_bytes(const positioned_file& file, std::uint64_t offset, void* buffer, std::size_t size);

// An unsigned integer of `size` bytes as the TIFF stores it.
std::uint64_t tiff_integer(const std::uint8_t* bytes, int size, bool little_endian);

// Whether the TIFF holds `size` bytes at `offset` whole.
bool held_in_file(const positioned_file& file, std::uint64_t offset, std::uint64_t size);

// What a handle's error handler has seen.
struct tiff_errors {
  bool any = false;
  bool out_of_memory = false;  // libtiff or a codec under it could not allocate
};

// A libtiff handle with its file record and error record, kept together
// because libtiff holds pointers to both for the handle's life.
struct tiff_connection {
  positioned_file file;
  tiff_errors errors;
  TIFF* tiff = nullptr;
};
struct tiff_connection_closer {
  void operator()(tiff_connection* connection) const;
};
using tiff_connection_ptr = std::unique_ptr<tiff_connection, tiff_connection_closer>;

// Opens the first directory for reading, never mapping the file. `mode`
// adds libtiff's mode letters to "rm" ("D": the strip or tile tables are
// read only when libtiff itself needs them). nullptr when the memory for
// the record cannot be had; a connection whose `tiff` is null when libtiff
// cannot read the directory.
tiff_connection_ptr connect_tiff(const positioned_file& file, const char* mode);
