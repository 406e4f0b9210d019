// Integer products for AVX-512 without VNNI (Skylake-X and other AVX-512 CPUs before
// Cascade Lake and Zen 4): vpmaddubsw multiplies the unsigned input bytes by the signed
// codes and adds pairs into 16 bits, vpmaddwd against ones adds those pairs into 32
// bits. Saturation is kept out as in the AVX2 kernel (runtime/int8_gemm.h): 8-bit codes
// take centred rows, multiplied as |c| · (sign(c) · s). 4-bit codes (|c| ≤ 8) give pairs
// of at most 2 · 255 · 8 = 4080, so the 16-bit sums of four steps (eight pairs, at most
// 32640) are added in 16 bits before one vpmaddwd widens them: two instructions and a
// quarter per 64 byte products (vpmaddubsw, vpaddw, a quarter of the widening) where
// VNNI takes one, against three where every pair is widened. This file alone is compiled
// with -mavx512f -mavx512bw -mavx512vl -mfma (see CMakeLists.txt); nothing here runs
// unless the CPU has them.
#include "runtime/int8_gemm.h"
#include "runtime/int8_gemm_avx512.h"

#include "runtime/intrinsics.h"

#include <cstring>
#include <utility>

namespace vocalet::runtime::int8::avx512bw {
namespace {

using avx512::kStepCodeBytes;
using avx512::stepCodes;
using avx512::word;

constexpr int kRows = static_cast<int>(kRowBlock);
// Rows of one part: a block's rows are taken in parts of this many against two panels.
constexpr int kPartRows = 4;
static_assert(kRows % kPartRows == 0);
// Steps whose 16-bit sums of 4-bit products are added before widening them.
constexpr int64_t kStepsIn16Bits = 4;

// The 16-bit pair sums of u (unsigned) times c (signed).
inline __m512i pairs(__m512i u, __m512i c) { return _mm512_maddubs_epi16(u, c); }
// acc += the 32-bit sums of neighbouring 16-bit lanes of `sums`.
inline void widen(__m512i& acc, __m512i sums, __m512i ones) {
    acc = _mm512_add_epi32(acc, _mm512_madd_epi16(sums, ones));
}

// sign(c) · s for the centred rows' signed codes s (AVX-512 has no vpsignb; where c is
// 0 the product is 0 whatever the sign).
inline __m512i signOf(__m512i s, __mmask64 negative) {
    return _mm512_mask_sub_epi8(s, negative, _mm512_setzero_si512(), s);
}

// The pair sums of 4-bit codes go to the 16-bit sums (widened every few steps), those
// of 8-bit codes (up to 32512 each) straight to the 32-bit ones.
template <int Bits>
inline void add(__m512i& sums16, __m512i& acc, __m512i pairSums, __m512i ones) {
    if constexpr (Bits == 4) {
        sums16 = _mm512_add_epi16(sums16, pairSums);
    } else {
        widen(acc, pairSums, ones);
    }
}

// One step's codes of a panel as the products take them: the codes themselves against
// unsigned rows; against centred rows their magnitudes, and where they are negative.
struct StepCodes {
    __m512i a, b;
    __mmask64 negativeA = 0, negativeB = 0;
};
template <int Bits, bool Centred>
inline StepCodes takeStep(const uint8_t* p) {
    StepCodes c;
    stepCodes<Bits>(p, c.a, c.b);
    if constexpr (Centred) {
        c.negativeA = _mm512_movepi8_mask(c.a);
        c.negativeB = _mm512_movepi8_mask(c.b);
        c.a = _mm512_abs_epi8(c.a);
        c.b = _mm512_abs_epi8(c.b);
    }
    return c;
}
// The 16-bit pair sums of the row word u against one vector of a step's codes.
template <bool Centred>
inline __m512i stepPairs(__m512i u, __m512i codes, __mmask64 negative) {
    if constexpr (Centred) return pairs(codes, signOf(u, negative));
    return pairs(u, codes);
}

// R rows (at most a part, starting at row `first` of the block at r0) against two
// neighbouring panels (or one, with Two false): every input word is broadcast once for
// both. With `ahead`, one cache line from there per group is fetched into L2. 8-bit
// codes take centred rows only.
template <int R, int Bits, bool Centred, bool Two>
void part(const Panels& w, const Rows& x, int64_t r0, int first, const uint8_t* panel, int64_t panelStride,
          const float* S, const float* B, const float* C, int64_t tableStride, float alpha, float beta, float* y,
          int64_t ldy, __mmask16 columns0, __mmask16 columns1, const uint8_t* ahead) {
    static_assert(Bits == 4 || Centred);
    const int64_t G = w.in / w.groupSize, steps = w.groupSize / 8;
    const uint8_t* xb = x.codes + r0 * w.in + 4 * first;
    const int64_t row0 = r0 + first;
    const float* rowSteps = x.steps + row0 * G;
    const float* lows = x.lows + row0 * G;
    const float* sums = x.groupSums + row0 * G;
    const __m512i ones = _mm512_set1_epi16(1);
    // 16-bit sums of 4-bit products stay below 2^15 over kStepsIn16Bits steps.
    const int64_t chunk = Bits == 4 ? kStepsIn16Bits : 1;
    __m512 f0[R], f1[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) f0[r] = f1[r] = _mm512_setzero_ps();
    const uint8_t* p = panel;
    for (int64_t g = 0; g < G; ++g) {
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + g * 64), _MM_HINT_T1);
        __m512i acc0[R], acc1[R];
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm512_setzero_si512();
        const int64_t k0 = g * w.groupSize;
        for (int64_t t0 = 0; t0 < steps; t0 += chunk) {
            const int64_t t1 = t0 + chunk < steps ? t0 + chunk : steps;
            __m512i h0[R], h1[R];
#pragma GCC unroll 4
            for (int r = 0; r < R; ++r) h0[r] = h1[r] = _mm512_setzero_si512();
            for (int64_t t = t0; t < t1; ++t) {
                const StepCodes c0 = takeStep<Bits, Centred>(p);
                const StepCodes c1 = Two ? takeStep<Bits, Centred>(p + panelStride) : c0;
                p += kStepCodeBytes<Bits>;
                const uint8_t* xk = xb + (k0 + 8 * t) * kRowBlock;
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m512i u = _mm512_set1_epi32(word(xk + 4 * r));
                    add<Bits>(h0[r], acc0[r], stepPairs<Centred>(u, c0.a, c0.negativeA), ones);
                    if constexpr (Two) add<Bits>(h1[r], acc1[r], stepPairs<Centred>(u, c1.a, c1.negativeA), ones);
                }
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    const __m512i u = _mm512_set1_epi32(word(xk + 4 * kRowBlock + 4 * r));
                    add<Bits>(h0[r], acc0[r], stepPairs<Centred>(u, c0.b, c0.negativeB), ones);
                    if constexpr (Two) add<Bits>(h1[r], acc1[r], stepPairs<Centred>(u, c1.b, c1.negativeB), ones);
                }
            }
            if constexpr (Bits == 4) {
#pragma GCC unroll 4
                for (int r = 0; r < R; ++r) {
                    widen(acc0[r], h0[r], ones);
                    if constexpr (Two) widen(acc1[r], h1[r], ones);
                }
            }
        }
        const int64_t at = g * kPanelColumns;
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const float a = rowSteps[r * G + g];
            const __m512 step = _mm512_set1_ps(a), sum = _mm512_set1_ps(sums[r * G + g]);
            // Centred rows hold s = u − 127: x ≈ a · s + (l + 127 · a).
            const __m512 l = _mm512_set1_ps(x.centred ? lows[r * G + g] + 127.0f * a : lows[r * G + g]);
            f0[r] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc0[r]), step), _mm512_loadu_ps(S + at), f0[r]);
            f0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(C + at), l, f0[r]);
            f0[r] = _mm512_fmadd_ps(_mm512_loadu_ps(B + at), sum, f0[r]);
            if constexpr (Two) {
                f1[r] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc1[r]), step),
                                        _mm512_loadu_ps(S + tableStride + at), f1[r]);
                f1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(C + tableStride + at), l, f1[r]);
                f1[r] = _mm512_fmadd_ps(_mm512_loadu_ps(B + tableStride + at), sum, f1[r]);
            }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
        float* yr = y + (row0 + r) * ldy;
        __m512 out0 = _mm512_mul_ps(f0[r], _mm512_set1_ps(alpha));
        if (beta != 0.0f) out0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(columns0, yr), _mm512_set1_ps(beta), out0);
        _mm512_mask_storeu_ps(yr, columns0, out0);
        if constexpr (Two) {
            __m512 out1 = _mm512_mul_ps(f1[r], _mm512_set1_ps(alpha));
            if (beta != 0.0f)
                out1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(columns1, yr + kPanelColumns), _mm512_set1_ps(beta), out1);
            _mm512_mask_storeu_ps(yr + kPanelColumns, columns1, out1);
        }
    }
}

using Part = void (*)(const Panels&, const Rows&, int64_t, int, const uint8_t*, int64_t, const float*, const float*,
                      const float*, int64_t, float, float, float*, int64_t, __mmask16, __mmask16, const uint8_t*);

template <bool Two, int... R>
Part partFor(int bits, bool centred, int rows, std::integer_sequence<int, R...>) {
    static constexpr Part four[] = {part<R + 1, 4, false, Two>...};
    static constexpr Part fourCentred[] = {part<R + 1, 4, true, Two>...};
    static constexpr Part eight[] = {part<R + 1, 8, true, Two>...};
    return (bits == 4 ? centred ? fourCentred : four : eight)[rows - 1];
}

__mmask16 columnMask(int64_t n) {
    return static_cast<__mmask16>(n >= kPanelColumns ? 0xFFFFu : n <= 0 ? 0u : (1u << n) - 1u);
}

}  // namespace

void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy) {
    const int64_t G = w.in / w.groupSize, bytes = panelBytes(w.in, w.bits);
    const int64_t panels = (w.out + kPanelColumns - 1) / kPanelColumns;
    const auto rowsOf = std::make_integer_sequence<int, kPartRows>{};
    int64_t p = panelBegin;
    // Two panels at a time, a part of a block of rows at a time; each part fetches the
    // next G lines of the next two panels' codes, so that their first rows do not wait
    // on memory.
    for (; p < panelEnd; p += 2) {
        const bool two = p + 2 <= panelEnd;
        const int64_t col0 = p * kPanelColumns;
        const __mmask16 columns0 = columnMask(w.out - col0), columns1 = columnMask(w.out - col0 - kPanelColumns);
        const int64_t table = p * G * kPanelColumns, next = p + 2;
        const int64_t nextBytes = next < panels ? (panels - next < 2 ? panels - next : 2) * bytes : 0;
        for (int64_t r0 = 0; r0 < rows; r0 += kRows)
            for (int first = 0; first < kRows; first += kPartRows) {
                const int64_t left = rows - r0 - first;
                if (left <= 0) break;
                const int m = static_cast<int>(left < kPartRows ? left : kPartRows);
                const Part run = two ? partFor<true>(w.bits, x.centred, m, rowsOf)
                                     : partFor<false>(w.bits, x.centred, m, rowsOf);
                const int64_t index = (r0 + first) / kPartRows;
                const uint8_t* ahead =
                    two && (index + 1) * G * 64 <= nextBytes ? w.codes + next * bytes + index * G * 64 : nullptr;
                run(w, x, r0, first, w.codes + p * bytes, bytes, w.scales + table, w.biases + table, w.codeSums + table,
                    G * kPanelColumns, alpha, beta, y + col0, ldy, columns0, columns1, ahead);
            }
    }
}

}  // namespace vocalet::runtime::int8::avx512bw
