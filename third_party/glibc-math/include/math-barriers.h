#ifndef KVADRAKART_MATH_BARRIERS_H
#define KVADRAKART_MATH_BARRIERS_H
/* Keep the compiler from folding or dropping a value, in a floating-point
   register: an SSE register on x86-64, a SIMD and floating-point one on
   arm64. */
#if defined(__x86_64__)
#define KVADRAKART_FLOAT_REGISTER "x"
#elif defined(__aarch64__)
#define KVADRAKART_FLOAT_REGISTER "w"
#else
#error "no floating-point register constraint for this processor"
#endif
#define math_opt_barrier(x) \
  ({ __typeof(x) barrier_value = (x); __asm__("" : "+" KVADRAKART_FLOAT_REGISTER(barrier_value)); barrier_value; })
#define math_force_eval(x) \
  ({ __typeof(x) forced_value = (x); __asm__ __volatile__("" : : KVADRAKART_FLOAT_REGISTER(forced_value)); })
#endif
