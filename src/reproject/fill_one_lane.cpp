// fill_row a column at a time: fill_lanes.h on plain doubles, the form it
// takes on a processor the lanes know no vector units of.
#define KVADRAKART_ONE_LANE 1
#include "reproject/fill_kernel.h"
#include "reproject/fill_lanes.h"

fill_result fill_row_one_lane(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
  return fill_row_in_lanes(job, j, row, scratch);
}
