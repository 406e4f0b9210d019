// Integer products for AVX-512 VNNI (vpdpbusd: four byte products added into each
// 32-bit lane). This file alone is compiled with -mavx512f -mavx512bw -mavx512vnni
// (see CMakeLists.txt); nothing here runs unless the CPU has them.
#include "runtime/int8_gemm.h"
#include "runtime/int8_gemm_avx512.h"

#include "runtime/intrinsics.h"

#include <cstring>
#include <utility>

namespace vocalet::runtime::int8::avx512vnni {
namespace {

using avx512::kStepCodeBytes;
using avx512::stepCodes;
using avx512::word;

constexpr int kRows = static_cast<int>(kRowBlock);

// acc += the four byte products of every lane of u (unsigned) and c (signed). Written
// out, because GCC copies every accumulator of _mm512_dpbusd_epi32 into a register of
// its own and back on each step of a loop.
inline void dot(__m512i& acc, __m512i u, __m512i c) {
    asm("vpdpbusd %[c], %[u], %[acc]" : [acc] "+v"(acc) : [u] "v"(u), [c] "v"(c));
}

// R rows against one panel of 16 columns: per group, R integer sums held in
// registers over the group's inputs, then scaled into R float32 sums. 4-bit codes
// are unpacked and centred (q − 8) once for all R rows.
template <int R, int Bits>
void block(const Panels& w, const Rows& x, int64_t r0, const uint8_t* panel, const float* S, const float* B,
           const float* C, float alpha, float beta, float* y, int64_t ldy, __mmask16 columns) {
    const int64_t G = w.in / w.groupSize, steps = w.groupSize / 8;
    static_assert(R <= kRowBlock);
    const uint8_t* xb = x.codes + r0 * w.in;  // r0 starts a block
    const float *rowSteps[R], *lows[R], *sums[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        rowSteps[r] = x.steps + (r0 + r) * G;
        lows[r] = x.lows + (r0 + r) * G;
        sums[r] = x.groupSums + (r0 + r) * G;
    }
    __m512 f[R];
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) f[r] = _mm512_setzero_ps();
    const uint8_t* p = panel;
    for (int64_t g = 0; g < G; ++g) {
        __m512i acc[R];
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_si512();
        for (int64_t t = 0, k = g * w.groupSize; t < steps; ++t, k += 8) {
            __m512i a, b;
            stepCodes<Bits>(p, a, b);
            p += kStepCodeBytes<Bits>;
            const uint8_t* xk = xb + k * kRowBlock;
#pragma GCC unroll 12
            for (int r = 0; r < R; ++r) {
                dot(acc[r], _mm512_set1_epi32(word(xk + 4 * r)), a);
                dot(acc[r], _mm512_set1_epi32(word(xk + 4 * kRowBlock + 4 * r)), b);
            }
        }
        const __m512 s = _mm512_loadu_ps(S + g * kPanelColumns), bias = _mm512_loadu_ps(B + g * kPanelColumns),
                     codeSum = _mm512_loadu_ps(C + g * kPanelColumns);
#pragma GCC unroll 12
        for (int r = 0; r < R; ++r) {
            f[r] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc[r]), _mm512_set1_ps(rowSteps[r][g])), s, f[r]);
            f[r] = _mm512_fmadd_ps(codeSum, _mm512_set1_ps(lows[r][g]), f[r]);
            f[r] = _mm512_fmadd_ps(bias, _mm512_set1_ps(sums[r][g]), f[r]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
        float* yr = y + (r0 + r) * ldy;
        __m512 out = _mm512_mul_ps(f[r], _mm512_set1_ps(alpha));
        if (beta != 0.0f) out = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(columns, yr), _mm512_set1_ps(beta), out);
        _mm512_mask_storeu_ps(yr, columns, out);
    }
}

// R rows (at most half a block, starting at row `half` · 6 of the block at r0) against
// two neighbouring panels: every input word is broadcast once for both panels. With
// `ahead`, one cache line from there per group is fetched into L2 as the rows go.
template <int R, int Bits>
void pair(const Panels& w, const Rows& x, int64_t r0, int half, const uint8_t* panel, int64_t panelStride,
          const float* S, const float* B, const float* C, int64_t tableStride, float alpha, float beta, float* y,
          int64_t ldy, __mmask16 columns, const uint8_t* ahead) {
    const int64_t G = w.in / w.groupSize, steps = w.groupSize / 8;
    const uint8_t* xb = x.codes + r0 * w.in + 4 * kRows / 2 * half;
    const int64_t row0 = r0 + kRows / 2 * half;
    const float* rowSteps = x.steps + row0 * G;
    const float* lows = x.lows + row0 * G;
    const float* sums = x.groupSums + row0 * G;
    __m512 f0[R], f1[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) f0[r] = f1[r] = _mm512_setzero_ps();
    const uint8_t* p = panel;
    for (int64_t g = 0; g < G; ++g) {
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + g * 64), _MM_HINT_T1);
        __m512i acc0[R], acc1[R];
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm512_setzero_si512();
        for (int64_t t = 0, k = g * w.groupSize; t < steps; ++t, k += 8) {
            __m512i a0, b0, a1, b1;
            stepCodes<Bits>(p, a0, b0);
            stepCodes<Bits>(p + panelStride, a1, b1);
            p += kStepCodeBytes<Bits>;
            const uint8_t* xk = xb + k * kRowBlock;
#pragma GCC unroll 6
            for (int r = 0; r < R; ++r) {
                const __m512i u = _mm512_set1_epi32(word(xk + 4 * r));
                dot(acc0[r], u, a0);
                dot(acc1[r], u, a1);
            }
#pragma GCC unroll 6
            for (int r = 0; r < R; ++r) {
                const __m512i u = _mm512_set1_epi32(word(xk + 4 * kRowBlock + 4 * r));
                dot(acc0[r], u, b0);
                dot(acc1[r], u, b1);
            }
        }
        const int64_t at = g * kPanelColumns;
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m512 step = _mm512_set1_ps(rowSteps[r * G + g]), l = _mm512_set1_ps(lows[r * G + g]),
                         sum = _mm512_set1_ps(sums[r * G + g]);
            f0[r] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc0[r]), step), _mm512_loadu_ps(S + at), f0[r]);
            f0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(C + at), l, f0[r]);
            f0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(B + at), sum, f0[r]);
            f1[r] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc1[r]), step),
                                    _mm512_loadu_ps(S + tableStride + at), f1[r]);
            f1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(C + tableStride + at), l, f1[r]);
            f1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(B + tableStride + at), sum, f1[r]);
        }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        float* yr = y + (row0 + r) * ldy;
        __m512 out0 = _mm512_mul_ps(f0[r], _mm512_set1_ps(alpha)), out1 = _mm512_mul_ps(f1[r], _mm512_set1_ps(alpha));
        if (beta != 0.0f) {
            out0 = _mm512_fmadd_ps(_mm512_loadu_ps(yr), _mm512_set1_ps(beta), out0);
            out1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(columns, yr + kPanelColumns), _mm512_set1_ps(beta), out1);
        }
        _mm512_storeu_ps(yr, out0);
        _mm512_mask_storeu_ps(yr + kPanelColumns, columns, out1);
    }
}

using Pair = void (*)(const Panels&, const Rows&, int64_t, int, const uint8_t*, int64_t, const float*, const float*,
                      const float*, int64_t, float, float, float*, int64_t, __mmask16, const uint8_t*);

template <int Bits, int... R>
constexpr Pair pairFor(int rows, std::integer_sequence<int, R...>) {
    constexpr Pair table[] = {pair<R + 1, Bits>...};
    return table[rows - 1];
}

using Block = void (*)(const Panels&, const Rows&, int64_t, const uint8_t*, const float*, const float*,
                       const float*, float, float, float*, int64_t, __mmask16);

template <int Bits, int... R>
constexpr Block blockFor(int rows, std::integer_sequence<int, R...>) {
    constexpr Block table[] = {block<R + 1, Bits>...};
    return table[rows - 1];
}

}  // namespace

void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy) {
    const int64_t G = w.in / w.groupSize, bytes = panelBytes(w.in, w.bits);
    const int64_t panels = (w.out + kPanelColumns - 1) / kPanelColumns;
    int64_t p = panelBegin;
    // Two panels at a time, half a block of rows at a time. The codes of the next two
    // panels come from memory while these are multiplied: each half block fetches the
    // next G lines of them, so that a pair's first rows do not wait on memory.
    for (; p + 2 <= panelEnd; p += 2) {
        const int64_t col0 = p * kPanelColumns, n = w.out - col0 - kPanelColumns;
        const __mmask16 columns = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
        const int64_t table = p * G * kPanelColumns;
        for (int64_t r0 = 0; r0 < rows; r0 += kRows)
            for (int half = 0; half < 2; ++half) {
                const int64_t left = rows - r0 - kRows / 2 * half;
                if (left <= 0) break;
                const int m = static_cast<int>(left < kRows / 2 ? left : kRows / 2);
                const Pair run = w.bits == 4 ? pairFor<4>(m, std::make_integer_sequence<int, kRows / 2>{})
                                             : pairFor<8>(m, std::make_integer_sequence<int, kRows / 2>{});
                const int64_t part = r0 / (kRows / 2) + half, next = p + 2;
                const int64_t nextBytes = (panels - next < 2 ? panels - next : 2) * bytes;
                const uint8_t* ahead = next < panels && (part + 1) * G * 64 <= nextBytes
                                           ? w.codes + next * bytes + part * G * 64
                                           : nullptr;
                run(w, x, r0, half, w.codes + p * bytes, bytes, w.scales + table, w.biases + table, w.codeSums + table,
                    G * kPanelColumns, alpha, beta, y + col0, ldy, columns, ahead);
            }
    }
    for (; p < panelEnd; ++p) {
        const int64_t col0 = p * kPanelColumns, n = w.out - col0 < kPanelColumns ? w.out - col0 : kPanelColumns;
        const __mmask16 columns = static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
        const uint8_t* panel = w.codes + p * bytes;
        const float* S = w.scales + p * G * kPanelColumns;
        const float* B = w.biases + p * G * kPanelColumns;
        const float* C = w.codeSums + p * G * kPanelColumns;
        for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
            const int m = static_cast<int>(rows - r0 < kRows ? rows - r0 : kRows);
            const Block run = w.bits == 4 ? blockFor<4>(m, std::make_integer_sequence<int, kRows>{})
                                          : blockFor<8>(m, std::make_integer_sequence<int, kRows>{});
            run(w, x, r0, panel, S, B, C, alpha, beta, y + col0, ldy, columns);
        }
    }
}

}  // namespace vocalet::runtime::int8::avx512vnni
