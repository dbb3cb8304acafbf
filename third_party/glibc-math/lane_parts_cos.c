/* glibc's sin and cos source, its functions renamed and made local (and so left out),
   for the constants and the table the lanes read (glibc_lane_parts.h). */
#include <math.h> /* its declarations under the build's names, before the renaming */
#undef __cos
#define __cos lane_parts_unused__cos
#undef __sin
#define __sin lane_parts_unused__sin
#define SECTION static
#include "s_sin.c"
#include "glibc_lane_parts.h"

struct glibc_cos_parts glibc_cos_parts_of(void) {
  const struct glibc_cos_parts parts = {
      __sincostab.x, hp0, hp1, big, s1, s2, s3, s4, s5, sn3, sn5, cs2, cs4, cs6,
  };
  return parts;
}
