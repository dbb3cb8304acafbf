// The vector paths: which one the grouped inverse, the fill and glibc's acos
// and cos on lanes run on, and those two functions on the path in use.
//
// The paths are listed in path_list.h: eight points at a time where the
// processor has AVX-512 (and the operating system keeps its registers),
// four where it has AVX2, else two (the baseline x86-64, and arm64), or one.
// Every path gives the same bits (lane_ops.h says why). The code built once
// for each path includes lane_ops.h, the lanes of doubles, and
// glibc_lanes.h, glibc's acos, cos and pow(x, 3) on them; each room picks its
// function of the path in use by on_path_in_use.
#pragma once

#include "lanes/path_list.h"

#include <vector>

#define KVADRAKART_PATH_ENUMERATOR(path, ...) path,
enum class vector_path { KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_ENUMERATOR) };
#undef KVADRAKART_PATH_ENUMERATOR

#define KVADRAKART_PATH_ONE(...) +1
constexpr int vector_path_count = 0 KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_ONE);
#undef KVADRAKART_PATH_ONE

// The most lanes of any path: what a row's scratch keeps to spare.
#define KVADRAKART_PATH_LANES(path, name, lanes, ...) lanes,
constexpr int lanes_of_path[] = {KVADRAKART_VECTOR_PATHS(KVADRAKART_PATH_LANES)};
#undef KVADRAKART_PATH_LANES
constexpr int most_lanes() {
  int most = 1;
  for (const int lanes : lanes_of_path) most = lanes > most ? lanes : most;
  return most;
}

// The path in use is chosen once, when first asked for: the last of the
// list that the build has and the processor can run. The one-lane path
// runs only where a test asks for it on a processor with vector units, so
// that it is built and held to the same bits everywhere.
vector_path vector_path_in_use();
// Whether the build has the path and the processor can run it.
bool vector_path_available(vector_path path);
// Every path of the list, in its order; and those available, the one in
// use last.
std::vector<vector_path> all_vector_paths();
std::vector<vector_path> available_vector_paths();
// Puts every later evaluation on `path` (the baseline where it is not
// available): for the tests and benchmarks, which compare the paths.
void use_vector_path(vector_path path);
// The path a run uses.
vector_path usual_vector_path();
// "one lane", "baseline", "AVX2", "AVX-512".
const char* vector_path_name(vector_path path);
// Why an unavailable path is: "not built" or "the processor lacks it".
const char* why_left_out(vector_path path);

// The function of the path in use, of a room's table of one function a
// path in the list's order.
template <typename Function>
Function on_path_in_use(const Function (&by_path)[vector_path_count]) {
  return by_path[static_cast<int>(vector_path_in_use())];
}

// glibc's acos and cos of `count` arguments, bit for bit, on the vector
// path in use, as the grouped inverse evaluates them: on lanes for the
// arguments the lanes carry (every |x| <= 1 for acos, 0.855469 <= |x| <
// 2.426265 for cos), by the scalar functions for the rest and on the
// one-lane path. `result` may be `x` itself.
void acos_points(const double* x, int count, double* result);
void cos_points(const double* x, int count, double* result);
// glibc's pow(x, 3) of `count` arguments, bit for bit, likewise: on lanes
// for every normal x whose 3 log |x| lies within 2^-54 .. 512 in magnitude.
void cube_points(const double* x, int count, double* result);
