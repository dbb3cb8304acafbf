// Private to projection/: the grouped inverse of the other vector paths,
// each in a translation unit of its own: AVX2's built for AVX2
// (inverse_avx2.cpp), where the build has it (KVADRAKART_AVX2_PATH), and the
// one-lane path's (inverse_one_lane.cpp).
#pragma once

#include "projection/van_der_grinten.h"

void inverse_points_avx2(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                         const inverse_y_terms& y_terms, double* longitude, double* latitude);
void inverse_points_one_lane(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                             const inverse_y_terms& y_terms, double* longitude, double* latitude);
