#pragma once
// The 256-bit integer product shared by the AVX-VNNI and AVX2 kernels: each file that
// includes this is compiled for its own instruction set and supplies Dot, which adds
// the four byte products of every 32-bit lane (unsigned inputs times signed codes)
// into an accumulator. 16 registers hold 6 rows against half a panel (8 columns).
// Only the AVX2 kernel is handed centred rows.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "runtime/int8_gemm.h"

namespace vocalet::runtime::int8::avx256 {

constexpr int kRows = 6;  // divides kRowBlock

static inline int32_t word(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// With Centred, the rows' codes are signed (Rows::centred): each product is taken as
// |c| · (sign(c) · s), so that the unsigned operand is the code's magnitude.
template <class Dot, int R, int Bits, bool Centred>
void block(const Panels& w, const Rows& x, int64_t r0, const uint8_t* panel, const float* S, const float* B,
           const float* C, float alpha, float beta, float* y, int64_t ldy, int64_t columns) {
    const int64_t G = w.in / w.groupSize, steps = w.groupSize / 8;
    // Rows r0 … r0 + R − 1 lie in one block, from row r0 % kRowBlock on.
    const uint8_t* xb = x.codes + (r0 / kRowBlock) * kRowBlock * w.in + (r0 % kRowBlock) * 4;
    const __m256i low = _mm256_set1_epi8(0x0F), centre = _mm256_set1_epi8(8);
    __m256 f[R];
    for (int r = 0; r < R; ++r) f[r] = _mm256_setzero_ps();
    const uint8_t* p = panel;
    for (int64_t g = 0; g < G; ++g) {
        __m256i acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_si256();
        for (int64_t t = 0, k = g * w.groupSize; t < steps; ++t, k += 8) {
            __m256i a, b;
            if constexpr (Bits == 4) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                a = _mm256_sub_epi8(_mm256_and_si256(v, low), centre);
                b = _mm256_sub_epi8(_mm256_and_si256(_mm256_srli_epi16(v, 4), low), centre);
                p += kStepBytes;
            } else {
                a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
                b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kStepBytes));
                p += 2 * kStepBytes;
            }
            const uint8_t* xk = xb + k * kRowBlock;
            if constexpr (Centred) {
                const __m256i ma = _mm256_abs_epi8(a), mb = _mm256_abs_epi8(b);
                for (int r = 0; r < R; ++r) {
                    acc[r] = Dot::add(acc[r], ma, _mm256_sign_epi8(_mm256_set1_epi32(word(xk + 4 * r)), a));
                    acc[r] = Dot::add(acc[r], mb, _mm256_sign_epi8(_mm256_set1_epi32(word(xk + 4 * kRowBlock + 4 * r)), b));
                }
            } else {
                for (int r = 0; r < R; ++r) {
                    acc[r] = Dot::add(acc[r], _mm256_set1_epi32(word(xk + 4 * r)), a);
                    acc[r] = Dot::add(acc[r], _mm256_set1_epi32(word(xk + 4 * kRowBlock + 4 * r)), b);
                }
            }
        }
        const __m256 s = _mm256_loadu_ps(S + g * kPanelColumns), bias = _mm256_loadu_ps(B + g * kPanelColumns),
                     codeSum = _mm256_loadu_ps(C + g * kPanelColumns);
        for (int r = 0; r < R; ++r) {
            const float step = x.steps[(r0 + r) * G + g];
            const __m256 sum = _mm256_mul_ps(_mm256_cvtepi32_ps(acc[r]), _mm256_set1_ps(step));
            f[r] = _mm256_fmadd_ps(sum, s, f[r]);
            f[r] = _mm256_fmadd_ps(codeSum, _mm256_set1_ps(x.lows[(r0 + r) * G + g]), f[r]);
            if constexpr (Centred) f[r] = _mm256_fmadd_ps(codeSum, _mm256_set1_ps(127.0f * step), f[r]);
            f[r] = _mm256_fmadd_ps(bias, _mm256_set1_ps(x.groupSums[(r0 + r) * G + g]), f[r]);
        }
    }
    for (int r = 0; r < R; ++r) {
        float* yr = y + (r0 + r) * ldy;
        alignas(32) float out[8];
        _mm256_store_ps(out, _mm256_mul_ps(f[r], _mm256_set1_ps(alpha)));
        for (int64_t c = 0; c < columns; ++c) yr[c] = beta == 0.0f ? out[c] : out[c] + beta * yr[c];
    }
}

template <class Dot>
void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy) {
    using Block = void (*)(const Panels&, const Rows&, int64_t, const uint8_t*, const float*, const float*,
                           const float*, float, float, float*, int64_t, int64_t);
    auto table = []<int... R>(int bits, bool centred, std::integer_sequence<int, R...>) {
        static constexpr Block four[] = {block<Dot, R + 1, 4, false>...};
        static constexpr Block eight[] = {block<Dot, R + 1, 8, false>...};
        static constexpr Block fourCentred[] = {block<Dot, R + 1, 4, true>...};
        static constexpr Block eightCentred[] = {block<Dot, R + 1, 8, true>...};
        return centred ? (bits == 4 ? fourCentred : eightCentred) : (bits == 4 ? four : eight);
    };
    const Block* blocks = table(w.bits, x.centred, std::make_integer_sequence<int, kRows>{});
    const int64_t G = w.in / w.groupSize, bytes = panelBytes(w.in, w.bits);
    for (int64_t p = panelBegin; p < panelEnd; ++p) {
        for (int64_t half = 0; half < 2; ++half) {
            const int64_t col0 = p * kPanelColumns + half * 8;
            const int64_t n = w.out - col0 < 8 ? w.out - col0 : 8;
            if (n <= 0) break;
            // Half h of every 64-byte step holds columns 8h … 8h + 7.
            const uint8_t* panel = w.codes + p * bytes + half * 32;
            const float* S = w.scales + p * G * kPanelColumns + half * 8;
            const float* B = w.biases + p * G * kPanelColumns + half * 8;
            const float* C = w.codeSums + p * G * kPanelColumns + half * 8;
            for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
                const int m = static_cast<int>(rows - r0 < kRows ? rows - r0 : kRows);
                blocks[m - 1](w, x, r0, panel, S, B, C, alpha, beta, y + col0, ldy, n);
            }
        }
    }
}

}  // namespace vocalet::runtime::int8::avx256
