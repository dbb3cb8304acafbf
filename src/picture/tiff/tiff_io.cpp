/*
 * Lets libtiff read one open file by offset through callbacks, and opens handles on them.
 * connect_tiff copies the caller's file record into a connection and gives libtiff pointers to
 * that copy and to the error record beside it, so a read or seek moves that handle's position
 * alone. Reads pass through read_tiff_bytes, which cuts them to the TIFF's size and adds its
 * start. Messages end in on_tiff_error, whose record outlives a failed opening and can tell why it
 * failed.
 */
#include "picture/tiff/tiff_io.h"

#include "platform/files.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

namespace {

tmsize_t positioned_read(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<positioned_file*>(handle);
  const std::size_t got = read_tiff_bytes(*file, file->position, buffer, static_cast<std::size_t>(size));
  // Moves on by the bytes really read: 100 asked for at 950 of 1000 give 50 and leave the position
  // at 1000.
  file->position += got;
  return static_cast<tmsize_t>(got);
}

tmsize_t no_writing(thandle_t, void*, tmsize_t) { return 0; }

toff_t positioned_seek(thandle_t handle, toff_t offset, int origin) {
  auto* file = static_cast<positioned_file*>(handle);
  if (origin == SEEK_SET) {
    file->position = offset;
  } else if (origin == SEEK_CUR) {
    // Offsets are unsigned, so a step back arrives as a huge value and the sum wraps round to the
    // right place.
    file->position += offset;
  } else {
    file->position = file->size + offset;
  }
  return file->position;
}

int nothing_to_close(thandle_t) { return 0; }
toff_t positioned_size(thandle_t handle) { return static_cast<positioned_file*>(handle)->size; }
int no_mapping(thandle_t, void**, toff_t*) { return 0; }
void no_unmapping(thandle_t, void*, toff_t) {}

// libtiff and its codecs say so in their own words when an allocation
// fails ("Out of memory", "No space for ...", "Cannot allocate ...", zlib's
// and libjpeg's "insufficient memory"). zlib has no words for a failed
// allocation, and libtiff passes its empty message on: alone where
// inflateInit failed (which it does for want of memory only), after "ZLib
// error: " where inflate could not have its window.
bool tells_of_no_memory(const char* module, const char* message) {
  static const char* const words[] = {"memory", "No space", "allocate", "Insufficient", "insufficient"};
  for (const char* word : words) {
    if (std::strstr(message, word) != nullptr) return true;
  }
  const bool zlib_silent = std::strcmp(message, "ZLib error: ") == 0;
  return zlib_silent || (module != nullptr && std::strcmp(module, "ZIPSetupDecode") == 0 && message[0] == '\0');
}

int on_tiff_error(TIFF*, void* user_data, const char* module, const char* format, va_list arguments) {
  auto* errors = static_cast<tiff_errors*>(user_data);
  char message[512];
  std::vsnprintf(message, sizeof message, format, arguments);
  errors->any = true;
  // Once set it stays set, so a general error that follows a failed allocation does not hide it.
  errors->out_of_memory = errors->out_of_memory || tells_of_no_memory(module, message);
  return 1;  // handled: no global handler
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

positioned_file positioned_at_stream(const source_file* opened) {
  const std::uint64_t start = file_position(stream_of(opened));
  const std::uint64_t size = file_size(stream_of(opened));
  positioned_file file;
  file.opened = opened;
  file.start = start;
  // A start at or past the end gives an empty TIFF, not a difference wrapped round to a huge size.
  file.size = size > start ? size - start : 0;
  return file;
}

std::size_t read_tiff_bytes(const positioned_file& file, std::uint64_t offset, void* buffer, std::size_t size) {
  if (offset >= file.size) {
    return 0;
  }
  const std::uint64_t left = file.size - offset;
  return read_file_at(file.opened, file.start + offset, buffer, size < left ? size : static_cast<std::size_t>(left));
}

std::uint64_t tiff_integer(const std::uint8_t* bytes, int size, bool little_endian) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) {
    // Takes the most significant byte first in either order: 34 12 (hex) in little-endian order
    // gives 0x1234.
    value = (value << 8) | bytes[little_endian ? size - 1 - i : i];
  }
  return value;
}

bool held_in_file(const positioned_file& file, std::uint64_t offset, std::uint64_t size) {
  // Compares by subtraction because offset + size could wrap: 10 and 2^64 - 5 would add up to 5
  // and seem to fit.
  return offset <= file.size && size <= file.size - offset;
}

void tiff_connection_closer::operator()(tiff_connection* connection) const {
  if (connection->tiff != nullptr) {
    // Closing comes before the delete, as the handle still points into the connection's records.
    TIFFClose(connection->tiff);
  }
  delete connection;
}

tiff_connection_ptr connect_tiff(const positioned_file& file, const char* mode) {
  tiff_connection_ptr connection(new (std::nothrow) tiff_connection);
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (connection == nullptr || options == nullptr) {
    TIFFOpenOptionsFree(options);
    return nullptr;
  }
  connection->file = file;
  // The copy may carry a position from earlier reads; a new handle starts at the TIFF's first
  // byte.
  connection->file.position = 0;
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_tiff_error, &connection->errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_tiff_warning, nullptr);
  const std::string modes = std::string("rm") + mode;
  connection->tiff = TIFFClientOpenExt("picture", modes.c_str(), &connection->file, positioned_read, no_writing,
                                       positioned_seek, nothing_to_close, positioned_size, no_mapping, no_unmapping,
                                       options);
  TIFFOpenOptionsFree(options);
  return connection;
}
