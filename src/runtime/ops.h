#pragma once
// Operations of the array layer on float32 tensors. Matrix products run through
// OpenBLAS's cblas_sgemm, spread over the compute pool (OpenBLAS itself is kept
// single-threaded so that concurrent callers do not fight over its threads).
// Layouts follow the weight files: linear weights [out, in]; 1-D convolutions
// take channels-last input [L, C] and weights [out, K, in/groups]; 2-D
// convolutions take [H, W, C] input and weights [out, kH, kW, in/groups].
#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>

#include "runtime/tensor.h"

namespace vocalet::runtime {

// ---- matrix products ----

// C[M,N] = alpha * op(A) * op(B) + beta * C, row-major, with op(X) = X or Xᵀ;
// split over the compute pool when large enough.
void gemm(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A, int64_t lda,
          const float* B, int64_t ldb, float beta, float* C, int64_t ldc);
// The same on the calling thread only.
void gemmSerial(bool transA, bool transB, int64_t M, int64_t N, int64_t K, float alpha, const float* A,
                int64_t lda, const float* B, int64_t ldb, float beta, float* C, int64_t ldc);
// y = alpha * A x + beta * y, A row-major [rows, cols]; large ones split by rows over
// the compute pool.
void gemv(int64_t rows, int64_t cols, float alpha, const float* A, int64_t lda, const float* x, float beta, float* y);
// y = A x + beta * y with A bfloat16 [rows, cols] (lda), widened exactly to float32;
// float32 products and sums. Large ones split by rows like gemv.
void gemvBf16(int64_t rows, int64_t cols, const uint16_t* A, int64_t lda, const float* x, float beta, float* y);
// y = alpha * op(A) x + beta * y on the calling thread only.
void gemvSerial(bool transA, int64_t rows, int64_t cols, float alpha, const float* A, int64_t lda, const float* x,
                float beta, float* y);

// a [M, K] × b [K, N].
Tensor matmul(const Tensor& a, const Tensor& b);
// x [..., in] × weightᵀ (+ bias), weight [out, in], bias [out] or none.
Tensor linear(const Tensor& x, const Tensor& weight, const Tensor* bias = nullptr);

// ---- element-wise and row-wise ----

// Exponential with a relative error below 4e-7, written so that loops calling it vectorise.
inline float fastExp(float x);
// Error function with an absolute error below 5e-7, likewise written to vectorise.
inline float fastErf(float x);

void reluInPlace(std::span<float> x);
void siluInPlace(std::span<float> x);       // x · σ(x)
void geluErfInPlace(std::span<float> x);    // 0.5 · x · (1 + erf(x / √2)), large spans split over the compute pool
void sigmoidInPlace(std::span<float> x);
void tanhInPlace(std::span<float> x);
Tensor relu(Tensor x);
Tensor silu(Tensor x);
Tensor geluErf(Tensor x);

// Softmax of one row in place, on the calling thread.
void softmaxRow(float* x, int64_t n);
// Softmax over each row of a [rows, cols] block, in place.
void softmaxRows(float* x, int64_t rows, int64_t cols, int64_t ld);
// Softmax over the last axis.
Tensor softmax(Tensor x);

// Layer normalisation of each row over its `cols` values: (x − mean) / √(var + eps) · gamma + beta,
// with the biased variance. gamma and beta may be null (1 and 0). x and y may be the same.
void layerNormRows(const float* x, float* y, int64_t rows, int64_t cols, const float* gamma, const float* beta,
                   float eps);
// Layer normalisation over the last axis; gamma and beta [last] or none.
Tensor layerNorm(const Tensor& x, const Tensor* gamma, const Tensor* beta, float eps = 1e-5f);

// Gated linear unit over the last axis: first half ⊙ σ(second half).
Tensor glu(const Tensor& x);
void gluRows(const float* x, float* y, int64_t rows, int64_t channels);  // x [rows, 2·channels]

// Batch normalisation with running statistics over the last axis (channels), in place.
void batchNormInPlace(Tensor& x, const Tensor& mean, const Tensor& var, const Tensor* gamma, const Tensor* beta,
                      float eps = 1e-5f);

// ---- convolutions ----

// input [L, Cin], weight [Cout, K, Cin/groups], bias [Cout] or none; zero padding on both
// sides. Depthwise (groups == Cin == Cout) takes a direct path.
Tensor conv1d(const Tensor& input, const Tensor& weight, const Tensor* bias, int stride = 1, int padding = 0,
              int groups = 1, int dilation = 1);

struct Conv2dOptions {
    int strideH = 1, strideW = 1;
    int padH = 0, padW = 0;
    int groups = 1;
    bool relu = false;  // outputs clamped at zero (a ReLU after the convolution)
};
// input [H, W, Cin], weight [Cout, kH, kW, Cin/groups], bias [Cout] or none.
Tensor conv2d(const Tensor& input, const Tensor& weight, const Tensor* bias, const Conv2dOptions& options);

// Output size of a convolution along one axis.
int64_t convOutputSize(int64_t inSize, int64_t kernel, int stride, int padding, int dilation = 1);

// Rows [outRow0, outRow0 + outRows) of a 2-D convolution whose full input has `inH` rows.
// `input` holds rows [inRow0, inRow0 + inRowsHeld) of that input, each W·Cin values; rows
// outside [0, inH) are padding and read as zero; every other row the output needs must be held.
// `output` receives outRows × outW × Cout values.
void conv2dRows(const float* input, int64_t inRow0, int64_t inRowsHeld, int64_t inH, int64_t inW, int64_t inC,
                const float* weight, int64_t outC, int64_t kH, int64_t kW, const float* bias,
                const Conv2dOptions& options, int64_t outRow0, int64_t outRows, float* output);

// ---- recurrent ----

// One LSTM layer: gates = Wx·x + Wh·h + bias in the order i, f, g, o;
// c' = σ(f)⊙c + σ(i)⊙tanh(g), h' = σ(o)⊙tanh(c'). wx [4H, in], wh [4H, H], bias [4H] or null.
struct LstmLayer {
    const float* wx = nullptr;
    const float* wh = nullptr;
    const float* bias = nullptr;
    int64_t inputSize = 0;
    int64_t hiddenSize = 0;
    // When set, used by lstmStep instead of wx and wh: [Wx | Wh] as bfloat16
    // [4 · hidden, input + hidden] (half the bytes to stream for every step).
    const uint16_t* wxh = nullptr;
};
// One step. `gates` is scratch of 4H values; hOut/cOut may alias hIn/cIn.
void lstmStep(const LstmLayer& layer, const float* x, const float* hIn, const float* cIn, float* hOut, float* cOut,
              float* gates);
// Runs the layer over xs [T, in] from the state (h, c) [H] each (updated to the last step);
// returns the outputs [T, H].
Tensor lstm(const Tensor& xs, const Tensor& wx, const Tensor& wh, const Tensor* bias, Tensor& h, Tensor& c);

// ---- lookup and reduction ----

// Rows of table [V, D] for each id; an id outside [0, V) throws vocalet::Error.
Tensor embedding(const Tensor& table, std::span<const int64_t> ids);
// Index of the first largest value (NaN never wins); -1 for an empty span.
int64_t argmax(std::span<const float> values);

// ---- inline definitions ----

inline float fastExp(float x) {
    // e^x = 2^k · e^r with k = round(x / ln 2) and |r| ≤ ln 2 / 2; e^r by a degree-6
    // polynomial. Plain arithmetic only, so that loops calling it vectorise.
    // Written so that NaN fails both tests and lands on the lower bound like any
    // other input below the range (the float-to-int step below needs a finite k).
    x = x > -87.33654f ? x : -87.33654f;
    x = x < 88.37626f ? x : 88.37626f;
    const float shifter = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
    float k = (x * 1.44269504088896341f + shifter) - shifter;
    float r = x - k * 0.693145751953125f;
    r = r - k * 1.428606765330187045e-06f;
    float p = 1.0f / 720.0f;
    p = p * r + 1.0f / 120.0f;
    p = p * r + 1.0f / 24.0f;
    p = p * r + 1.0f / 6.0f;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    int32_t e = static_cast<int32_t>(k);
    // k reaches 128 at the top of the range: apply the scale in two halves.
    int32_t e1 = e >> 1, e2 = e - e1;
    float s1 = std::bit_cast<float>(static_cast<uint32_t>(e1 + 127) << 23);
    float s2 = std::bit_cast<float>(static_cast<uint32_t>(e2 + 127) << 23);
    return p * s1 * s2;
}

inline float fastErf(float x) {
    // A rational approximation odd in x on [-4, 4]; outside it erf is ±1 in float.
    // NaN passes both tests unchanged and stays NaN.
    x = x < -4.0f ? -4.0f : x;
    x = x > 4.0f ? 4.0f : x;
    const float x2 = x * x;
    float p = -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 - 2.10102402082508e-06f;
    p = p * x2 - 5.69250639462346e-05f;
    p = p * x2 - 7.34990630326855e-04f;
    p = p * x2 - 2.95459980854025e-03f;
    p = p * x2 - 1.60960333262415e-02f;
    float q = -1.45660718464996e-05f;
    q = q * x2 - 2.13374055278905e-04f;
    q = q * x2 - 1.68282697438203e-03f;
    q = q * x2 - 7.37332916720468e-03f;
    q = q * x2 - 1.42647390514189e-02f;
    return x * p / q;
}

}  // namespace vocalet::runtime
