// The fill kernel's parts that the band plan and the pipeline share: where
// a latitude falls among the source rows, and fill_row on each vector path.
// Private to reproject/.
#pragma once

#include "lanes/path_list.h"
#include "reproject/fill.h"

#include <cstdint>

// The source row position of a latitude for a source of H rows: wrapped
// into [-pi/2, pi/2], then v = (pi/2 + lat) H / pi + 0.5, where position k
// is row k's centre.
double source_row_position(int H, double latitude);

// fill_row on each vector path, built once for each from fill_on_path.cpp
// (lanes/path_list.h).
#define KVADRAKART_FILL_OF_PATH(path, ...) \
  fill_result fill_row_##path(const fill_job& job, int j, std::uint8_t* row, double* scratch);
KVADRAKART_VECTOR_PATHS(KVADRAKART_FILL_OF_PATH)
#undef KVADRAKART_FILL_OF_PATH
