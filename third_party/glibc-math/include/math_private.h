#ifndef KVADRAKART_MATH_PRIVATE_H
#define KVADRAKART_MATH_PRIVATE_H
#include <math.h>
#include <stdint.h>
#include <math-barriers.h>
#endif
