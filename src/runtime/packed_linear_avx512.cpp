// AVX-512 kernel of PackedLinear: a block of up to 12 rows times one panel of 32
// output columns, 24 accumulators held in registers over the whole input.
#include "runtime/packed_linear_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <utility>

namespace vocalet::runtime::avx512 {
namespace {

template <int Rows>
__attribute__((target("avx512f"))) void panelKernel(const float* a, const float* b, int64_t in, float* y,
                                                    int64_t ldy, int64_t columns) {
    __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
    for (int64_t k = 0; k < in; ++k) {
        const __m512 b0 = _mm512_load_ps(b + k * kPanelWidth);
        const __m512 b1 = _mm512_load_ps(b + k * kPanelWidth + 16);
        const float* ak = a + k * Rows;
#pragma GCC unroll 12
        for (int r = 0; r < Rows; ++r) {
            const __m512 av = _mm512_set1_ps(ak[r]);
            lo[r] = _mm512_fmadd_ps(av, b0, lo[r]);
            hi[r] = _mm512_fmadd_ps(av, b1, hi[r]);
        }
    }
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

using Kernel = void (*)(const float*, const float*, int64_t, float*, int64_t, int64_t);

template <int... R>
constexpr Kernel kernelFor(int rows, std::integer_sequence<int, R...>) {
    constexpr Kernel table[] = {panelKernel<R + 1>...};
    return table[rows - 1];
}

}  // namespace

void multiplyAddPanels(const float* panels, int64_t out, int64_t in, const float* xBlocks, int64_t rows, float* y,
                       int64_t panelBegin, int64_t panelEnd) {
    for (int64_t p = panelBegin; p < panelEnd; ++p) {
        const float* b = panels + p * in * kPanelWidth;
        const int64_t col0 = p * kPanelWidth;
        const int64_t columns = out - col0 < kPanelWidth ? out - col0 : kPanelWidth;
        for (int64_t r0 = 0; r0 < rows; r0 += kRowBlock) {
            const int64_t n = rows - r0 < kRowBlock ? rows - r0 : kRowBlock;
            const Kernel kernel = kernelFor(static_cast<int>(n), std::make_integer_sequence<int, kRowBlock>{});
            kernel(xBlocks + r0 * in, b, in, y + r0 * out + col0, out, columns);
        }
    }
}

}  // namespace vocalet::runtime::avx512

#endif  // __x86_64__
