// The band plan: the target's strips grouped into bands, the unit of work
// of the pipeline, and the source rows each band needs. Private to
// reproject/.
#pragma once

#include "reproject/pipeline.h"

#include <algorithm>
#include <cstddef>
#include <vector>

// Bands of whole strips in file order, a window of `slots` bands, each
// slot holding one band's strips. The bands shrink toward the end of the
// picture (each about a quarter of what is left per worker, within
// 1 .. strips_per_band strips), so that the workers finish together
// without small bands all along.
struct band_plan {
  int N;
  int rows_per_strip;
  int strips_per_band;  // the largest band
  int bands;
  int slots;
  std::size_t strip_capacity;
  std::size_t row_bytes;
  std::vector<int> first_strips;  // of each band, and one past the last strip at the end

  int first_file_row(int band) const { return first_strips[static_cast<std::size_t>(band)] * rows_per_strip; }
  int row_count(int band) const {
    return std::min(N, first_strips[static_cast<std::size_t>(band) + 1] * rows_per_strip) - first_file_row(band);
  }
  int strip_count(int band) const { return (row_count(band) + rows_per_strip - 1) / rows_per_strip; }
};

band_plan plan_bands(int N, const row_sink& sink, unsigned workers);

// The source rows each band may read, in file rows (0 at the top), with a
// margin of two rows each way for the bilinear neighbour and for rounding,
// made monotone across the bands as the window moves down the picture.
struct band_needs {
  std::vector<int> first;
  std::vector<int> last;
};

band_needs plan_needs(const band_plan& plan, int H);

// The widest span of rows any one band needs.
int widest_need(const band_needs& needs);
