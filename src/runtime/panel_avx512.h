#pragma once
// Steps the AVX-512 panel kernels (runtime/packed_linear_kernels.h, and their bfloat16
// form in gemm_bf16_avx512.cpp) share. Only for files compiled for AVX-512, which
// include <immintrin.h> before this.
#include <cstdint>

namespace vocalet::runtime {

// Transposes the 16 × 16 block of 32-bit values in r (row i in r[i]) in place (any
// 32-bit values: the steps only move bits).
__attribute__((target("avx512f"))) inline void transpose16(__m512 r[16]) {
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
        r[i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i]), _mm512_castps_pd(t[i + 2])));
        r[i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
        r[i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t[i + 1]), _mm512_castps_pd(t[i + 3])));
    }
    // Now r[4a + b] holds, in 128-bit lane L, the elements b of rows 4a … 4a + 3 of
    // columns 4L … 4L + 3; gather the lanes across the four groups.
    for (int b = 0; b < 4; ++b) {
        const __m512 x0 = _mm512_shuffle_f32x4(r[b], r[4 + b], 0x88), x1 = _mm512_shuffle_f32x4(r[b], r[4 + b], 0xDD);
        const __m512 x2 = _mm512_shuffle_f32x4(r[8 + b], r[12 + b], 0x88), x3 = _mm512_shuffle_f32x4(r[8 + b], r[12 + b], 0xDD);
        t[b] = _mm512_shuffle_f32x4(x0, x2, 0x88);
        t[8 + b] = _mm512_shuffle_f32x4(x0, x2, 0xDD);
        t[4 + b] = _mm512_shuffle_f32x4(x1, x3, 0x88);
        t[12 + b] = _mm512_shuffle_f32x4(x1, x3, 0xDD);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
}

// The first n of 16 lanes: none for n ≤ 0, all for n ≥ 16.
inline __mmask16 firstLanes16(int64_t n) {
    return n >= 16 ? __mmask16(0xFFFF) : n <= 0 ? __mmask16(0) : static_cast<__mmask16>((1u << n) - 1u);
}

// Rows [0, rows) of 32-bit words, `words` to a row, as the row blocks the panel
// kernels read: block r0 (up to 12 rows) holds word w of row r0 + r at
// r0 · words + w · n + r. row(r, w0) gives the words w0 … w0 + 15 of row r (anything
// past `words`); 16 of them for each row of a block go through one transpose, and
// each word's n values are one store.
template <class Row>
__attribute__((target("avx512f"))) inline void packRowBlocksOf(int64_t rows, int64_t words, const Row& row,
                                                                void* blocks) {
    constexpr int64_t kBlockRows = 12;
    for (int64_t r0 = 0; r0 < rows; r0 += kBlockRows) {
        const int64_t n = rows - r0 < kBlockRows ? rows - r0 : kBlockRows;
        const __mmask16 lanes = firstLanes16(n);
        float* block = static_cast<float*>(blocks) + r0 * words;
        for (int64_t w0 = 0; w0 < words; w0 += 16) {
            __m512 r[16];
            for (int64_t j = 0; j < 16; ++j) r[j] = j < n ? row(r0 + j, w0) : _mm512_setzero_ps();
            transpose16(r);
            for (int64_t i = 0; i < 16 && w0 + i < words; ++i) _mm512_mask_storeu_ps(block + (w0 + i) * n, lanes, r[i]);
        }
    }
}

// The last step of a panel kernel: Rows rows of 32 float32 sums, held as two vectors
// each, added onto y (rows ldy apart, the first `columns` of the 32).
template <int Rows>
__attribute__((target("avx512f"))) inline void addPanelRows(const __m512 (&lo)[Rows], const __m512 (&hi)[Rows],
                                                             float* y, int64_t ldy, int64_t columns) {
    const __mmask16 m0 = firstLanes16(columns), m1 = firstLanes16(columns - 16);
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) {
        float* yr = y + r * ldy;
        _mm512_mask_storeu_ps(yr, m0, _mm512_add_ps(_mm512_maskz_loadu_ps(m0, yr), lo[r]));
        _mm512_mask_storeu_ps(yr + 16, m1, _mm512_add_ps(_mm512_maskz_loadu_ps(m1, yr + 16), hi[r]));
    }
}

}  // namespace vocalet::runtime
