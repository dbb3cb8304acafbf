/* acos, cos and pow as glibc computes them on a processor without FMA,
   the same bits on every processor and system (CMakeLists.txt here says
   how they are built). */
#ifndef KVADRAKART_GLIBC_MATH_H
#define KVADRAKART_GLIBC_MATH_H
#ifdef __cplusplus
extern "C" {
#endif
double glibc_acos(double x);
double glibc_cos(double x);
double glibc_pow(double x, double y);
#ifdef __cplusplus
}
#endif
#endif
