#ifndef KVADRAKART_ENDIAN_H
#define KVADRAKART_ENDIAN_H
/* x86-64 and arm64: little-endian bytes and words, as the tables of glibc's
   double-precision functions expect to be told. */
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "glibc's tables are set up here for little-endian processors only"
#endif
#define __LITTLE_ENDIAN 1234
#define __BIG_ENDIAN 4321
#define __BYTE_ORDER __LITTLE_ENDIAN
#define __FLOAT_WORD_ORDER __BYTE_ORDER
#define LITTLE_ENDI 1
#define HIGH_HALF 1
#define LOW_HALF 0
#endif
