#include "support/test_support.h"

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
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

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
    bytes.insert(bytes.end(), line, line + 3 * W);
  }
  return bytes;
}

std::string scratch_directory() {
  std::string pattern = (fs::temp_directory_path() / "kvadrakart-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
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
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

tool_run run_tool(const std::vector<std::string>& arguments, const std::string& directory,
                  long file_size_limit, long address_space_limit, int cpus) {
  const std::string capture = scratch_directory();
  const std::string out_path = capture + "/out";
  const std::string err_path = capture + "/err";

  std::vector<std::string> words{KVADRAKART_EXECUTABLE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(directory.c_str()) != 0) {
      _exit(127);
    }
    if (file_size_limit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(file_size_limit);
      limit.rlim_max = static_cast<rlim_t>(file_size_limit);
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (address_space_limit > 0) {
      struct rlimit limit {};
      limit.rlim_cur = static_cast<rlim_t>(address_space_limit);
      limit.rlim_max = static_cast<rlim_t>(address_space_limit);
      setrlimit(RLIMIT_AS, &limit);
    }
    if (cpus > 0) {
      cpu_set_t allowed;
      cpu_set_t chosen;
      CPU_ZERO(&chosen);
      sched_getaffinity(0, sizeof allowed, &allowed);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &chosen);
          ++taken;
        }
      }
      sched_setaffinity(0, sizeof chosen, &chosen);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  tool_run result{file_bytes(out_path), file_bytes(err_path),
                  WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1};
  remove_tree(capture);
  return result;
}

running_tool start_tool(const std::vector<std::string>& arguments, const std::string& directory) {
  std::vector<std::string> words{KVADRAKART_EXECUTABLE};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_ends[0]);
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(pipe_ends[1], 1) < 0 || chdir(directory.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_ends[1]);
  return running_tool{child, pipe_ends[0]};
}

std::string read_until(running_tool& tool, const std::string& marker) {
  std::string seen;
  char buffer[256];
  while (seen.find(marker) == std::string::npos) {
    const ssize_t got = read(tool.out, buffer, sizeof buffer);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

int wait_for(running_tool& tool) {
  int status = 0;
  waitpid(tool.pid, &status, 0);
  if (tool.out >= 0) close(tool.out);
  tool.out = -1;
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}
