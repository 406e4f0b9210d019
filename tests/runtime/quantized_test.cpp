// MLX affine group quantization: bit packing, dequantization, and products that
// dequantize tile by tile.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "base/error.h"
#include "runtime/cpu_features.h"
#include "runtime/quantized.h"

namespace vocalet::runtime {
namespace {

// The kernels this CPU runs: always fp32, and every other one the CPU has.
std::vector<MatmulKernel> kernelsOfThisCpu() { return supportedMatmulKernels(); }

// One dot product x · w in float64, and what a kernel's may be off by.
struct DotBound {
    double sum = 0;              // Σ x_k w_k
    double sumOfMagnitudes = 0;  // Σ |x_k w_k|
    double weightMagnitude = 0;  // Σ |w_k|
    double inputPeak = 0;        // max |x_k|
};
DotBound dot(const float* x, const float* w, int64_t n) {
    DotBound d;
    for (int64_t k = 0; k < n; ++k) {
        d.sum += double(x[k]) * w[k];
        d.sumOfMagnitudes += std::fabs(double(x[k]) * w[k]);
        d.weightMagnitude += std::fabs(w[k]);
        d.inputPeak = std::max<double>(d.inputPeak, std::fabs(x[k]));
    }
    return d;
}

// 1e-3 in float32; with both factors rounded to bfloat16 (8 significant bits) each
// term may be off by 2^-8 of its size; with the input rounded to integer steps of
// at most 2 · peak / limit each input may be off by half a step (limit 255, or 254
// for 8-bit codes with AVX2 alone, whose inputs are centred).
double productTolerance(MatmulKernel kernel, const DotBound& d, int bits = 4) {
    if (kernel == MatmulKernel::Fp32) return 1e-3;
    if (kernel == MatmulKernel::Bf16Avx512) return 1e-4 + d.sumOfMagnitudes / 256.0;
    const bool centred = kernel == MatmulKernel::Int8Avx2 || kernel == MatmulKernel::Int8Avx512Bw;
    const double limit = centred && bits == 8 ? 254.0 : 255.0;
    return 1e-3 + d.inputPeak / limit * d.weightMagnitude * 1.001;
}

// Packs codes LSB-first into a bit stream, independently of the runtime's packer.
std::vector<uint32_t> packCodes(const std::vector<uint32_t>& codes, int64_t rows, int64_t cols, int bits) {
    const int64_t words = cols * bits / 32;
    std::vector<uint32_t> out(static_cast<size_t>(rows * words), 0);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t j = 0; j < cols; ++j)
            for (int b = 0; b < bits; ++b) {
                if (!((codes[r * cols + j] >> b) & 1u)) continue;
                int64_t bit = j * bits + b;
                out[r * words + bit / 32] |= 1u << (bit % 32);
            }
    return out;
}

TEST(Quantized, DequantizesEveryBitWidthByTheAffineFormula) {
    std::mt19937 rng(11);
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        const int64_t rows = 5, cols = 128;
        const int group = 32;
        std::vector<uint32_t> codes(rows * cols);
        for (auto& c : codes) c = rng() & ((1u << bits) - 1);
        Tensor scales({rows, cols / group}), biases({rows, cols / group});
        std::normal_distribution<float> dist;
        for (float& v : scales.values()) v = dist(rng);
        for (float& v : biases.values()) v = dist(rng);
        auto w = LinearWeight::quantized(packCodes(codes, rows, cols, bits), scales, biases, rows, cols, bits, group);
        // 4- and 8-bit codes move into the integer kernels' panels, and are read back from there.
        EXPECT_EQ(w.hasInt8Panels(), (bits == 4 || bits == 8) && matmulKernelSupported(MatmulKernel::Int8Avx2));
        Tensor dense = w.toDense();
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < cols; ++j) {
                float want = scales.at(r, j / group) * static_cast<float>(codes[r * cols + j]) + biases.at(r, j / group);
                ASSERT_NEAR(dense.at(r, j), want, 1e-5f * (1 + std::fabs(want))) << bits << " bits, row " << r << " col " << j;
            }
        // A window of rows gives the same values.
        std::vector<float> part(2 * cols);
        w.dequantizeRows(2, 4, part.data());
        for (int64_t i = 0; i < 2 * cols; ++i) ASSERT_EQ(part[i], dense.row(2)[i]);
    }
}

TEST(Quantized, FourBitWordsHoldEightCodesLowestNibbleFirst) {
    // word 0x76543210 holds codes 0..7 of the row in order.
    std::vector<uint32_t> packed{0x76543210u, 0xFEDCBA98u};
    Tensor scales({1, 1}, std::vector<float>{2.0f}), biases({1, 1}, std::vector<float>{-1.0f});
    auto w = LinearWeight::quantized(packed, scales, biases, 1, 16, 4, 16);
    Tensor d = w.toDense();
    for (int j = 0; j < 16; ++j) EXPECT_EQ(d[j], 2.0f * j - 1.0f);
}

TEST(Quantized, QuantizeRoundTripsWithinHalfAStep) {
    std::mt19937 rng(12);
    std::normal_distribution<float> dist;
    const int64_t rows = 7, cols = 256;
    std::vector<float> w(rows * cols);
    for (float& v : w) v = dist(rng);
    for (int bits : {4, 8}) {
        auto q = quantizeAffine(w.data(), rows, cols, bits, 64);
        auto lw = LinearWeight::quantized(q.packed, q.scales, q.biases, rows, cols, bits, 64);
        Tensor d = lw.toDense();
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t j = 0; j < cols; ++j)
                ASSERT_LE(std::fabs(d.at(r, j) - w[r * cols + j]), 0.5f * q.scales.at(r, j / 64) * 1.001f + 1e-6f);
    }
    // A constant group keeps its value exactly.
    std::vector<float> flat(64, 0.75f);
    auto q = quantizeAffine(flat.data(), 1, 64, 4, 64);
    Tensor d = LinearWeight::quantized(q.packed, q.scales, q.biases, 1, 64, 4, 64).toDense();
    for (float v : d.values()) EXPECT_EQ(v, 0.75f);
}

// A float32 value cut to the bfloat16 above it.
float truncateToBf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u &= 0xFFFF0000u;
    std::memcpy(&f, &u, 4);
    return f;
}

// The bytes of the heap's blocks mapped on their own (every block of at least
// kMappedFrom bytes while a MappedBlocks lives): exact to the page, and untouched by
// the small blocks every thread keeps for reuse.
constexpr int kMappedFrom = 32 << 10;
size_t mappedHeapBytes() { return ::mallinfo2().hblkhd; }
class MappedBlocks {
public:
    MappedBlocks() { ::mallopt(M_MMAP_THRESHOLD, kMappedFrom); }
    ~MappedBlocks() { ::mallopt(M_MMAP_THRESHOLD, 128 << 10); }  // the allocator's default
};

// memoryBytes() is what a weight really holds: while it lives, the heap maps that much
// more, up to a page and an alignment for each of its blocks (every block here is at
// least kMappedFrom bytes).
TEST(Quantized, MemoryBytesAreTheHeapAWeightHolds) {
    MappedBlocks mapped;
    {
        const size_t before = mappedHeapBytes();
        std::vector<char> probe(1 << 20, 1);
        if (mappedHeapBytes() < before + probe.size()) GTEST_SKIP() << "the allocator keeps no statistics here";
    }
    std::mt19937 rng(17);
    std::normal_distribution<float> dist;
    const int64_t in = 2048;
    std::vector<float> values(1024 * in);
    for (float& v : values) v = dist(rng);
    std::vector<float> bf16Values = values;
    for (float& v : bf16Values) v = truncateToBf16(v);
    auto quantized = [&](int64_t out, int bits, int group) {
        const QuantizedMatrix q = quantizeAffine(values.data(), out, in, bits, group);
        return [=] { return LinearWeight::quantized(q.packed, q.scales, q.biases, out, in, bits, group); };
    };
    auto dense = [&](int64_t out, const std::vector<float>& v, bool panels) {
        return [&v, out, in, panels] {
            LinearWeight w = LinearWeight::dense(Tensor({out, in}, std::span(v.data(), static_cast<size_t>(out * in))));
            if (panels) w.addInt8Panels();
            return w;
        };
    };
    struct Case {
        const char* name;
        std::function<LinearWeight()> make;
    };
    const Case cases[] = {
        {"4-bit in groups of 64", quantized(1024, 4, 64)},    {"8-bit in groups of 32", quantized(256, 8, 32)},
        {"3-bit in groups of 64", quantized(256, 3, 64)},     {"float32", dense(256, values, false)},
        {"bfloat16", dense(256, bf16Values, false)},          {"float32 with 8-bit panels", dense(256, values, true)},
    };
    for (const Case& c : cases) {
        const size_t before = mappedHeapBytes();
        LinearWeight w = c.make();
        const double held = static_cast<double>(mappedHeapBytes()) - static_cast<double>(before);
        EXPECT_NEAR(static_cast<double>(w.memoryBytes()), held, 5 * (4096.0 + 64.0)) << c.name;
        EXPECT_GT(w.memoryBytes(), 0u) << c.name;
    }
}

// Inputs whose quantization meets NaN, infinities or values in the denormal range, in
// groups of every size the integer kernels take (the quantizer's scalar loop among
// them): a row holding a NaN gives NaN, a row holding an infinity gives values that are
// not finite, and every other row stays finite and close to the reference.
TEST(Quantized, NonFiniteAndDenormalInputsGiveNaNOrTheReference) {
    std::mt19937 rng(18);
    std::normal_distribution<float> dist;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    enum Row { Normal, WithNaN, WithInf, WithMinusInf, Denormal, OneDenormalGroup, Constant, kRowCount };
    for (int bits : {4, 8}) {
        for (int64_t group : {8, 16, 24, 32, 40, 48, 64}) {
            const int64_t in = 3 * group, out = 20, M = kRowCount;
            std::vector<float> wv(out * in);
            for (float& v : wv) v = dist(rng);
            const QuantizedMatrix q = quantizeAffine(wv.data(), out, in, bits, static_cast<int>(group));
            const LinearWeight w =
                LinearWeight::quantized(q.packed, q.scales, q.biases, out, in, bits, static_cast<int>(group));
            const Tensor wd = w.toDense();
            std::vector<float> x(M * in);
            for (float& v : x) v = dist(rng);
            x[WithNaN * in + group + 1] = nan;
            x[WithInf * in + 2] = inf;
            x[WithMinusInf * in + in - 1] = -inf;
            for (int64_t k = 0; k < in; ++k) x[Denormal * in + k] = static_cast<float>(k % 7) * 1e-40f;
            for (int64_t k = group; k < 2 * group; ++k) x[OneDenormalGroup * in + k] = static_cast<float>(k % 5) * 3e-41f;
            for (int64_t k = 0; k < in; ++k) x[Constant * in + k] = 0.25f;
            for (MatmulKernel kernel : kernelsOfThisCpu()) {
                ScopedMatmulKernel use(kernel);
                std::vector<float> y(M * out);
                linearForward(x.data(), M, LinearJob{&w, nullptr, y.data(), out, 1.0f, 0.0f});
                const std::string where = std::string(matmulKernelName(kernel)) + ", " + std::to_string(bits) +
                                          " bits in groups of " + std::to_string(group);
                for (int64_t o = 0; o < out; ++o) {
                    EXPECT_TRUE(std::isnan(y[WithNaN * out + o])) << where << ", column " << o;
                    EXPECT_FALSE(std::isfinite(y[WithInf * out + o])) << where << ", column " << o;
                    EXPECT_FALSE(std::isfinite(y[WithMinusInf * out + o])) << where << ", column " << o;
                    for (int r : {Normal, Denormal, OneDenormalGroup, Constant}) {
                        const DotBound d = dot(x.data() + r * in, wd.row(o), in);
                        const double s = d.sum;
                        ASSERT_TRUE(std::isfinite(y[r * out + o])) << where << ", row " << r << ", column " << o;
                        ASSERT_NEAR(y[r * out + o], s, productTolerance(kernel, d, bits))
                            << where << ", row " << r << ", column " << o;
                    }
                }
            }
        }
    }
}


TEST(Quantized, ProductsMatchTheDequantizedReference) {
    std::mt19937 rng(13);
    std::normal_distribution<float> dist;
    auto randomVector = [&](size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = dist(rng);
        return v;
    };
    struct Case {
        int64_t M, out, in;
        int bits;  // 0: dense, -1: dense with values that are bfloat16 (held as such)
        int group = 32;
    };
    const Case cases[] = {{1, 40, 64, 4},  {3, 300, 128, 8},    {200, 48, 64, 4}, {130, 520, 256, 4}, {17, 33, 96, 0},
                          {5, 7, 48, 0},   {6, 70, 160, 4},     {9, 37, 192, 4, 64}, {4, 21, 96, 8, 96},
                          {7, 19, 96, 3, 32}, {2, 11, 64, 4, 16}, {17, 33, 96, -1}, {70, 150, 64, -1},
                          {13, 17, 64, 8, 8},  {25, 50, 128, 4, 128}, {12, 16, 40, 4, 8}};
    for (MatmulKernel kernel : kernelsOfThisCpu()) {
        ScopedMatmulKernel useKernel(kernel);
        for (const auto& c : cases) {
            auto x = randomVector(c.M * c.in);
            auto wv = randomVector(c.out * c.in);
            LinearWeight w;
            if (c.bits > 0) {
                auto q = quantizeAffine(wv.data(), c.out, c.in, c.bits, c.group);
                w = LinearWeight::quantized(q.packed, q.scales, q.biases, c.out, c.in, c.bits, c.group);
            } else {
                if (c.bits < 0)
                    for (float& v : wv) v = truncateToBf16(v);
                w = LinearWeight::dense(Tensor({c.out, c.in}, wv));
                EXPECT_EQ(w.denseBf16Data() != nullptr, c.bits < 0);
                EXPECT_EQ(w.memoryBytes(), static_cast<size_t>(c.out * c.in) * (c.bits < 0 ? 2 : 4));
            }
            Tensor wd = w.toDense();
            if (c.bits <= 0) {
                for (int64_t i = 0; i < c.out * c.in; ++i) ASSERT_EQ(wd[i], wv[i]) << "dense values kept exactly";
            }
            auto bias = randomVector(c.out);
            // Two outputs side by side in one buffer: y = x·Wᵀ + b, and z = 0.5·(x·Wᵀ) + z.
            const int64_t ld = 2 * c.out + 3;
            auto buffer = randomVector(c.M * ld);
            auto before = buffer;
            LinearJob jobs[] = {{&w, bias.data(), buffer.data(), ld, 1.0f, 0.0f},
                                {&w, nullptr, buffer.data() + c.out + 3, ld, 0.5f, 1.0f}};
            linearForward(x.data(), c.M, jobs);
            for (int64_t i = 0; i < c.M; ++i)
                for (int64_t o = 0; o < c.out; ++o) {
                    const DotBound d = dot(x.data() + i * c.in, wd.row(o), c.in);
                    const double s = d.sum;
                    const double tol = productTolerance(kernel, d, c.bits);
                    ASSERT_NEAR(buffer[i * ld + o], s + bias[o], tol)
                        << matmulKernelName(kernel) << " " << c.M << "x" << c.out << "x" << c.in;
                    ASSERT_NEAR(buffer[i * ld + c.out + 3 + o], 0.5 * s + before[i * ld + c.out + 3 + o], tol);
                    if (o < 3) {
                        ASSERT_EQ(buffer[i * ld + c.out + o], before[i * ld + c.out + o]) << "gap untouched";
                    }
                }
        }
    }
}

// One call whose weights mix 4- and 8-bit codes (the input is quantized once for both):
// each product is its own weight's, within the bound of the wider codes' inputs.
TEST(Quantized, ACallMixingFourAndEightBitWeightsGivesEachItsProduct) {
    std::mt19937 rng(19);
    std::normal_distribution<float> dist;
    const int64_t M = 14, out = 40, in = 128;
    std::vector<float> x(M * in), wv(out * in);
    for (float& v : x) v = dist(rng);
    for (float& v : wv) v = dist(rng);
    const QuantizedMatrix q4 = quantizeAffine(wv.data(), out, in, 4, 32), q8 = quantizeAffine(wv.data(), out, in, 8, 32);
    const LinearWeight w4 = LinearWeight::quantized(q4.packed, q4.scales, q4.biases, out, in, 4, 32),
                       w8 = LinearWeight::quantized(q8.packed, q8.scales, q8.biases, out, in, 8, 32);
    for (MatmulKernel kernel : kernelsOfThisCpu()) {
        ScopedMatmulKernel use(kernel);
        std::vector<float> y(M * 2 * out);
        const LinearJob jobs[] = {{&w4, nullptr, y.data(), 2 * out, 1.0f, 0.0f},
                                  {&w8, nullptr, y.data() + out, 2 * out, 1.0f, 0.0f}};
        linearForward(x.data(), M, jobs);
        for (const LinearWeight* w : {&w4, &w8}) {
            const Tensor wd = w->toDense();
            const int64_t column0 = w == &w4 ? 0 : out;
            for (int64_t i = 0; i < M; ++i)
                for (int64_t o = 0; o < out; ++o) {
                    const DotBound d = dot(x.data() + i * in, wd.row(o), in);
                    const double s = d.sum;
                    ASSERT_NEAR(y[i * 2 * out + column0 + o], s, productTolerance(kernel, d, 8))
                        << matmulKernelName(kernel) << ", " << w->bits() << " bits, " << i << "," << o;
                }
        }
    }
}

// Codes and inputs at the ends of their ranges, where products of the same sign meet
// in every pair and every 16-bit sum a kernel keeps: weights at their group's least
// value but one, inputs at their group's greatest but one. No kernel saturates a sum,
// for 8-bit codes (each pair near 2^15) or 4-bit ones (sums of many pairs in 16 bits),
// in groups of one or many of the kernels' steps.
TEST(Quantized, CodesAndInputsAtTheirExtremesDoNotSaturate) {
    const int64_t M = 6, out = 32, in = 256;
    std::vector<float> x(M * in, 1.0f), wv(out * in, -1.0f);
    for (int64_t r = 0; r < M; ++r) x[r * in + (r * 7) % in] = -1.0f;
    for (int64_t o = 0; o < out; ++o) wv[o * in + (o * 5) % in] = 1.0f;
    std::vector<std::pair<std::string, LinearWeight>> weights;
    for (int bits : {4, 8})
        for (int group : {32, 64, 256}) {
            const QuantizedMatrix q = quantizeAffine(wv.data(), out, in, bits, group);
            weights.emplace_back(std::to_string(bits) + " bits in groups of " + std::to_string(group),
                                 LinearWeight::quantized(q.packed, q.scales, q.biases, out, in, bits, group));
        }
    LinearWeight requantized = LinearWeight::dense(Tensor({out, in}, wv));
    requantized.addInt8Panels();
    weights.emplace_back("requantized", std::move(requantized));
    for (const auto& [what, w] : weights) {
        const Tensor wd = w.toDense();
        for (MatmulKernel kernel : kernelsOfThisCpu()) {
            ScopedMatmulKernel use(kernel);
            std::vector<float> y(M * out);
            linearForward(x.data(), M, LinearJob{&w, nullptr, y.data(), out, 1.0f, 0.0f});
            for (int64_t i = 0; i < M; ++i)
                for (int64_t o = 0; o < out; ++o) {
                    double s = 0;
                    for (int64_t k = 0; k < in; ++k) s += double(x[i * in + k]) * wd.at(o, k);
                    ASSERT_NEAR(y[i * out + o], s, 1e-3) << matmulKernelName(kernel) << ", " << what << ", " << i << "," << o;
                }
        }
    }
}

// The bfloat16 weights are the float32 dequantized values rounded to nearest-even,
// for the 4-bit fast path, the other widths and dense weights alike.
TEST(Quantized, Bf16WeightsAreTheRoundedFloatWeights) {
    if (!matmulKernelSupported(MatmulKernel::Bf16Avx512)) GTEST_SKIP() << "the CPU has no AVX-512 BF16";
    std::mt19937 rng(15);
    std::normal_distribution<float> dist;
    const int64_t out = 9, in = 128;
    std::vector<float> wv(out * in);
    for (float& v : wv) v = dist(rng);
    auto roundToBf16 = [](float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
    };
    for (int bits : {0, 4, 8}) {
        for (int group : {32, 64}) {
            LinearWeight w = LinearWeight::dense(Tensor({out, in}, wv));
            if (bits) {
                auto q = quantizeAffine(wv.data(), out, in, bits, group);
                w = LinearWeight::quantized(q.packed, q.scales, q.biases, out, in, bits, group);
            }
            Tensor wd = w.toDense();
            std::vector<uint16_t> got(static_cast<size_t>(out * in));
            w.dequantizeRowsBf16(2, out, got.data());
            for (int64_t r = 2; r < out; ++r)
                for (int64_t k = 0; k < in; ++k)
                    ASSERT_EQ(got[(r - 2) * in + k], roundToBf16(wd.at(r, k))) << bits << " bits, " << r << "," << k;
        }
    }
}

TEST(Quantized, ActivationIsAppliedToEachTileAfterTheProduct) {
    std::mt19937 rng(14);
    std::normal_distribution<float> dist;
    const int64_t M = 70, out = 300, in = 64;
    std::vector<float> x(M * in), wv(out * in), bias(out);
    for (float& v : x) v = dist(rng);
    for (float& v : wv) v = dist(rng);
    for (float& v : bias) v = dist(rng);
    auto q = quantizeAffine(wv.data(), out, in, 4, 32);
    auto w = LinearWeight::quantized(q.packed, q.scales, q.biases, out, in, 4, 32);
    Tensor wd = w.toDense();
    for (MatmulKernel kernel : kernelsOfThisCpu()) {
        ScopedMatmulKernel useKernel(kernel);
        for (Activation act : {Activation::Silu, Activation::Relu}) {
            std::vector<float> y(M * out);
            linearForward(x.data(), M, LinearJob{&w, bias.data(), y.data(), out, 1.0f, 0.0f, act});
            for (int64_t i = 0; i < M; ++i)
                for (int64_t o = 0; o < out; ++o) {
                    const DotBound d = dot(x.data() + i * in, wd.row(o), in);
                    const double s = bias[o] + d.sum;
                    double want = act == Activation::Silu ? s / (1 + std::exp(-s)) : std::max(s, 0.0);
                    ASSERT_NEAR(y[i * out + o], want, productTolerance(kernel, d))
                        << matmulKernelName(kernel) << " " << i << "," << o;
                }
        }
    }
}

// A dense weight with integer panels: the integer kernels multiply its values
// requantized to 8 bits (each off by at most half a step, a 510th of its group's
// range), every other kernel its exact values.
TEST(Quantized, DenseWeightsGetRequantizedPanelsForTheIntegerKernelsOnly) {
    if (!matmulKernelSupported(MatmulKernel::Int8Avx2)) GTEST_SKIP() << "the CPU has no AVX2";
    std::mt19937 rng(16);
    std::normal_distribution<float> dist;
    const int64_t M = 30, out = 70, in = 192;
    std::vector<float> x(M * in), wv(out * in);
    for (float& v : x) v = dist(rng);
    for (float& v : wv) v = dist(rng);
    LinearWeight w = LinearWeight::dense(Tensor({out, in}, wv));
    const size_t before = w.memoryBytes();
    w.addInt8Panels();
    ASSERT_TRUE(w.hasInt8Panels());
    EXPECT_GT(w.memoryBytes(), before);
    EXPECT_EQ(w.int8Panels().bits, 8);
    EXPECT_EQ(w.int8Panels().groupSize, 64);
    Tensor wd = w.toDense();
    for (int64_t i = 0; i < out * in; ++i) ASSERT_EQ(wd[i], wv[i]) << "the exact values stay";
    for (MatmulKernel kernel : kernelsOfThisCpu()) {
        ScopedMatmulKernel useKernel(kernel);
        std::vector<float> y(M * out);
        linearForward(x.data(), M, LinearJob{&w, nullptr, y.data(), out, 1.0f, 0.0f});
        for (int64_t i = 0; i < M; ++i)
            for (int64_t o = 0; o < out; ++o) {
                double s = 0, inputs = 0, peak = 0;
                DotBound d;
                for (int64_t k = 0; k < in; ++k) {
                    s += double(x[i * in + k]) * wv[o * in + k];
                    d.sumOfMagnitudes += std::fabs(double(x[i * in + k]) * wv[o * in + k]);
                    d.weightMagnitude += std::fabs(wv[o * in + k]);
                    d.inputPeak = std::max<double>(d.inputPeak, std::fabs(x[i * in + k]));
                    inputs += std::fabs(x[i * in + k]);
                    peak = std::max<double>(peak, std::fabs(wv[o * in + k]));
                }
                double tol = productTolerance(kernel, d, 8);
                if (isInt8Kernel(kernel)) tol += inputs * 2 * peak / 510 * 1.01;
                ASSERT_NEAR(y[i * out + o], s, tol) << matmulKernelName(kernel) << " " << i << "," << o;
            }
    }
}

TEST(Quantized, RefusesPartsThatDoNotFit) {
    Tensor s({4, 2}), b({4, 2});
    std::vector<uint32_t> packed(4 * 8);
    EXPECT_NO_THROW(LinearWeight::quantized(packed, s, b, 4, 64, 4, 32));
    EXPECT_THROW(LinearWeight::quantized(packed, s, b, 4, 64, 7, 32), Error);
    EXPECT_THROW(LinearWeight::quantized(std::vector<uint32_t>(4 * 7), s, b, 4, 64, 4, 32), Error);
    EXPECT_THROW(LinearWeight::quantized(packed, Tensor({4, 3}), b, 4, 64, 4, 32), Error);
    EXPECT_THROW(LinearWeight::quantized(packed, s, b, 4, 64, 4, 48), Error);
    EXPECT_FALSE(quantizationSupported(4, 64, 100));
    EXPECT_TRUE(quantizationSupported(3, 32, 64));
    EXPECT_FALSE(quantizationSupported(3, 16, 16));
}

}  // namespace
}  // namespace vocalet::runtime
