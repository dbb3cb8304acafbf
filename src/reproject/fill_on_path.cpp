// fill_row on the lanes of the path being built (a unit of each path
// includes this file; lanes/path_list.h): fill_lanes.h on its lanes.
#include "reproject/fill_kernel.h"
#include "reproject/fill_lanes.h"

fill_result KVADRAKART_ON_PATH(fill_row)(const fill_job& job, int j, std::uint8_t* row, double* scratch) {
  return fill_row_in_lanes(job, j, row, scratch);
}
