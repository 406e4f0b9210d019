#pragma once
// Matrix products in bfloat16 with float32 accumulation, for CPUs with AVX-512 BF16
// (gemm_bf16_avx512.cpp, compiled for that instruction set alone). Call these only
// when matmulKernel() is MatmulKernel::Bf16Avx512. bfloat16 values are the upper
// 16 bits of a float32, held as uint16_t.
#include <cstdint>

namespace vocalet::runtime::bf16 {

// out[i] = x[i] rounded to the nearest bfloat16 (ties to even), n values.
void fromFloats(const float* x, int64_t n, uint16_t* out);

// One row of 4- or 8-bit MLX codes q as the centred codes q − 8 or q − 128, bfloat16
// integers (exact).
void codesRow4(const uint32_t* words, int64_t in, uint16_t* out);
void codesRow8(const uint32_t* words, int64_t in, uint16_t* out);

// C[M, N] = alpha · A · Wᵀ + beta · C with W[n, k] = S[n, k / group] · Q[n, k]: Q the
// codes as bfloat16 integers [N, K] (ldq), S the scales [N, K / group] (lds), group a
// multiple of 32 that divides K. The weights are never rounded; only A is bfloat16.
// (An affine bias per group is the caller's: a float32 product of the inputs' group
// sums with the biases.)
void gemmNTGrouped(int64_t M, int64_t N, int64_t K, int64_t group, float alpha, const uint16_t* A, int64_t lda,
                   const uint16_t* Q, int64_t ldq, const float* S, int64_t lds, float beta, float* C, int64_t ldc);

// C[M, N] = alpha · A · Bᵀ + beta · C, with A [M, K] and B [N, K] row-major bfloat16
// (leading dimensions lda, ldb) and C float32 (ldc). With beta 0, C is only written.
void gemmNT(int64_t M, int64_t N, int64_t K, float alpha, const uint16_t* A, int64_t lda, const uint16_t* B,
            int64_t ldb, float beta, float* C, int64_t ldc);

// Matrix-vector products in float32 for the same CPUs (the decoder's step-wise
// products): y[r] = Σ_k A[r, k] · x[k] + beta · y[r] for r < rows, with A [rows, K]
// (leading dimension lda) float32, or bfloat16 widened exactly to float32.
void gemvF32(int64_t rows, int64_t K, const float* A, int64_t lda, const float* x, float beta, float* y);
void gemvWidened(int64_t rows, int64_t K, const uint16_t* A, int64_t lda, const float* x, float beta, float* y);

// The panel layout of runtime/packed_linear_kernels.h in bfloat16, two inputs to a
// 32-bit word so that vdpbf16ps takes them at once. A weight [n, cols] (row stride ld)
// is ⌈n / 32⌉ panels of ⌈cols / 2⌉ pairs × 64 values: input pair t of row 32p + j at
// t · 64 + 2j (+ 1 for the odd input), zero past the last row and input; rounded to
// nearest, ties to even.
int64_t panelValuesBf16(int64_t n, int64_t cols);
void packPanelsBf16(const float* rows, int64_t ld, int64_t n, int64_t cols, uint16_t* panels);
// x [rows, in] (row stride ld), `bias` added when given and times `scale`, as blocks of
// up to 12 rows: block r0 holds the pair t of row r0 + r as the word r0 · ⌈in / 2⌉ + t · n + r.
void packRowBlocksBf16(const float* x, int64_t ld, int64_t rows, int64_t in, const float* bias, float scale,
                       uint32_t* blocks);
// y [rows, out] (rows of `out` values) += x · weightᵀ over the panels [panelBegin, panelEnd).
void multiplyAddPanelsBf16(const uint16_t* panels, int64_t out, int64_t in, const uint32_t* xBlocks, int64_t rows,
                           float* y, int64_t panelBegin, int64_t panelEnd);

}  // namespace vocalet::runtime::bf16
