#ifndef KVADRAKART_MATH_BARRIERS_H
#define KVADRAKART_MATH_BARRIERS_H
/* Keep the compiler from folding or dropping a value, in an SSE register. */
#define math_opt_barrier(x) ({ __typeof(x) barrier_value = (x); __asm__("" : "+x"(barrier_value)); barrier_value; })
#define math_force_eval(x) ({ __typeof(x) forced_value = (x); __asm__ __volatile__("" : : "x"(forced_value)); })
#endif
