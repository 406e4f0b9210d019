/*
 * Implements the float32 operators of the runtime on row-major data with channels last: matrix
 * products, activations, normalisations, convolutions, an LSTM and table lookup. The functions
 * that take Tensors check shapes and then work through pointer-level routines, which rely on their
 * callers for valid sizes. Large products are cut into pieces for the compute pool, and each piece
 * runs in single-threaded OpenBLAS or in a kernel of the runtime's own. Several loops have an
 * AVX-512 form chosen at run time beside a portable one. The state shared by products is
 * OpenBLAS's setup: its core is settled before main and its thread count at the first product.
 */
#include "runtime/ops.h"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/gemm_bf16.h"
#include "runtime/intrinsics.h"
#if defined(__x86_64__)
#include "runtime/panel_avx512.h"  // firstLanes16
#endif

namespace vocalet::runtime {
namespace {

// OpenBLAS picks its kernels for the CPU when it loads. Under a cap on the CPU's
// features (cpu_features.h) it is made to pick again, for the core of that level:
// SkylakeX for AVX-512 without VNNI or BF16, Haswell for AVX2, and for baseline
// x86-64 Prescott, its smallest x86-64 core (SSE3; it has none for SSE2 alone). Only an OpenBLAS built for every CPU can (Debian's).
// It offers no call for that but reads OPENBLAS_CORETYPE, and setenv while another
// thread may call getenv is undefined: so this runs before main, when the process runs
// no thread of its own (OpenBLAS's idle workers read no environment), and it is told
// in the log at the first product.
enum class BlasCore { Detected, Capped, NotCapped };
// Has a constant initialiser, so it is set before any constructor function runs and capBlasCore's
// result is not overwritten. After main starts it is only read.
BlasCore gBlasCore = BlasCore::Detected;

__attribute__((constructor)) void capBlasCore() {
    const CpuLevel level = cpuLevel();
    // Nothing to cap: the level is the highest one, or it is just what this CPU offers, which
    // OpenBLAS has already detected.
    if (level == CpuLevel::Avx512 || level == cpuLevelOf(detectedCpuFeatures())) return;
    using Hook = void (*)();
    // Looked up at run time rather than linked, so that the program still loads with an OpenBLAS
    // that lacks these entry points. Either one missing leaves the kernels as they are.
    const auto quit = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "gotoblas_dynamic_quit"));
    const auto init = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "gotoblas_dynamic_init"));
    if (!quit || !init) {
        gBlasCore = BlasCore::NotCapped;
        return;
    }
    const char* previous = std::getenv("OPENBLAS_CORETYPE");
    // Copied because setenv below may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    ::setenv("OPENBLAS_CORETYPE",
             level == CpuLevel::Avx512NoVnni ? "SkylakeX"
             : level == CpuLevel::Avx2       ? "Haswell"
                                             : "Prescott",
             1);
    // The order matters: the variable must be set before init reads it, quit must drop the present
    // choice before init makes a new one, and the old value comes back only afterwards, so that
    // later readers and child processes see the environment unchanged.
    quit();
    init();
    if (previous) {
        ::setenv("OPENBLAS_CORETYPE", kept.c_str(), 1);
    } else {
        ::unsetenv("OPENBLAS_CORETYPE");
    }
    gBlasCore = BlasCore::Capped;
}

// OpenBLAS runs single-threaded inside our workers; the pool does the splitting.
void ensureBlasSingleThreaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gBlasCore == BlasCore::NotCapped) logLine("Runtime", "OpenBLAS was built for one CPU; its kernels are not capped");
        openblas_set_num_threads(1);
    });
}

// Below this many multiply-adds a product stays on one thread.
constexpr int64_t kParallelGemmWork = int64_t{1} << 21;

void requireRank(const Tensor& t, int rank, const char* what) {
    if (t.rank() != rank)
        throw Error(std::string(what) + " must have rank " + std::to_string(rank) + ", got shape " +
                    shapeText(t.shape()));
}

// A null pointer passes, since weights and biases are optional in many operators; required vectors
// are passed by address.
void requireVector(const Tensor* t, int64_t n, const char* what) {
    if (t && (t->rank() != 1 || t->dim(0) != n))
        throw Error(std::string(what) + " must have shape [" + std::to_string(n) + "], got " + shapeText(t->shape()));
}

}  // namespace

// ---- matrix products ----

void gemmSerial(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
                int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
    if (M <= 0 || N <= 0) return;
    // With no inner dimension the product is zero and only beta · C remains. A beta of 0 writes
    // zeros instead of multiplying, because C may be uninitialised and 0 · NaN is NaN.
    if (K <= 0) {
        for (int64_t i = 0; i < M; ++i)
            for (int64_t j = 0; j < N; ++j) C[i * ldc + j] = beta == 0.0f ? 0.0f : beta * C[i * ldc + j];
        return;
    }
    ensureBlasSingleThreaded();
    // Sizes and strides are narrowed to blasint, so each must fit that type. With beta 0 BLAS does
    // not read C, which lets callers pass uninitialised memory.
    cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                static_cast<blasint>(M), static_cast<blasint>(N), static_cast<blasint>(K), alpha, A,
                static_cast<blasint>(lda), B, static_cast<blasint>(ldb), beta, C, static_cast<blasint>(ldc));
}

void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc) {
    ComputePool& pool = ComputePool::shared();
    int64_t threads = pool.threads();
    // The threshold is 2^21 multiply-adds: a 128 × 128 × 128 product is exactly that and is split,
    // a 64 × 64 × 64 one is not.
    if (threads <= 1 || M * N * K < kParallelGemmWork) {
        gemmSerial(transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // Column blocks first (each keeps its slice of B in cache), then row blocks.
    const int64_t target = threads * 3;
    // Aims at three tiles per thread, so that uneven tiles even out, with columns at least about
    // 64 wide and rows about 32 high. With 8 threads the target is 24: N = 512 gives 8 column
    // blocks and M = 96 gives 3 row blocks, 24 tiles of 32 × 64.
    int64_t nBlocks = std::clamp<int64_t>(N / 64, 1, target);
    int64_t mBlocks = std::clamp<int64_t>((target + nBlocks - 1) / nBlocks, 1, std::max<int64_t>(M / 32, 1));
    int64_t nStep = (N + nBlocks - 1) / nBlocks;
    // Rounds the width up to whole groups of 16 floats, then recounts the blocks, as fewer may now
    // cover N. For N = 1000 in 15 blocks the step 67 becomes 80, and 13 blocks suffice, the last
    // 40 wide. Without the recount the later tiles would begin past N.
    nStep = (nStep + 15) / 16 * 16;
    nBlocks = (N + nStep - 1) / nStep;
    int64_t mStep = (M + mBlocks - 1) / mBlocks;
    mBlocks = (M + mStep - 1) / mStep;
    // The tiles are disjoint rectangles of C, so they need no lock and beta reaches each element
    // once. K is never split: that would make several tiles add into the same elements.
    pool.parallelFor(static_cast<size_t>(nBlocks * mBlocks), 1, [&](size_t begin, size_t end) {
        for (size_t tile = begin; tile < end; ++tile) {
            // Tiles count along the columns first: with 8 column blocks, tile 10 is column block 2
            // of row block 1.
            int64_t nb = static_cast<int64_t>(tile) % nBlocks, mb = static_cast<int64_t>(tile) / nBlocks;
            int64_t n0 = nb * nStep, m0 = mb * mStep;
            int64_t n = std::min(nStep, N - n0), m = std::min(mStep, M - m0);
            // In a transposed A the rows of the product are columns in memory, so the start moves
            // by m0 elements instead of m0 whole rows; for B it is the reverse.
            const float* a = transA ? A + m0 : A + m0 * lda;
            const float* b = transB ? B + n0 * ldb : B + n0;
            gemmSerial(transA, transB, m, n, K, alpha, a, lda, b, ldb, beta, C + m0 * ldc + n0, ldc);
        }
    });
}

void gemvSerial(bool transA, int64_t rows, int64_t cols, float alpha, const float* A, int64_t lda, const float* x,
                float beta, float* y) {
    if (rows <= 0 || cols <= 0) return;
    ensureBlasSingleThreaded();
    cblas_sgemv(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, static_cast<blasint>(rows),
                static_cast<blasint>(cols), alpha, A, static_cast<blasint>(lda), x, 1, beta, y, 1);
}

namespace {

// Matrix-vector products are bound by memory: big ones are spread so that every
// core streams its own rows; rowsOf(first row, count) does a run of rows.
template <typename RowsOf>
void splitGemvRows(int64_t rows, int64_t cols, const RowsOf& rowsOf) {
    // Stays on the calling thread below 2^18 matrix elements or 64 rows. Above that a piece covers
    // about 2^16 elements but at least 32 rows: 64 rows at 1024 columns, and 32 at 4096, where the
    // division gives only 16.
    if (rows * cols < (int64_t{1} << 18) || rows < 64) {
        rowsOf(0, rows);
        return;
    }
    const size_t grain = static_cast<size_t>(std::max<int64_t>(32, (int64_t{1} << 16) / std::max<int64_t>(cols, 1)));
    parallelFor(static_cast<size_t>(rows), grain, [&](size_t b, size_t e) {
        rowsOf(static_cast<int64_t>(b), static_cast<int64_t>(e - b));
    });
}

}  // namespace

void gemv(int64_t rows, int64_t cols, float alpha, const float* A, int64_t lda, const float* x, float beta, float* y) {
    // With the AVX-512 kernels the rows go through our own loop: OpenBLAS takes a
    // global lock for its buffers on every call, which the pieces below would fight over.
    const bool own = alpha == 1.0f && matmulKernel() != MatmulKernel::Fp32 && matmulKernelSupported(MatmulKernel::Bf16Avx512);
    // A and y advance together by r0 while x is shared whole, so pieces write separate parts of y.
    // gemvF32 takes no alpha, which is why `own` asks for alpha to be 1.
    auto rowsOf = [&](int64_t r0, int64_t n) {
        if (own) {
            bf16::gemvF32(n, cols, A + r0 * lda, lda, x, beta, y + r0);
        } else {
            gemvSerial(false, n, cols, alpha, A + r0 * lda, lda, x, beta, y + r0);
        }
    };
    if (rows <= 0 || cols <= 0) return;
    splitGemvRows(rows, cols, rowsOf);
}

// As gemv with alpha 1, for a matrix stored as bfloat16; x, y and the sums stay float32. Without
// the AVX-512 kernel the weights are widened one by one in the loops below.
void gemvBf16(int64_t rows, int64_t cols, const uint16_t* A, int64_t lda, const float* x, float beta, float* y) {
    if (rows <= 0 || cols <= 0) return;
    const bool own = matmulKernel() != MatmulKernel::Fp32 && matmulKernelSupported(MatmulKernel::Bf16Avx512);
    auto rowsOf = [&](int64_t r0, int64_t n) {
        if (own) {
            bf16::gemvWidened(n, cols, A + r0 * lda, lda, x, beta, y + r0);
            return;
        }
        auto widened = [](uint16_t v) {
            // A bfloat16 is the upper half of a float32, so the shift restores the value exactly:
            // 0x3F80 becomes 0x3F800000, which is 1.0. memcpy moves the bits without breaking the
            // aliasing rules.
            const uint32_t u = static_cast<uint32_t>(v) << 16;
            float w;
            std::memcpy(&w, &u, sizeof w);
            return w;
        };
        // Eight rows at a time, each summed in the order of k exactly as a row alone
        // (the same products and additions, so the same values): their eight chains of
        // additions run side by side instead of each waiting on its own last addition.
        constexpr int64_t kRows = 8;
        int64_t r = r0;
        for (; r + kRows <= r0 + n; r += kRows) {
            const uint16_t* a = A + r * lda;
            float sum[kRows] = {};
            for (int64_t k = 0; k < cols; ++k) {
                const float xk = x[k];
                for (int64_t j = 0; j < kRows; ++j) sum[j] += widened(a[j * lda + k]) * xk;
            }
            // With beta 0 the old y is not read, so whatever it held, NaN included, cannot reach
            // the result.
            for (int64_t j = 0; j < kRows; ++j) y[r + j] = beta != 0.0f ? beta * y[r + j] + sum[j] : sum[j];
        }
        // The up to seven rows left over, summed in the same order of k.
        for (; r < r0 + n; ++r) {
            const uint16_t* a = A + r * lda;
            float sum = 0.0f;
            for (int64_t k = 0; k < cols; ++k) sum += widened(a[k]) * x[k];
            y[r] = beta != 0.0f ? beta * y[r] + sum : sum;
        }
    };
    splitGemvRows(rows, cols, rowsOf);
}

Tensor matmul(const Tensor& a, const Tensor& b) {
    requireRank(a, 2, "matmul left operand");
    requireRank(b, 2, "matmul right operand");
    if (a.dim(1) != b.dim(0))
        throw Error("matmul of " + shapeText(a.shape()) + " and " + shapeText(b.shape()) + ": inner sizes differ");
    int64_t M = a.dim(0), K = a.dim(1), N = b.dim(1);
    Tensor c({M, N});
    gemm(false, false, M, N, K, 1.0f, a.data(), K, b.data(), N, 0.0f, c.data(), N);
    return c;
}

// Computes x · weightᵀ + bias over the last axis, with weight as [out, in]. The leading axes are
// flattened into rows: an input [2, 5, 64] is treated as 10 rows of 64 and keeps its leading axes
// in the result.
Tensor linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
    requireRank(weight, 2, "linear weight");
    if (x.rank() < 1 || x.dim(-1) != weight.dim(1))
        throw Error("linear input " + shapeText(x.shape()) + " does not match weight " + shapeText(weight.shape()));
    int64_t out = weight.dim(0), in = weight.dim(1);
    requireVector(bias, out, "linear bias");
    // The lower bound of 1 avoids a division by zero when the input axis is empty.
    int64_t rows = static_cast<int64_t>(x.size()) / std::max<int64_t>(in, 1);
    Shape shape = x.shape();
    shape.back() = out;
    Tensor y = Tensor::uninitialized(shape);
    if (bias) {
        // Each output row starts as a copy of the bias and the product is added with beta 1.
        // Without a bias beta is 0, which overwrites the uninitialised memory; the two choices
        // must stay in step.
        for (int64_t r = 0; r < rows; ++r) std::memcpy(y.data() + r * out, bias->data(), out * sizeof(float));
    }
    gemm(false, true, rows, out, in, 1.0f, x.data(), in, weight.data(), in, bias ? 1.0f : 0.0f, y.data(), out);
    return y;
}

// ---- element-wise ----

VOCALET_VECTORIZED(reluInPlace, (std::span<float> x), (x)) {
    float* p = x.data();
    size_t n = x.size();
    for (size_t i = 0; i < n; ++i) p[i] = p[i] > 0.0f ? p[i] : 0.0f;
}

namespace {

// x / (1 + e^−x) is x · σ(x), which needs one exponential and one division.
VOCALET_VECTORIZED(siluSpan, (float* p, size_t n), (p, n)) {
    for (size_t i = 0; i < n; ++i) p[i] = p[i] / (1.0f + fastExp(-p[i]));
}

#if defined(__x86_64__)
// v · σ(x) in AVX-512, for siluSpan (v = x) and gluRow: e^−x as fastExp finds it (the
// same clamp, reduction and polynomial, the power of two applied by vscalefps), and
// 1 / (1 + e^−x) from the 14-bit reciprocal and one Newton step instead of a
// division, which the compiled loops pay for three times over (their masked forms).
__attribute__((target("avx512f"))) inline __m512 timesSigmoidAvx512(__m512 v, __m512 x) {
    // Limits −x to a range in which its exponential is a finite, normal float.
    const __m512 t = _mm512_min_ps(_mm512_max_ps(_mm512_sub_ps(_mm512_setzero_ps(), x), _mm512_set1_ps(-87.33654f)),
                                   _mm512_set1_ps(88.37626f));
    // Splits t into k · ln 2 + r with k the nearest integer, so that |r| is at most about 0.35 and
    // a short polynomial is enough. For t = 1, 1.4427 rounds to k = 1 and r = 0.3069; e^r =
    // 1.3591, doubled, gives 2.718.
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, a large one with few bits and a small correction. A single
    // rounded constant would cost r its last bits when k is large.
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693145751953125f), t);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.428606765330187045e-06f), r);
    // The Taylor series of e^r up to r^6 / 720, evaluated from the highest power down.
    __m512 q = _mm512_fmadd_ps(_mm512_set1_ps(1.0f / 720.0f), r, _mm512_set1_ps(1.0f / 120.0f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f / 24.0f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f / 6.0f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(0.5f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f));
    q = _mm512_fmadd_ps(q, r, _mm512_set1_ps(1.0f));
    const __m512 d = _mm512_add_ps(_mm512_set1_ps(1.0f), _mm512_scalef_ps(q, k));
    // The estimate has a relative error of up to 2^−14. The step y · (2 − d · y) squares it to
    // about 2^−28, below float's own rounding.
    __m512 y = _mm512_rcp14_ps(d);
    y = _mm512_mul_ps(y, _mm512_fnmadd_ps(d, y, _mm512_set1_ps(2.0f)));
    return _mm512_mul_ps(v, y);
}

__attribute__((target("avx512f"))) inline __m512 siluAvx512(__m512 x) { return timesSigmoidAvx512(x, x); }

__attribute__((target("avx512f"))) void siluSpanAvx512(float* p, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(p + i, siluAvx512(_mm512_loadu_ps(p + i)));
    // The last 1 to 15 values go through masked loads and stores, so nothing past the span is read
    // or written.
    if (i < n) {
        const __mmask16 m = firstLanes16(static_cast<int64_t>(n - i));
        _mm512_mask_storeu_ps(p + i, m, siluAvx512(_mm512_maskz_loadu_ps(m, p + i)));
    }
}
#endif

}  // namespace

void siluInPlace(std::span<float> x) {
#if defined(__x86_64__)
    if (cpuHasAvx512f()) {
        siluSpanAvx512(x.data(), x.size());
        return;
    }
#endif
    siluSpan(x.data(), x.size());
}

VOCALET_VECTORIZED(sigmoidInPlace, (std::span<float> x), (x)) {
    float* p = x.data();
    size_t n = x.size();
    for (size_t i = 0; i < n; ++i) p[i] = 1.0f / (1.0f + fastExp(-p[i]));
}

void tanhInPlace(std::span<float> x) {
    for (float& v : x) v = std::tanh(v);
}

namespace {

// Below this many values an element-wise step stays on the calling thread.
constexpr size_t kElementwiseGrain = 16384;

// The exact GELU, 0.5 · x · (1 + erf(x / √2)), not the tanh approximation; the constant is 1 / √2.
VOCALET_VECTORIZED(geluErfSpan, (float* p, size_t n), (p, n)) {
    for (size_t i = 0; i < n; ++i) p[i] = 0.5f * p[i] * (1.0f + fastErf(p[i] * 0.70710678118654752f));
}

}  // namespace

// Each value depends on itself alone, so the span can be cut anywhere and the pieces write
// separate parts of it.
void geluErfInPlace(std::span<float> x) {
    float* p = x.data();
    parallelFor(x.size(), kElementwiseGrain, [p](size_t b, size_t e) { geluErfSpan(p + b, e - b); });
}

Tensor relu(Tensor x) {
    reluInPlace(x.values());
    return x;
}

Tensor silu(Tensor x) {
    siluInPlace(x.values());
    return x;
}

Tensor geluErf(Tensor x) {
    geluErfInPlace(x.values());
    return x;
}

// ---- row-wise ----

namespace {

// Reductions keep partial results, one per vector lane, so that the loops vectorise:
// the compiler does not reorder float additions of one accumulator. Over rows of
// hundreds of values (a layer norm's) four vectors' worth of them, so that four
// additions are under way at once rather than each waiting on the last.
constexpr int64_t kLanes = 16;
constexpr int64_t kWide = 4 * kLanes;

// The values that do not fill a group of 16 are summed on their own, then the lanes are added. The
// result can differ in its last bits from a plain left-to-right sum.
inline float sumRow(const float* x, int64_t n) {
    float acc[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int64_t l = 0; l < kLanes; ++l) acc[l] += x[i + l];
    float s = 0.0f;
    for (; i < n; ++i) s += x[i];
    for (int64_t l = 0; l < kLanes; ++l) s += acc[l];
    return s;
}

// Takes 64 values at a time, then 16, then one: a row of 100 is one step of 64, two of 16 and four
// single values. Shorter rows skip the first loop and still come out right.
inline float longRowSum(const float* x, int64_t n) {
    float a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
    int64_t i = 0;
    for (; i + kWide <= n; i += kWide)
        for (int64_t l = 0; l < kLanes; ++l) {
            a0[l] += x[i + l];
            a1[l] += x[i + kLanes + l];
            a2[l] += x[i + 2 * kLanes + l];
            a3[l] += x[i + 3 * kLanes + l];
        }
    for (; i + kLanes <= n; i += kLanes)
        for (int64_t l = 0; l < kLanes; ++l) a0[l] += x[i + l];
    float s = 0.0f;
    for (; i < n; ++i) s += x[i];
    for (int64_t l = 0; l < kLanes; ++l) s += (a0[l] + a1[l]) + (a2[l] + a3[l]);
    return s;
}

// Σ (x − c)².
inline float sumSquaredDeviations(const float* x, int64_t n, float c) {
    float a0[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {}, a3[kLanes] = {};
    int64_t i = 0;
    for (; i + kWide <= n; i += kWide)
        for (int64_t l = 0; l < kLanes; ++l) {
            const float d0 = x[i + l] - c, d1 = x[i + kLanes + l] - c, d2 = x[i + 2 * kLanes + l] - c,
                        d3 = x[i + 3 * kLanes + l] - c;
            a0[l] += d0 * d0;
            a1[l] += d1 * d1;
            a2[l] += d2 * d2;
            a3[l] += d3 * d3;
        }
    for (; i + kLanes <= n; i += kLanes)
        for (int64_t l = 0; l < kLanes; ++l) {
            const float d = x[i + l] - c;
            a0[l] += d * d;
        }
    float s = 0.0f;
    for (; i < n; ++i) s += (x[i] - c) * (x[i] - c);
    for (int64_t l = 0; l < kLanes; ++l) s += (a0[l] + a1[l]) + (a2[l] + a3[l]);
    return s;
}

// Largest value; NaN never wins (−∞ for a row of NaN or an empty row).
inline float maxRow(const float* x, int64_t n) {
    float acc[kLanes];
    for (int64_t l = 0; l < kLanes; ++l) acc[l] = -std::numeric_limits<float>::infinity();
    int64_t i = 0;
    // The new value stands on the left of the comparison, which is false for NaN, so the lane
    // keeps its earlier maximum. Swapping the operands would let NaN through.
    for (; i + kLanes <= n; i += kLanes)
        for (int64_t l = 0; l < kLanes; ++l) acc[l] = x[i + l] > acc[l] ? x[i + l] : acc[l];
    float m = -std::numeric_limits<float>::infinity();
    for (; i < n; ++i) m = x[i] > m ? x[i] : m;
    for (int64_t l = 0; l < kLanes; ++l) m = acc[l] > m ? acc[l] : m;
    return m;
}

}  // namespace

// Subtracting the maximum makes the largest exponent 0, so no exponential overflows, and does not
// change the ratios. For [1, 2, 3] the exponentials of −2, −1, 0 are 0.135, 0.368, 1, with sum
// 1.503, giving 0.090, 0.245, 0.665.
VOCALET_VECTORIZED(softmaxRow, (float* p, int64_t n), (p, n)) {
    float m = maxRow(p, n);
    // A row of nothing but −∞, as a full mask gives, would otherwise compute −∞ − (−∞) = NaN. An
    // empty row also arrives here with −∞.
    if (!std::isfinite(m)) m = 0.0f;
    for (int64_t i = 0; i < n; ++i) p[i] = fastExp(p[i] - m);
    float sum = sumRow(p, n);
    // A sum of zero gives a factor of zero instead of an infinite one.
    float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int64_t i = 0; i < n; ++i) p[i] *= inv;
}

namespace {

// Normalises one row by its own mean and variance, dividing by n, not n − 1. Both are complete
// before the first write and y[i] needs only x[i], so x and y may be the same row. eps inside the
// root keeps a constant row finite: its deviations are 0, and so the output is just beta.
VOCALET_VECTORIZED(layerNormRow, (const float* x, float* y, int64_t n, const float* gamma, const float* beta,
                                     float eps), (x, y, n, gamma, beta, eps)) {
    const float mean = longRowSum(x, n) / static_cast<float>(n);
    const float var = sumSquaredDeviations(x, n, mean) / static_cast<float>(n);
    float inv = 1.0f / std::sqrt(var + eps);
    // The case with both vectors has a loop of its own, without tests of the pointers inside it.
    if (gamma && beta) {
        for (int64_t i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
    } else {
        for (int64_t i = 0; i < n; ++i) {
            float v = (x[i] - mean) * inv;
            if (gamma) v *= gamma[i];
            if (beta) v += beta[i];
            y[i] = v;
        }
    }
}

VOCALET_VECTORIZED(gluRowPortable, (const float* x, float* y, int64_t c), (x, y, c)) {
    for (int64_t i = 0; i < c; ++i) y[i] = x[i] / (1.0f + fastExp(-x[c + i]));
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void gluRowAvx512(const float* x, float* y, int64_t c) {
    int64_t i = 0;
    for (; i + 16 <= c; i += 16)
        _mm512_storeu_ps(y + i, timesSigmoidAvx512(_mm512_loadu_ps(x + i), _mm512_loadu_ps(x + c + i)));
    if (i < c) {
        // The mask covers both loads: the gates lie at the end of the row, so a full load there
        // would read past it.
        const __mmask16 m = firstLanes16(c - i);
        _mm512_mask_storeu_ps(y + i, m,
                              timesSigmoidAvx512(_mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, x + c + i)));
    }
}
#endif

// One row's gated half: x[0, c) · σ(x[c, 2c)).
void gluRow(const float* x, float* y, int64_t c) {
#if defined(__x86_64__)
    if (cpuHasAvx512f()) {
        gluRowAvx512(x, y, c);
        return;
    }
#endif
    gluRowPortable(x, y, c);
}

// Rows per piece, for about 16384 values each: 32 rows of 512 columns, and a single row from 16384
// columns up. The inner bound guards against zero columns.
size_t rowGrain(int64_t cols) { return static_cast<size_t>(std::max<int64_t>(1, 16384 / std::max<int64_t>(cols, 1))); }

}  // namespace

// `ld` is the distance between row starts. It may exceed cols, and the values between the rows are
// then left alone.
void softmaxRows(float* x, int64_t rows, int64_t cols, int64_t ld) {
    parallelFor(static_cast<size_t>(rows), rowGrain(cols), [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) softmaxRow(x + static_cast<int64_t>(r) * ld, cols);
    });
}

Tensor softmax(Tensor x) {
    if (x.rank() < 1) throw Error("softmax needs at least one axis");
    int64_t cols = x.dim(-1);
    // An empty last axis is skipped, as there is nothing to normalise and the row count would
    // divide by zero.
    if (cols > 0) softmaxRows(x.data(), static_cast<int64_t>(x.size()) / cols, cols, cols);
    return x;
}

// Rows lie one after the other with no gap, unlike softmaxRows. gamma and beta may each be null.
void layerNormRows(const float* x, float* y, int64_t rows, int64_t cols, const float* gamma, const float* beta,
                   float eps) {
    parallelFor(static_cast<size_t>(rows), rowGrain(cols), [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
            int64_t off = static_cast<int64_t>(r) * cols;
            layerNormRow(x + off, y + off, cols, gamma, beta, eps);
        }
    });
}

Tensor layerNorm(const Tensor& x, const Tensor* gamma, const Tensor* beta, float eps) {
    if (x.rank() < 1) throw Error("layer norm needs at least one axis");
    int64_t cols = x.dim(-1);
    requireVector(gamma, cols, "layer norm weight");
    requireVector(beta, cols, "layer norm bias");
    Tensor y = Tensor::uninitialized(x.shape());
    if (cols > 0)
        layerNormRows(x.data(), y.data(), static_cast<int64_t>(x.size()) / cols, cols, gamma ? gamma->data() : nullptr,
                      beta ? beta->data() : nullptr, eps);
    return y;
}

// An input row has 2 · channels values and an output row has `channels`, hence the two different
// offsets.
void gluRows(const float* x, float* y, int64_t rows, int64_t channels) {
    parallelFor(static_cast<size_t>(rows), rowGrain(channels), [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
            int64_t i = static_cast<int64_t>(r);
            gluRow(x + i * 2 * channels, y + i * channels, channels);
        }
    });
}

Tensor glu(const Tensor& x) {
    if (x.rank() < 1 || x.dim(-1) % 2 != 0)
        throw Error("GLU needs an even last axis, got shape " + shapeText(x.shape()));
    int64_t c = x.dim(-1) / 2;
    Shape shape = x.shape();
    shape.back() = c;
    Tensor y = Tensor::uninitialized(shape);
    if (c > 0) gluRows(x.data(), y.data(), static_cast<int64_t>(x.size()) / (2 * c), c);
    return y;
}

// Uses the given statistics and computes none from x. Everything is folded into one scale and one
// shift per channel: with mean 2, variance 4, gamma 3, beta 1 and a negligible eps, scale is 3 / 2
// = 1.5 and shift is 1 − 2 · 1.5 = −2, so 4 becomes 4, the same as (4 − 2) / 2 · 3 + 1.
void batchNormInPlace(Tensor& x, const Tensor& mean, const Tensor& var, const Tensor* gamma, const Tensor* beta,
                      float eps) {
    if (x.rank() < 1) throw Error("batch norm needs at least one axis");
    int64_t c = x.dim(-1);
    requireVector(&mean, c, "batch norm mean");
    requireVector(&var, c, "batch norm variance");
    requireVector(gamma, c, "batch norm weight");
    requireVector(beta, c, "batch norm bias");
    std::vector<float> scale(static_cast<size_t>(c)), shift(static_cast<size_t>(c));
    for (int64_t i = 0; i < c; ++i) {
        float s = 1.0f / std::sqrt(var[i] + eps);
        if (gamma) s *= (*gamma)[i];
        scale[i] = s;
        shift[i] = (beta ? (*beta)[i] : 0.0f) - mean[i] * s;
    }
    int64_t rows = c ? static_cast<int64_t>(x.size()) / c : 0;
    float* p = x.data();
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < c; ++i) p[r * c + i] = p[r * c + i] * scale[i] + shift[i];
}

// ---- convolutions ----

int64_t convOutputSize(int64_t inSize, int64_t kernel, int stride, int padding, int dilation) {
    // The reach of the kernel in the input: 3 taps at dilation 2 span 5 values. For input 100,
    // kernel 3, stride 2, padding 1 and no dilation, the result is (102 − 3) / 2 + 1 = 50.
    int64_t span = static_cast<int64_t>(dilation) * (kernel - 1) + 1;
    int64_t padded = inSize + 2 * static_cast<int64_t>(padding);
    // Needed because integer division rounds toward zero: for input 2, kernel 3 and stride 2 the
    // formula would give −1 / 2 + 1 = 1, an output that reads past the input.
    if (padded < span) return 0;
    return (padded - span) / stride + 1;
}

namespace {

// 16 floats, read and written where they lie (unaligned, any type's memory).
typedef float Floats16 __attribute__((vector_size(64), aligned(4), may_alias));
#define VOCALET_AT16(p) (*reinterpret_cast<Floats16*>(p))
#define VOCALET_IN16(p) (*reinterpret_cast<const Floats16*>(p))

// The taps of one output position of a convolution, added in registers 128 channels
// at a time (eight independent sums, enough to keep both multiply-add units busy), so
// that y is written once however many taps there are, from `start` (the bias, y
// itself, or zeros when null) and, with `relu`, clamped at zero:
//   y[0, n) = start + Σ_j w[j][0, n) · x[j][0, n)   (one input channel per output channel)
//   y[0, n) = start + Σ_j w[j][0, n) · s[j]          (every input value to all outputs)
// PerChannel picks the first form.
template <bool PerChannel>
__attribute__((always_inline)) inline void addTaps(float* y, const float* start, const float* const* w,
                                                   const void* x, int64_t taps, int64_t n, bool relu) {
    // Only the pointer that fits PerChannel is ever followed; the other is the same address under
    // the wrong type.
    const float* const* xv = static_cast<const float* const*>(x);  // PerChannel: a row per tap
    const float* xs = static_cast<const float*>(x);                 // else: a value per tap
    const Floats16 zero = {};
    int64_t c = 0;
    for (; c + 128 <= n; c += 128) {
        Floats16 a[8];
        // `start` is read in full for this block before y is stored, which is what allows y itself
        // as the start.
        for (int v = 0; v < 8; ++v) a[v] = start ? VOCALET_IN16(start + c + 16 * v) : zero;
        for (int64_t j = 0; j < taps; ++j) {
            const float* wj = w[j] + c;
            if constexpr (PerChannel) {
                const float* xj = xv[j] + c;
                for (int v = 0; v < 8; ++v) a[v] += VOCALET_IN16(wj + 16 * v) * VOCALET_IN16(xj + 16 * v);
            } else {
                const float sj = xs[j];
                for (int v = 0; v < 8; ++v) a[v] += VOCALET_IN16(wj + 16 * v) * sj;
            }
        }
        // Clamping comes after the last tap of this call. A caller that spreads its taps over
        // several calls must ask for it in the final one only.
        if (relu)
            for (int v = 0; v < 8; ++v) a[v] = a[v] > zero ? a[v] : zero;
        for (int v = 0; v < 8; ++v) VOCALET_AT16(y + c + 16 * v) = a[v];
    }
    // What the blocks of 128 leave: 150 channels are one block of 128, one of 16 and six single
    // channels in the last loop.
    for (; c + 16 <= n; c += 16) {
        Floats16 a = start ? VOCALET_IN16(start + c) : zero;
        for (int64_t j = 0; j < taps; ++j) {
            if constexpr (PerChannel) {
                a += VOCALET_IN16(w[j] + c) * VOCALET_IN16(xv[j] + c);
            } else {
                a += VOCALET_IN16(w[j] + c) * xs[j];
            }
        }
        if (relu) a = a > zero ? a : zero;
        VOCALET_AT16(y + c) = a;
    }
    for (; c < n; ++c) {
        float a = start ? start[c] : 0.0f;
        for (int64_t j = 0; j < taps; ++j) a += w[j][c] * (PerChannel ? xv[j][c] : xs[j]);
        y[c] = relu ? std::max(a, 0.0f) : a;
    }
}
VOCALET_VECTORIZED(multiplyAddTaps, (float* y, const float* start, const float* const* w, const float* const* x,
                                        int64_t taps, int64_t n, bool relu), (y, start, w, x, taps, n, relu)) {
    addTaps<true>(y, start, w, x, taps, n, relu);
}
VOCALET_VECTORIZED(scaledAddTaps, (float* y, const float* start, const float* const* w, const float* x,
                                      int64_t taps, int64_t n, bool relu), (y, start, w, x, taps, n, relu)) {
    addTaps<false>(y, start, w, x, taps, n, relu);
}
#undef VOCALET_AT16
#undef VOCALET_IN16

#if defined(__x86_64__)
// One output row of a depthwise KH × KW convolution over the channels [c0, c1), in
// blocks of 32: each block's tap weights stay in registers along the whole row, so
// every output takes one load per multiply-add (the loops over positions outside
// reload the weights at every position). `rows` are the KH input rows it reads (null
// above or below the image), wt [KH · KW, C], bias or null; clamped at zero with
// `relu`. A 1-D convolution is the row of an image one row high.
template <int KH, int KW>
__attribute__((target("avx512f"))) void depthwiseRow(const float* const* rows, int64_t inW, int64_t C, int64_t c0,
                                                     int64_t c1, const float* wt, const float* bias, int strideW,
                                                     int padW, int64_t outW, bool relu, float* y) {
    const __m512 zero = _mm512_setzero_ps();
    // Loads and stores are whole vectors without masks, so c1 − c0 must be a multiple of 32.
    for (int64_t c = c0; c < c1; c += 32) {
        // The largest shapes used here, 3 × 3 and 1 × 9, take 18 registers for weights. With two
        // sums, two biases and a zero they fit in the 32 that AVX-512 has; a much larger kernel
        // would spill to memory.
        __m512 w0[KH * KW], w1[KH * KW];
        for (int k = 0; k < KH * KW; ++k) {
            w0[k] = _mm512_loadu_ps(wt + k * C + c);
            w1[k] = _mm512_loadu_ps(wt + k * C + c + 16);
        }
        const __m512 b0 = bias ? _mm512_loadu_ps(bias + c) : zero, b1 = bias ? _mm512_loadu_ps(bias + c + 16) : zero;
        for (int64_t ow = 0; ow < outW; ++ow) {
            __m512 a0 = b0, a1 = b1;
            const int64_t iw0 = ow * strideW - padW;
            // Spares the column test at most positions. For width 10, 3 taps, stride 1 and padding
            // 1, positions 1 to 8 are inside, while 0 starts at column −1 and 9 would need column
            // 10.
            const bool inside = iw0 >= 0 && iw0 + KW <= inW;  // every column of the taps in the image
#pragma GCC unroll 8
            for (int kh = 0; kh < KH; ++kh) {
                // A row outside the image is skipped, which equals padding with zeros; so are
                // single columns below.
                if (!rows[kh]) continue;
                const float* xr = rows[kh] + c;
#pragma GCC unroll 32
                for (int kw = 0; kw < KW; ++kw) {
                    const int64_t iw = iw0 + kw;
                    if (!inside && (iw < 0 || iw >= inW)) continue;
                    a0 = _mm512_fmadd_ps(w0[kh * KW + kw], _mm512_loadu_ps(xr + iw * C), a0);
                    a1 = _mm512_fmadd_ps(w1[kh * KW + kw], _mm512_loadu_ps(xr + iw * C + 16), a1);
                }
            }
            if (relu) {
                a0 = _mm512_max_ps(a0, zero);
                a1 = _mm512_max_ps(a1, zero);
            }
            _mm512_storeu_ps(y + ow * C + c, a0);
            _mm512_storeu_ps(y + ow * C + c + 16, a1);
        }
    }
}

using DepthwiseRow = void (*)(const float* const*, int64_t, int64_t, int64_t, int64_t, const float*, const float*, int,
                              int, int64_t, bool, float*);
// The 1-D kernel for K taps, or null where there is none.
DepthwiseRow depthwiseRowFor(int64_t K) {
    switch (K) {
        case 3: return depthwiseRow<1, 3>;
        case 5: return depthwiseRow<1, 5>;
        case 7: return depthwiseRow<1, 7>;
        case 9: return depthwiseRow<1, 9>;
        default: return nullptr;
    }
}
#endif

}  // namespace

// Input is [length, channels], weight [out channels, taps, in channels per group] and the output
// [positions, out channels]. Three routes follow, in this order: the register kernel for common
// depthwise shapes, a general depthwise loop, and a matrix product over gathered patches for all
// else.
Tensor conv1d(const Tensor& input, const Tensor& weight, const Tensor* bias, int stride, int padding, int groups,
              int dilation) {
    requireRank(input, 2, "conv1d input");
    requireRank(weight, 3, "conv1d weight");
    if (stride < 1 || dilation < 1 || padding < 0 || groups < 1) throw Error("conv1d: invalid stride, padding or groups");
    int64_t L = input.dim(0), cin = input.dim(1);
    int64_t cout = weight.dim(0), K = weight.dim(1), cinG = weight.dim(2);
    if (cin % groups != 0 || cout % groups != 0 || cin / groups != cinG)
        throw Error("conv1d weight " + shapeText(weight.shape()) + " does not match input " +
                    shapeText(input.shape()) + " with " + std::to_string(groups) + " groups");
    requireVector(bias, cout, "conv1d bias");
    int64_t lout = convOutputSize(L, K, stride, padding, dilation);
    Tensor y = Tensor::uninitialized({lout, cout});
#if defined(__x86_64__)
    // Depthwise, stride 1, channels in blocks of 32: the weights held in registers.
    if (DepthwiseRow row = depthwiseRowFor(K);
        row && groups == cin && cout == cin && cinG == 1 && stride == 1 && dilation == 1 && cin % 32 == 0 &&
        lout > 0 && cpuHasAvx512f()) {
        // Weights arrive with the taps of a channel together; here they are turned so that the
        // channels of a tap are together, as the kernel loads 16 channels at once.
        std::vector<float> wt(static_cast<size_t>(K * cin));
        for (int64_t c = 0; c < cin; ++c)
            for (int64_t k = 0; k < K; ++k) wt[k * cin + c] = weight.data()[c * K + k];
        const float* b = bias ? bias->data() : nullptr;
        const float* rows[1] = {input.data()};
        // Splits the channels, not the positions: each piece runs along the whole sequence for its
        // blocks of 32 and so loads their weights once. Pieces write different channels of the
        // same output rows and never overlap. 256 channels make 8 units.
        parallelFor(static_cast<size_t>(cin / 32), 1, [&](size_t first, size_t last) {
            row(rows, L, cin, static_cast<int64_t>(first) * 32, static_cast<int64_t>(last) * 32, wt.data(), b, 1,
                static_cast<int>(padding), lout, false, y.data());
        });
        // Returns before the bias is filled in below, since the kernel itself starts every output
        // from the bias.
        return y;
    }
#endif
    // Both remaining routes add to y, so each row must first hold the bias or zeros.
    for (int64_t t = 0; t < lout; ++t) {
        if (bias) {
            std::memcpy(y.row(t), bias->data(), cout * sizeof(float));
        } else {
            std::fill(y.row(t), y.row(t) + cout, 0.0f);
        }
    }
    if (lout == 0 || cout == 0) return y;
    const float* x = input.data();
    if (groups == cin && cout == cin && cinG == 1) {
        // Depthwise: weights as [K, C] so that every tap is one vector multiply-add.
        std::vector<float> wt(static_cast<size_t>(K * cin));
        for (int64_t c = 0; c < cin; ++c)
            for (int64_t k = 0; k < K; ++k) wt[k * cin + c] = weight.data()[c * K + k];
        parallelFor(static_cast<size_t>(lout), rowGrain(cin * K), [&](size_t b, size_t e) {
            // One set of lists per piece, so that threads do not share them.
            std::vector<const float*> w(static_cast<size_t>(K)), xs(static_cast<size_t>(K));
            for (size_t tt = b; tt < e; ++tt) {
                int64_t t = static_cast<int64_t>(tt), count = 0;
                for (int64_t k = 0; k < K; ++k) {
                    // With stride 2 and padding 1, position 0 asks for inputs −1, 0, 1 and
                    // position 3 for 5, 6, 7. Inputs outside the sequence are left out of the
                    // lists, which equals zero padding, so count can be less than K.
                    int64_t src = t * stride - padding + k * dilation;
                    if (src < 0 || src >= L) continue;
                    w[static_cast<size_t>(count)] = wt.data() + k * cin;
                    xs[static_cast<size_t>(count++)] = x + src * cin;
                }
                // y is its own start, as it already holds the bias; a position without taps just
                // keeps it.
                multiplyAddTaps(y.row(t), y.row(t), w.data(), xs.data(), count, cin, false);
            }
        });
        return y;
    }
    int64_t coutG = cout / groups;
    int64_t cols = K * cinG;
    // im2col per group, in blocks of output rows to bound the scratch.
    const int64_t block = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(cols, 1));
    // Reused for all groups and blocks. A block has as many output rows as fit in 2^20 floats, 4
    // MiB: 3 taps of 512 channels are 1536 columns, so 682 rows. At least one row is taken,
    // however wide.
    std::vector<float> patch;
    for (int64_t g = 0; g < groups; ++g) {
        // The filters of a group are coutG consecutive rows of the weight, each `cols` values long
        // in the order tap, then channel. The patches below must use the same order.
        const float* wg = weight.data() + g * coutG * cols;
        for (int64_t t0 = 0; t0 < lout; t0 += block) {
            int64_t rows = std::min(block, lout - t0);
            // Clears the whole block each time: taps outside the input are skipped below and must
            // count as zeros, not as values of the block before.
            patch.assign(static_cast<size_t>(rows * cols), 0.0f);
            for (int64_t r = 0; r < rows; ++r) {
                int64_t t = t0 + r;
                for (int64_t k = 0; k < K; ++k) {
                    int64_t src = t * stride - padding + k * dilation;
                    if (src < 0 || src >= L) continue;
                    std::memcpy(patch.data() + r * cols + k * cinG, x + src * cin + g * cinG, cinG * sizeof(float));
                }
            }
            // The stride is the full cout while the start is shifted by the group's first channel,
            // so each group fills its own columns of the shared output rows. beta 1 keeps the bias
            // already there.
            gemm(false, true, rows, coutG, cols, 1.0f, patch.data(), cols, wg, cols, 1.0f,
                 y.data() + t0 * cout + g * coutG, cout);
        }
    }
    return y;
}

// Computes output rows [outRow0, outRow0 + outRows) from a buffer that may hold only part of the
// image, rows [inRow0, inRow0 + inRowsHeld) out of inH, so an image can be processed in bands.
// `output` points at the first row of the band, not of the image. The route depends on the shape:
// depthwise, few input channels, pointwise, or patches and a matrix product.
void conv2dRows(const float* input, int64_t inRow0, int64_t inRowsHeld, int64_t inH, int64_t inW, int64_t inC,
                const float* weight, int64_t outC, int64_t kH, int64_t kW, const float* bias,
                const Conv2dOptions& o, int64_t outRow0, int64_t outRows, float* output) {
    const int64_t groups = o.groups;
    const int64_t outW = convOutputSize(inW, kW, o.strideW, o.padW);
    const int64_t cinG = inC / groups, coutG = outC / groups;
    const int64_t rowValues = inW * inC;
    // Tells two cases apart. A row outside the image is padding and gives null; a row inside the
    // image but not in the buffer is a caller's mistake and throws, since treating it as zeros
    // would give wrong results unnoticed.
    auto heldRow = [&](int64_t r) -> const float* {
        if (r < 0 || r >= inH) return nullptr;
        if (r < inRow0 || r >= inRow0 + inRowsHeld) throw std::logic_error("conv2dRows: input row not held");
        return input + (r - inRow0) * rowValues;
    };
    const int64_t outPositions = outRows * outW;
    if (outPositions == 0 || outC == 0) return;
    // The products below start every output from the bias, and clamp it at the end.
    auto startFromBias = [&] {
        for (int64_t p = 0; p < outPositions; ++p) {
            float* y = output + p * outC;
            if (bias) {
                std::memcpy(y, bias, outC * sizeof(float));
            } else {
                std::fill(y, y + outC, 0.0f);
            }
        }
    };
    auto clamp = [&] {
        // For the routes that end in gemm, which cannot clamp by itself; the others pass o.relu to
        // their kernels.
        if (o.relu) reluInPlace(std::span<float>(output, static_cast<size_t>(outPositions * outC)));
    };

    // Visits every output position, in parallel over output rows: fn(y, taps, x, count)
    // with y the output's channels, the `count` kernel taps (tap = kh * kW + kw) whose
    // input lies inside the image, and the input's channels at each of them.
    auto forEachPosition = [&](auto&& fn) {
        parallelFor(static_cast<size_t>(outRows), 1, [&](size_t b, size_t e) {
            std::vector<int64_t> taps(static_cast<size_t>(kH * kW));
            std::vector<const float*> xs(static_cast<size_t>(kH * kW));
            for (size_t rr = b; rr < e; ++rr) {
                const int64_t oh = outRow0 + static_cast<int64_t>(rr);
                for (int64_t ow = 0; ow < outW; ++ow) {
                    int64_t count = 0;
                    for (int64_t kh = 0; kh < kH; ++kh) {
                        // With 3 kernel rows, stride 1 and padding 1, output row 0 asks for rows
                        // −1, 0 and 1; the first is null and its taps are left out.
                        const float* src = heldRow(oh * o.strideH - o.padH + kh);
                        if (!src) continue;
                        for (int64_t kw = 0; kw < kW; ++kw) {
                            const int64_t iw = ow * o.strideW - o.padW + kw;
                            if (iw < 0 || iw >= inW) continue;
                            taps[static_cast<size_t>(count)] = kh * kW + kw;
                            xs[static_cast<size_t>(count++)] = src + iw * inC;
                        }
                    }
                    // Called even when count is 0, since the output is uninitialised and must
                    // still get its bias.
                    fn(output + (static_cast<int64_t>(rr) * outW + ow) * outC, taps.data(), xs.data(), count);
                }
            }
        });
    };
    if (groups == inC && outC == inC && cinG == 1) {
        // Depthwise: taps as [kH, kW, C].
        std::vector<float> wt(static_cast<size_t>(kH * kW * inC));
        // From [C, kH · kW] to [kH · kW, C], so that a tap's weights lie beside each other over
        // the channels.
        for (int64_t c = 0; c < inC; ++c)
            for (int64_t k = 0; k < kH * kW; ++k) wt[k * inC + c] = weight[c * kH * kW + k];
#if defined(__x86_64__)
        if (kH == 3 && kW == 3 && inC % 32 == 0 && cpuHasAvx512f()) {
            // 3 × 3 over blocks of 32 channels, the weights in registers along each row.
            parallelFor(static_cast<size_t>(outRows), 1, [&](size_t b, size_t e) {
                for (size_t rr = b; rr < e; ++rr) {
                    const int64_t oh = outRow0 + static_cast<int64_t>(rr);
                    const float* rows[3];
                    for (int64_t kh = 0; kh < 3; ++kh) rows[kh] = heldRow(oh * o.strideH - o.padH + kh);
                    // Every call covers all channels of one output row, because the work is split
                    // by rows here. Rows above or below the image are passed as null.
                    depthwiseRow<3, 3>(rows, inW, inC, 0, inC, wt.data(), bias, o.strideW, o.padW, outW, o.relu,
                                       output + static_cast<int64_t>(rr) * outW * inC);
                }
            });
            return;
        }
#endif
        forEachPosition([&](float* y, const int64_t* taps, const float* const* xs, int64_t count) {
            // A fixed array on the stack; kernels with more taps are done in rounds of 64. A 9 × 9
            // kernel has 81 taps: 64, then 17.
            const float* w[64];
            int64_t j0 = 0;
            // Runs at least once, so a position without taps is still written from the bias.
            do {
                const int64_t m = std::min<int64_t>(64, count - j0);
                for (int64_t j = 0; j < m; ++j) w[j] = wt.data() + taps[j0 + j] * inC;
                // The first round starts from the bias and later ones from the partial sum in y.
                // Only the last round clamps: cutting off a negative partial sum would change the
                // total.
                multiplyAddTaps(y, j0 ? y : bias, w, xs + j0, m, inC, o.relu && j0 + m == count);
                j0 += m;
            } while (j0 < count);
        });
        return;
    }
    if (groups == 1 && inC <= 4) {
        // Few input channels (a spectrogram as an image): every tap and input channel
        // scales a row of weights over the output channels.
        const int64_t taps = kH * kW * inC;
        // Turned from one row of weights per output channel to one row per pair of tap and input
        // channel, each running over the outputs.
        std::vector<float> wt(static_cast<size_t>(taps * outC));
        for (int64_t oc = 0; oc < outC; ++oc)
            for (int64_t k = 0; k < taps; ++k) wt[k * outC + oc] = weight[oc * taps + k];
        forEachPosition([&](float* y, const int64_t* tapList, const float* const* xs, int64_t count) {
            const float* w[64];
            float v[64];
            int64_t m = 0, done = 0;
            const int64_t all = count * inC;
            for (int64_t j = 0; j < count; ++j)
                for (int64_t ci = 0; ci < inC; ++ci) {
                    w[m] = wt.data() + (tapList[j] * inC + ci) * outC;
                    v[m++] = xs[j][ci];
                    // Hands over the collected terms when the arrays are full or none are left. A
                    // 5 × 5 kernel on 4 channels has 100 terms inside the image: 64, then 36 that
                    // start from y and are clamped.
                    if (m == 64 || done + m == all) {
                        scaledAddTaps(y, done ? y : bias, w, v, m, outC, o.relu && done + m == all);
                        done += m, m = 0;
                    }
                }
            // With no tap inside the image the loop above never reached its call, so the bias is
            // written here.
            if (all == 0) scaledAddTaps(y, bias, w, v, 0, outC, o.relu);
        });
        return;
    }
    if (groups == 1 && kH == 1 && kW == 1 && o.strideH == 1 && o.strideW == 1 && o.padH == 0 && o.padW == 0) {
        // Pointwise: one product over all positions when every row is held.
        startFromBias();
        // All wanted rows must lie both in the image and in the buffer; then they are contiguous
        // and one product serves. outW equals inW here, as there is neither padding nor stride.
        if (outRow0 >= 0 && outRow0 + outRows <= inH && outRow0 >= inRow0 && outRow0 + outRows <= inRow0 + inRowsHeld) {
            gemm(false, true, outRows * inW, outC, inC, 1.0f, input + (outRow0 - inRow0) * rowValues, inC, weight, inC,
                 1.0f, output, outC);
            clamp();
            return;
        }
        for (int64_t rr = 0; rr < outRows; ++rr) {
            const float* src = heldRow(outRow0 + rr);
            // A row outside the image has no input and keeps the bias.
            if (!src) continue;
            gemm(false, true, inW, outC, inC, 1.0f, src, inC, weight, inC, 1.0f, output + rr * outW * outC, outC);
        }
        clamp();
        return;
    }
    // Any other shape: each output position becomes one row of `cols` input values, multiplied
    // with the group's filters.
    const int64_t cols = kH * kW * cinG;
    const int64_t block = std::max<int64_t>(1, (int64_t{1} << 20) / std::max<int64_t>(cols * outW, 1));
    // Scratch for a block of output rows, about 2^20 floats. With a 3 × 3 kernel on 32 channels
    // and 80 output columns, a row takes 288 · 80 = 23040 values, so a block is 45 rows.
    std::vector<float> patch;
    startFromBias();
    for (int64_t g = 0; g < groups; ++g) {
        const float* wg = weight + g * coutG * cols;
        for (int64_t r0 = 0; r0 < outRows; r0 += block) {
            int64_t rows = std::min(block, outRows - r0);
            // Zeroed for each block, because taps outside the image are skipped and their places
            // must not keep older values.
            patch.assign(static_cast<size_t>(rows * outW * cols), 0.0f);
            for (int64_t rr = 0; rr < rows; ++rr) {
                int64_t oh = outRow0 + r0 + rr;
                for (int64_t kh = 0; kh < kH; ++kh) {
                    const float* src = heldRow(oh * o.strideH - o.padH + kh);
                    if (!src) continue;
                    for (int64_t ow = 0; ow < outW; ++ow) {
                        // A patch is ordered by kernel row, kernel column, channel, the same as
                        // the weight's last three axes.
                        float* dst = patch.data() + ((rr * outW + ow) * cols) + kh * kW * cinG;
                        for (int64_t kw = 0; kw < kW; ++kw) {
                            int64_t iw = ow * o.strideW - o.padW + kw;
                            if (iw < 0 || iw >= inW) continue;
                            std::memcpy(dst + kw * cinG, src + iw * inC + g * cinG, cinG * sizeof(float));
                        }
                    }
                }
            }
            // Writes only the group's coutG columns and steps by outC, adding to the bias set
            // before the loop.
            gemm(false, true, rows * outW, coutG, cols, 1.0f, patch.data(), cols, wg, cols, 1.0f,
                 output + r0 * outW * outC + g * coutG, outC);
        }
    }
    clamp();
}

Tensor conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dOptions& o) {
    requireRank(input, 3, "conv2d input");
    requireRank(weight, 4, "conv2d weight");
    // Checked before the sizes below, which divide by the group count and the strides.
    if (o.strideH < 1 || o.strideW < 1 || o.padH < 0 || o.padW < 0 || o.groups < 1)
        throw Error("conv2d: invalid stride, padding or groups");
    int64_t H = input.dim(0), W = input.dim(1), cin = input.dim(2);
    int64_t cout = weight.dim(0), kH = weight.dim(1), kW = weight.dim(2), cinG = weight.dim(3);
    if (cin % o.groups != 0 || cout % o.groups != 0 || cin / o.groups != cinG)
        throw Error("conv2d weight " + shapeText(weight.shape()) + " does not match input " +
                    shapeText(input.shape()) + " with " + std::to_string(o.groups) + " groups");
    requireVector(bias, cout, "conv2d bias");
    int64_t outH = convOutputSize(H, kH, o.strideH, o.padH), outW = convOutputSize(W, kW, o.strideW, o.padW);
    Tensor y = Tensor::uninitialized({outH, outW, cout});
    // The whole image is held, from row 0 with H rows, so heldRow has nothing to refuse.
    conv2dRows(input.data(), 0, H, H, W, cin, weight.data(), cout, kH, kW, bias ? bias->data() : nullptr, o, 0, outH,
               y.data());
    return y;
}

// ---- recurrent ----

namespace {

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// `gates` holds four runs of H values before activation: input gate, forget gate, candidate,
// output gate; weights and bias must use this order. Each cell is read before it is written, so
// cIn and cOut may be the same array. With all gates 0 and a cell of 2, the cell becomes 0.5 · 2 +
// 0.5 · 0 = 1 and the output 0.5 · tanh(1) = 0.381.
void lstmGates(const LstmLayer& layer, const float* cIn, float* hOut, float* cOut, const float* gates) {
    const int64_t H = layer.hiddenSize;
    for (int64_t j = 0; j < H; ++j) {
        float i = sigmoid(gates[j]);
        float f = sigmoid(gates[H + j]);
        float g = std::tanh(gates[2 * H + j]);
        float o = sigmoid(gates[3 * H + j]);
        float c = f * cIn[j] + i * g;
        cOut[j] = c;
        hOut[j] = o * std::tanh(c);
    }
}

}  // namespace

// Runs one time step. `gates` is scratch of 4 · H values from the caller, filled with the bias and
// then with the products added by beta 1. hIn is last read before hOut is written, so they may be
// the same array.
void lstmStep(const LstmLayer& layer, const float* x, const float* hIn, const float* cIn, float* hOut, float* cOut,
              float* gates) {
    const int64_t H = layer.hiddenSize;
    if (layer.bias) {
        std::memcpy(gates, layer.bias, 4 * H * sizeof(float));
    } else {
        std::fill(gates, gates + 4 * H, 0.0f);
    }
    // The bfloat16 form keeps input and hidden weights side by side in one matrix of in + H
    // columns, so a single product does the work of two.
    if (layer.wxh) {
        const int64_t in = layer.inputSize;
        // Kept per thread, so that later steps of the same or a smaller size allocate nothing.
        thread_local std::vector<float> joined;
        joined.resize(static_cast<size_t>(in + H));
        // Input first, hidden state second: the order must match the columns of wxh.
        std::copy_n(x, in, joined.begin());
        std::copy_n(hIn, H, joined.begin() + in);
        gemvBf16(4 * H, in + H, layer.wxh, in + H, joined.data(), 1.0f, gates);
    } else {
        gemv(4 * H, layer.inputSize, 1.0f, layer.wx, layer.inputSize, x, 1.0f, gates);
        gemv(4 * H, H, 1.0f, layer.wh, H, hIn, 1.0f, gates);
    }
    lstmGates(layer, cIn, hOut, cOut, gates);
}

// Runs a whole sequence and returns the output of every step. h and c go in as the starting state
// and come out as the state after the last step, so a longer sequence can be continued in parts.
Tensor lstm(const Tensor& xs, const Tensor& wx, const Tensor& wh, const Tensor* bias, Tensor& h, Tensor& c) {
    requireRank(xs, 2, "LSTM input");
    requireRank(wx, 2, "LSTM input weight");
    requireRank(wh, 2, "LSTM hidden weight");
    int64_t T = xs.dim(0), in = xs.dim(1), H = wh.dim(1);
    if (wx.dim(0) != 4 * H || wx.dim(1) != in || wh.dim(0) != 4 * H)
        throw Error("LSTM weights " + shapeText(wx.shape()) + ", " + shapeText(wh.shape()) +
                    " do not match input " + shapeText(xs.shape()));
    requireVector(bias, 4 * H, "LSTM bias");
    requireVector(&h, H, "LSTM hidden state");
    requireVector(&c, H, "LSTM cell state");
    LstmLayer layer{wx.data(), wh.data(), bias ? bias->data() : nullptr, in, H};
    // Input contributions of all steps in one product.
    Tensor gatesAll = Tensor::uninitialized({T, 4 * H});
    for (int64_t t = 0; t < T; ++t) {
        if (bias) {
            std::memcpy(gatesAll.row(t), bias->data(), 4 * H * sizeof(float));
        } else {
            std::fill(gatesAll.row(t), gatesAll.row(t) + 4 * H, 0.0f);
        }
    }
    // The input's share does not depend on the state, so it is computed for all steps at once. The
    // hidden share needs the output of the step before and has to wait for the loop.
    gemm(false, true, T, 4 * H, in, 1.0f, xs.data(), in, wx.data(), in, 1.0f, gatesAll.data(), 4 * H);
    Tensor out = Tensor::uninitialized({T, H});
    for (int64_t t = 0; t < T; ++t) {
        float* gates = gatesAll.row(t);
        gemv(4 * H, H, 1.0f, wh.data(), H, h.data(), 1.0f, gates);
        // Updates h and c in place, which is right only after the product above has finished
        // reading h.
        lstmGates(layer, c.data(), h.data(), c.data(), gates);
        std::memcpy(out.row(t), h.data(), H * sizeof(float));
    }
    return out;
}

// ---- lookup and reduction ----

Tensor embedding(const Tensor& table, std::span<const int64_t> ids) {
    requireRank(table, 2, "embedding table");
    int64_t V = table.dim(0), D = table.dim(1);
    Tensor out = Tensor::uninitialized({static_cast<int64_t>(ids.size()), D});
    for (size_t i = 0; i < ids.size(); ++i) {
        // Checked before the row is addressed, since a bad id would point outside the table.
        if (ids[i] < 0 || ids[i] >= V)
            throw Error("embedding id " + std::to_string(ids[i]) + " outside [0, " + std::to_string(V) + ")");
        std::memcpy(out.row(static_cast<int64_t>(i)), table.row(ids[i]), D * sizeof(float));
    }
    return out;
}

// Returns the first index of the largest value: [NaN, 2, 5, 5] gives 2, as NaN is skipped and an
// equal value does not replace the earlier one. An empty span gives −1.
int64_t argmax(std::span<const float> values) {
    int64_t best = -1;
    float bestValue = 0.0f;
    for (size_t i = 0; i < values.size(); ++i) {
        float v = values[i];
        if (std::isnan(v)) continue;
        // The test of `best` lets the first number in whatever its size; against the initial 0
        // alone, a row of negative values would find nothing.
        if (best < 0 || v > bestValue) {
            best = static_cast<int64_t>(i);
            bestValue = v;
        }
    }
    // All values were NaN: index 0 is returned, so a span that is not empty yields a valid index.
    if (best < 0 && !values.empty()) best = 0;
    return best;
}

}  // namespace vocalet::runtime
