#include <fenv.h>
/* The tool runs in round-to-nearest throughout, which these functions
   would otherwise set for their duration. */
#define SET_RESTORE_ROUND_53BIT(mode) ((void)0)
#define SET_RESTORE_ROUND(mode) ((void)0)
