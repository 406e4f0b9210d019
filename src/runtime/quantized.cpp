#include "runtime/quantized.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/gemm_bf16.h"
#include "runtime/ops.h"

namespace vocalet::runtime {
namespace {

// One row: codes of `bits` bits read from a little-endian bit stream.
void dequantizeRowGeneric(const uint32_t* words, const float* scales, const float* biases, int64_t in, int bits,
                          int groupSize, float* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    const int64_t rowBytes = in * bits / 8;
    const uint32_t mask = (1u << bits) - 1u;
    for (int64_t j = 0; j < in; ++j) {
        int64_t bit = j * bits;
        int64_t byte = bit >> 3;
        int shift = static_cast<int>(bit & 7);
        uint32_t v = bytes[byte];
        if (shift + bits > 8 && byte + 1 < rowBytes) v |= static_cast<uint32_t>(bytes[byte + 1]) << 8;
        uint32_t q = (v >> shift) & mask;
        int64_t g = j / groupSize;
        out[j] = scales[g] * static_cast<float>(q) + biases[g];
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void dequantizeRow4Avx2(const uint32_t* words, const float* scales,
                                                              const float* biases, int64_t in, int groupSize,
                                                              float* out) {
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xF);
    const int64_t groups = in / groupSize, wordsPerGroup = groupSize / 8;
    for (int64_t g = 0; g < groups; ++g) {
        const __m256 s = _mm256_set1_ps(scales[g]), b = _mm256_set1_ps(biases[g]);
        const uint32_t* w = words + g * wordsPerGroup;
        float* o = out + g * groupSize;
        for (int64_t k = 0; k < wordsPerGroup; ++k) {
            __m256i v = _mm256_set1_epi32(static_cast<int>(w[k]));
            __m256i q = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
            _mm256_storeu_ps(o + 8 * k, _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), s, b));
        }
    }
}

__attribute__((target("avx2,fma"))) void dequantizeRow8Avx2(const uint32_t* words, const float* scales,
                                                              const float* biases, int64_t in, int groupSize,
                                                              float* out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    const int64_t groups = in / groupSize;
    for (int64_t g = 0; g < groups; ++g) {
        const __m256 s = _mm256_set1_ps(scales[g]), b = _mm256_set1_ps(biases[g]);
        const uint8_t* src = bytes + g * groupSize;
        float* o = out + g * groupSize;
        for (int64_t k = 0; k < groupSize; k += 8) {
            __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + k));
            __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
            _mm256_storeu_ps(o + k, _mm256_fmadd_ps(q, s, b));
        }
    }
}
#endif

void dequantizeRow(const uint32_t* words, const float* scales, const float* biases, int64_t in, int bits,
                   int groupSize, float* out) {
#if defined(__x86_64__)
    if (cpuHasAvx2Fma()) {
        if (bits == 4 && groupSize % 8 == 0) return dequantizeRow4Avx2(words, scales, biases, in, groupSize, out);
        if (bits == 8 && groupSize % 8 == 0) return dequantizeRow8Avx2(words, scales, biases, in, groupSize, out);
    }
#endif
    dequantizeRowGeneric(words, scales, biases, in, bits, groupSize, out);
}

// Per-thread scratch for dequantized tiles; each task uses it alone while it runs.
float* tileScratch(size_t floats) {
    thread_local FloatBuffer buffer;
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

float* biasScratch(size_t floats) {
    thread_local FloatBuffer buffer;
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

uint16_t* bf16TileScratch(size_t values) {
    thread_local AlignedBuffer<uint16_t> buffer;
    if (buffer.size() < values) buffer = AlignedBuffer<uint16_t>(values);
    return buffer.data();
}

}  // namespace

bool quantizationSupported(int bits, int groupSize, int64_t inFeatures) {
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) return false;
    if (groupSize <= 0 || inFeatures <= 0 || inFeatures % groupSize != 0) return false;
    return (inFeatures * bits) % 32 == 0;
}

int64_t packedWordsPerRow(int64_t inFeatures, int bits) { return inFeatures * bits / 32; }

LinearWeight LinearWeight::dense(Tensor weight) {
    if (weight.rank() != 2) throw Error("a linear weight must have rank 2, got " + shapeText(weight.shape()));
    LinearWeight w;
    w.out_ = weight.dim(0);
    w.in_ = weight.dim(1);
    const float* v = weight.data();
    const size_t n = weight.size();
    bool bf16Exact = n > 0;
    for (size_t i = 0; i < n && bf16Exact; ++i) {
        uint32_t u;
        std::memcpy(&u, v + i, sizeof u);
        bf16Exact = (u & 0xFFFFu) == 0;
    }
    if (bf16Exact) {
        w.dense16_ = AlignedBuffer<uint16_t>(n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, v + i, sizeof u);
            w.dense16_.data()[i] = static_cast<uint16_t>(u >> 16);
        }
    } else {
        w.dense_ = std::move(weight);
    }
    return w;
}

LinearWeight LinearWeight::quantized(const std::vector<uint32_t>& packed, Tensor scales, Tensor biases, int64_t out,
                                     int64_t in, int bits, int groupSize) {
    AlignedBuffer<uint32_t> words(packed.size());
    if (!packed.empty()) std::memcpy(words.data(), packed.data(), packed.size() * sizeof(uint32_t));
    return quantized(std::move(words), std::move(scales), std::move(biases), out, in, bits, groupSize);
}

LinearWeight LinearWeight::quantized(AlignedBuffer<uint32_t> packed, Tensor scales, Tensor biases, int64_t out,
                                     int64_t in, int bits, int groupSize) {
    if (!quantizationSupported(bits, groupSize, in))
        throw Error("unsupported quantization: " + std::to_string(bits) + " bits in groups of " +
                    std::to_string(groupSize) + " for rows of " + std::to_string(in));
    Shape groupShape{out, in / groupSize};
    if (packed.size() != static_cast<size_t>(out * packedWordsPerRow(in, bits)) || scales.shape() != groupShape ||
        biases.shape() != groupShape)
        throw Error("quantized weight parts do not match [" + std::to_string(out) + ", " + std::to_string(in) + "]");
    LinearWeight w;
    w.out_ = out;
    w.in_ = in;
    w.bits_ = bits;
    w.groupSize_ = groupSize;
    w.packed_ = std::move(packed);
    w.scales_ = std::move(scales);
    w.biases_ = std::move(biases);
    return w;
}

size_t LinearWeight::memoryBytes() const {
    if (!(dense16_.size() == 0)) return dense16_.size() * sizeof(uint16_t);
    if (!isQuantized()) return dense_.size() * sizeof(float);
    return packed_.size() * sizeof(uint32_t) + (scales_.size() + biases_.size()) * sizeof(float);
}

void LinearWeight::dequantizeRows(int64_t row0, int64_t row1, float* out) const {
    if (!(dense16_.size() == 0)) {
        const uint16_t* src = dense16_.data() + row0 * in_;
        for (int64_t i = 0; i < (row1 - row0) * in_; ++i) {
            const uint32_t u = static_cast<uint32_t>(src[i]) << 16;
            std::memcpy(out + i, &u, sizeof u);
        }
        return;
    }
    if (!isQuantized()) {
        std::memcpy(out, dense_.data() + row0 * in_, static_cast<size_t>((row1 - row0) * in_) * sizeof(float));
        return;
    }
    const int64_t words = packedWordsPerRow(in_, bits_), groups = in_ / groupSize_;
    for (int64_t r = row0; r < row1; ++r)
        dequantizeRow(packed_.data() + r * words, scales_.data() + r * groups, biases_.data() + r * groups, in_, bits_,
                      groupSize_, out + (r - row0) * in_);
}

void LinearWeight::dequantizeRowsBf16(int64_t row0, int64_t row1, uint16_t* out) const {
    if (!(dense16_.size() == 0)) {
        std::memcpy(out, dense16_.data() + row0 * in_, static_cast<size_t>((row1 - row0) * in_) * sizeof(uint16_t));
        return;
    }
    if (!isQuantized()) {
        bf16::fromFloats(dense_.data() + row0 * in_, (row1 - row0) * in_, out);
        return;
    }
    float* scratch = tileScratch(static_cast<size_t>((row1 - row0) * in_));
    dequantizeRows(row0, row1, scratch);
    bf16::fromFloats(scratch, (row1 - row0) * in_, out);
}

bool LinearWeight::hasCentredCodes() const { return (bits_ == 4 || bits_ == 8) && groupSize_ % 32 == 0; }

void LinearWeight::centredCodesBf16(int64_t row0, int64_t row1, uint16_t* out) const {
    const int64_t words = packedWordsPerRow(in_, bits_);
    for (int64_t r = row0; r < row1; ++r) {
        if (bits_ == 4) {
            bf16::codesRow4(packed_.data() + r * words, in_, out + (r - row0) * in_);
        } else {
            bf16::codesRow8(packed_.data() + r * words, in_, out + (r - row0) * in_);
        }
    }
}

void LinearWeight::centredBiases(int64_t row0, int64_t row1, float* out) const {
    const int64_t groups = in_ / groupSize_;
    const float centre = static_cast<float>(1 << (bits_ - 1));
    const float* s = scales_.data() + row0 * groups;
    const float* b = biases_.data() + row0 * groups;
    for (int64_t i = 0; i < (row1 - row0) * groups; ++i) out[i] = b[i] + centre * s[i];
}

Tensor LinearWeight::toDense() const {
    if (!isQuantized() && (dense16_.size() == 0)) return dense_;
    Tensor t = Tensor::uninitialized({out_, in_});
    parallelFor(static_cast<size_t>(out_), 16, [&](size_t b, size_t e) {
        dequantizeRows(static_cast<int64_t>(b), static_cast<int64_t>(e), t.data() + static_cast<int64_t>(b) * in_);
    });
    return t;
}

void linearForward(const float* x, int64_t M, const LinearJob& job) { linearForward(x, M, std::span(&job, 1)); }

void linearForward(const float* x, int64_t M, std::span<const LinearJob> jobs) {
    if (M <= 0 || jobs.empty()) return;
    const int64_t threads = ComputePool::shared().threads();
    int64_t totalOut = 0;
    for (const auto& j : jobs) totalOut += j.weight->outFeatures();
    // Tiles of at most 128 weight rows (their dequantized values stay in cache while
    // sgemm uses them), at least two per thread when the layer allows.
    int64_t tileRows = (totalOut + threads * 2 - 1) / (threads * 2);
    tileRows = std::clamp<int64_t>((tileRows + 15) / 16 * 16, 16, 128);
    struct Tile {
        const LinearJob* job;
        int64_t row0, row1;
    };
    std::vector<Tile> tiles;
    for (const auto& j : jobs)
        for (int64_t r = 0; r < j.weight->outFeatures(); r += tileRows)
            tiles.push_back({&j, r, std::min(j.weight->outFeatures(), r + tileRows)});
    // Inputs are split into blocks of at most 256 rows, so that sgemm does not pack a
    // long input again for every tile; short inputs split further when tiles are few.
    int64_t rowBlocks = (M + 255) / 256;
    const int64_t tileCount = static_cast<int64_t>(tiles.size());
    if (tileCount * rowBlocks < threads * 2 && M >= 64)
        rowBlocks = std::max(rowBlocks, std::min<int64_t>((threads * 2 + tileCount - 1) / tileCount, M / 32));
    const int64_t rowStep = (M + rowBlocks - 1) / rowBlocks;
    rowBlocks = (M + rowStep - 1) / rowStep;

    // The bfloat16 kernel takes the input rounded once for every tile, and for
    // quantized weights the input's float32 sums over each group (the groups' affine
    // part is multiplied apart, unrounded).
    const bool useBf16 = matmulKernel() == MatmulKernel::Bf16Avx512;
    const int64_t K = jobs.front().weight->inFeatures();
    int64_t sumGroup = 0;
    if (useBf16)
        for (const auto& j : jobs)
            if (j.weight->hasCentredCodes()) sumGroup = j.weight->groupSize();
    const int64_t G = sumGroup ? K / sumGroup : 0;
    thread_local AlignedBuffer<uint16_t> inputBf16;  // the caller's; workers get the pointers
    thread_local FloatBuffer groupSums;
    uint16_t* xb = nullptr;
    float* xs = nullptr;
    if (useBf16) {
        if (inputBf16.size() < static_cast<size_t>(M * K)) inputBf16 = AlignedBuffer<uint16_t>(static_cast<size_t>(M * K));
        if (groupSums.size() < static_cast<size_t>(M * G)) groupSums = FloatBuffer(static_cast<size_t>(M * G));
        xb = inputBf16.data();
        xs = groupSums.data();
        parallelFor(static_cast<size_t>(M), static_cast<size_t>(std::max<int64_t>(1, 65536 / K)), [&](size_t b, size_t e) {
            for (size_t r = b; r < e; ++r) {
                const float* row = x + static_cast<int64_t>(r) * K;
                bf16::fromFloats(row, K, xb + static_cast<int64_t>(r) * K);
                for (int64_t g = 0; g < G; ++g) {
                    float sum = 0.0f;
                    for (int64_t k = g * sumGroup; k < (g + 1) * sumGroup; ++k) sum += row[k];
                    xs[static_cast<int64_t>(r) * G + g] = sum;
                }
            }
        });
    }

    parallelFor(tiles.size() * static_cast<size_t>(rowBlocks), 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            const Tile& tile = tiles[task % tiles.size()];
            const int64_t m0 = static_cast<int64_t>(task / tiles.size()) * rowStep;
            const int64_t m = std::min(rowStep, M - m0);
            const LinearJob& job = *tile.job;
            const LinearWeight& w = *job.weight;
            const int64_t n = tile.row1 - tile.row0;
            const float* wt = nullptr;
            uint16_t* wb = nullptr;
            const bool codes = useBf16 && w.hasCentredCodes() && w.groupSize() == sumGroup;
            const uint16_t* wbIn = nullptr;  // the weight's own bfloat16 values, when it holds them
            if (useBf16 && w.denseBf16Data()) {
                wbIn = w.denseBf16Data() + tile.row0 * K;
            } else if (useBf16) {
                wb = bf16TileScratch(static_cast<size_t>(n * K));
                wbIn = wb;
                if (codes) {
                    w.centredCodesBf16(tile.row0, tile.row1, wb);
                } else {
                    w.dequantizeRowsBf16(tile.row0, tile.row1, wb);
                }
            } else if ((wt = w.denseData())) {
                wt += tile.row0 * K;
            } else {
                float* scratch = tileScratch(static_cast<size_t>(n * K));
                w.dequantizeRows(tile.row0, tile.row1, scratch);
                wt = scratch;
            }
            float* y = job.y + m0 * job.ldy + tile.row0;
            float beta = job.beta;
            if (job.bias) {
                for (int64_t i = 0; i < m; ++i) {
                    float* yr = y + i * job.ldy;
                    for (int64_t c = 0; c < n; ++c)
                        yr[c] = (beta == 0.0f ? 0.0f : beta * yr[c]) + job.alpha * job.bias[tile.row0 + c];
                }
                beta = 1.0f;
            }
            if (codes) {
                bf16::gemmNTGrouped(m, n, K, sumGroup, job.alpha, xb + m0 * K, K, wbIn, K, w.groupScales() + tile.row0 * G,
                                    G, beta, y, job.ldy);
                float* shifted = biasScratch(static_cast<size_t>(n * G));
                w.centredBiases(tile.row0, tile.row1, shifted);
                gemmSerial(false, true, m, n, G, job.alpha, xs + m0 * G, G, shifted, G, 1.0f, y, job.ldy);
            } else if (useBf16) {
                bf16::gemmNT(m, n, K, job.alpha, xb + m0 * K, K, wbIn, K, beta, y, job.ldy);
            } else {
                gemmSerial(false, true, m, n, K, job.alpha, x + m0 * K, K, wt, K, beta, y, job.ldy);
            }
            if (job.activation != Activation::None) {
                for (int64_t i = 0; i < m; ++i) {
                    std::span<float> row(y + i * job.ldy, static_cast<size_t>(n));
                    job.activation == Activation::Silu ? siluInPlace(row) : reluInPlace(row);
                }
            }
        }
    });
}

QuantizedMatrix quantizeAffine(const float* w, int64_t rows, int64_t cols, int bits, int groupSize) {
    if (!quantizationSupported(bits, groupSize, cols))
        throw Error("unsupported quantization: " + std::to_string(bits) + " bits in groups of " +
                    std::to_string(groupSize) + " for rows of " + std::to_string(cols));
    QuantizedMatrix q;
    const int64_t groups = cols / groupSize, words = packedWordsPerRow(cols, bits);
    q.packed.assign(static_cast<size_t>(rows * words), 0u);
    q.scales = Tensor::uninitialized({rows, groups});
    q.biases = Tensor::uninitialized({rows, groups});
    const float levels = static_cast<float>((1 << bits) - 1);
    for (int64_t r = 0; r < rows; ++r) {
        auto* bytes = reinterpret_cast<uint8_t*>(q.packed.data() + r * words);
        for (int64_t g = 0; g < groups; ++g) {
            const float* src = w + r * cols + g * groupSize;
            float lo = *std::min_element(src, src + groupSize), hi = *std::max_element(src, src + groupSize);
            float s = (hi - lo) / levels;
            q.scales.at(r, g) = s;
            q.biases.at(r, g) = lo;
            for (int64_t k = 0; k < groupSize; ++k) {
                uint32_t code = s > 0.0f ? static_cast<uint32_t>(std::clamp(std::nearbyint((src[k] - lo) / s), 0.0f, levels)) : 0u;
                int64_t bit = (g * groupSize + k) * bits;
                // Little-endian stream: low bits first, spilling into the next byte.
                uint32_t shifted = code << (bit & 7);
                bytes[bit >> 3] = static_cast<uint8_t>(bytes[bit >> 3] | (shifted & 0xFF));
                if ((bit & 7) + bits > 8) bytes[(bit >> 3) + 1] = static_cast<uint8_t>(bytes[(bit >> 3) + 1] | (shifted >> 8));
            }
        }
    }
    return q;
}

}  // namespace vocalet::runtime
