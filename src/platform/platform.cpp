#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What the signal handlers may find: a named temporary result to remove,
// or a result that already has its name. Changed only with the
// interruption signals held back.
enum result_state : int { no_named_file = 0, temporary_named = 1, result_published = 2 };
char registered_name[512] = "";
volatile std::sig_atomic_t registered_state = no_named_file;

#ifdef _WIN32
unsigned long process_id() { return GetCurrentProcessId(); }
#else
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
#endif

// A fresh name for a temporary in the current directory; short, so that it
// fits the file system even where the result's own name is long.
std::string temporary_name(unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  const auto clock = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  return ".kvadrakart-" + std::to_string(process_id()) + "-" + std::to_string((clock + attempt + counter++) % 1000000007ULL) +
         ".tmp";
}

#ifdef _WIN32
// The console's events (Ctrl-C, Ctrl-Break, closing the window, logging off,
// shutting down) arrive on a thread of their own. This lock plays the part
// of a held signal mask: the handler takes it, so it waits while the result
// is being named and never sees half a step.
std::mutex result_lock;
using signal_mask = int;
signal_mask hold_interruptions() {
  result_lock.lock();
  return 0;
}
void release_interruptions(signal_mask) { result_lock.unlock(); }

// A second handle on the source's file, for reads at an offset: through the
// stream's own handle a ReadFile would move the file pointer from which the
// stream reckons its position. Overlapped, so that it has no pointer of its
// own. One source file is read at a time.
HANDLE positioned_handle(std::FILE* stream) {
  static std::mutex lock;
  static std::FILE* owner = nullptr;
  static HANDLE handle = INVALID_HANDLE_VALUE;
  const std::lock_guard<std::mutex> hold(lock);
  if (owner != stream) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    const HANDLE base = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    handle = ReOpenFile(base, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        FILE_FLAG_OVERLAPPED);
    owner = stream;
  }
  return handle;
}

// Names are held in UTF-8 inside the tool (main takes the command line in
// UTF-16 and converts it); every file call takes the UTF-16 name.
std::wstring wide_name(const std::string& name) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, &wide[0], length);
  wide.resize(static_cast<std::size_t>(length - 1));
  return wide;
}

}  // namespace

std::string utf8_from_wide(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], length, nullptr, nullptr);
  utf8.resize(static_cast<std::size_t>(length - 1));
  return utf8;
}

namespace {

// Removes a file by its UTF-8 name.
void remove_file(const std::string& name) { DeleteFileW(wide_name(name).c_str()); }

BOOL WINAPI on_console_event(DWORD) {
  result_lock.lock();
  if (registered_state == result_published) {
    // The result is complete under its name: the run ends as it would have
    // (closing the console still ends it once this returns).
    result_lock.unlock();
    return TRUE;
  }
  if (registered_state == temporary_named) {
    // The temporary was opened with FILE_SHARE_DELETE: it goes as soon as
    // the process's handle on it closes, which ExitProcess does.
    DeleteFileA(registered_name);
  }
  // As the system's own handling ends the process, with the lock still held
  // so that the run cannot go on to name a file that is gone.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}
#else
void remove_file(const std::string& name) { unlink(name.c_str()); }

using signal_mask = sigset_t;

// The catchable signals whose default action ends the process.
std::vector<int> interruption_signals() {
  std::vector<int> signals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
  return signals;
}

sigset_t interruption_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : interruption_signals()) sigaddset(&set, s);
  return set;
}

signal_mask hold_interruptions() {
  const sigset_t held = interruption_set();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  return previous;
}

void release_interruptions(const signal_mask& previous) { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }

extern "C" void on_interruption(int signal_number) {
  if (registered_state == result_published) {
    return;  // the result is complete under its name: the run ends as it would have
  }
  if (registered_state == temporary_named) {
    unlink(registered_name);
  }
  // The default action then ends the process as this signal would, as soon
  // as the handler returns and the signal is no longer held.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal_number, &plain, nullptr);
  raise(signal_number);
}
#endif

// Makes a new file of that name for reading and writing; nullptr, with
// `clash` set when a file of that name exists already.
std::FILE* create_new_file(const std::string& name, bool& clash) {
#ifdef _WIN32
  // Shared for deletion, so that a console event can remove it while it is open.
  const HANDLE handle = CreateFileW(wide_name(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  clash = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS;
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (descriptor < 0) CloseHandle(handle);
  std::FILE* stream = descriptor >= 0 ? _fdopen(descriptor, "w+b") : nullptr;
  if (stream == nullptr && descriptor >= 0) _close(descriptor);
#else
  const int descriptor = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  clash = descriptor < 0 && errno == EEXIST;
  std::FILE* stream = descriptor >= 0 ? fdopen(descriptor, "w+b") : nullptr;
  if (stream == nullptr && descriptor >= 0) close(descriptor);
#endif
  if (stream == nullptr && descriptor >= 0) remove_file(name);  // made, but no stream on it
  return stream;
}

// Creates a named temporary, registered for removal by the signal handlers
// (the console's events on Windows) in the same breath, so that an
// interruption never leaves it behind unregistered.
std::FILE* create_named_temporary(std::string& name) {
  for (unsigned attempt = 0; attempt < 64; ++attempt) {
    name = temporary_name(attempt);
    if (name.size() >= sizeof registered_name) break;
    bool clash = false;
    const signal_mask previous = hold_interruptions();
    std::FILE* stream = create_new_file(name, clash);
    if (stream != nullptr) {
      std::strcpy(registered_name, name.c_str());
      registered_state = temporary_named;
    }
    release_interruptions(previous);
    if (stream != nullptr) return stream;
    if (!clash) break;
  }
  name.clear();
  return nullptr;
}

#ifndef _WIN32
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
  const signal_mask previous = hold_interruptions();
  bool named = false;
  if (file.descriptor >= 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(file.descriptor);
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
      const std::string temporary = temporary_name(attempt);
      if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        if (errno == EEXIST) continue;
        break;
      }
      named = std::rename(temporary.c_str(), file.name.c_str()) == 0;
      if (!named) unlink(temporary.c_str());
      break;
    }
  } else {
    named = std::rename(file.temporary.c_str(), file.name.c_str()) == 0;
  }
  registered_state = named ? result_published : no_named_file;
  if (!named && !file.temporary.empty()) {
    unlink(file.temporary.c_str());
  }
  file.temporary.clear();
  release_interruptions(previous);
  return named;
}
#endif

}  // namespace

bool console_uses_code_page_850() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

void write_to_console(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

unsigned cpus_this_process_may_use() {
#ifdef __linux__
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
  }
#elif defined(_WIN32)
  DWORD_PTR allowed = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &allowed, &system) != 0 && allowed != 0) {
    unsigned count = 0;
    for (; allowed != 0; allowed &= allowed - 1) ++count;
    // A mask covers one processor group; beyond 64 processors the system
    // spreads a process over groups itself.
    const DWORD all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count == 8 * sizeof(DWORD_PTR) && all > count ? static_cast<unsigned>(all) : count;
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t drive_prefix_length(std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') return 2;
#else
  (void)path;
#endif
  return 0;
}

std::FILE* open_source_file(const char* path) {
#ifdef _WIN32
  const std::wstring wide = wide_name(path);
  struct _stat64 status {};
  if (wide.empty() || ::_wstat64(wide.c_str(), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
    return nullptr;
  }
  return ::_wfopen(wide.c_str(), L"rb");
#else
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
  if (stream == nullptr) {
    close(descriptor);
  }
  return stream;
#endif
}

bool seek_file(std::FILE* stream, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return false;
  }
#ifdef _WIN32
  return _fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
  return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::size_t read_file_at(std::FILE* stream, std::uint64_t offset, void* buffer, std::size_t size) {
#ifdef _WIN32
  // ReadFile at an offset, through the file's second, overlapped handle:
  // the offset travels with each call, so threads share no position, and
  // the stream's own handle and position stay untouched.
  const HANDLE file = positioned_handle(stream);
  if (file == INVALID_HANDLE_VALUE) return 0;
  thread_local const HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::size_t done = 0;
  while (done < size && finished != nullptr) {
    const std::uint64_t at_byte = offset + done;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(at_byte & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(at_byte >> 32);
    at.hEvent = finished;
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (ReadFile(file, static_cast<char*>(buffer) + done, wanted, nullptr, &at) == 0 &&
        GetLastError() != ERROR_IO_PENDING) {
      break;  // the end of the file, or a failed read
    }
    if (GetOverlappedResult(file, &at, &got, TRUE) == 0 || got == 0) break;
    done += got;
  }
  return done;
#else
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = pread(fileno(stream), static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
#endif
}

std::uint64_t file_position(std::FILE* stream) {
#ifdef _WIN32
  const __int64 at = _ftelli64(stream);
#else
  const off_t at = ftello(stream);
#endif
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::uint64_t file_size(std::FILE* stream) {
#ifdef _WIN32
  const __int64 size = _filelengthi64(_fileno(stream));
  return size < 0 ? 0 : static_cast<std::uint64_t>(size);
#else
  struct stat status {};
  return fstat(fileno(stream), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
#endif
}

void install_signal_handlers() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_interruption;
  action.sa_mask = interruption_set();  // one handler at a time
  for (const int s : interruption_signals()) {
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(s, &action, nullptr);
    }
  }
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::thread start_thread_without_interruptions(std::function<void()> body) {
  // A new thread inherits the signal mask of the thread that starts it.
  const signal_mask previous = hold_interruptions();
  try {
    std::thread thread(std::move(body));
    release_interruptions(previous);
    return thread;
  } catch (...) {
    release_interruptions(previous);
    throw;
  }
}

bool open_result_file(const std::string& name, result_file& file) {
  file = result_file{};
  file.name = name;
#ifdef _WIN32
  const std::wstring wide = wide_name(name);
  if (wide.empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return false;  // a name too long, a missing directory
  } else if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;  // a directory or device is nobody's earlier result; a read-only one stays
  } else {
    file.replaces = true;
  }
#else
  struct stat earlier {};
  if (lstat(name.c_str(), &earlier) == 0) {
    if (S_ISREG(earlier.st_mode)) {
      // The result replaces the file only where writing it directly would
      // be allowed too, and takes over its permissions and ownership.
      if (faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
      }
      file.replaces = true;
      file.mode = static_cast<unsigned>(earlier.st_mode & 0777);
      file.owner = static_cast<long long>(earlier.st_uid);
      file.group = static_cast<long long>(earlier.st_gid);
    } else if (!S_ISLNK(earlier.st_mode)) {
      return false;  // a directory, a FIFO, a device or a socket is nobody's earlier result
    }
  } else if (errno != ENOENT) {
    return false;
  }
#ifdef O_TMPFILE
  file.descriptor = open_unnamed_file();
  if (file.descriptor >= 0) {
    file.stream = fdopen(file.descriptor, "w+b");
    if (file.stream == nullptr) {
      close(file.descriptor);
      file.descriptor = -1;
      return false;
    }
    const signal_mask previous = hold_interruptions();
    registered_state = no_named_file;
    release_interruptions(previous);
    return true;
  }
#endif
#endif
  file.stream = create_named_temporary(file.temporary);
  return file.stream != nullptr;
}

bool publish_result_file(result_file& file) {
  if (file.stream == nullptr) {
    return false;
  }
#ifdef _WIN32
  bool saved = std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0;
  saved = saved && _commit(_fileno(file.stream)) == 0;  // FlushFileBuffers
  saved = std::fclose(file.stream) == 0 && saved;
  file.stream = nullptr;
  // The complete file replaces an earlier one in one step, and the move
  // itself reaches the disk before the call returns. A console event waits
  // meanwhile, then finds either the temporary or the named result.
  const signal_mask previous = hold_interruptions();
  if (saved) {
    saved = MoveFileExW(wide_name(file.temporary).c_str(), wide_name(file.name).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!saved) remove_file(file.temporary);
  registered_state = saved ? result_published : no_named_file;
  release_interruptions(previous);
  file.temporary.clear();
  return saved;
#else
  const int descriptor = fileno(file.stream);
  bool saved = std::fflush(file.stream) == 0 && std::ferror(file.stream) == 0;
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
    saved = std::fclose(file.stream) == 0 && saved;
    file.stream = nullptr;
  }
  if (saved) {
    saved = name_result(file);
  }
  if (file.stream != nullptr) {
    std::fclose(file.stream);
    file.stream = nullptr;
  }
  file.descriptor = -1;
  if (!saved) {
    discard_result_file(file);
    return false;
  }
  flush_current_directory();
  return true;
#endif
}

void discard_result_file(result_file& file) {
  if (file.stream != nullptr) {
    std::fclose(file.stream);
    file.stream = nullptr;
  }
  file.descriptor = -1;
  if (!file.temporary.empty()) {
    const signal_mask previous = hold_interruptions();
    remove_file(file.temporary);
    registered_state = no_named_file;
    release_interruptions(previous);
    file.temporary.clear();
  }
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
