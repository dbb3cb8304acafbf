// acos_points and cos_points of the other vector paths, each in a
// translation unit of its own: AVX2's built for AVX2 (math_avx2.cpp), where
// the build has it (KVADRAKART_AVX2_PATH), and the one-lane path's
// (math_one_lane.cpp). Private to lanes/.
#pragma once

void acos_points_avx2(const double* x, int count, double* result);
void cos_points_avx2(const double* x, int count, double* result);
void acos_points_one_lane(const double* x, int count, double* result);
void cos_points_one_lane(const double* x, int count, double* result);
