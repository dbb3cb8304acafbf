// The vector paths, one line each, and nothing else to change for another:
// its name in the code, its name for people, its lanes, the compiler's
// options for the instruction set its code is built for (read by CMake,
// which builds the code of each path once from each room's template: on
// x86-64 with GCC or Clang; elsewhere the paths that need options are
// left out), and what it asks of the processor beyond being built (a
// function of lanes/vector_path.cpp). The operations of its lanes are in
// lane_ops.h, under KVADRAKART_PATH_<name>. Private to the rooms that run
// on the paths (lanes/, projection/, reproject/, writing/).
#pragma once

#define KVADRAKART_VECTOR_PATHS(PATH)                                                                         \
  PATH(one_lane, "one lane", 1, "", processor_has_any)                                                        \
  PATH(baseline, "baseline", 2, "", processor_has_any)                                                        \
  PATH(avx2, "AVX2", 4, "-mavx2 -mfma", processor_has_avx2)                                                   \
  PATH(avx512, "AVX-512", 8, "-mavx512f -mavx512dq -mavx512vl -mavx512bw", processor_has_avx512)

// A function of a room's template as the path being built names it:
// KVADRAKART_ON_PATH(fill_row) is fill_row_avx2 in the AVX2 path's unit.
#define KVADRAKART_PATH_JOIN(name, path) name##_##path
#define KVADRAKART_PATH_NAMED(name, path) KVADRAKART_PATH_JOIN(name, path)
#define KVADRAKART_ON_PATH(name) KVADRAKART_PATH_NAMED(name, KVADRAKART_PATH)
