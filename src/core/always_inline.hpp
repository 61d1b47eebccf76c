// ZELMO_ALWAYS_INLINE: for the few small functions on a hot path that the
// compiler's inlining limits would otherwise leave as calls (measured, not
// guessed).
#pragma once

#if defined(_MSC_VER)
#define ZELMO_ALWAYS_INLINE __forceinline
#else
#define ZELMO_ALWAYS_INLINE inline __attribute__((always_inline))
#endif
