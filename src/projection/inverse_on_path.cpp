// The grouped inverse on the lanes of the path being built (a unit of each
// path includes this file; lanes/path_list.h): inverse_lanes.h on its lanes.
#include "projection/inverse_lanes.h"
#include "projection/inverse_paths.h"

void KVADRAKART_ON_PATH(inverse_points)(const double* X2, const double* one_plus_X2, const double* two_X, int count,
                                        const inverse_y_terms& y_terms, double* longitude, double* latitude) {
  inverse_points_in_lanes(X2, one_plus_X2, two_X, count, y_terms, longitude, latitude);
}
