/* glibc's acos source, its functions renamed and made local (and so left out), for
   the constants and tables the lanes read (glibc_lane_parts.h). */
#include <math.h> /* its declarations under the build's names, before the renaming */
#undef __ieee754_acos
#define __ieee754_acos lane_parts_unused__ieee754_acos
#undef __ieee754_asin
#define __ieee754_asin lane_parts_unused__ieee754_asin
#define SECTION static
#include "e_asin.c"
#include "glibc_lane_parts.h"

struct glibc_acos_parts glibc_acos_parts_of(void) {
  const struct glibc_acos_parts parts = {
      asncs.x, inroot, powtwo, hp0.x, hp1.x, f1, f2, f3, f4, f5, f6, rt0, rt1, rt2, rt3, t27,
  };
  return parts;
}
