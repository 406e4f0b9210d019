// bfloat16 products for AVX-512 BF16. This file alone is compiled with
// -mavx512f -mavx512bw -mavx512vl -mavx512bf16 (see CMakeLists.txt); nothing here
// runs unless the CPU has those (runtime/cpu_features.h).
#include "runtime/gemm_bf16.h"

#include "runtime/intrinsics.h"

#include <array>
#include <utility>

#include "runtime/panel_avx512.h"

namespace vocalet::runtime::bf16 {
namespace {

// The first n of 32 16-bit lanes: none for n ≤ 0, all for n ≥ 32.
inline __mmask32 firstLanes32(int64_t n) {
    // A shift by 32 or more, or by a negative count, is undefined, so both ends are answered
    // before it.
    return n >= 32 ? ~__mmask32{0} : n <= 0 ? __mmask32{0} : (__mmask32{1} << n) - 1;
}

inline __m512bh loadBf16(const uint16_t* p) { return (__m512bh)_mm512_loadu_si512(p); }
// Masked-off lanes read as zero and their memory isn't touched, so a tail may stop right at the
// end of a buffer.
inline __m512bh loadBf16(const uint16_t* p, __mmask32 mask) { return (__m512bh)_mm512_maskz_loadu_epi16(mask, p); }

// The four sums of the lanes of a, b, c and d.
inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
    // Per 128-bit lane: [a0+a2, b0+b2, a1+a3, b1+b3] and the same for c, d.
    const __m512 ab = _mm512_add_ps(_mm512_unpacklo_ps(a, b), _mm512_unpackhi_ps(a, b));
    const __m512 cd = _mm512_add_ps(_mm512_unpacklo_ps(c, d), _mm512_unpackhi_ps(c, d));
    // Per 128-bit lane: [a, b, c, d] partial sums.
    const __m512d abd = _mm512_castps_pd(ab), cdd = _mm512_castps_pd(cd);
    __m512 sums = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(abd, cdd)),
                                _mm512_castpd_ps(_mm512_unpackhi_pd(abd, cdd)));
    // Add the four 128-bit lanes.
    sums = _mm512_add_ps(sums, _mm512_shuffle_f32x4(sums, sums, 0x4E));
    // 0x4E swapped the 256-bit halves, 0xB1 swaps neighbouring 128-bit lanes; after both adds
    // every lane holds the full totals, so the lowest can be returned.
    sums = _mm512_add_ps(sums, _mm512_shuffle_f32x4(sums, sums, 0xB1));
    return _mm512_castps512_ps128(sums);
}

// C[i][j] = alpha · (sum of the lanes of acc[i][j]) + beta · C[i][j].
template <int MR, int NR>
inline void store(const __m512 (&acc)[MR][NR], float alpha, float beta, float* C, int64_t ldc) {
    // One bit per column in use: NR 3 gives 0b111, and a narrow edge block neither reads nor
    // writes C beyond its columns.
    const __mmask8 columns = static_cast<__mmask8>((1u << NR) - 1u);
    const __m128 a4 = _mm_set1_ps(alpha), b4 = _mm_set1_ps(beta);
    const __m512 zero = _mm512_setzero_ps();
    for (int i = 0; i < MR; ++i) {
        // acc has only NR columns, and the % NR keeps the index in the untaken branch within
        // bounds at compile time; absent columns sum to zero.
        __m128 sums = reduce4(acc[i][0], NR > 1 ? acc[i][1 % NR] : zero, NR > 2 ? acc[i][2 % NR] : zero,
                              NR > 3 ? acc[i][3 % NR] : zero);
        sums = _mm_mul_ps(sums, a4);
        float* c = C + i * ldc;
        // With beta 0 the old C is never loaded, so it may be uninitialised and a NaN in it can't
        // reach the result.
        if (beta != 0.0f) sums = _mm_fmadd_ps(_mm_maskz_loadu_ps(columns, c), b4, sums);
        _mm_mask_storeu_ps(c, columns, sums);
    }
}

// MR rows of A against NR rows of B over the whole of K: MR × NR dot products, each
// accumulated in 16 float32 lanes of 2-wide bfloat16 products and summed at the end.
template <int MR, int NR>
void block(int64_t K, float alpha, const uint16_t* A, int64_t lda, const uint16_t* B, int64_t ldb, float beta,
           float* C, int64_t ldc) {
    __m512 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
    int64_t k = 0;
    // A step takes 32 values as 16 neighbouring pairs; each float32 lane adds both products of its
    // pair. A K of 70 makes two full steps and a masked one for the last 6.
    for (; k + 32 <= K; k += 32) {
        __m512bh a[MR];
        for (int i = 0; i < MR; ++i) a[i] = loadBf16(A + i * lda + k);
        for (int j = 0; j < NR; ++j) {
            const __m512bh b = loadBf16(B + j * ldb + k);
            for (int i = 0; i < MR; ++i) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], a[i], b);
        }
    }
    if (k < K) {
        // The zeros from the mask add nothing to the sums, and for an odd K they fill the missing
        // half of the last pair.
        const __mmask32 mask = firstLanes32(K - k);
        __m512bh a[MR];
        for (int i = 0; i < MR; ++i) a[i] = loadBf16(A + i * lda + k, mask);
        for (int j = 0; j < NR; ++j) {
            const __m512bh b = loadBf16(B + j * ldb + k, mask);
            for (int i = 0; i < MR; ++i) acc[i][j] = _mm512_dpbf16_ps(acc[i][j], a[i], b);
        }
    }
    store<MR, NR>(acc, alpha, beta, C, ldc);
}

// The same for 4- or 8-bit codes Q held exactly as bfloat16 integers, whose weights
// are scale · code per group of `group` (a multiple of 32) values along K: each
// group's dot products are summed apart and then scaled, so that the weights never
// get rounded. S holds the scales of B's rows, lds apart.
template <int MR, int NR>
void groupedBlock(int64_t K, int64_t group, float alpha, const uint16_t* A, int64_t lda, const uint16_t* Q,
                  int64_t ldq, const float* S, int64_t lds, float beta, float* C, int64_t ldc) {
    __m512 acc[MR][NR];
    for (int i = 0; i < MR; ++i)
        for (int j = 0; j < NR; ++j) acc[i][j] = _mm512_setzero_ps();
    // g counts the groups and picks the scale, while g0 is the group's first value. There is no
    // masked tail: K has to be a multiple of group and group of 32, or the loads would run past K.
    // With K 128 and group 64, each of the two groups takes two steps.
    for (int64_t g0 = 0, g = 0; g0 < K; g0 += group, ++g) {
        __m512 part[MR][NR];
        for (int i = 0; i < MR; ++i)
            for (int j = 0; j < NR; ++j) part[i][j] = _mm512_setzero_ps();
        for (int64_t k = g0; k < g0 + group; k += 32) {
            __m512bh a[MR];
            for (int i = 0; i < MR; ++i) a[i] = loadBf16(A + i * lda + k);
            for (int j = 0; j < NR; ++j) {
                const __m512bh b = loadBf16(Q + j * ldq + k);
                for (int i = 0; i < MR; ++i) part[i][j] = _mm512_dpbf16_ps(part[i][j], a[i], b);
            }
        }
        for (int j = 0; j < NR; ++j) {
            const __m512 s = _mm512_set1_ps(S[j * lds + g]);
            // The scale multiplies all 16 partial lanes, which stands for scaling their sum and
            // leaves a single horizontal sum per column to store().
            for (int i = 0; i < MR; ++i) acc[i][j] = _mm512_fmadd_ps(part[i][j], s, acc[i][j]);
        }
    }
    store<MR, NR>(acc, alpha, beta, C, ldc);
}

// Every block shape up to kMR × kNR, so that edges take a block of their own size.
using BlockFn = void (*)(int64_t, float, const uint16_t*, int64_t, const uint16_t*, int64_t, float, float*, int64_t);
using GroupedFn = void (*)(int64_t, int64_t, float, const uint16_t*, int64_t, const uint16_t*, int64_t, const float*,
                           int64_t, float, float*, int64_t);
// These set the size of the tables below and the step of the gemm loops. kNR can't pass 4, because
// store() sums at most four columns; the grouped blocks use it too.
constexpr int kMR = 4, kNR = 4, kGroupedMR = 4;

template <int MR, int... NR>
constexpr auto blockRow(std::integer_sequence<int, NR...>) {
    return std::array<BlockFn, sizeof...(NR)>{&block<MR, NR + 1>...};
}
template <int... MR>
constexpr auto blockTable(std::integer_sequence<int, MR...>) {
    return std::array<std::array<BlockFn, kNR>, sizeof...(MR)>{blockRow<MR + 1>(std::make_integer_sequence<int, kNR>{})...};
}
// Indexed [rows − 1][columns − 1], as the sequences count from 0 and the shapes from 1.
constexpr auto kBlocks = blockTable(std::make_integer_sequence<int, kMR>{});

template <int MR, int... NR>
constexpr auto groupedRow(std::integer_sequence<int, NR...>) {
    return std::array<GroupedFn, sizeof...(NR)>{&groupedBlock<MR, NR + 1>...};
}
template <int... MR>
constexpr auto groupedTable(std::integer_sequence<int, MR...>) {
    return std::array<std::array<GroupedFn, kNR>, sizeof...(MR)>{
        groupedRow<MR + 1>(std::make_integer_sequence<int, kNR>{})...};
}
constexpr auto kGroupedBlocks = groupedTable(std::make_integer_sequence<int, kGroupedMR>{});

}  // namespace

void fromFloats(const float* x, int64_t n, uint16_t* out) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // The second operand fills the low half of the result, so x + i comes last here to keep
        // the order.
        __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(x + i));
        _mm512_storeu_si512(out + i, (__m512i)v);
    }
    for (; i + 16 <= n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(x + i)));
    if (i < n) {
        // One to 15 values remain, so the shift stays in range. For n = 50 the loops take 32 and
        // 16 and the mask is 0b11.
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1u);
        __m256bh v = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, x + i));
        _mm256_mask_storeu_epi16(out + i, mask, (__m256i)v);
    }
}

// Codes lie low nibble first. in needn't be a multiple of 32: the scalar loop does the remainder
// and has to give the same bits as the table.
void codesRow4(const uint32_t* words, int64_t in, uint16_t* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    const __m128i low = _mm_set1_epi8(0x0F);
    // bfloat16 of code − 8, looked up by code.
    const __m512i table = _mm512_setr_epi32(0xC0E0C100, 0xC0A0C0C0, 0xC040C080, 0xBF80C000, 0x3F800000, 0x40404000,
                                            0x40A04080, 0x40E040C0, 0, 0, 0, 0, 0, 0, 0, 0);
    int64_t j = 0;
    for (; j + 32 <= in; j += 32) {
        const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j / 2));
        // The 16-bit shift drags bits of the upper byte into the lower one; the mask after it
        // clears them.
        const __m128i lo = _mm_and_si128(packed, low), hi = _mm_and_si128(_mm_srli_epi16(packed, 4), low);
        // Interleaving puts each byte's low nibble before its high one, which is the order of the
        // codes; unpacklo yields the first 16 and unpackhi the last 16.
        const __m256i codes = _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
        // Widened to 16 bits, every code is its own index into the table; codes are below 16, so
        // the table's upper 16 slots are not reached.
        _mm512_storeu_si512(out + j, _mm512_permutexvar_epi16(_mm512_cvtepu8_epi16(codes), table));
    }
    for (; j < in; ++j) {
        const int q = (bytes[j / 2] >> (4 * (j % 2))) & 0xF;
        const float f = static_cast<float>(q - 8);
        uint32_t u;
        __builtin_memcpy(&u, &f, 4);
        out[j] = static_cast<uint16_t>(u >> 16);
    }
}

void codesRow8(const uint32_t* words, int64_t in, uint16_t* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    const __m512i centre = _mm512_set1_epi32(128);
    int64_t j = 0;
    for (; j + 32 <= in; j += 32) {
        const __m128i* p = reinterpret_cast<const __m128i*>(bytes + j);
        // Subtracted as 32-bit integers, since an unsigned byte can't hold the result: byte 0
        // gives −128, byte 200 gives 72.
        const __m512 c0 = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(p)), centre));
        const __m512 c1 = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(p + 1)), centre));
        _mm512_storeu_si512(out + j, (__m512i)_mm512_cvtne2ps_pbh(c1, c0));  // exact: 8 significant bits
    }
    for (; j < in; ++j) {
        const float f = static_cast<float>(static_cast<int>(bytes[j]) - 128);
        uint32_t u;
        __builtin_memcpy(&u, &f, 4);
        out[j] = static_cast<uint16_t>(u >> 16);
    }
}

void gemmNTGrouped(int64_t M, int64_t N, int64_t K, int64_t group, float alpha, const uint16_t* A, int64_t lda,
                   const uint16_t* Q, int64_t ldq, const float* S, int64_t lds, float beta, float* C, int64_t ldc) {
    for (int64_t n0 = 0; n0 < N; n0 += kNR) {
        const int nr = static_cast<int>(N - n0 < kNR ? N - n0 : kNR);
        for (int64_t m0 = 0; m0 < M; m0 += kGroupedMR) {
            const int mr = static_cast<int>(M - m0 < kGroupedMR ? M - m0 : kGroupedMR);
            // Picks the block of exactly the edge's size: N = 10 makes column blocks of 4, 4 and
            // 2. Only the starting pointers move; the strides stay those of the whole matrices.
            kGroupedBlocks[mr - 1][nr - 1](K, group, alpha, A + m0 * lda, lda, Q + n0 * ldq, ldq, S + n0 * lds, lds,
                                           beta, C + m0 * ldc + n0, ldc);
        }
    }
}

void gemmNT(int64_t M, int64_t N, int64_t K, float alpha, const uint16_t* A, int64_t lda, const uint16_t* B,
            int64_t ldb, float beta, float* C, int64_t ldc) {
    // Columns outside (each group of B rows stays in L1 while every row of A passes).
    for (int64_t n0 = 0; n0 < N; n0 += kNR) {
        const int nr = static_cast<int>(N - n0 < kNR ? N - n0 : kNR);
        for (int64_t m0 = 0; m0 < M; m0 += kMR) {
            const int mr = static_cast<int>(M - m0 < kMR ? M - m0 : kMR);
            // With K 0 the sums are zero and C becomes beta · C.
            kBlocks[mr - 1][nr - 1](K, alpha, A + m0 * lda, lda, B + n0 * ldb, ldb, beta, C + m0 * ldc + n0, ldc);
        }
    }
}

namespace {

// Four rows of A against x, 16 columns at a time; `load` gives 16 float32 weights.
template <class Load>
inline void gemvRows4(int64_t K, Load load, const float* x, float beta, float* y) {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    int64_t k = 0;
    for (; k + 16 <= K; k += 16) {
        const __m512 xv = _mm512_loadu_ps(x + k);
        // load takes row, column and mask and gives zeros outside the mask, so one callable serves
        // the full steps and the tail.
        for (int r = 0; r < 4; ++r) acc[r] = _mm512_fmadd_ps(load(r, k, __mmask16(0xFFFF)), xv, acc[r]);
    }
    if (k < K) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (K - k)) - 1u);
        const __m512 xv = _mm512_maskz_loadu_ps(mask, x + k);
        for (int r = 0; r < 4; ++r) acc[r] = _mm512_fmadd_ps(load(r, k, mask), xv, acc[r]);
    }
    __m128 sums = reduce4(acc[0], acc[1], acc[2], acc[3]);
    if (beta != 0.0f) sums = _mm_fmadd_ps(_mm_loadu_ps(y), _mm_set1_ps(beta), sums);
    _mm_storeu_ps(y, sums);
}

template <class Load>
inline float gemvRow(int64_t K, Load load, const float* x) {
    __m512 acc = _mm512_setzero_ps();
    // Unlike gemvRows4() this keeps the tail in the loop: the mask is full until fewer than 16
    // columns are left. With K 20 the masks cover 16 and 4.
    for (int64_t k = 0; k < K; k += 16) {
        const __mmask16 mask = K - k >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (K - k)) - 1u);
        acc = _mm512_fmadd_ps(load(0, k, mask), _mm512_maskz_loadu_ps(mask, x + k), acc);
    }
    return _mm512_reduce_add_ps(acc);
}

template <class Load>
void gemvAll(int64_t rows, int64_t K, Load load, const float* x, float beta, float* y) {
    int64_t r = 0;
    // Seven rows make one group of four and three single rows. The lambda turns the group's row
    // number, 0 to 3, into a row of A.
    for (; r + 4 <= rows; r += 4)
        gemvRows4(K, [&](int i, int64_t k, __mmask16 m) { return load(r + i, k, m); }, x, beta, y + r);
    for (; r < rows; ++r) {
        float v = gemvRow(K, [&](int, int64_t k, __mmask16 m) { return load(r, k, m); }, x);
        y[r] = beta != 0.0f ? beta * y[r] + v : v;
    }
}

}  // namespace

void gemvF32(int64_t rows, int64_t K, const float* A, int64_t lda, const float* x, float beta, float* y) {
    gemvAll(rows, K, [&](int64_t r, int64_t k, __mmask16 m) { return _mm512_maskz_loadu_ps(m, A + r * lda + k); }, x,
            beta, y);
}

void gemvWidened(int64_t rows, int64_t K, const uint16_t* A, int64_t lda, const float* x, float beta, float* y) {
    gemvAll(
        rows, K,
        [&](int64_t r, int64_t k, __mmask16 m) {
            const __m256i h = _mm256_maskz_loadu_epi16(m, A + r * lda + k);
            // Shifting the 16 bits into the upper half of each 32-bit lane gives back the exact
            // float32, with zeros below.
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        },
        x, beta, y);
}

// ---- panels ----

namespace {

// 32 outputs are two vectors of 16 floats. Twelve rows take 24 accumulators, and with two weight
// vectors and one broadcast input that makes 27 of the 32 registers.
constexpr int64_t kPanel = 32, kRows = 12;

// Rows r0 … r0 + Rows − 1 of a block against one panel: 24 float32 sums in registers
// over all the input pairs, added onto y.
template <int Rows>
void panelKernel(const uint32_t* a, const uint16_t* b, int64_t pairs, float* y, int64_t ldy, int64_t columns) {
    __m512 lo[Rows], hi[Rows];
#pragma GCC unroll 12
    for (int r = 0; r < Rows; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
    for (int64_t t = 0; t < pairs; ++t) {
        // Input pair t spans 64 values: the first 32 hold the weight pairs of outputs 0 to 15, the
        // next 32 those of 16 to 31.
        const __m512bh b0 = loadBf16(b + t * 2 * kPanel), b1 = loadBf16(b + t * 2 * kPanel + kPanel);
        const uint32_t* at = a + t * Rows;
#pragma GCC unroll 12
        for (int r = 0; r < Rows; ++r) {
            // One word is both inputs of the pair, repeated in all lanes, so every output's weight
            // pair meets the same two inputs.
            const __m512bh av = (__m512bh)_mm512_set1_epi32(static_cast<int>(at[r]));
            lo[r] = _mm512_dpbf16_ps(lo[r], av, b0);
            hi[r] = _mm512_dpbf16_ps(hi[r], av, b1);
        }
    }
    addPanelRows<Rows>(lo, hi, y, ldy, columns);
}

using PanelFn = void (*)(const uint32_t*, const uint16_t*, int64_t, float*, int64_t, int64_t);
template <int... R>
constexpr PanelFn panelKernelFor(int rows, std::integer_sequence<int, R...>) {
    constexpr PanelFn table[] = {panelKernel<R + 1>...};
    return table[rows - 1];
}

}  // namespace

// Rounded up to whole panels and pairs: n 40 and cols 5 need 2 panels of 3 pairs of 64, or 384
// values.
int64_t panelValuesBf16(int64_t n, int64_t cols) { return (n + kPanel - 1) / kPanel * ((cols + 1) / 2) * 2 * kPanel; }

// 32 floats from p (n of them, zeros past) as 32 bfloat16 in order.
inline __m512i bf16x32(const float* p, int64_t n) {
    return (__m512i)_mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(firstLanes16(n - 16), p + 16),
                                        _mm512_maskz_loadu_ps(firstLanes16(n), p));
}

void packPanelsBf16(const float* rows, int64_t ld, int64_t n, int64_t cols, uint16_t* panels) {
    // 16 rows × 16 pairs at a time: each row's pairs one vector of words, transposed so
    // that every pair's 16 rows are one store.
    const int64_t pairs = (cols + 1) / 2;
    for (int64_t p = 0; p < (n + kPanel - 1) / kPanel; ++p) {
        uint16_t* panel = panels + p * pairs * 2 * kPanel;
        for (int64_t half = 0; half < 2; ++half) {
            const int64_t first = p * kPanel + 16 * half;
            for (int64_t t0 = 0; t0 < pairs; t0 += 16) {
                __m512 r[16];
                // A row past n isn't read; zeros fill its columns, which the kernel multiplies all
                // the same.
                for (int64_t j = 0; j < 16; ++j)
                    r[j] = first + j < n ? _mm512_castsi512_ps(bf16x32(rows + (first + j) * ld + 2 * t0, cols - 2 * t0))
                                         : _mm512_setzero_ps();
                // After this r[i] holds pair t0 + i of all 16 rows. The values move as 32-bit
                // words, so the two bfloat16 of a pair stay together.
                transpose16(r);
                // When pairs isn't a multiple of 16, the vectors past the last pair are dropped;
                // storing them would overrun the panel.
                for (int64_t t = t0; t < t0 + 16 && t < pairs; ++t)
                    _mm512_storeu_ps(panel + t * 2 * kPanel + 32 * half, r[t - t0]);
            }
        }
    }
}

void packRowBlocksBf16(const float* x, int64_t ld, int64_t rows, int64_t in, const float* bias, float scale,
                       uint32_t* blocks) {
    static_assert(kRows == 12, "the blocks packRowBlocksOf makes");
    const __m512 factor = _mm512_set1_ps(scale);
    packRowBlocksOf(
        rows, (in + 1) / 2,
        [&](int64_t r, int64_t t0) {
            const int64_t k0 = 2 * t0;
            const __mmask16 m0 = firstLanes16(in - k0), m1 = firstLanes16(in - k0 - 16);
            const float* src = x + r * ld;
            __m512 v0 = _mm512_maskz_loadu_ps(m0, src + k0), v1 = _mm512_maskz_loadu_ps(m1, src + k0 + 16);
            // The bias goes on before the scale, giving (x + bias) · scale, and rounding to
            // bfloat16 comes last, once.
            if (bias) {
                v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, bias + k0));
                v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, bias + k0 + 16));
            }
            return (__m512)_mm512_cvtne2ps_pbh(_mm512_mul_ps(v1, factor), _mm512_mul_ps(v0, factor));
        },
        blocks);
}

void multiplyAddPanelsBf16(const uint16_t* panels, int64_t out, int64_t in, const uint32_t* xBlocks, int64_t rows,
                           float* y, int64_t panelBegin, int64_t panelEnd) {
    const int64_t pairs = (in + 1) / 2;
    for (int64_t p = panelBegin; p < panelEnd; ++p) {
        const uint16_t* b = panels + p * pairs * 2 * kPanel;
        // The last panel may hold fewer than 32 outputs: with out 40 the second one has 8. A panel
        // covers its own columns of y, so calls over disjoint panel ranges add to different
        // columns.
        const int64_t col0 = p * kPanel, columns = out - col0 < kPanel ? out - col0 : kPanel;
        for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
            const int64_t n = rows - r0 < kRows ? rows - r0 : kRows;
            // Every earlier row takes pairs words in xBlocks, so a block starts at r0 · pairs
            // whatever its own height. The height is the stride within the block and has to match
            // what packRowBlocksBf16() packed, so rows must be the same in both calls.
            panelKernelFor(static_cast<int>(n), std::make_integer_sequence<int, kRows>{})(
                xBlocks + r0 * pairs, b, pairs, y + r0 * out + col0, out, columns);
        }
    }
}

}  // namespace vocalet::runtime::bf16
