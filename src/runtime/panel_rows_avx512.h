#pragma once
// The last step of the panel kernels of runtime/packed_linear_kernels.h: Rows rows of
// 32 float32 sums, held as two vectors each, added onto y (rows ldy apart, the first
// `columns` of the 32). Only for files compiled for AVX-512, which include
// <immintrin.h> before this.
#include <cstdint>

namespace vocalet::runtime {

template <int Rows>
__attribute__((target("avx512f"))) inline void addPanelRows(const __m512 (&lo)[Rows], const __m512 (&hi)[Rows],
                                                             float* y, int64_t ldy, int64_t columns) {
    const __mmask16 m0 = columns >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << columns) - 1);
    const __mmask16 m1 = columns >= 32 ? __mmask16(0xFFFF) : columns <= 16 ? __mmask16(0)
                                                                          : __mmask16((1u << (columns - 16)) - 1);
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) {
        float* yr = y + r * ldy;
        _mm512_mask_storeu_ps(yr, m0, _mm512_add_ps(_mm512_maskz_loadu_ps(m0, yr), lo[r]));
        _mm512_mask_storeu_ps(yr + 16, m1, _mm512_add_ps(_mm512_maskz_loadu_ps(m1, yr + 16), hi[r]));
    }
}

}  // namespace vocalet::runtime
