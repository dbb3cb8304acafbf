// The vector paths: which one the grouped inverse, the fill and glibc's acos
// and cos on lanes run on, and those two functions on the path in use.
//
// Four points at a time where the processor has AVX2 (and the build has the
// path), else two (the baseline x86-64, and arm64), or one elsewhere. Every
// path gives the same bits (lane_ops.h says why). The code built once for
// each path includes lane_ops.h, the lanes of doubles, and glibc_lanes.h,
// glibc's acos and cos on them.
#pragma once

#include <vector>

// The path in use is chosen once, when first asked for. The one-lane path
// runs only where a test asks for it on a processor with vector units, so
// that it is built and held to the same bits everywhere.
enum class vector_path { one_lane, baseline, avx2 };
vector_path vector_path_in_use();
bool avx2_path_available();
// The paths this build and processor can run, the one in use last.
std::vector<vector_path> available_vector_paths();
// Puts every later evaluation on `path` (the AVX2 one only where it is
// available): for the tests, which compare the paths.
void use_vector_path(vector_path path);
// The path a run uses: the AVX2 one where it is available, else the baseline.
vector_path usual_vector_path();
// "one lane", "baseline" or "AVX2".
const char* vector_path_name(vector_path path);

// glibc's acos and cos of `count` arguments, bit for bit, on the vector
// path in use, as the grouped inverse evaluates them: on lanes for the
// arguments the lanes carry (every |x| <= 1 for acos, 0.855469 <= |x| <
// 2.426265 for cos), by the scalar functions for the rest and on the
// one-lane path. `result` may be `x` itself.
void acos_points(const double* x, int count, double* result);
void cos_points(const double* x, int count, double* result);
