// The grouped inverse four points at a time: inverse_lanes.h built for AVX2
// (and never FMA).
#include "projection/inverse_lanes.h"
#include "projection/inverse_paths.h"

void inverse_points_avx2(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                         const inverse_y_terms& y_terms, double* longitude, double* latitude) {
  inverse_points_in_lanes(X2, one_plus_X2, two_X, count, y_terms, longitude, latitude);
}
