// The grouped inverse a point at a time: inverse_lanes.h on plain doubles,
// the form it takes on a processor the lanes know no vector units of.
#define KVADRAKART_ONE_LANE 1
#include "projection/inverse_lanes.h"
#include "projection/inverse_paths.h"

void inverse_points_one_lane(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                             const inverse_y_terms& y_terms, double* longitude, double* latitude) {
  inverse_points_in_lanes(X2, one_plus_X2, two_X, count, y_terms, longitude, latitude);
}
