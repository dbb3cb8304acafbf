// acos_points, cos_points and cube_points of each vector path, built once for each from
// math_on_path.cpp. Private to lanes/.
#pragma once

#include "lanes/path_list.h"

#define KVADRAKART_MATH_OF_PATH(path, ...)                                     \
  void acos_points_##path(const double* x, int count, double* result);         \
  void cos_points_##path(const double* x, int count, double* result);        \
  void cube_points_##path(const double* x, int count, double* result);
KVADRAKART_VECTOR_PATHS(KVADRAKART_MATH_OF_PATH)
#undef KVADRAKART_MATH_OF_PATH
