#include "platform/interruptions.h"
#include "platform/temporaries.h"

#include <new>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct result_file {
  result_names names;
  int descriptor = -1;    // the unnamed file's descriptor
  bool replaces = false;  // an earlier regular file of that name is replaced
  unsigned mode = 0;      // its permission bits, which the result keeps
  long long owner = -1;   // its owner and group, kept where the user may set them
  long long group = -1;
};

namespace {

#ifdef O_TMPFILE
// An unnamed file in the current directory that can later be named through
// /proc/self/fd: both are probed now, before anything is written. -1 where
// either is missing.
int open_unnamed_file() {
  const int descriptor = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    return -1;
  }
  struct stat own {};
  struct stat seen {};
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  if (fstat(descriptor, &own) != 0 || stat(link.c_str(), &seen) != 0 || own.st_dev != seen.st_dev ||
      own.st_ino != seen.st_ino) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}
#endif

// Whether the current directory lets this user rename over a file in it:
// in a sticky directory only the file's owner, the directory's owner and
// root may, whatever the file's own mode says.
bool may_replace_in_directory(const struct stat& earlier) {
  struct stat directory {};
  if (stat(".", &directory) != 0) {
    return false;
  }
  const uid_t user = geteuid();
  return (directory.st_mode & S_ISVTX) == 0 || user == 0 || earlier.st_uid == user || directory.st_uid == user;
}

// Makes a rename within the current directory durable.
void flush_current_directory() {
  const int directory = open(".", O_RDONLY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
}

// Names the complete file: the unnamed one is linked to a fresh temporary
// name and that is renamed over the result; the named temporary is renamed.
// Signals are held back meanwhile, so that once the rename is done none of
// them changes the outcome, and before it a named temporary is still
// removed. Only SIGKILL between link and rename can leave a temporary.
bool name_result(result_file& file) {
  bool named = false;
  with_interruptions_held([&] {
    if (file.descriptor >= 0) {
      const std::string link = "/proc/self/fd/" + std::to_string(file.descriptor);
      for (unsigned attempt = 0; attempt < 64; ++attempt) {
        const std::string temporary = temporary_name(attempt);
        if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          if (errno == EEXIST) continue;
          break;
        }
        named = std::rename(temporary.c_str(), file.names.name.c_str()) == 0;
        if (!named) unlink(temporary.c_str());
        break;
      }
    } else {
      named = std::rename(file.names.temporary.c_str(), file.names.name.c_str()) == 0;
    }
    registered_state = named ? result_published : no_named_file;
    if (!named && !file.names.temporary.empty()) {
      unlink(file.names.temporary.c_str());
    }
    file.names.temporary.clear();
  });
  return named;
}

}  // namespace

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

void remove_file(const std::string& name) { unlink(name.c_str()); }

std::FILE* create_new_file(const std::string& name, bool& clash) {
  const int descriptor = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  clash = descriptor < 0 && errno == EEXIST;
  std::FILE* stream = descriptor >= 0 ? fdopen(descriptor, "w+b") : nullptr;
  if (stream == nullptr && descriptor >= 0) {
    close(descriptor);
    remove_file(name);  // made, but no stream on it
  }
  return stream;
}

result_file_ptr open_result_file(const std::string& name) {
  result_file_ptr opened(new (std::nothrow) result_file);
  if (opened == nullptr) {
    return nullptr;
  }
  result_file& file = *opened;
  file.names.name = name;
  struct stat earlier {};
  if (lstat(name.c_str(), &earlier) == 0) {
    if (S_ISREG(earlier.st_mode)) {
      // The result replaces the file only where writing it directly would
      // be allowed too, and takes over its permissions and ownership.
      if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 || !may_replace_in_directory(earlier)) {
        return nullptr;
      }
      file.replaces = true;
      file.mode = static_cast<unsigned>(earlier.st_mode & 0777);
      file.owner = static_cast<long long>(earlier.st_uid);
      file.group = static_cast<long long>(earlier.st_gid);
    } else if (!S_ISLNK(earlier.st_mode)) {
      return nullptr;  // a directory, a FIFO, a device or a socket is nobody's earlier result
    } else if (!may_replace_in_directory(earlier)) {
      return nullptr;  // a link of another user's, which the rename could not replace
    }
  } else if (errno != ENOENT) {
    return nullptr;
  }
#ifdef O_TMPFILE
  file.descriptor = open_unnamed_file();
  if (file.descriptor >= 0) {
    file.names.stream = fdopen(file.descriptor, "w+b");
    if (file.names.stream == nullptr) {
      close(file.descriptor);
      file.descriptor = -1;
      return nullptr;
    }
    with_interruptions_held([] { registered_state = no_named_file; });
    return opened;
  }
#endif
  file.names.stream = create_named_temporary(file.names.temporary);
  return file.names.stream != nullptr ? std::move(opened) : nullptr;
}

bool publish_result_file(result_file_ptr owned) {
  result_file& file = *owned;
  if (file.names.stream == nullptr) {
    return false;
  }
  const int descriptor = fileno(file.names.stream);
  bool saved = std::fflush(file.names.stream) == 0 && std::ferror(file.names.stream) == 0;
  if (saved && file.replaces) {
    if (static_cast<long long>(geteuid()) != file.owner || static_cast<long long>(getegid()) != file.group) {
      // Allowed for root, and for a user who keeps the owner and takes a
      // group of their own; otherwise the result is simply this user's.
      (void)fchown(descriptor, static_cast<uid_t>(file.owner), static_cast<gid_t>(file.group));
    }
    saved = fchmod(descriptor, static_cast<mode_t>(file.mode)) == 0;
  }
  saved = saved && fsync(descriptor) == 0;
  if (file.descriptor < 0) {
    // A named temporary is closed before it is renamed: every write must
    // have reached it.
    saved = std::fclose(file.names.stream) == 0 && saved;
    file.names.stream = nullptr;
  }
  if (saved) {
    saved = name_result(file);
  }
  if (file.names.stream != nullptr) {
    std::fclose(file.names.stream);
    file.names.stream = nullptr;
  }
  file.descriptor = -1;
  if (!saved) {
    return false;  // the owner discards the file
  }
  flush_current_directory();
  return true;
}

void start_writing_to_disk(std::FILE* stream) {
#ifdef __linux__
  if (std::fflush(stream) == 0) {
    sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
#else
  (void)stream;
#endif
}

void result_file_discarder::operator()(result_file* file) const {
  discard_names(file->names);
  delete file;
}

std::FILE* result_stream(result_file* file) { return file->names.stream; }
