#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

double reference_sign(double v) {
  if (v < 0) return -1;
  if (v == 0) return 0;
  return 1;
}

double reference_mod(double a, double b) {
  if (b == 0) return a;
  return a - b * std::floor(a / b);
}

std::uint8_t reference_source_byte(const std::uint8_t* bits, int W, int pad, double row, double column,
                                   int channel) {
  const double offset = ((column - 1) * 3 + (row - 1) * (3 * W + pad)) + channel;
  return bits[static_cast<long long>(offset)];
}

}  // namespace

void reference_inverse(double x, double y, double& longitude, double& latitude) {
  const double pi = 2 * std::acos(0.0);
  if (x == 0) x = 1e-5;
  const double X = x / pi;
  const double Y = y / pi;
  const double X2 = std::pow(X, 2);
  const double Y2 = std::pow(Y, 2);
  const double c1 = -std::fabs(Y) * (Y2 + (1 + X2));
  const double c2 = c1 - (Y2 + Y2) + X2;
  const double c3 = std::pow(X2 + Y2, 2) + (-2 * c1 + 1 + (Y2 + Y2));
  const double c2cube = std::pow(c2, 3);
  const double d = Y2 / c3 + ((c2cube + c2cube) / std::pow(c3, 3) - 9 * c1 * c2 / std::pow(c3, 2)) *
                                 0.037037037037037035;
  const double a1 = (c1 - std::pow(c2, 2) / 3 / c3) * (1 / c3);
  const double root = std::sqrt(a1 * -0.3333333333333333);
  const double m1 = root + root;
  double t = 3 * d / (a1 * m1);
  if (t < -1) t = -1;
  const double theta1 = std::acos(t) * 0.3333333333333333;
  latitude = (-m1 * std::cos(pi * 0.3333333333333333 + theta1) - c2 / 3 / c3) * (reference_sign(y) * pi);
  const double difference = X2 - Y2;
  longitude = pi * (std::sqrt(std::pow(X2 + Y2, 2) + ((difference + difference) + 1)) + (X2 + Y2 - 1)) /
                  (X + X) +
              0;
}

bool reference_fill(const std::uint8_t* source, int W, int H, int pad, std::uint8_t* target, int N) {
  const double pi = 2 * std::acos(0.0);
  for (int j = 1; j <= N; ++j) {
    for (int l = 1; l <= N; ++l) {
      const double x = 2 * (l - 0.5) * pi / N - pi;
      const double y = 2 * (j - 0.5) * pi / N - pi;
      double lambda = 0;
      double phi = 0;
      reference_inverse(x, y, lambda, phi);
      lambda = reference_mod(lambda + pi, pi + pi) - pi;
      phi = reference_mod(pi / 2 + phi, pi) - pi / 2;
      double u = (lambda + pi) * W / (pi + pi) + 0.5;
      double v = (pi / 2 + phi) * H / pi + 0.5;
      if (u < 0.5 || v < 0.5) return false;
      if (u < 1) u = 1;
      if (v < 1) v = 1;
      const double fu = u - std::floor(u);
      const double fv = v - std::floor(v);
      u = std::floor(u);
      v = std::floor(v);
      if (u > W || v > H) return false;
      const double u_next = u == W ? 1 : u + 1;
      const double v_next = v == H ? v : v + 1;
      for (int c = 2; c >= 0; --c) {
        const double s00 = reference_source_byte(source, W, pad, v, u, c);
        const double s10 = reference_source_byte(source, W, pad, v_next, u, c);
        const double s01 = reference_source_byte(source, W, pad, v, u_next, c);
        const double s11 = reference_source_byte(source, W, pad, v_next, u_next, c);
        const double value =
            (1 - fv) * (1 - fu) * s00 + (1 - fu) * fv * s10 + (1 - fv) * fu * s01 + fv * fu * s11;
        target[(l - 1) * 3 + (j - 1) * 3 * static_cast<long long>(N) + c] = static_cast<std::uint8_t>(value);
      }
    }
  }
  return true;
}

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
                  long file_size_limit, long address_space_limit) {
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
