#include "platform/platform.h"

#include <algorithm>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// The file to remove on interruption, while it exists. Both are changed
// only with the interruption signals held back.
char registered_name[512] = "";
volatile std::sig_atomic_t registered_exists = 0;

#ifdef _WIN32
using signal_mask = int;
signal_mask hold_interruptions() { return 0; }
void release_interruptions(signal_mask) {}
#else
using signal_mask = sigset_t;
constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

signal_mask hold_interruptions() {
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  for (const int s : interruptions) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  return previous;
}

void release_interruptions(const signal_mask& previous) { pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
#endif

extern "C" void on_interruption(int signal_number) {
  if (registered_exists != 0) {
#ifdef _WIN32
    std::remove(registered_name);
#else
    unlink(registered_name);
#endif
  }
  // Handled once: the default action then ends the process as this signal
  // would, as soon as the handler returns.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

#ifndef _WIN32
sigjmp_buf fault_return;
volatile std::sig_atomic_t inside_contained_call = 0;
constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

extern "C" void on_fault(int signal_number) {
  if (inside_contained_call != 0) {
    inside_contained_call = 0;
    siglongjmp(fault_return, 1);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// A stack of its own for the fault handler, so that a stack overflow is caught too.
void use_alternate_signal_stack() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  static char stack_memory[1 << 16];
  stack_t stack{};
  stack.ss_sp = stack_memory;
  stack.ss_size = sizeof stack_memory;
  sigaltstack(&stack, nullptr);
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

bool flush_file_to_disk(std::FILE* stream) {
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return fsync(fileno(stream)) == 0;
#endif
}

void flush_current_directory() {
#ifndef _WIN32
  const int directory = open(".", O_RDONLY);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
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

void start_writing_to_disk(std::FILE* stream) {
#ifdef __linux__
  if (std::fflush(stream) == 0) {
    sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
  }
#else
  (void)stream;
#endif
}

void install_interruption_cleanup() {
#ifdef _WIN32
  std::signal(SIGINT, on_interruption);
  std::signal(SIGTERM, on_interruption);
#else
  struct sigaction action {};
  action.sa_handler = on_interruption;
  sigemptyset(&action.sa_mask);
  for (const int s : interruptions) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESETHAND;
  for (const int s : interruptions) sigaction(s, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

std::FILE* create_file_removed_on_interruption(const char* name) {
  if (std::strlen(name) >= sizeof registered_name) {
    return nullptr;
  }
  const signal_mask previous = hold_interruptions();
  std::FILE* stream = std::fopen(name, "w+bx");
  if (stream != nullptr) {
    std::strcpy(registered_name, name);
    registered_exists = 1;
  }
  release_interruptions(previous);
  return stream;
}

bool settle_registered_file(const char* from, const char* to, bool keep) {
  const signal_mask previous = hold_interruptions();
  std::error_code error;
  if (keep) {
    std::filesystem::rename(from, to, error);
  }
  const bool renamed = keep && !error;
  if (!renamed) {
    std::filesystem::remove(from, error);
  }
  registered_exists = 0;
  release_interruptions(previous);
  return renamed;
}

bool call_with_faults_contained(void (*call)(void*), void* context) {
#ifdef _WIN32
  call(context);
  return true;
#else
  use_alternate_signal_stack();
  std::fflush(stderr);
  const int saved_error = dup(2);
  const int nowhere = open("/dev/null", O_WRONLY);
  if (nowhere >= 0) dup2(nowhere, 2);

  struct sigaction action {};
  action.sa_handler = on_fault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  struct sigaction previous[std::size(fault_signals)];
  for (std::size_t i = 0; i < std::size(fault_signals); ++i) sigaction(fault_signals[i], &action, &previous[i]);

  volatile bool completed = false;
  if (sigsetjmp(fault_return, 1) == 0) {
    inside_contained_call = 1;
    call(context);
    inside_contained_call = 0;
    completed = true;
  }

  for (std::size_t i = 0; i < std::size(fault_signals); ++i) sigaction(fault_signals[i], &previous[i], nullptr);
  std::fflush(stderr);
  if (saved_error >= 0) {
    dup2(saved_error, 2);
    close(saved_error);
  }
  if (nowhere >= 0) close(nowhere);
  return completed;
#endif
}
