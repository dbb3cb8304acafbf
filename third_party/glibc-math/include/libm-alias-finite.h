/* Discards both arguments unexpanded, so neither name need be declared. */
#define libm_alias_finite(from, to)
