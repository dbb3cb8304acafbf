/* The constants and tables of glibc's acos, cos and pow, for code that
   follows their steps on vector lanes. They are the values of glibc's own
   source, compiled from it (lane_parts_acos.c, lane_parts_cos.c,
   lane_parts_pow.c), so that the lanes and the scalar functions read the
   same numbers. */
#ifndef KVADRAKART_GLIBC_LANE_PARTS_H
#define KVADRAKART_GLIBC_LANE_PARTS_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* e_asin.c's __ieee754_acos: its table of polynomials (asncs), the first
   root estimates and powers of two of its range nearest 1 (inroot, powtwo),
   pi / 2 in two parts, and its coefficients. */
struct glibc_acos_parts {
  const double* asncs;
  const double* inroot;
  const double* powtwo;
  double hp0, hp1;
  double f1, f2, f3, f4, f5, f6;
  double rt0, rt1, rt2, rt3;
  double t27;
};

/* s_sin.c's __cos between 0.855469 and 2.426265: the sine and cosine table
   (__sincostab), pi / 2 in two parts, and the coefficients of do_sin. */
struct glibc_cos_parts {
  const double* sincostab;
  double hp0, hp1;
  double big;
  double s1, s2, s3, s4, s5;
  double sn3, sn5, cs2, cs4, cs6;
};

/* e_pow.c's __pow: log_inline's table (four doubles an entry: invc, a pad,
   logc, logctail), its polynomial A[0] .. A[6] and ln 2 in two parts;
   exp_inline's table (two 64-bit words an entry: the tail's bits, the
   scale's), its reduction constants and the coefficients C2 .. C5. */
struct glibc_pow_parts {
  const double* log_table;
  const double* log_poly;
  double ln2hi, ln2lo;
  const uint64_t* exp_table;
  double invln2N, negln2hiN, negln2loN, shift;
  double exp_poly[4];
};

struct glibc_acos_parts glibc_acos_parts_of(void);
struct glibc_cos_parts glibc_cos_parts_of(void);
struct glibc_pow_parts glibc_pow_parts_of(void);

#ifdef __cplusplus
}
#endif
#endif
