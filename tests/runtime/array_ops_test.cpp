// Each operation of the array layer against a plain reference loop on small random inputs.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "support/cpu_affinity.h"
#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/ops.h"

namespace vocalet::runtime {
namespace {

// The generator is seeded afresh on each call, so the same shape and seed give the same values
// again; tests rely on this to rebuild an operand and to fail reproducibly. The storage starts
// uninitialized and the loop fills all of it.
Tensor randomTensor(Shape shape, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    Tensor t = Tensor::uninitialized(std::move(shape));
    for (float& v : t.values()) v = dist(rng);
    return t;
}

// The ASSERT macros return from this helper alone: after a size mismatch or the first bad element
// the calling test carries on with its next statement.
void expectNear(const Tensor& got, const std::vector<float>& want, float tol, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
        // The bound is absolute for small values and relative for large ones. With tol 1e-4, a
        // wanted 0.2 may be off by 1e-4 and a wanted -500 by 0.05.
        float bound = tol * std::max(1.0f, std::fabs(want[i]));
        ASSERT_NEAR(got[i], want[i], bound) << what << " at " << i;
    }
}

TEST(Gemm, MatchesReferenceForEveryTransposeAndSize) {
    struct Case {
        // ta and tb say whether a and b are stored transposed. The result is M x N, and K is the
        // length summed over.
        bool ta, tb;
        int64_t M, N, K;
    };
    // The larger cases are split over the compute pool.
    const Case cases[] = {{false, false, 3, 5, 7},     {false, true, 4, 1, 9},      {true, false, 6, 6, 2},
                          {true, true, 1, 8, 5},       {false, true, 70, 130, 300}, {true, false, 129, 67, 257},
                          {false, false, 200, 300, 64}, {true, true, 33, 500, 200}};
    uint32_t seed = 1;
    for (const auto& c : cases) {
        // A transposed operand is stored with its sides swapped, so that its transpose has the
        // shape the product needs: for {true, false, 6, 6, 2}, a is held as 2 x 6 and b as 2 x 6.
        Tensor a = randomTensor(c.ta ? Shape{c.K, c.M} : Shape{c.M, c.K}, seed++);
        Tensor b = randomTensor(c.tb ? Shape{c.N, c.K} : Shape{c.K, c.N}, seed++);
        // The output starts with random values because beta is 2 here: its old contents are part
        // of the result.
        Tensor y = randomTensor({c.M, c.N}, seed++);
        std::vector<float> want(y.size());
        for (int64_t i = 0; i < c.M; ++i)
            for (int64_t j = 0; j < c.N; ++j) {
                // Summing in double keeps the reference's own rounding far below the tolerance,
                // even over K = 300 terms.
                double s = 0;
                for (int64_t k = 0; k < c.K; ++k) {
                    float av = c.ta ? a.at(k, i) : a.at(i, k);
                    float bv = c.tb ? b.at(j, k) : b.at(k, j);
                    s += static_cast<double>(av) * bv;
                }
                // This must be computed before the gemm call, which overwrites the y read here.
                want[i * c.N + j] = static_cast<float>(0.5 * s + 2.0 * y.at(i, j));
            }
        // The strides are the stored row lengths, which depend on the transpose flags: K for a
        // plain a and M for a transposed one, N for a plain b and K for a transposed one.
        gemm(c.ta, c.tb, c.M, c.N, c.K, 0.5f, a.data(), c.ta ? c.M : c.K, b.data(), c.tb ? c.K : c.N, 2.0f, y.data(),
             c.N);
        expectNear(y, want, 1e-4f, "gemm " + std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K));
    }
}

TEST(Gemm, MatrixVectorProductsSmallAndSplit) {
    for (auto [rows, cols] : {std::pair<int64_t, int64_t>{5, 7}, {2560, 640}, {1030, 640}}) {
        // The matrix is three columns wider than the product uses, so its row stride is cols + 3.
        // A kernel that stepped by cols would be right for row 0 and wrong from row 1 on.
        Tensor a = randomTensor({rows, cols + 3}, 20), x = randomTensor({cols}, 21), y = randomTensor({rows}, 22);
        std::vector<float> want(rows);
        for (int64_t r = 0; r < rows; ++r) {
            double s = 0;
            for (int64_t k = 0; k < cols; ++k) s += double(a.at(r, k)) * x[k];
            // The factors are 2 for the product and -1 for the old y, so both scalings are
            // exercised, including a negative one.
            want[r] = static_cast<float>(2.0 * s - y[r]);
        }
        gemv(rows, cols, 2.0f, a.data(), cols + 3, x.data(), -1.0f, y.data());
        expectNear(y, want, 1e-4f, "gemv " + std::to_string(rows));
    }
}

// A float32 value cut to the bfloat16 above it.
float truncateToBf16(float f) { return std::bit_cast<float>(std::bit_cast<uint32_t>(f) & 0xFFFF0000u); }
// Keeps the upper half of the float: 1.0f is 0x3F800000 and becomes 0x3F80. It cuts rather than
// rounds, which makes it agree with truncateToBf16: shifting the result back by 16 gives the same
// float.
uint16_t bf16Bits(float f) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(f) >> 16); }

// y = A x + beta·y with float32 weights and with bfloat16 ones widened to float32, on
// both kernels, small (one thread) and split, with row and column tails.
TEST(Gemm, MatrixVectorProductsOfFloatAndBf16WeightsOnEveryKernel) {
    for (MatmulKernel kernel : supportedMatmulKernels()) {
        // The kernel choice is tied to the lifetime of this named local, one pass of the loop; a
        // temporary would be gone before the products run.
        ScopedMatmulKernel use(kernel);
        // Neither 5, 1030 and 67 rows nor 7 and 643 columns divide by 8, which leaves the tails,
        // while 2560 x 1280 and the 16 columns come out even.
        for (auto [rows, cols] : {std::pair<int64_t, int64_t>{5, 7}, {2560, 1280}, {1030, 643}, {67, 16}}) {
            for (float beta : {0.0f, 1.0f}) {
                Tensor a = randomTensor({rows, cols + 3}, 30), x = randomTensor({cols}, 31), y = randomTensor({rows}, 32);
                // A kernel that computed 0 * y[0] + sum would return NaN for row 0, and the
                // comparison would fail.
                if (beta == 0.0f) y.values()[0] = std::nanf("");  // beta 0 does not read y
                std::vector<uint16_t> a16(static_cast<size_t>(rows * (cols + 3)));
                // The whole storage is converted, spare columns included, so the bfloat16 matrix
                // has the same stride of cols + 3 as the float32 one.
                for (size_t i = 0; i < a16.size(); ++i) a16[i] = bf16Bits(a[i]);
                std::vector<float> want(rows), want16(rows);
                for (int64_t r = 0; r < rows; ++r) {
                    double s = 0, s16 = 0;
                    for (int64_t k = 0; k < cols; ++k) {
                        s += double(a.at(r, k)) * x[k];
                        s16 += double(truncateToBf16(a.at(r, k))) * x[k];
                    }
                    // The condition keeps the NaN of y[0] out of the reference, as 0 * NaN is NaN.
                    // Adding y[r] unscaled is enough because beta is either 0 or 1 in this test.
                    want[r] = static_cast<float>(s + (beta ? y[r] : 0.0));
                    want16[r] = static_cast<float>(s16 + (beta ? y[r] : 0.0));
                }
                const std::string what = std::string(matmulKernelName(kernel)) + " " + std::to_string(rows) + "x" +
                                         std::to_string(cols) + " beta " + std::to_string(beta);
                // Both products write over their y, so each starts from its own copy of the same
                // vector.
                Tensor y32 = y, y16 = y;
                gemv(rows, cols, 1.0f, a.data(), cols + 3, x.data(), beta, y32.data());
                expectNear(y32, want, 1e-4f, "gemv " + what);
                // This is held against the sums over cut weights, not the original ones: cutting
                // changes a weight by up to nearly 1 part in 128, far more than the tolerance of
                // 1e-4.
                gemvBf16(rows, cols, a16.data(), cols + 3, x.data(), beta, y16.data());
                expectNear(y16, want16, 1e-4f, "gemvBf16 " + what);
            }
        }
    }
}

// Where no bfloat16 instructions serve it (float32 products, or a CPU without them),
// each row of a bfloat16 matrix-vector product is, bit for bit, the row summed alone in
// the order of its columns: the decoder's tokens rest on these values. Row counts below,
// at and past a group of rows, split over threads and not.
TEST(Gemm, Bf16MatrixVectorRowsAreSummedInColumnOrderWithoutBf16Instructions) {
    // Fixes float32 products for the whole test. The exact order of summation checked below is
    // promised for these, not for kernels that use bfloat16 instructions.
    ScopedMatmulKernel fp32(MatmulKernel::Fp32);
    ComputePool four(4);
    // The same reference is used for both pools, so the split over threads must not change a
    // single bit of the result.
    for (ComputePool* pool : {&ComputePool::shared(), &four}) {
        ScopedComputePool scope(*pool);
        for (auto [rows, cols] : {std::pair<int64_t, int64_t>{5, 7}, {8, 16}, {9, 1}, {67, 16}, {1030, 643}, {2560, 1280}}) {
            // 0.5 is needed beside 0 and 1: it is the one value here for which the scaling of y
            // actually changes the numbers.
            for (float beta : {0.0f, 1.0f, 0.5f}) {
                Tensor a = randomTensor({rows, cols + 3}, 40), x = randomTensor({cols}, 41), y = randomTensor({rows}, 42);
                std::vector<uint16_t> a16(static_cast<size_t>(rows * (cols + 3)));
                for (size_t i = 0; i < a16.size(); ++i) a16[i] = bf16Bits(a[i]);
                std::vector<float> want(static_cast<size_t>(rows));
                for (int64_t r = 0; r < rows; ++r) {
                    // The accumulator is float on purpose, unlike in the tests with a tolerance.
                    // The rounding after each column is part of the expected value, and a double
                    // sum would differ in the last bits.
                    float sum = 0.0f;
                    for (int64_t k = 0; k < cols; ++k) sum += truncateToBf16(a.at(r, k)) * x[k];
                    // The scaled y is added once, after the row's sum is complete. Starting the
                    // sum from beta * y[r] would round differently, since float addition is not
                    // associative.
                    want[r] = beta != 0.0f ? beta * y[r] + sum : sum;
                }
                Tensor got = y;
                gemvBf16(rows, cols, a16.data(), cols + 3, x.data(), beta, got.data());
                // Mismatches are counted and reported once with the first row; otherwise a broken
                // kernel could print up to 2560 failures for one case.
                int64_t differing = 0, first = -1;
                for (int64_t r = 0; r < rows; ++r)
                    if (std::bit_cast<uint32_t>(got[r]) != std::bit_cast<uint32_t>(want[r])) {
                        if (first < 0) first = r;
                        ++differing;
                    }
                EXPECT_EQ(differing, 0) << rows << "x" << cols << " beta " << beta << " on " << pool->threads()
                                        << " threads, first at row " << first;
            }
        }
    }
}

TEST(Gemm, LinearAndMatmulCheckShapes) {
    Tensor x = randomTensor({2, 3, 4}, 7), w = randomTensor({5, 4}, 8), b = randomTensor({5}, 9);
    // The leading dimensions of x are treated as rows: 2 x 3 gives 6 rows of 4 inputs, and the
    // last dimension alone changes, from 4 to the 5 outputs of w.
    Tensor y = linear(x, w, &b);
    ASSERT_EQ(y.shape(), (Shape{2, 3, 5}));
    // The index r walks the two leading dimensions as one. For example r = 5 is the row at (1, 2),
    // and its inputs start at x[20].
    for (int64_t r = 0; r < 6; ++r)
        for (int64_t o = 0; o < 5; ++o) {
            float s = b[o];
            for (int64_t i = 0; i < 4; ++i) s += x[r * 4 + i] * w.at(o, i);
            EXPECT_NEAR(y[r * 5 + o], s, 1e-5f);
        }
    // The weights expect 3 inputs where x has 4. In the next check the inner sizes are 3 and 2.
    EXPECT_THROW(linear(x, randomTensor({5, 3}, 1)), Error);
    EXPECT_THROW(matmul(randomTensor({2, 3}, 1), randomTensor({2, 3}, 2)), Error);
    Tensor m = matmul(randomTensor({2, 3}, 1), randomTensor({3, 4}, 2));
    EXPECT_EQ(m.shape(), (Shape{2, 4}));
}

TEST(Elementwise, ActivationsMatchTheirFormulas) {
    Tensor x = randomTensor({1000}, 3, 4.0f);
    x[0] = 0.0f;
    // At plus and minus 100 a plain float exp would overflow, as e^100 is about 2.7e43 and the
    // float limit about 3.4e38. The activations must still reach their limits: silu gives about
    // 100 at one end and practically 0 at the other.
    x[1] = -100.0f;
    x[2] = 100.0f;
    struct Case {
        const char* name;
        // The operations take their tensor by value, which leaves x unchanged for the reference
        // loop that follows the call.
        Tensor (*op)(Tensor);
        double (*ref)(double);
    };
    const Case cases[] = {
        {"relu", relu, [](double v) { return v > 0 ? v : 0.0; }},
        {"silu", silu, [](double v) { return v / (1 + std::exp(-v)); }},
        {"gelu", geluErf, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
    };
    for (const auto& c : cases) {
        Tensor y = c.op(x);
        std::vector<float> want;
        for (float v : x.values()) want.push_back(static_cast<float>(c.ref(v)));
        expectNear(y, want, 2e-6f, c.name);
    }
    // The sigmoid overwrites its argument, so it works on a copy and x is kept to compute the
    // expected values. An absolute tolerance suffices because the results lie between 0 and 1.
    std::vector<float> s(x.values().begin(), x.values().end());
    sigmoidInPlace(s);
    for (size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], 1 / (1 + std::exp(-double(x[i]))), 1e-6) << i;
}

TEST(Elementwise, FastExpIsAccurateOverTheFloatRange) {
    // The ends lie just inside the normal float range: e^-87 is about 1.6e-38 and e^88 about
    // 1.7e38. The step gives some 12,800 samples.
    for (double v = -87.0; v <= 88.0; v += 0.0137) {
        float x = static_cast<float>(v);
        // The reference takes the rounded x, not v. Near 88, rounding v to float can shift it by
        // almost 4e-6, and the exponential would change by the same relative amount, ten times the
        // tolerance.
        double want = std::exp(static_cast<double>(x));
        EXPECT_NEAR(fastExp(x) / want, 1.0, 4e-7) << v;
    }
    // e^88.7 is about 3.3e38, close under the largest float. For -1000 the bound accepts zero as
    // well as a tiny clamped value.
    EXPECT_GT(fastExp(88.7f), 1e38f);
    EXPECT_LT(fastExp(-1000.0f), 1e-37f);
    // NaN is clamped like the other inputs out of range: a finite, tiny value.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isfinite(fastExp(nan)));
    EXPECT_LT(fastExp(nan), 1e-37f);
    // A loop over a row may run on vector instructions; there too the NaN has to be clamped and
    // its neighbours must stay finite.
    std::vector<float> row{1.0f, nan, 2.0f};
    for (float& v : row) v = fastExp(v);
    for (float v : row) EXPECT_TRUE(std::isfinite(v));
}

TEST(Elementwise, ErfAndGeluAreAccurateOverTheRangeAndInParallel) {
    // A dense grid long enough to be split over the pool's threads.
    std::vector<float> x;
    // From -12 to 12 in steps of 0.001 makes about 24,000 values, which cover the steep middle and
    // both flat ends of erf.
    for (double v = -12.0; v <= 12.0; v += 1e-3) x.push_back(static_cast<float>(v));
    for (float v : x) ASSERT_NEAR(fastErf(v), std::erf(double(v)), 5e-7) << v;
    const float inf = std::numeric_limits<float>::infinity();
    // The infinities must give the limits exactly, with no tolerance. NaN passes through here,
    // unlike in fastExp, which clamps it.
    EXPECT_EQ(fastErf(inf), 1.0f);
    EXPECT_EQ(fastErf(-inf), -1.0f);
    EXPECT_TRUE(std::isnan(fastErf(std::numeric_limits<float>::quiet_NaN())));

    // The pool is declared before the scope that refers to it and is therefore destroyed after it;
    // the other order would leave the scope with a dead pool.
    ComputePool pool(4);
    ScopedComputePool scope(pool);
    std::vector<float> y = x;
    geluErfInPlace(y);
    for (size_t i = 0; i < x.size(); ++i) {
        double v = x[i], want = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
        // GELU grows like v for positive inputs, so the bound grows too: 1e-6 up to a result of 1,
        // and 1.2e-5 at v = 12.
        ASSERT_NEAR(y[i], want, 1e-6 * std::max(1.0, std::fabs(want))) << v;
    }
}

TEST(RowOps, SoftmaxLayerNormAndGlu) {
    Tensor x = randomTensor({7, 33}, 4, 3.0f);
    // The reference avoids the overflow by subtracting the row's maximum first. In this row the
    // result is 1 in column 5 and 0 elsewhere. The entry stays in x for the layer norm below,
    // where it pulls the mean of row 2 to about 30.
    x.at(2, 5) = 1000.0f;  // a dominant entry must not overflow
    Tensor s = softmax(x);
    std::vector<float> want(x.size());
    for (int64_t r = 0; r < 7; ++r) {
        double m = -1e30, sum = 0;
        for (int64_t c = 0; c < 33; ++c) m = std::max(m, double(x.at(r, c)));
        for (int64_t c = 0; c < 33; ++c) sum += std::exp(x.at(r, c) - m);
        for (int64_t c = 0; c < 33; ++c) want[r * 33 + c] = static_cast<float>(std::exp(x.at(r, c) - m) / sum);
    }
    expectNear(s, want, 1e-6f, "softmax");

    Tensor g = randomTensor({33}, 5), b = randomTensor({33}, 6);
    Tensor ln = layerNorm(x, &g, &b, 1e-5f);
    for (int64_t r = 0; r < 7; ++r) {
        double mean = 0, var = 0;
        for (int64_t c = 0; c < 33; ++c) mean += x.at(r, c);
        mean /= 33;
        for (int64_t c = 0; c < 33; ++c) var += (x.at(r, c) - mean) * (x.at(r, c) - mean);
        // The variance divides by the full count of 33, not by 32.
        var /= 33;
        // The epsilon is added to the variance under the root, not to the standard deviation. Gain
        // and bias are applied afterwards, one of each per column.
        for (int64_t c = 0; c < 33; ++c)
            want[r * 33 + c] = static_cast<float>((x.at(r, c) - mean) / std::sqrt(var + 1e-5) * g[c] + b[c]);
    }
    expectNear(ln, want, 1e-4f, "layer norm");
    // One element short of the 33 columns: the gain has to be refused, not read past its end.
    Tensor wrong = randomTensor({32}, 1);
    EXPECT_THROW(layerNorm(x, &wrong, nullptr), Error);

    // GLU halves the last dimension: of 12 columns the first 6 are values and the last 6 their
    // gates, so output column 2 is column 2 times the sigmoid of column 8. Three columns cannot be
    // halved, hence the error expected at the end.
    Tensor u = randomTensor({5, 12}, 7);
    Tensor y = glu(u);
    ASSERT_EQ(y.shape(), (Shape{5, 6}));
    std::vector<float> gw;
    for (int64_t r = 0; r < 5; ++r)
        for (int64_t c = 0; c < 6; ++c) gw.push_back(static_cast<float>(u.at(r, c) / (1 + std::exp(-u.at(r, c + 6)))));
    expectNear(y, gw, 1e-6f, "glu");
    EXPECT_THROW(glu(randomTensor({2, 3}, 1)), Error);
}

TEST(RowOps, BatchNormUsesRunningStatistics) {
    Tensor x = randomTensor({4, 6}, 8);
    Tensor mean = randomTensor({6}, 9), var = randomTensor({6}, 10), g = randomTensor({6}, 11), b = randomTensor({6}, 12);
    // A variance cannot be negative, and the normal distribution yields negative numbers. Taking
    // the absolute value and adding 0.1 also keeps the divisor above 0.3, so that small errors are
    // not blown up.
    for (float& v : var.values()) v = std::fabs(v) + 0.1f;
    // The normalization works in place; x keeps the input for the reference. Mean and variance are
    // given per column, so a row's result does not depend on the other rows.
    Tensor y = x;
    batchNormInPlace(y, mean, var, &g, &b, 1e-5f);
    std::vector<float> want;
    for (int64_t r = 0; r < 4; ++r)
        for (int64_t c = 0; c < 6; ++c)
            want.push_back(static_cast<float>((x.at(r, c) - mean[c]) / std::sqrt(var[c] + 1e-5) * g[c] + b[c]));
    expectNear(y, want, 1e-5f, "batch norm");
}

// Defines the expected layout. The input is [time, channels], the weights are [output channels,
// taps, input channels per group] and the result is [time, output channels], stored flat.
std::vector<float> referenceConv1d(const Tensor& x, const Tensor& w, const Tensor* bias, int stride, int pad,
                                   int groups, int dilation) {
    int64_t L = x.dim(0), cout = w.dim(0), K = w.dim(1), cinG = w.dim(2);
    int64_t coutG = cout / groups;
    // The number of positions at which the kernel fits. The strided case gives (20 + 4 - 4 - 1) /
    // 2 + 1 = 10. The kernel longer than its input gives (2 - 4 - 1) / 1 + 1 = -2, raised to 0 so
    // that the result is empty.
    int64_t lout = std::max<int64_t>(0, (L + 2 * pad - dilation * (K - 1) - 1) / stride + 1);
    std::vector<float> y(static_cast<size_t>(lout * cout));
    for (int64_t t = 0; t < lout; ++t)
        for (int64_t o = 0; o < cout; ++o) {
            // Outputs are shared out over the groups in order. In the grouped case, with 6 inputs,
            // 4 outputs and 2 groups, outputs 0 and 1 read inputs 0 to 2, and outputs 2 and 3 read
            // inputs 3 to 5.
            int64_t g = o / coutG;
            double s = bias ? (*bias)[o] : 0.0;
            for (int64_t k = 0; k < K; ++k) {
                int64_t src = t * stride - pad + k * dilation;
                // Skipping a position outside the input is the same as reading a zero there, which
                // is what the padding means.
                if (src < 0 || src >= L) continue;
                for (int64_t i = 0; i < cinG; ++i) s += double(w[(o * K + k) * cinG + i]) * x.at(src, g * cinG + i);
            }
            y[t * cout + o] = static_cast<float>(s);
        }
    return y;
}

TEST(Convolution, Conv1dGeneralGroupedDepthwiseAndPointwise) {
    struct Case {
        const char* name;
        int64_t L, cin, cout, K;
        int stride, pad, groups, dilation;
        bool bias;
    };
    // The numbers are L, cin, cout, K, then stride, padding, groups and dilation. Groups equal to
    // both channel counts make a case depthwise, and K = 1 with one group makes it pointwise.
    const Case cases[] = {
        {"general", 11, 3, 5, 3, 1, 1, 1, 1, true},    {"strided", 20, 4, 6, 5, 2, 2, 1, 1, false},
        {"dilated", 15, 2, 3, 3, 1, 2, 1, 2, true},    {"grouped", 9, 6, 4, 3, 1, 1, 2, 1, true},
        {"depthwise", 17, 8, 8, 9, 1, 4, 8, 1, false}, {"depthwise strided", 16, 5, 5, 3, 2, 1, 5, 1, true},
        {"pointwise", 10, 7, 9, 1, 1, 0, 1, 1, true},  {"kernel longer than input", 2, 2, 2, 5, 1, 0, 1, 1, false},
        // 150 channels: a block of 128, one of 16 and 6 single ones.
        {"depthwise, 150 channels", 12, 150, 150, 9, 1, 4, 150, 1, true},
        // Channels in blocks of 32 with the weights in registers: positions at both
        // edges, shorter than the kernel, and unpadded.
        {"depthwise, 64 channels", 40, 64, 64, 9, 1, 4, 64, 1, true},
        {"depthwise, 96 channels, 5 taps", 7, 96, 96, 5, 1, 2, 96, 1, false},
        {"depthwise, shorter than the kernel", 3, 32, 32, 9, 1, 4, 32, 1, true},
        {"depthwise, unpadded", 20, 32, 32, 7, 1, 0, 32, 1, true},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        Tensor x = randomTensor({c.L, c.cin}, seed++);
        Tensor w = randomTensor({c.cout, c.K, c.cin / c.groups}, seed++);
        // The bias is drawn even where the case does not use it, so switching a case's flag leaves
        // the random data of the later cases as it was.
        Tensor b = randomTensor({c.cout}, seed++);
        Tensor y = conv1d(x, w, c.bias ? &b : nullptr, c.stride, c.pad, c.groups, c.dilation);
        auto want = referenceConv1d(x, w, c.bias ? &b : nullptr, c.stride, c.pad, c.groups, c.dilation);
        // With no output position there is nothing to compare; what remains to check is that the
        // empty dimension is the time axis.
        if (want.empty()) {
            EXPECT_EQ(y.dim(0), 0) << c.name;
            continue;
        }
        expectNear(y, want, 1e-4f, c.name);
    }
    // The weights take 2 input channels with the default grouping, but the input has 3.
    EXPECT_THROW(conv1d(randomTensor({5, 3}, 1), randomTensor({4, 3, 2}, 2), nullptr), Error);
}

// The two-dimensional counterpart of referenceConv1d: the input is [rows, columns, channels], the
// weights are [output channels, kernel rows, kernel columns, input channels per group], and the
// output keeps its channels innermost.
std::vector<float> referenceConv2d(const Tensor& x, const Tensor& w, const Tensor* bias, const Conv2dOptions& o) {
    int64_t H = x.dim(0), W = x.dim(1), cin = x.dim(2);
    int64_t cout = w.dim(0), kH = w.dim(1), kW = w.dim(2), cinG = w.dim(3), coutG = cout / o.groups;
    // For the first case of the table, 13 x 16 with a 3 x 3 kernel, stride 2 and padding 1, this
    // is (13 + 2 - 3) / 2 + 1 = 7 rows and (16 + 2 - 3) / 2 + 1 = 8 columns; the division rounds
    // down.
    int64_t oh = (H + 2 * o.padH - kH) / o.strideH + 1, ow = (W + 2 * o.padW - kW) / o.strideW + 1;
    std::vector<float> y(static_cast<size_t>(oh * ow * cout));
    for (int64_t r = 0; r < oh; ++r)
        for (int64_t q = 0; q < ow; ++q)
            for (int64_t oc = 0; oc < cout; ++oc) {
                int64_t g = oc / coutG;
                double s = bias ? (*bias)[oc] : 0.0;
                for (int64_t a = 0; a < kH; ++a)
                    for (int64_t bb = 0; bb < kW; ++bb) {
                        int64_t ih = r * o.strideH - o.padH + a, iw = q * o.strideW - o.padW + bb;
                        // Rows and columns are tested separately. A flat index alone would not do:
                        // column -1 of a row would land on the last column of the row above.
                        if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                        for (int64_t i = 0; i < cinG; ++i)
                            s += double(w[((oc * kH + a) * kW + bb) * cinG + i]) * x[(ih * W + iw) * cin + g * cinG + i];
                    }
                // ReLU applies to the finished sum with the bias included. Clamping before the
                // bias was added would give other values.
                y[(r * ow + q) * cout + oc] = static_cast<float>(o.relu ? std::max(s, 0.0) : s);
            }
    (void)cin;
    return y;
}

TEST(Convolution, Conv2dGeneralGroupedDepthwiseAndPointwise) {
    struct Case {
        const char* name;
        int64_t H, W, cin, cout, kH, kW;
        Conv2dOptions o;
        bool bias;
    };
    // The braces hold the two strides, the two paddings, the groups and, where given, the ReLU
    // flag. The reference reads the same options, so both sides follow any change to a case.
    const Case cases[] = {
        {"one channel in, stride 2", 13, 16, 1, 8, 3, 3, {2, 2, 1, 1, 1}, true},
        {"general", 7, 6, 3, 4, 3, 2, {1, 1, 1, 0, 1}, false},
        {"grouped", 6, 6, 4, 6, 3, 3, {1, 2, 1, 1, 2}, true},
        {"depthwise stride 2", 9, 8, 6, 6, 3, 3, {2, 2, 1, 1, 6}, true},
        {"pointwise", 5, 4, 6, 3, 1, 1, {1, 1, 0, 0, 1}, true},
        // 150 output channels: a block of 128, one of 16 and 6 single ones; with ReLU.
        {"one channel in, 150 out, ReLU", 9, 10, 1, 150, 3, 3, {2, 2, 1, 1, 1, true}, true},
        {"depthwise, 150 channels, ReLU", 7, 6, 150, 150, 3, 3, {2, 2, 1, 1, 150, true}, true},
        {"general, ReLU", 7, 6, 3, 4, 3, 2, {1, 1, 1, 0, 1, true}, false},
        {"pointwise, ReLU", 5, 4, 6, 3, 1, 1, {1, 1, 0, 0, 1, true}, true},
        // Channels in blocks of 32, the weights in registers along each row.
        {"depthwise, 64 channels, stride 2, ReLU", 9, 11, 64, 64, 3, 3, {2, 2, 1, 1, 64, true}, true},
        {"depthwise, 32 channels, unpadded", 5, 6, 32, 32, 3, 3, {1, 1, 0, 0, 32}, false},
    };
    uint32_t seed = 200;
    for (const auto& c : cases) {
        Tensor x = randomTensor({c.H, c.W, c.cin}, seed++);
        Tensor w = randomTensor({c.cout, c.kH, c.kW, c.cin / c.o.groups}, seed++);
        Tensor b = randomTensor({c.cout}, seed++);
        Tensor y = conv2d(x, w, c.bias ? &b : nullptr, c.o);
        expectNear(y, referenceConv2d(x, w, c.bias ? &b : nullptr, c.o), 1e-4f, c.name);
    }
}

TEST(Convolution, Conv2dRowsFromAHeldWindowMatchTheFullResult) {
    Tensor x = randomTensor({21, 10, 3}, 300);
    Tensor w = randomTensor({4, 3, 3, 3}, 301);
    Conv2dOptions o{2, 2, 1, 1, 1};
    // The full result has (21 + 2 - 3) / 2 + 1 = 11 rows and 5 columns. Both partial computations
    // below are compared with slices of it.
    Tensor full = conv2d(x, w, nullptr, o);
    int64_t outW = full.dim(1);
    // Output rows 4..7 need input rows 7..15: hold exactly those.
    std::vector<float> part(static_cast<size_t>(4 * outW * 4));
    // Output row r reads input rows 2r - 1 to 2r + 1: row 4 starts at 7 and row 7 ends at 15,
    // which makes 9 held rows. The pointer is to the first held row, not to row 0 of the input,
    // and the 7 after it tells which row that is.
    conv2dRows(x.row(7), 7, 9, 21, 10, 3, w.data(), 4, 3, 3, nullptr, o, 4, 4, part.data());
    // The index runs on past row 4 into rows 5 to 7, which follow it directly in memory.
    for (size_t i = 0; i < part.size(); ++i) EXPECT_NEAR(part[i], full.row(4)[i], 1e-5f) << i;
    // The first rows reach into the padding above the input (rows 0..3 are held).
    std::vector<float> top(static_cast<size_t>(2 * outW * 4));
    // Output row 0 reads input rows -1 to 1 and row 1 reads 1 to 3. Row -1 is padding, so the four
    // rows from 0 are enough.
    conv2dRows(x.row(0), 0, 4, 21, 10, 3, w.data(), 4, 3, 3, nullptr, o, 0, 2, top.data());
    for (size_t i = 0; i < top.size(); ++i) EXPECT_NEAR(top[i], full[i], 1e-5f) << i;

    // Likewise depthwise over 32 channels (the weights-in-registers rows).
    Tensor xd = randomTensor({21, 10, 32}, 302), wd = randomTensor({32, 3, 3, 1}, 303);
    Conv2dOptions od{2, 2, 1, 1, 32};
    Tensor fulld = conv2d(xd, wd, nullptr, od);
    // The width of the first result is used again: input width, kernel, stride and padding are the
    // same, and the channel count does not affect it.
    std::vector<float> partd(static_cast<size_t>(4 * outW * 32));
    conv2dRows(xd.row(7), 7, 9, 21, 10, 32, wd.data(), 32, 3, 3, nullptr, od, 4, 4, partd.data());
    for (size_t i = 0; i < partd.size(); ++i) EXPECT_NEAR(partd[i], fulld.row(4)[i], 1e-5f) << i;
}

TEST(Recurrent, LstmWithMergedBiasEqualsTheTwoBiasForm) {
    const int64_t in = 5, H = 4, T = 6;
    Tensor xs = randomTensor({T, in}, 400);
    Tensor wx = randomTensor({4 * H, in}, 401, 0.5f), wh = randomTensor({4 * H, H}, 402, 0.5f);
    Tensor bih = randomTensor({4 * H}, 403), bhh = randomTensor({4 * H}, 404);
    Tensor bias({4 * H});
    // Both biases are added to the same gate sum, so one vector with their sums serves as well.
    // The reference below keeps adding them separately.
    for (int64_t i = 0; i < 4 * H; ++i) bias[i] = bih[i] + bhh[i];
    Tensor h0 = randomTensor({H}, 405), c0 = randomTensor({H}, 406);

    // Reference: i, f, g, o gates with separate input and hidden biases.
    std::vector<double> h(h0.values().begin(), h0.values().end()), c(c0.values().begin(), c0.values().end());
    std::vector<float> want;
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    for (int64_t t = 0; t < T; ++t) {
        std::vector<double> gates(4 * H);
        // All the gate sums are formed from the previous h before the next loop changes it.
        // Updating h inside this loop would mix two time steps.
        for (int64_t r = 0; r < 4 * H; ++r) {
            double s = bih[r] + bhh[r];
            for (int64_t k = 0; k < in; ++k) s += double(wx.at(r, k)) * xs.at(t, k);
            for (int64_t k = 0; k < H; ++k) s += double(wh.at(r, k)) * h[k];
            gates[r] = s;
        }
        // The gates lie in blocks of H rows: input, forget, candidate, output. With H = 4, cell 1
        // uses rows 1, 5, 9 and 13. c is updated first, because the new h is computed from the new
        // c.
        for (int64_t j = 0; j < H; ++j) {
            c[j] = sig(gates[H + j]) * c[j] + sig(gates[j]) * std::tanh(gates[2 * H + j]);
            h[j] = sig(gates[3 * H + j]) * std::tanh(c[j]);
            want.push_back(static_cast<float>(h[j]));
        }
    }
    // These copies are updated by the call and hold the final state after it, while h0 and c0 stay
    // as the start for the runs below.
    Tensor hs = h0, cs = c0;
    Tensor out = lstm(xs, wx, wh, &bias, hs, cs);
    expectNear(out, want, 1e-5f, "lstm sequence");
    for (int64_t j = 0; j < H; ++j) EXPECT_NEAR(cs[j], c[j], 1e-5);

    // Step by step gives the same.
    Tensor hStep = h0, cStep = c0;
    std::vector<float> gates(4 * H);
    LstmLayer layer{wx.data(), wh.data(), bias.data(), in, H};
    // The same state arrays are passed as input and output, so a step has to work in place. gates
    // is scratch space of 4 * H values, reused from step to step.
    for (int64_t t = 0; t < T; ++t) lstmStep(layer, xs.row(t), hStep.data(), cStep.data(), hStep.data(), cStep.data(), gates.data());
    for (int64_t j = 0; j < H; ++j) EXPECT_NEAR(hStep[j], h[j], 1e-5);

    // With bfloat16 weights joined as [Wx | Wh], the steps match float32 weights of the
    // same values, on both kernels.
    Tensor wx16 = wx, wh16 = wh;
    // The float32 weights are cut as well, so both layers hold exactly the same numbers and the
    // tight tolerance of 1e-6 measures the arithmetic alone.
    for (float& v : wx16.values()) v = truncateToBf16(v);
    for (float& v : wh16.values()) v = truncateToBf16(v);
    std::vector<uint16_t> wxh;
    // Each of the 16 rows holds its 5 input weights followed by its 4 hidden ones, 9 values in
    // all, which matches an input and a hidden state laid end to end.
    for (int64_t r = 0; r < 4 * H; ++r) {
        for (int64_t k = 0; k < in; ++k) wxh.push_back(bf16Bits(wx16.at(r, k)));
        for (int64_t k = 0; k < H; ++k) wxh.push_back(bf16Bits(wh16.at(r, k)));
    }
    for (MatmulKernel kernel : supportedMatmulKernels()) {
        ScopedMatmulKernel use(kernel);
        // The states are set back for each kernel; otherwise the second kernel would go on from
        // the end of the first one's sequence.
        Tensor hf = h0, cf = c0, hj = h0, cj = c0;
        LstmLayer separate{wx16.data(), wh16.data(), bias.data(), in, H};
        // The separate weight pointers are null: this layer takes its weights from the joined
        // matrix alone.
        LstmLayer joined{nullptr, nullptr, bias.data(), in, H, wxh.data()};
        for (int64_t t = 0; t < T; ++t) {
            lstmStep(separate, xs.row(t), hf.data(), cf.data(), hf.data(), cf.data(), gates.data());
            lstmStep(joined, xs.row(t), hj.data(), cj.data(), hj.data(), cj.data(), gates.data());
        }
        expectNear(hj, std::vector<float>(hf.values().begin(), hf.values().end()), 1e-6f, "joined bf16 LSTM h");
        expectNear(cj, std::vector<float>(cf.values().begin(), cf.values().end()), 1e-6f, "joined bf16 LSTM c");
    }
}

TEST(Lookup, EmbeddingAndArgmax) {
    Tensor table = randomTensor({6, 3}, 500);
    // Ids may repeat and come in any order. The rows are copies of table rows, so they are
    // compared exactly.
    std::vector<int64_t> ids{4, 0, 4};
    Tensor e = embedding(table, ids);
    ASSERT_EQ(e.shape(), (Shape{3, 3}));
    for (int64_t r = 0; r < 3; ++r)
        for (int64_t c = 0; c < 3; ++c) EXPECT_EQ(e.at(r, c), table.at(ids[r], c));
    // The table has rows 0 to 5, which makes 6 the first id out of range.
    std::vector<int64_t> bad{6};
    EXPECT_THROW(embedding(table, bad), Error);

    struct Case {
        std::vector<float> v;
        int64_t want;
    };
    const float nan = std::nanf("");
    // A tie goes to the first position, NaN loses to any number, a row of nothing but NaN gives 0
    // and an empty one gives -1.
    const Case cases[] = {{{1, 3, 2}, 1}, {{5, 5, 1}, 0}, {{nan, -1, -2}, 1}, {{-3}, 0}, {{}, -1}, {{nan, nan}, 0}};
    for (const auto& c : cases) EXPECT_EQ(argmax(c.v), c.want);
}

// A large block freed by one thread is handed to the next request of the same size,
// from this thread or another (memory already in use, no fresh page faults); blocks
// of other sizes stay apart, and a block far too large is not kept.
TEST(AlignedBuffers, FreedLargeBlocksServeTheNextOfTheSameSize) {
    BlockReuse call;  // blocks are kept while a model call runs
    const size_t floats = (size_t{1} << 20) / sizeof(float) + 16;  // about 1 MB
    // The pointer outlives its buffer and is used for comparing addresses only; it must not be
    // read through.
    const float* first = nullptr;
    {
        FloatBuffer b(floats);
        first = b.data();
        std::fill(b.data(), b.data() + floats, 1.0f);
    }
    const float* again = nullptr;
    // The buffer is freed when the thread's function ends, before join returns, which puts the
    // block back for the requests below.
    std::thread([&] {
        FloatBuffer b(floats);
        again = b.data();
    }).join();
    EXPECT_EQ(again, first);
    // This request is 16 KB larger, so it must not be given the kept block. That block stays
    // available for the last request of the test.
    FloatBuffer other(floats + 4096);
    EXPECT_NE(other.data(), first);
    {
        // 64 MB is more than the cache keeps. The buffer is freed at the end of this block, before
        // the check that the 1 MB block is still there.
        FloatBuffer huge((size_t{64} << 20) / sizeof(float));
        huge.data()[0] = 1.0f;
    }
    FloatBuffer same(floats);
    EXPECT_EQ(same.data(), first) << "a block too large to keep does not push out the others";
}

// Releasing the kept blocks empties the cache at once when no model call runs; a
// call running on another thread keeps reusing its blocks until it ends, and the
// cache is emptied then. Blocks freed outside any call (a released model's weights)
// are not kept at all.
TEST(AlignedBuffers, ReleasingKeptBlocksWaitsForTheRunningCallAndEmptiesTheCache) {
    // The cache is shared within the process, so blocks left by earlier tests have to go before
    // its size can be compared with zero.
    releaseKeptBlocks();
    const size_t floats = (size_t{1} << 20) / sizeof(float);
    { FloatBuffer weights(floats); }
    EXPECT_EQ(detail::keptBlockBytes(), 0u) << "a block freed outside a model call is kept";
    {
        BlockReuse call;
        // The temporary is freed at the end of this statement, while the call is still open, and
        // so it is kept. The bytes remain after the call has ended, until they are released.
        FloatBuffer(floats).data()[0] = 1.0f;
    }
    EXPECT_GT(detail::keptBlockBytes(), 0u);
    releaseKeptBlocks();
    EXPECT_EQ(detail::keptBlockBytes(), 0u) << "nothing runs: emptied at once";

    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    // The condition is checked under the lock before waiting, so a step announced before the wait
    // begins is not missed.
    auto waitFor = [&](int s) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return step >= s; });
    };
    auto advance = [&](int s) {
        std::lock_guard lock(m);
        step = s;
        cv.notify_all();
    };
    const float* first = nullptr;
    const float* again = nullptr;
    // The two threads take turns. This one frees a block and announces step 1, the main thread
    // releases the cache and announces step 2, and then this one asks for the same size again.
    std::thread transcription([&] {
        BlockReuse call;
        {
            FloatBuffer b(floats);
            first = b.data();
        }
        advance(1);
        waitFor(2);  // the cache is released meanwhile
        FloatBuffer b(floats);
        again = b.data();
    });
    // Without this wait the release could come before the other thread's call has begun, and the
    // cache would be emptied at once instead of at the end of the call.
    waitFor(1);
    releaseKeptBlocks();
    EXPECT_GT(detail::keptBlockBytes(), 0u) << "emptied under a running call";
    advance(2);
    // At the end of the thread the buffer is destroyed before the call object, which was declared
    // first. The block thus returns to the cache before the end of the call empties it.
    transcription.join();
    EXPECT_EQ(again, first) << "the running call lost its reuse";
    EXPECT_EQ(detail::keptBlockBytes(), 0u) << "not emptied when the call ended";
}

// Buffers cut from an arena are 64-byte aligned, lie apart, fill it exactly when it was
// sized for them, and keep their values after the arena object and the other buffers
// have gone; one more than it holds is refused; a copy is a block of its own.
TEST(AlignedBuffers, BuffersCutFromAnArenaLieApartAndOutliveIt) {
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<size_t> counts(1 + rng() % 12);
        size_t bytes = 0;
        for (size_t& n : counts) {
            // About a third of the sizes are below 70 and may be zero; the others go up to
            // 300,000. Tiny and large buffers thus lie side by side.
            n = rng() % 3 == 0 ? rng() % 70 : rng() % 300000;
            // The sum must follow the calls to take below, one float and one byte buffer per
            // count; otherwise the arena would run out early or have room left. The n + 1 keeps
            // the byte buffers from being empty.
            bytes += BufferArena::bytesFor(n, sizeof(float)) + BufferArena::bytesFor(n + 1, 1);
        }
        std::vector<FloatBuffer> floats;
        std::vector<AlignedBuffer<uint8_t>> codes;
        {
            BufferArena arena(bytes);
            for (size_t n : counts) {
                floats.push_back(arena.take<float>(n));
                codes.push_back(arena.take<uint8_t>(n + 1));
            }
            // The arena is now exactly full, so even a single byte must be refused.
            EXPECT_THROW((void)arena.take<uint8_t>(1), std::bad_alloc) << "round " << round;
        }
        for (size_t i = 0; i < counts.size(); ++i) {
            ASSERT_EQ(floats[i].size(), counts[i]);
            ASSERT_EQ(codes[i].size(), counts[i] + 1);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(codes[i].data()) % 64, 0u);
            // An empty buffer has no elements to align, so its address is not checked.
            if (counts[i]) EXPECT_EQ(reinterpret_cast<uintptr_t>(floats[i].data()) % 64, 0u);
            // Writing starts after the arena object is gone, so the buffers themselves must be
            // keeping the memory alive. Each gets its own number, and an overlap would show as a
            // wrong count later. Indexes reach 11 at most, so i + 100 fits a byte.
            std::fill(floats[i].data(), floats[i].data() + counts[i], static_cast<float>(i));
            std::fill(codes[i].data(), codes[i].data() + counts[i] + 1, static_cast<uint8_t>(i + 100));
        }
        // Every buffer still holds its own values once all are written: none overlaps another.
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(std::count(floats[i].data(), floats[i].data() + counts[i], static_cast<float>(i)),
                      static_cast<std::ptrdiff_t>(counts[i]));
            EXPECT_EQ(std::count(codes[i].data(), codes[i].data() + counts[i] + 1, static_cast<uint8_t>(i + 100)),
                      static_cast<std::ptrdiff_t>(counts[i] + 1));
        }
        // A copy lives on after the arena's last buffer.
        AlignedBuffer<uint8_t> copy = codes.back();
        EXPECT_NE(copy.data(), codes.back().data());
        floats.clear();
        codes.clear();
        // The copy came from the last byte buffer, whose index is counts.size() - 1. With 12
        // counts it must still hold 111 throughout.
        EXPECT_EQ(std::count(copy.data(), copy.data() + copy.size(), static_cast<uint8_t>(counts.size() - 1 + 100)),
                  static_cast<std::ptrdiff_t>(copy.size()));
    }
}

TEST(ComputePool, CoversTheRangeOnceFromConcurrentCallersAndRethrows) {
    ComputePool pool(4);
    std::vector<std::thread> callers;
    // One row per caller, so callers do not touch each other's counters. Within a row the plain
    // increments are sound only as long as the pieces do not overlap.
    std::vector<std::vector<int>> hits(3, std::vector<int>(1000, 0));
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep)
                pool.parallelFor(1000, 7, [&](size_t b, size_t e) {
                    // Nested loops run on the same pool without waiting for a free worker.
                    pool.parallelFor(e - b, 1, [&](size_t nb, size_t ne) {
                        // The nested range counts from the start of the outer piece. In the outer
                        // piece 7 to 14, nested index 2 is element 9.
                        for (size_t i = b + nb; i < b + ne; ++i) ++hits[t][i];
                    });
                });
        });
    for (auto& c : callers) c.join();
    // Twenty repetitions must leave exactly 20 in each element: a skipped piece gives less, a
    // repeated one more.
    for (const auto& h : hits)
        for (int v : h) ASSERT_EQ(v, 20);
    EXPECT_THROW(pool.parallelFor(100, 1,
                                  [](size_t b, size_t e) {
                                      // The test asks for the piece that contains index 50, so
                                      // exactly one piece throws however the range is cut. It may
                                      // run on a worker, and the error must still arrive at the
                                      // caller.
                                      if (b <= 50 && 50 < e) throw Error("piece failed");
                                  }),
                 Error);
}

// Workers that went to sleep between loops are woken by the next one: after each
// pause, pieces that each take a while are shared out among several threads.
TEST(ComputePool, WorkersThatSleptTakePartInTheNextLoop) {
    ComputePool pool(4);
    for (int round = 0; round < 5; ++round) {
        // The pauses grow from 0 to 20 ms, from workers that have barely finished to ones that
        // have been idle for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
        std::mutex m;
        std::set<std::thread::id> threads;
        pool.parallelFor(16, 1, [&](size_t, size_t) {
            // Sixteen pieces of 2 ms take 32 ms on one thread, time enough for a woken worker to
            // take some. The sleep comes before the lock, as holding it would make the pieces run
            // one after another.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
        // Two threads are enough to show that a worker woke up; the scheduler does not promise
        // that all four get a piece.
        EXPECT_GE(threads.size(), 2u) << "round " << round;
    }
}

TEST(ComputePool, AScopedPoolServesOnlyItsThreadUntilItEnds) {
    // Taken before the scope begins: inside it, the same call on this thread returns the
    // single-thread pool.
    ComputePool& global = ComputePool::shared();
    ComputePool single(1);
    {
        ScopedComputePool scope(single);
        EXPECT_EQ(&ComputePool::shared(), &single);
        const auto caller = std::this_thread::get_id();
        bool elsewhere = false;
        parallelFor(10000, 1, [&](size_t, size_t) { elsewhere = elsewhere || std::this_thread::get_id() != caller; });
        EXPECT_FALSE(elsewhere);
        ComputePool* seenByOther = nullptr;
        // The replacement belongs to the thread that made it, so a new thread still finds the
        // global pool. The join makes the result ready to read.
        std::thread([&] { seenByOther = &ComputePool::shared(); }).join();
        EXPECT_EQ(seenByOther, &global);
        Tensor a = Tensor::full({64, 256}, 1.0f), w = Tensor::full({512, 256}, 0.5f);
        // Each output is the sum of 256 products of 1 and 0.5, which is exactly 128.
        EXPECT_FLOAT_EQ(linear(a, w)[0], 128.0f);  // a product too large to stay serial runs on the caller
    }
    EXPECT_EQ(&ComputePool::shared(), &global);
}

// Runs in a child process: restricts itself to three of the allowed CPUs and exits
// with 0 when the sizes follow.
[[noreturn]] void checkUnderThreeCpus(const cpu_set_t& allowed) {
    // The mask must be set before the shared pool is first asked for. The exit codes tell the
    // failures apart: 10 if the mask could not be set, 11 if the pool has another size.
    if (!testing::restrictToCpus(allowed, 3)) std::exit(10);
    std::exit(ComputePool::shared().threads() == 3 ? 0 : 11);
}

// Started under an affinity mask of three CPUs, the shared pool has three threads.
TEST(ComputePool, TheSharedPoolTakesItsSizeFromTheAffinityMask) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // With only three CPUs the pool could have three threads without the mask being narrowed, and
    // the test would prove nothing.
    if (CPU_COUNT(&allowed) < 4) GTEST_SKIP() << "needs at least four CPUs";
    // In this style the child starts the test program anew instead of going on from a fork. A fork
    // would inherit whatever shared pool earlier tests had set up, sized before the mask was
    // narrowed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkUnderThreeCpus(allowed), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vocalet::runtime
