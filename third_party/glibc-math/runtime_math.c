/* For a compiler that cannot build glibc's code (MSVC): the C runtime's
   acos, cos and pow under the names the tool calls, whose results can
   differ from glibc's in the last bit. */
#include "glibc_math.h"

#include <math.h>

double glibc_acos(double x) { return acos(x); }
double glibc_cos(double x) { return cos(x); }
double glibc_pow(double x, double y) { return pow(x, y); }
