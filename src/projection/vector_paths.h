// Private to projection/: the grouped inverse of the AVX2 path, in its own
// translation unit built for AVX2 (inverse_avx2.cpp), where the build has
// one (KVADRAKART_AVX2_PATH).
#pragma once

#include "projection/van_der_grinten.h"

void inverse_points_avx2(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                         const inverse_y_terms& y_terms, double* longitude, double* latitude);
