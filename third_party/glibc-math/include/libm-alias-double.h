/* Expands glibc's alias lines to nothing, so functions keep only their defined names. */
#define libm_alias_double(from, to)
#define libm_alias_double_other(from, to)
