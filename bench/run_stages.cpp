// The stages of a run, timed apart: the image library's decode of the
// source and its TIFF encode of the result (the floor that no thread count
// can go below), and the fill stage in one thread.
//
//   kvadrakart_stages SOURCE RESULT.tif SCRATCH.tif [REPEATS]
//
// Times the decode of SOURCE, the one-thread fill of a target as large as
// RESULT.tif (a result kvadrakart has written) and the encode of that result
// with the default TIFF options to SCRATCH.tif. Prints the best times in
// milliseconds over the repeats.
#include "picture/picture_access.h"
#include "reproject/reprojection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

FIBITMAP* load(const char* path) {
  std::FILE* stream = std::fopen(path, "rb");
  if (stream == nullptr) return nullptr;
  FreeImageIO io = stream_io();
  FIBITMAP* picture = load_picture(identify_picture(io, stream), io, stream);
  std::fclose(stream);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE RESULT.tif SCRATCH.tif [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  prepare_image_library();
  FIBITMAP* result = load(argv[2]);
  if (result == nullptr) return 1;
  double best_decode = 1e300;
  double best_fill = 1e300;
  double best_encode = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    FIBITMAP* source = load(argv[1]);
    best_decode = std::min(best_decode, milliseconds_since(start));
    if (source == nullptr) return 1;

    // The fill prints its progress bar: keep it off the report.
    const int N = picture_width(result);
    std::vector<std::uint8_t> target(3 * static_cast<std::size_t>(N) * static_cast<std::size_t>(N));
    std::fflush(stdout);
    const int console = dup(1);
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, 1);
    const auto fill_start = std::chrono::steady_clock::now();
    reproject_with_threads(2 * std::acos(0.0), picture_bits(source), picture_width(source),
                           picture_height(source), row_padding(source), target.data(), N, 1);
    std::fflush(stdout);
    best_fill = std::min(best_fill, milliseconds_since(fill_start));
    dup2(console, 1);
    close(console);
    close(nowhere);
    FreeImage_Unload(source);

    const auto encode_start = std::chrono::steady_clock::now();
    if (!FreeImage_Save(FIF_TIFF, result, argv[3], 0)) return 1;
    best_encode = std::min(best_encode, milliseconds_since(encode_start));
  }
  FreeImage_Unload(result);
  std::printf("decode_ms %.1f\nfill_one_thread_ms %.1f\nencode_ms %.1f\n", best_decode, best_fill, best_encode);
  return 0;
}
