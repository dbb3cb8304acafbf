/* x86-64 and arm64 evaluate doubles in double precision: nothing to narrow. */
#define math_narrow_eval(x) (x)
