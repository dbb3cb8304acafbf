// glibc's acos and cos four points at a time: glibc_lanes.h built for AVX2
// (and never FMA).
#include "lanes/glibc_lanes.h"
#include "lanes/math_paths.h"

void acos_points_avx2(const double* x, int count, double* result) { acos_of_points(x, count, result); }
void cos_points_avx2(const double* x, int count, double* result) { cos_of_points(x, count, result); }
