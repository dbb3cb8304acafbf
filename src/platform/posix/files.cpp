/*
 * Opens regular files for reading and records their status at that moment, so that a later check
 * can tell whether the open file has changed. Opening yields an owning pointer whose deleter
 * closes the stream and frees the record. Sequential reads use the stream and its position, while
 * positioned reads go to the descriptor beneath it.
 */
#include "platform/files.h"

#include <cerrno>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct source_file {
  std::FILE* stream;
  struct stat opened;  // its state when it was opened
};

void source_file_closer::operator()(source_file* file) const {
  std::fclose(file->stream);
  delete file;
}

std::size_t drive_prefix_length(std::string_view) { return 0; }

source_file_ptr open_source_file(const char* path) {
  // O_NONBLOCK keeps open from waiting for a FIFO's writer or a device;
  // once the file is known to be regular, reads block as usual again.
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    return nullptr;
  }
  struct stat status {};
  const int flags = fcntl(descriptor, F_GETFL);
  std::FILE* stream = nullptr;
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
      fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == 0) {
    stream = fdopen(descriptor, "rb");
  }
  // Without a stream nothing else owns the descriptor, so it is closed here.
  if (stream == nullptr) {
    close(descriptor);
    return nullptr;
  }
  source_file_ptr file(new (std::nothrow) source_file{stream, status});
  // With no record there is no deleter to run; fclose closes the descriptor too.
  if (file == nullptr) {
    std::fclose(stream);
  }
  return file;
}

// A failed fstat counts as changed. The change time catches a rewrite whose size and modification
// time were put back.
bool file_unchanged_since_open(const source_file* file) {
  struct stat now {};
  const struct stat& then = file->opened;
  return fstat(fileno(file->stream), &now) == 0 && now.st_dev == then.st_dev && now.st_ino == then.st_ino &&
         now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == then.st_mtim.tv_nsec && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

std::FILE* stream_of(const source_file* file) { return file->stream; }

bool seek_file(std::FILE* stream, std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// A short count means end of file or an error. If 60 of 100 bytes arrive, the next pread asks for
// 40 at offset + 60.
std::size_t read_file_at(const source_file* file, std::uint64_t offset, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fileno(file->stream), static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::uint64_t file_position(std::FILE* stream) {
  const off_t at = ftello(stream);
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

// 0 means an empty file or a failed fstat.
std::uint64_t file_size(std::FILE* stream) {
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}
