// The stages of a run, timed apart: the tool's decode of the source (on
// one worker) and the image library's TIFF encode of the result (the floor that no thread count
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

#include <FreeImage.h>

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


}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s SOURCE RESULT.tif SCRATCH.tif [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  prepare_image_library();
  FIBITMAP* result = FreeImage_Load(FIF_TIFF, argv[2], 0);
  if (result == nullptr) return 1;
  double best_decode = 1e300;
  double best_fill = 1e300;
  double best_encode = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const decoded_picture source = decode_picture(argv[1]);
    best_decode = std::min(best_decode, milliseconds_since(start));
    if (source.outcome != source_outcome::ready) return 1;

    const int N = static_cast<int>(FreeImage_GetWidth(result));
    std::vector<std::uint8_t> target(3 * static_cast<std::size_t>(N) * static_cast<std::size_t>(N));
    const std::vector<const std::uint8_t*> rows = row_table(source.bytes, source.W, source.H, 0);
    const source_raster raster{rows.data(), source.W, source.H};
    const auto fill_start = std::chrono::steady_clock::now();
    fill_in_memory(raster, target.data(), N, 1);
    best_fill = std::min(best_fill, milliseconds_since(fill_start));

    const auto encode_start = std::chrono::steady_clock::now();
    if (!FreeImage_Save(FIF_TIFF, result, argv[3], 0)) return 1;
    best_encode = std::min(best_encode, milliseconds_since(encode_start));
  }
  FreeImage_Unload(result);
  std::printf("decode_ms %.1f\nfill_one_thread_ms %.1f\nencode_ms %.1f\n", best_decode, best_fill, best_encode);
  return 0;
}
