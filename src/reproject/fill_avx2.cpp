// fill_row four columns at a time: fill_lanes.h built for AVX2 (and never FMA).
#include "reproject/fill_kernel.h"
#include "reproject/fill_lanes.h"

fill_result fill_row_avx2(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
  return fill_row_in_lanes(job, j, row, scratch);
}
