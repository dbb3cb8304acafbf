// Reads a result file to its last strip through libtiff and compares rows of
// it with the fill computed afresh from the source.
//
//   kvadrakart_check SOURCE RESULT.tif [EVERY]
//
// Every row is read (in file order, so every strip is decoded); every
// EVERY-th row (default 97) and the last one are also compared byte for
// byte with the fill of that row. Prints what it read and found; exits 0
// only when the file reads whole and every compared row matches.
#include "picture/picture_access.h"
#include "reproject/reprojection.h"
#include "support/in_memory.h"

#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE RESULT.tif [EVERY]\n", argv[0]);
    return 2;
  }
  const int every = argc > 3 ? std::max(1, std::atoi(argv[3])) : 97;
  const decoded_picture source = decode_picture(argv[1]);
  if (source.outcome != source_outcome::ready) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  TIFF* result = TIFFOpen(argv[2], "r");
  if (result == nullptr) {
    std::fprintf(stderr, "libtiff cannot open %s\n", argv[2]);
    return 1;
  }
  std::uint32_t width = 0, length = 0;
  TIFFGetField(result, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(result, TIFFTAG_IMAGELENGTH, &length);
  const int N = static_cast<int>(width);
  if (width != length || N <= 0) {
    std::fprintf(stderr, "not a square result: %u x %u\n", width, length);
    return 1;
  }
  const column_plan columns = plan_columns(N);
  const std::vector<const std::uint8_t*> rows = row_table(source.bytes, source.W, source.H, 0);
  const source_raster raster{rows.data(), source.W, source.H};
  const fill_job job{raster, N, &columns, 1, raster.H};
  std::vector<double> scratch(fill_scratch_size(columns));
  std::vector<std::uint8_t> line(3 * static_cast<std::size_t>(N));
  std::vector<std::uint8_t> expected(line.size());
  long compared = 0, mismatched = 0, unread = 0;
  for (int r = 0; r < N; ++r) {
    if (TIFFReadScanline(result, line.data(), static_cast<std::uint32_t>(r)) != 1) {
      ++unread;
      continue;
    }
    if (r % every != 0 && r != N - 1) continue;
    ++compared;
    if (fill_row(job, N - r, expected.data(), scratch.data()).outcome != fill_outcome::complete) return 1;
    for (std::size_t i = 0; i < line.size(); i += 3) {
      if (line[i] != expected[i + 2] || line[i + 1] != expected[i + 1] || line[i + 2] != expected[i]) {
        ++mismatched;
        break;
      }
    }
  }
  std::printf("%s: %d x %d, %s, rows unreadable %ld of %d, rows compared %ld, rows differing %ld\n", argv[2], N, N,
              TIFFIsBigTIFF(result) ? "BigTIFF" : "classic TIFF", unread, N, compared, mismatched);
  TIFFClose(result);
  return unread == 0 && mismatched == 0 ? 0 : 1;
}
