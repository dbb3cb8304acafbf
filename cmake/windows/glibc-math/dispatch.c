/* The C library's pow, cos and acos for the Windows build: glibc's
   implementations, in the variant glibc's x86-64 libm would pick on this
   processor (FMA with AVX2, else FMA4, else the plain SSE2 code; glibc's AVX
   variant of cos is the SSE2 code in other encodings). Defined here under
   the standard names, they take the place of the C runtime's for the whole
   executable. */
double glibc_pow_sse2(double, double);
double glibc_pow_fma(double, double);
double glibc_pow_fma4(double, double);
double glibc_cos_sse2(double);
double glibc_cos_fma(double);
double glibc_cos_fma4(double);
double glibc_acos_sse2(double);
double glibc_acos_fma(double);
double glibc_acos_fma4(double);

double pow(double x, double y);
double cos(double x);
double acos(double x);

static double (*pow_variant)(double, double) = glibc_pow_sse2;
static double (*cos_variant)(double) = glibc_cos_sse2;
static double (*acos_variant)(double) = glibc_acos_sse2;

/* Chosen once, before main and before any thread. The compiler's processor
   checks include the operating system's support for the AVX registers, as
   glibc's do. */
__attribute__((constructor)) static void choose_variants(void) {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")) {
    pow_variant = glibc_pow_fma;
    cos_variant = glibc_cos_fma;
    acos_variant = glibc_acos_fma;
  } else if (__builtin_cpu_supports("fma4")) {
    pow_variant = glibc_pow_fma4;
    cos_variant = glibc_cos_fma4;
    acos_variant = glibc_acos_fma4;
  }
}

double pow(double x, double y) { return pow_variant(x, y); }
double cos(double x) { return cos_variant(x); }
double acos(double x) { return acos_variant(x); }

/* Which variant runs, for the tests: 0 plain, 1 FMA4, 2 FMA. */
int glibc_math_variant(void) {
  return pow_variant == glibc_pow_fma ? 2 : pow_variant == glibc_pow_fma4 ? 1 : 0;
}
