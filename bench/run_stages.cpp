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
#include "support/in_memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <vector>


namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

picture_ptr load(const char* path) {
  const file_ptr stream = open_source(path);
  if (stream == nullptr) return nullptr;
  bool cut_short = false;
  return load_picture(identify_picture(stream.get()), stream.get(), cut_short);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE RESULT.tif SCRATCH.tif [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  prepare_image_library();
  const picture_ptr result = load(argv[2]);
  if (result == nullptr) return 1;
  double best_decode = 1e300;
  double best_fill = 1e300;
  double best_encode = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const picture_ptr source = load(argv[1]);
    best_decode = std::min(best_decode, milliseconds_since(start));
    if (source == nullptr) return 1;

    const int N = static_cast<int>(FreeImage_GetWidth(result.get()));
    std::vector<std::uint8_t> target(3 * static_cast<std::size_t>(N) * static_cast<std::size_t>(N));
    std::vector<const std::uint8_t*> rows;
    const source_raster raster = raster_of(source.get(), rows);
    const auto fill_start = std::chrono::steady_clock::now();
    fill_in_memory(raster, target.data(), N, 1);
    best_fill = std::min(best_fill, milliseconds_since(fill_start));

    const auto encode_start = std::chrono::steady_clock::now();
    if (!FreeImage_Save(FIF_TIFF, result.get(), argv[3], 0)) return 1;
    best_encode = std::min(best_encode, milliseconds_since(encode_start));
  }
  std::printf("decode_ms %.1f\nfill_one_thread_ms %.1f\nencode_ms %.1f\n", best_decode, best_fill, best_encode);
  return 0;
}
