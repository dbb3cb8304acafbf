/* The few definitions glibc's own build gives its math sources, for
   compiling pow, cos and acos outside of glibc. Forced into every source
   with -include. Only what changes no result is simplified: symbol
   aliases, errno and floating-point exception side effects. */
#ifndef KVADRAKART_GLIBC_BUILD_SHIM_H
#define KVADRAKART_GLIBC_BUILD_SHIM_H
/* The code glibc runs on a processor without FMA, on every processor:
   where the compiler announces fast fused multiply-adds (always on arm64,
   on x86-64 when built for FMA), glibc's sources would use them for their
   exact products; without the macro they take their paths of separate
   operations, which no compiler flag can fuse (-ffp-contract=off). */
#undef __FP_FAST_FMA
#include <errno.h>
#define attribute_hidden
#ifndef __always_inline
#define __always_inline __inline __attribute__((__always_inline__))
#endif
#define __glibc_unlikely(cond) __builtin_expect((cond), 0)
#define __glibc_likely(cond) __builtin_expect((cond), 1)
#define __set_errno(value) (errno = (value))
#define strong_alias(name, alias)
#define weak_alias(name, alias)
#define versioned_symbol(lib, local, symbol, version)
#endif
