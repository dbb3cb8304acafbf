/* The tables and constants of glibc's pow (its log and exp data), for the
   lanes that follow its steps (glibc_lane_parts.h). The data are glibc's own
   objects, e_pow_log_data.c's and e_exp_data.c's, the ones glibc_pow reads. */
#include "math_config.h"
#include "glibc_lane_parts.h"

struct glibc_pow_parts glibc_pow_parts_of(void) {
  const struct glibc_pow_parts parts = {
      &__pow_log_data.tab[0].invc,
      __pow_log_data.poly,
      __pow_log_data.ln2hi,
      __pow_log_data.ln2lo,
      __exp_data.tab,
      __exp_data.invln2N,
      __exp_data.negln2hiN,
      __exp_data.negln2loN,
      __exp_data.shift,
      {__exp_data.poly[5 - EXP_POLY_ORDER], __exp_data.poly[6 - EXP_POLY_ORDER], __exp_data.poly[7 - EXP_POLY_ORDER],
       __exp_data.poly[8 - EXP_POLY_ORDER]},
  };
  return parts;
}
