// The fill kernel's parts that the band plan shares: where a latitude
// falls among the source rows. Private to reproject/.
#pragma once

#include "reproject/fill.h"

#include <cstdint>

// The source row position of a latitude for a source of H rows: wrapped
// into [-pi/2, pi/2], then v = (pi/2 + lat) H / pi + 0.5, where position k
// is row k's centre.
double source_row_position(int H, double latitude);

// fill_row on the AVX2 path (fill_avx2.cpp, built for AVX2), where the
// build has one, and on the one-lane path (fill_one_lane.cpp).
fill_result fill_row_avx2(const fill_job& job, int j, std::uint8_t* row, double* scratch);
fill_result fill_row_one_lane(const fill_job& job, int j, std::uint8_t* row, double* scratch);
