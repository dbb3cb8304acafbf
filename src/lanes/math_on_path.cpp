// glibc's acos, cos and pow(x, 3) on the lanes of the path being built (a unit of
// each path includes this file; path_list.h): glibc_lanes.h on its lanes.
#include "lanes/glibc_lanes.h"
#include "lanes/math_paths.h"

void KVADRAKART_ON_PATH(acos_points)(const double* x, int count, double* result) { acos_of_points(x, count, result); }
void KVADRAKART_ON_PATH(cos_points)(const double* x, int count, double* result) { cos_of_points(x, count, result); }
void KVADRAKART_ON_PATH(cube_points)(const double* x, int count, double* result) { cube_of_points(x, count, result); }
