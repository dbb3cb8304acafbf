// glibc's acos and cos a point at a time: the one-lane path calls the
// scalar functions.
#define KVADRAKART_ONE_LANE 1
#include "lanes/glibc_lanes.h"
#include "lanes/math_paths.h"

void acos_points_one_lane(const double* x, int count, double* result) { acos_of_points(x, count, result); }
void cos_points_one_lane(const double* x, int count, double* result) { cos_of_points(x, count, result); }
