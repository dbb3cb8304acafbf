// Private to projection/: the grouped inverse of each vector path, built
// once for each from inverse_on_path.cpp (lanes/path_list.h).
#pragma once

#include "lanes/path_list.h"
#include "projection/van_der_grinten.h"

#define KVADRAKART_INVERSE_OF_PATH(path, ...)                                                                 \
  void inverse_points_##path(const double* X2, const double* one_plus_X2, const double* two_X, int count,     \
                             const inverse_y_terms& y_terms, double* longitude, double* latitude);
KVADRAKART_VECTOR_PATHS(KVADRAKART_INVERSE_OF_PATH)
#undef KVADRAKART_INVERSE_OF_PATH
