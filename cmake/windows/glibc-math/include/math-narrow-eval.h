/* x86-64 evaluates doubles in double precision: nothing to narrow. */
#define math_narrow_eval(x) (x)
