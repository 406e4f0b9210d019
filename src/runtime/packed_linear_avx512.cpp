// AVX-512 kernel of PackedLinear: a block of up to 12 rows times one panel of 32
// output columns, 24 accumulators held in registers over the whole input.
#include "runtime/packed_linear_kernels.h"

#if defined(__x86_64__)
#include "runtime/intrinsics.h"

#include <utility>

#include "runtime/panel_avx512.h"

namespace vocalet::runtime::avx512 {
namespace {

// Rows is a template parameter so that the row loops unroll completely. At 12 rows the 24 sums,
// two weight vectors and one broadcast input take 27 of the 32 vector registers.
template <int Rows>
__attribute__((target("avx512f"))) void panelKernel(const float* a, const float* b, int64_t in, float* y,
                                                    int64_t ldy, int64_t columns) {
    __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
    for (int64_t k = 0; k < in; ++k) {
        // An aligned load: b must lie on a 64-byte boundary. Each input advances 128 bytes, so an
        // aligned first panel keeps all later ones aligned.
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
    // y is touched only here, after all inputs are summed, and only in its first `columns` values.
    addPanelRows<Rows>(lo, hi, y, ldy, columns);
}

using Kernel = void (*)(const float*, const float*, int64_t, float*, int64_t, int64_t);

// Turns a run-time row count of 1 to 12 into the matching kernel; entry 0 is the one-row kernel,
// hence rows - 1.
template <int... R>
constexpr Kernel kernelFor(int rows, std::integer_sequence<int, R...>) {
    constexpr Kernel table[] = {panelKernel<R + 1>...};
    return table[rows - 1];
}

}  // namespace

__attribute__((target("avx512f"))) void packWeightPanel(const float* rows, int64_t ld, int64_t n, int64_t cols,
                                                        int64_t p, float* panel) {
    // A panel is filled in two halves of 16 outputs; for p = 1 they start at rows 32 and 48.
    for (int64_t half = 0; half < 2; ++half) {
        const int64_t first = p * kPanelWidth + half * 16;
        for (int64_t k = 0; k < cols; k += 16) {
            __m512 r[16];
            for (int64_t j = 0; j < 16; ++j)
                r[j] = first + j < n ? _mm512_loadu_ps(rows + (first + j) * ld + k) : _mm512_setzero_ps();
            transpose16(r);
            // After the transpose r[i] holds input k + i for 16 outputs, which is half of one
            // 32-wide panel line.
            for (int64_t i = 0; i < 16; ++i) _mm512_storeu_ps(panel + (k + i) * kPanelWidth + half * 16, r[i]);
        }
    }
}

namespace {
// One row's 16 inputs from k0 for packRowBlocks, with the bias added and scaled.
struct ScaledInputs {
    const float *x, *bias;
    int64_t ld, in;
    float scale;
    __attribute__((target("avx512f"))) __m512 operator()(int64_t r, int64_t k0) const {
        // The mask keeps the load inside the row: with in = 20 and k0 = 16 only 4 lanes are read
        // and the rest are zero.
        const __mmask16 inputs = firstLanes16(in - k0);
        __m512 v = _mm512_maskz_loadu_ps(inputs, x + r * ld + k0);
        if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(inputs, bias + k0));
        return _mm512_mul_ps(v, _mm512_set1_ps(scale));
    }
};
}  // namespace

__attribute__((target("avx512f"))) void packRowBlocks(const float* x, int64_t ld, int64_t rows, int64_t in,
                                                      const float* bias, float scale, float* blocks) {
    // packRowBlocksOf has its own block constant, so a change to kRowBlock alone must not compile.
    static_assert(kRowBlock == 12, "the blocks packRowBlocksOf makes");
    packRowBlocksOf(rows, in, ScaledInputs{x, bias, ld, in, scale}, blocks);
}

void multiplyAddPanels(const float* panels, int64_t out, int64_t in, const float* xBlocks, int64_t rows, float* y,
                       int64_t panelBegin, int64_t panelEnd) {
    for (int64_t p = panelBegin; p < panelEnd; ++p) {
        const float* b = panels + p * in * kPanelWidth;
        const int64_t col0 = p * kPanelWidth;
        // The last panel may be partial: with out = 70, panel 2 starts at column 64 and adds 6
        // columns.
        const int64_t columns = out - col0 < kPanelWidth ? out - col0 : kPanelWidth;
        for (int64_t r0 = 0; r0 < rows; r0 += kRowBlock) {
            const int64_t n = rows - r0 < kRowBlock ? rows - r0 : kRowBlock;
            const Kernel kernel = kernelFor(static_cast<int>(n), std::make_integer_sequence<int, kRowBlock>{});
            // Blocks before r0 are full, so this one starts at r0 * in; 30 rows run as blocks of
            // 12, 12 and 6.
            kernel(xBlocks + r0 * in, b, in, y + r0 * out + col0, out, columns);
        }
    }
}

}  // namespace vocalet::runtime::avx512

#endif  // __x86_64__
