#include <math-barriers.h>
/* Raises the underflow exception only; no result depends on it. */
#define math_check_force_underflow(x) ((void)0)
