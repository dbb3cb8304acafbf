/*
 * Makes and reads back test pictures, handles scratch files and runs the tool as a child process
 * under chosen conditions. run_tool waits for the child and returns its output and status;
 * start_tool returns while it runs, read_until follows its output and wait_for collects its end.
 * Both build the command's words, fork, connect the streams, change directory and call
 * prepare_child just before the exec. A status is the exit code, a signal's number negated, or
 * -1000 when there is neither. Pixel buffers hold the bottom row first.
 */
#include "support/test_support.h"

#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Each pixel tells its place: its bytes are the column, the row and their sum, modulo 256, so
// column 200 of row 100 holds 200, 100 and 44. The caller unloads the picture.
FIBITMAP* coded_picture(int W, int H) {
  FIBITMAP* picture = FreeImage_Allocate(W, H, 24, 0, 0, 0);
  for (int row = 1; row <= H; ++row) {
    BYTE* line = FreeImage_GetScanLine(picture, row - 1);
    for (int column = 1; column <= W; ++column) {
      line[(column - 1) * 3 + 0] = static_cast<BYTE>(column);
      line[(column - 1) * 3 + 1] = static_cast<BYTE>(row);
      line[(column - 1) * 3 + 2] = static_cast<BYTE>(column + row);
    }
  }
  return picture;
}

FIBITMAP* noise_picture(int W, int H, unsigned seed) {
  FIBITMAP* picture = FreeImage_Allocate(W, H, 24, 0, 0, 0);
  // The standard fixes this generator's sequence, so a seed gives the same noise everywhere.
  std::mt19937 random(seed);
  for (int row = 0; row < H; ++row) {
    BYTE* line = FreeImage_GetScanLine(picture, row);
    for (int i = 0; i < 3 * W; ++i) {
      line[i] = static_cast<BYTE>(random());
    }
  }
  return picture;
}

void write_picture(FIBITMAP* picture, FREE_IMAGE_FORMAT format, const std::string& path, int flags) {
  // A failed assertion returns from this function only; the caller goes on unless it checks for
  // the failure.
  ASSERT_TRUE(FreeImage_Save(format, picture, path.c_str(), flags)) << path;
}

FIBITMAP* read_picture(const std::string& path) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) return nullptr;
  return FreeImage_Load(format, path.c_str(), 0);
}

std::vector<std::uint8_t> packed_pixels(FIBITMAP* picture) {
  const unsigned W = FreeImage_GetWidth(picture);
  const unsigned H = FreeImage_GetHeight(picture);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(W) * H * 3);
  for (unsigned row = 0; row < H; ++row) {
    const BYTE* line = FreeImage_GetScanLine(picture, static_cast<int>(row));
    // Scan lines are padded to a multiple of 4 bytes: for W = 5, 15 of the 16 are kept. The
    // picture must already be 24-bit.
    bytes.insert(bytes.end(), line, line + 3 * W);
  }
  return bytes;
}

// The image library's whole load of a file with its default options, made
// 24-bit colour by the library's own conversions, packed row 1 first; empty
// when the library cannot read it.
std::vector<std::uint8_t> library_reading(const std::string& path) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  FIBITMAP* decoded = FreeImage_Load(format, path.c_str(), 0);
  if (decoded == nullptr) return {};
  FIBITMAP* converted = nullptr;
  if (FreeImage_GetImageType(decoded) == FIT_UINT16) {
    FIBITMAP* grey = FreeImage_ConvertTo8Bits(decoded);
    converted = FreeImage_ConvertTo24Bits(grey);
    FreeImage_Unload(grey);
  } else {
    converted = FreeImage_ConvertTo24Bits(decoded);
  }
  FreeImage_Unload(decoded);
  if (converted == nullptr) return {};
  std::vector<std::uint8_t> bytes = packed_pixels(converted);
  FreeImage_Unload(converted);
  return bytes;
}

// libtiff's own reading through its RGBA interface, packed row 1 first.
std::vector<std::uint8_t> rgba_reading(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return {};
  std::uint32_t W = 0, H = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &W);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &H);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(W) * H);
  // libtiff puts the raster's origin at the lower left, so its first row is already row 1. The
  // last argument makes it stop at the first error.
  const bool read = TIFFReadRGBAImage(tiff, W, H, raster.data(), 1) != 0;
  TIFFClose(tiff);
  if (!read) return {};
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t pixel : raster) {
    bytes.push_back(static_cast<std::uint8_t>(TIFFGetB(pixel)));
    bytes.push_back(static_cast<std::uint8_t>(TIFFGetG(pixel)));
    bytes.push_back(static_cast<std::uint8_t>(TIFFGetR(pixel)));
  }
  return bytes;
}

std::string scratch_directory() {
  std::string pattern = (fs::temp_directory_path() / "kvadrakart-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern itself becomes the result.
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  // Without the owner's write and search permission the directory could not be emptied, so they
  // are added first. Errors are ignored, a missing path among them.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_bytes(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which own_memory_cgroup relies on when
  // it probes paths.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::vector<std::string> tool_words(const std::vector<std::string>& arguments, const tool_options& options) {
  std::vector<std::string> words = options.under;
  if (options.without_proc) {
    // The same process throughout: unshare and the shell exec what follows,
    // and an empty file system over the process's own /proc/PID/fd. (All
    // of /proc cannot go: the sanitizers read their options from it.)
    words.insert(words.end(), {"unshare", "-rm", "sh", "-c", "mount -t tmpfs none /proc/$$/fd && exec \"$0\" \"$@\""});
  }
  // After sh -c the next word becomes $0 and the rest $@, so the shell's exec runs the tool with
  // its arguments unchanged.
  words.push_back(options.executable.empty() ? std::string(KVADRAKART_EXECUTABLE) : options.executable);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return words;
}

// In the child, before the exec: the tool's starting state.
void prepare_child(const tool_options& options) {
  // Ignored signals and the signal mask survive an exec, so both are reset before the chosen
  // signals are ignored.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int s : options.ignored) signal(s, SIG_IGN);
  struct rlimit no_core {};
  setrlimit(RLIMIT_CORE, &no_core);  // a signal that dumps core leaves no file either
  if (options.file_size_limit > 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (options.address_space_limit > 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space_limit);
    setrlimit(RLIMIT_AS, &limit);
  }
  if (options.data_limit > 0) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.data_limit);
    setrlimit(RLIMIT_DATA, &limit);
  }
  if (options.cpus > 0) {
    cpu_set_t allowed;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    sched_getaffinity(0, sizeof allowed, &allowed);
    // Takes the first CPUs already allowed: from 2, 3, 6 and 7 with cpus = 2 it keeps 2 and 3.
    // Where fewer are allowed than asked for, all of them stay.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < options.cpus; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
  }
  if (!options.memory_cgroup.empty()) {
    // "0" places the writing process itself, and the tool it becomes.
    const int procs = open((options.memory_cgroup + "/cgroup.procs").c_str(), O_WRONLY);
    // _exit skips the exit handlers and buffered output copied from the parent. The codes tell the
    // steps apart: 125 the cgroup, 126 the user, 127 the streams, the directory or the exec.
    if (procs < 0 || write(procs, "0", 1) != 1) _exit(125);
    close(procs);
  }
  if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
  if (options.user >= 0) {
    // The groups change before the user, since after setuid the process may no longer have the
    // right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.user)) != 0 ||
        setuid(static_cast<uid_t>(options.user)) != 0) {
      _exit(126);
    }
  }
  // This comes last, so that no open above can be given one of these numbers again.
  for (const int descriptor : options.closed) close(descriptor);
}

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  // The pointers refer into words, which must outlive the result unchanged; execvp needs the null
  // at the end.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

int decoded_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1000;
}

}  // namespace

tool_run run_tool(const std::vector<std::string>& arguments, const std::string& directory,
                  const tool_options& options) {
  const std::string capture = scratch_directory();
  // mkdtemp opens the directory to its owner alone; 0755 lets a child running as another user pass
  // through it.
  chmod(capture.c_str(), 0755);
  const std::string out_path = capture + "/out";
  const std::string err_path = capture + "/err";
  std::vector<std::string> words = tool_words(arguments, options);
  std::vector<char*> argv = argv_of(words);

  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(directory.c_str()) != 0) {
      _exit(127);
    }
    prepare_child(options);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int wait_status = 0;
  int status = -1000;
  for (int waited = 0;; ++waited) {
    const pid_t done = waitpid(child, &wait_status, WNOHANG);
    if (done == child) {
      status = decoded_status(wait_status);
      break;
    }
    // A turn sleeps 10 ms, so 100 turns count as a second and a timeout of 30 allows about 3000.
    // On timeout the child is killed and reaped, and status keeps its -1000.
    if (waited >= options.timeout_seconds * 100) {
      kill(child, SIGKILL);
      waitpid(child, &wait_status, 0);
      break;
    }
    usleep(10000);
  }
  tool_run result{file_bytes(out_path), file_bytes(err_path), status};
  remove_tree(capture);
  return result;
}

running_tool start_tool(const std::vector<std::string>& arguments, const std::string& directory,
                        const tool_options& options) {
  std::vector<std::string> words = tool_words(arguments, options);
  std::vector<char*> argv = argv_of(words);
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(pipe_ends[1], 1) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    prepare_child(options);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, read_until would never see the output end after the child
  // had finished.
  close(pipe_ends[1]);
  return running_tool{child, pipe_ends[0]};
}

std::string read_until(running_tool& tool, const std::string& marker) {
  std::string seen;
  char buffer[256];
  // All the text so far is searched after each read, so a marker split between two reads is found.
  // Text behind the marker may come along; if the output ends first, the result lacks the marker.
  while (seen.find(marker) == std::string::npos) {
    const ssize_t got = read(tool.out, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

int wait_for(running_tool& tool) {
  int status = 0;
  // Nothing is read while waiting, so output larger than the pipe holds has to be read before this
  // call.
  waitpid(tool.pid, &status, 0);
  if (tool.out >= 0) close(tool.out);
  // With -1 a second call cannot close a number that another file has taken since.
  tool.out = -1;
  return decoded_status(status);
}

namespace {

// The directory of this process's own memory cgroup and the file its limit
// is set in: cgroup v2 where its memory controller is enabled for
// children, else v1's memory hierarchy.
bool own_memory_cgroup(std::string& directory, std::string& limit_file) {
  std::ifstream groups("/proc/self/cgroup");
  std::string line, v2_path, v1_path;
  while (std::getline(groups, line)) {
    // A v2 line such as 0::/a/b yields /a/b; a v1 line such as 9:memory:/a yields /a.
    if (line.rfind("0::", 0) == 0) v2_path = line.substr(3);
    const std::size_t memory = line.find(":memory:");
    if (memory != std::string::npos) v1_path = line.substr(memory + 8);
  }
  if (!v2_path.empty()) {
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      const std::string here = std::string(mount) + (v2_path == "/" ? "" : v2_path);
      if (file_bytes(here + "/cgroup.subtree_control").find("memory") != std::string::npos) {
        directory = here;
        limit_file = "memory.max";
        return true;
      }
    }
  }
  if (!v1_path.empty() && access("/sys/fs/cgroup/memory/memory.limit_in_bytes", F_OK) == 0) {
    directory = "/sys/fs/cgroup/memory" + (v1_path == "/" ? std::string() : v1_path);
    limit_file = "memory.limit_in_bytes";
    return true;
  }
  return false;
}

}  // namespace

// The path is set only once every step has worked, so an empty one means there is no group. The
// process id and a running number keep the names apart.
memory_cgroup::memory_cgroup(long bytes) {
  std::string parent, limit_file;
  if (!own_memory_cgroup(parent, limit_file)) return;
  static int made = 0;
  const std::string candidate = parent + "/kvadrakart-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
  if (mkdir(candidate.c_str(), 0755) != 0) return;
  std::ofstream limit(candidate + "/" + limit_file);
  limit << bytes;
  limit.close();
  // Closing flushed the limit, so a refused write shows in the stream's state. The value read back
  // must not exceed bytes; the leading 0 keeps std::stol from throwing on an empty reading.
  if (!limit || std::stol("0" + file_bytes(candidate + "/" + limit_file)) > bytes) {
    rmdir(candidate.c_str());
    return;
  }
  path = candidate;
}

memory_cgroup::~memory_cgroup() {
  // A cgroup can be removed only when no process is left in it, so tools placed there must have
  // ended.
  if (!path.empty()) rmdir(path.c_str());
}

bool can_hide_proc() {
  // Tried once per process and remembered. The single quotes leave $$ to the inner shell, which
  // becomes test through exec; status 0 means that descriptor 0 is hidden from it.
  static const int answer = std::system("unshare -rm sh -c 'mount -t tmpfs none /proc/$$/fd && exec test ! -e /proc/self/fd/0' "
                                        ">/dev/null 2>&1");
  return answer == 0;
}

void InScratchDirectory::SetUp() {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  previous_ = here;
  directory_ = scratch_directory();
  ASSERT_EQ(chdir(directory_.c_str()), 0);
}

void InScratchDirectory::TearDown() {
  // The process leaves the scratch directory before the tree is removed, so later tests do not
  // start in a deleted one.
  EXPECT_EQ(chdir(previous_.c_str()), 0);
  remove_tree(directory_);
}
