#pragma once
// <immintrin.h> on x86-64, without the warnings GCC 12's AVX-512 headers trip in its
// own -Wuninitialized (_mm512_undefined_ps); nothing elsewhere.
#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
