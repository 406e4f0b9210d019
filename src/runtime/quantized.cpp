/*
 * Holds the weights of linear layers and multiplies inputs by them. A weight is kept as float32,
 * as bfloat16, as packed affine codes or as integer panels, and the LinearWeight factories pick
 * the form from the values and the CPU. Quantized codes move into panels where the CPU can use
 * them and the packed stream is dropped, so an empty packed_ tells the readers to go to the
 * panels. linearForward prepares the input once for all tiles, then lets each task choose integer,
 * bfloat16 or float32 arithmetic for its weight. quantizeAffine makes the packed stream in the
 * first place.
 */
#include "runtime/quantized.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/error.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/gemm_bf16.h"
#include "runtime/intrinsics.h"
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
        // A code has at most 8 bits and so touches at most two bytes. With 5 bits, code 1 starts
        // at bit 5 of byte 0 and takes its upper two bits from byte 1.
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
// Needs groups of a multiple of 8 inputs, so that each group starts on a word. The fused
// multiply-add rounds once, so the last bit can differ from the generic loop.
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
            // One word holds eight codes, lowest bits first. It is copied to all lanes and each
            // lane shifts its own code down: 0x76543210 gives 0, 1, 2 … 7.
            __m256i q = _mm256_and_si256(_mm256_srlv_epi32(v, shifts), mask);
            _mm256_storeu_ps(o + 8 * k, _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), s, b));
        }
    }
}

// At 8 bits a code is a byte, so group g starts at byte g · groupSize. Each step loads exactly 8
// bytes and does not read past the group.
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

// The vector loops take 4 and 8 bits in groups of a multiple of 8; other widths, other groups and
// CPUs without AVX2 and FMA use the generic loop.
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
    // The buffer grows when needed and never shrinks, and its old contents are lost when it does.
    // A pointer from here holds until the same thread asks for more.
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

// Apart from tileScratch and bf16TileScratch because a task holds a tile's codes and its group
// parameters at the same time.
float* biasScratch(size_t floats) {
    thread_local FloatBuffer buffer;
    if (buffer.size() < floats) buffer = FloatBuffer(floats);
    return buffer.data();
}

// Must differ from tileScratch: dequantizeRowsBf16 expands into that one while it writes its
// result here.
uint16_t* bf16TileScratch(size_t values) {
    thread_local AlignedBuffer<uint16_t> buffer;
    if (buffer.size() < values) buffer = AlignedBuffer<uint16_t>(values);
    return buffer.data();
}

// For the codes of a single row, used inside the dequantizing methods while their caller holds a
// tile buffer.
uint8_t* byteScratch(size_t values) {
    thread_local AlignedBuffer<uint8_t> buffer;
    if (buffer.size() < values) buffer = AlignedBuffer<uint8_t>(values);
    return buffer.data();
}

// The codes of one row of an MLX bit stream, one byte each.
void unpackCodes(const uint32_t* words, int64_t in, int bits, uint8_t* q) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    if (bits == 8) {
        std::memcpy(q, bytes, static_cast<size_t>(in));
        return;
    }
    if (bits == 4) {
        // The low half of a byte comes first: 0x21 gives the codes 1 and 2.
        for (int64_t j = 0; j < in / 2; ++j) {
            q[2 * j] = bytes[j] & 0x0F;
            q[2 * j + 1] = bytes[j] >> 4;
        }
        return;
    }
    const int64_t rowBytes = in * bits / 8;
    const uint32_t mask = (1u << bits) - 1u;
    for (int64_t j = 0; j < in; ++j) {
        const int64_t bit = j * bits, byte = bit >> 3;
        const int shift = static_cast<int>(bit & 7);
        uint32_t v = bytes[byte];
        if (shift + bits > 8 && byte + 1 < rowBytes) v |= static_cast<uint32_t>(bytes[byte + 1]) << 8;
        q[j] = static_cast<uint8_t>((v >> shift) & mask);
    }
}

// u truncated to an integer of 0 to `limit`, and 0 for NaN (which a NaN or infinite
// input gives, or a group of denormal values whose step has no finite inverse), as the
// vector loops' maximum with zero gives: NaN cast to an integer would be undefined.
inline int clampedCode(float u, float limit) { return u > 0.0f ? static_cast<int>(std::min(u, limit)) : 0; }

// Turns one-byte codes back into floats. dequantizeRows uses it for weights in panels, after
// panelCodesRow and groupParameters have brought a row back to the packed order.
VOCALET_VECTORIZED(affineRow, (const uint8_t* q, const float* scales, const float* biases, int64_t in,
                               int64_t group, float* out), (q, scales, biases, in, group, out)) {
    for (int64_t g = 0; g < in / group; ++g) {
        const float s = scales[g], b = biases[g];
        for (int64_t k = g * group; k < (g + 1) * group; ++k) out[k] = s * static_cast<float>(q[k]) + b;
    }
}

// Decides whether a weight is kept as integer panels. Groups are multiples of 8 because a 4-bit
// panel step covers 8 inputs. The test asks what the CPU supports and not which kernel is
// selected, so a weight can be in panels while a float kernel runs; the dequantizing methods
// therefore read panels too.
bool int8Layout(int bits, int64_t group, int64_t in) {
    return (bits == 4 || bits == 8) && group > 0 && group % 8 == 0 && in % group == 0 &&
           matmulKernelSupported(MatmulKernel::Int8Avx2);
}

// With `centred`, the codes are written as signed bytes u − 127 (runtime/int8_gemm.h),
// and a constant group's step is 0, so that its codes (−127) add nothing.
VOCALET_VECTORIZED(quantizeGroups, (const float* x, int64_t K, int64_t group, float limit, bool centred,
                                    uint8_t* codes, float* steps, float* lows, float* groupSums),
                   (x, K, group, limit, centred, codes, steps, lows, groupSums)) {
    const int offset = centred ? 127 : 0;
    for (int64_t g = 0; g < K / group; ++g) {
        const float* v = x + g * group;
        float lo = v[0], hi = v[0], sum = 0.0f;
        for (int64_t k = 0; k < group; ++k) {
            lo = std::min(lo, v[k]);
            hi = std::max(hi, v[k]);
            sum += v[k];
        }
        // A constant group gets step 1, which avoids dividing by zero and gives every input the
        // code 0. For a range of −1 to 1.55 and a limit of 255 the step is 0.01, and an input of 0
        // becomes 100.5 and then code 100.
        const float a = hi > lo ? (hi - lo) / limit : 1.0f, inverse = 1.0f / a;
        for (int64_t k = 0; k < group; ++k) {
            // Adding one half before the truncation rounds to the nearest code. A centred code is
            // stored as its two's complement byte, so −127 becomes 129.
            codes[g * group + k] = static_cast<uint8_t>(clampedCode((v[k] - lo) * inverse + 0.5f, limit) - offset);
        }
        steps[g] = centred && !(hi > lo) ? 0.0f : a;
        lows[g] = lo;
        groupSums[g] = sum;
    }
}

#if defined(__x86_64__)
// Folds eight lanes to four, two and one: the minimum for a negative op, the maximum for a
// positive one, the sum for 0. The lanes are added in another order than in the scalar loop, so
// the sum can differ in its last bits.
__attribute__((target("avx2,fma"))) inline float reduceAvx2(__m256 v, int op) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    if (op < 0) x = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    if (op > 0) x = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    __m128 y = _mm_movehl_ps(x, x);
    x = op < 0 ? _mm_min_ps(x, y) : op > 0 ? _mm_max_ps(x, y) : _mm_add_ps(x, y);
    y = _mm_shuffle_ps(x, x, 1);
    x = op < 0 ? _mm_min_ss(x, y) : op > 0 ? _mm_max_ss(x, y) : _mm_add_ss(x, y);
    return _mm_cvtss_f32(x);
}

__attribute__((target("avx2,fma"))) inline __m256i codesAvx2(const float* p, __m256 lo, __m256 inverse, __m256 half,
                                                               __m256 zero, __m256 top) {
    const __m256 u = _mm256_fmadd_ps(_mm256_sub_ps(_mm256_loadu_ps(p), lo), inverse, half);
    // The operand order matters: when an operand is NaN, the maximum returns its second one, here
    // zero. With the two swapped, NaN would reach the conversion and come out as a large negative
    // integer.
    return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(u, zero), top));
}

// quantizeGroups for groups of a multiple of 32 inputs.
__attribute__((target("avx2,fma"))) void quantizeGroupsAvx2(const float* x, int64_t K, int64_t group, float limit,
                                                              bool centred, uint8_t* codes, float* steps, float* lows,
                                                              float* groupSums) {
    const __m256i offset = _mm256_set1_epi32(centred ? 127 : 0);
    // The pack instructions work within 128-bit halves, which leaves the 4-byte pieces as c0 low,
    // c1 low, c2 low, c3 low, then the four high ones. This permutation puts them back in input
    // order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int64_t g = 0; g < K / group; ++g) {
        const float* v = x + g * group;
        __m256 lo = _mm256_loadu_ps(v), hi = lo, sum = _mm256_setzero_ps();
        for (int64_t k = 0; k < group; k += 8) {
            const __m256 a = _mm256_loadu_ps(v + k);
            lo = _mm256_min_ps(lo, a);
            hi = _mm256_max_ps(hi, a);
            sum = _mm256_add_ps(sum, a);
        }
        const float l = reduceAvx2(lo, -1), h = reduceAvx2(hi, 1);
        const float a = h > l ? (h - l) / limit : 1.0f, inverse = 1.0f / a;
        const __m256 vl = _mm256_set1_ps(l), vi = _mm256_set1_ps(inverse), half = _mm256_set1_ps(0.5f),
                     top = _mm256_set1_ps(limit), zero = _mm256_setzero_ps();
        // Four vectors of eight codes fill one 32-byte store, hence the need for groups of a
        // multiple of 32.
        for (int64_t k = 0; k < group; k += 32) {
            __m256i c[4];
            for (int i = 0; i < 4; ++i) c[i] = _mm256_sub_epi32(codesAvx2(v + k + 8 * i, vl, vi, half, zero, top), offset);
            // Centred codes pack with signed saturation (they lie in −127 … 127), the others unsigned.
            const __m256i packed = centred ? _mm256_packs_epi16(_mm256_packs_epi32(c[0], c[1]), _mm256_packs_epi32(c[2], c[3]))
                                           : _mm256_packus_epi16(_mm256_packus_epi32(c[0], c[1]), _mm256_packus_epi32(c[2], c[3]));
            const __m256i bytes = _mm256_permutevar8x32_epi32(packed, order);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + g * group + k), bytes);
        }
        // A constant group's centred codes are −127 and not 0, so its step must be 0 for them to
        // add nothing. Uncentred codes are 0 there and can keep step 1.
        steps[g] = centred && !(h > l) ? 0.0f : a;
        lows[g] = l;
        groupSums[g] = reduceAvx2(sum, 0);
    }
}

// One group's least value l, step a, 1 / a and float32 sum, as quantizeGroups finds them.
struct GroupStats {
    float low, step, inverse, sum;
};
// Reads whole vectors of 16, so the group must be a multiple of 16. A constant group gets step 1
// and code 0, which suits the uncentred rows this serves.
__attribute__((target("avx512f"))) inline GroupStats groupStatsAvx512(const float* v, int64_t group, float limit) {
    __m512 lo = _mm512_loadu_ps(v), hi = lo, sum = _mm512_setzero_ps();
    for (int64_t k = 0; k < group; k += 16) {
        const __m512 a = _mm512_loadu_ps(v + k);
        lo = _mm512_min_ps(lo, a);
        hi = _mm512_max_ps(hi, a);
        sum = _mm512_add_ps(sum, a);
    }
    const float l = _mm512_reduce_min_ps(lo), h = _mm512_reduce_max_ps(hi);
    const float a = h > l ? (h - l) / limit : 1.0f;
    return {l, a, 1.0f / a, _mm512_reduce_add_ps(sum)};
}

// quantizeGroups for groups of a multiple of 16 inputs, writing every 4 codes straight
// to `codes` + 4 · kRowBlock · (k / 4), the layout the kernels read (1.6 times as fast
// as the AVX2 loop and its copy on 1024- and 4096-wide rows).
__attribute__((target("avx512f"))) void quantizeGroupsAvx512(const float* x, int64_t K, int64_t group, float limit,
                                                             uint8_t* codes, float* steps, float* lows,
                                                             float* groupSums) {
    // A block holds kRowBlock rows side by side with 4 bytes of each, so the next 4 inputs of the
    // same row lie this many bytes on.
    constexpr int64_t kWordStride = 4 * int8::kRowBlock;
    for (int64_t g = 0; g < K / group; ++g) {
        const float* v = x + g * group;
        const GroupStats st = groupStatsAvx512(v, group, limit);
        const __m512 vl = _mm512_set1_ps(st.low), vi = _mm512_set1_ps(st.inverse), half = _mm512_set1_ps(0.5f),
                     top = _mm512_set1_ps(limit), zero = _mm512_setzero_ps();
        for (int64_t k = 0; k < group; k += 16) {
            const __m512 u = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_loadu_ps(v + k), vl), vi, half);
            const __m128i bytes = _mm512_cvtusepi32_epi8(_mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(u, zero), top)));
            // One vector gives 16 codes, which are four words of the row. In groups of 32, g = 1
            // and k = 16 is input 48, so the first word goes 12 strides in.
            uint8_t* out = codes + (g * group + k) / 4 * kWordStride;
            const int32_t w0 = _mm_cvtsi128_si32(bytes), w1 = _mm_extract_epi32(bytes, 1), w2 = _mm_extract_epi32(bytes, 2),
                          w3 = _mm_extract_epi32(bytes, 3);
            std::memcpy(out, &w0, 4);
            std::memcpy(out + kWordStride, &w1, 4);
            std::memcpy(out + 2 * kWordStride, &w2, 4);
            std::memcpy(out + 3 * kWordStride, &w3, 4);
        }
        steps[g] = st.step;
        lows[g] = st.low;
        groupSums[g] = st.sum;
    }
}

// How far ahead of its codes (in inputs) the four-row quantizer fetches its rows: a
// model's rows come from memory, and at 126 × 4096 this takes a quarter off.
constexpr int64_t kQuantizeAhead = 256;

// quantizeGroupsAvx512 for four rows that lie side by side in a block (row r0 + i at
// x + i · ld), each group of each row exactly as there; their codes for every 4 inputs
// are one 16-byte store instead of four 4-byte ones per row.
__attribute__((target("avx512f"))) void quantizeFourRowsAvx512(const float* x, int64_t ld, int64_t K, int64_t group,
                                                               float limit, uint8_t* codes, float* steps, float* lows,
                                                               float* groupSums, int64_t ldg) {
    constexpr int64_t kWordStride = 4 * int8::kRowBlock;
    const __m512 half = _mm512_set1_ps(0.5f), top = _mm512_set1_ps(limit), zero = _mm512_setzero_ps();
    for (int64_t g = 0; g < K / group; ++g) {
        __m512 vl[4], vi[4];
        for (int i = 0; i < 4; ++i) {
            // The statistics of all four rows are taken before any code is made, because the loop
            // below handles the rows together and needs each row's least value and inverse step.
            const GroupStats st = groupStatsAvx512(x + i * ld + g * group, group, limit);
            vl[i] = _mm512_set1_ps(st.low);
            vi[i] = _mm512_set1_ps(st.inverse);
            steps[i * ldg + g] = st.step;
            lows[i * ldg + g] = st.low;
            groupSums[i * ldg + g] = st.sum;
        }
        for (int64_t k = g * group; k < (g + 1) * group; k += 16) {
            // A step of 16 floats is one 64-byte cache line per row, so one prefetch per row and
            // step covers the input. Near the end the address lies past the rows, where a prefetch
            // is a mere hint and does not fault.
            __m128i bytes[4];
            // The rows' lines a few groups on are fetched while this group's codes are made.
            for (int i = 0; i < 4; ++i)
                _mm_prefetch(reinterpret_cast<const char*>(x + i * ld + k + kQuantizeAhead), _MM_HINT_T0);
            for (int i = 0; i < 4; ++i) {
                const __m512 u = _mm512_fmadd_ps(_mm512_sub_ps(_mm512_loadu_ps(x + i * ld + k), vl[i]), vi[i], half);
                bytes[i] = _mm512_cvtusepi32_epi8(_mm512_cvttps_epi32(_mm512_min_ps(_mm512_max_ps(u, zero), top)));
            }
            // [row][step] words to [step][row].
            const __m128i r01l = _mm_unpacklo_epi32(bytes[0], bytes[1]), r01h = _mm_unpackhi_epi32(bytes[0], bytes[1]);
            // Pairs of rows are interleaved by words and then joined by double words. The first
            // store thus holds inputs k … k + 3 of row 0, then of rows 1, 2 and 3, which is how a
            // block lays them out.
            const __m128i r23l = _mm_unpacklo_epi32(bytes[2], bytes[3]), r23h = _mm_unpackhi_epi32(bytes[2], bytes[3]);
            uint8_t* out = codes + k / 4 * kWordStride;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(r01l, r23l));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + kWordStride), _mm_unpackhi_epi64(r01l, r23l));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * kWordStride), _mm_unpacklo_epi64(r01h, r23h));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * kWordStride), _mm_unpackhi_epi64(r01h, r23h));
        }
    }
}
#endif

// One input row quantized for the integer kernels, group by group: integers of 0 to
// `limit` above the group's least value, with the group's step, least value and
// float32 sum (runtime/int8_gemm.h). Every 4 codes go to `codes` + 4 · kRowBlock · (k / 4).
// With `avx512` (the AVX-512 kernel's rows) an AVX-512 loop writes them; the other
// kernels' rows take the AVX2 one, which runs on their CPUs too; `centred` rows (the AVX2
// kernel's, for 8-bit codes) hold signed codes of 255 levels (limit 254).
void quantizeRow(const float* x, int64_t K, int64_t group, float limit, bool centred, uint8_t* codes, float* steps,
                 float* lows, float* groupSums, bool avx512) {
#if defined(__x86_64__)
    // The AVX-512 loop writes uncentred codes and writes them straight into the block. Centred
    // rows, and groups that are not a multiple of 16, take the paths below.
    if (avx512 && !centred && group % 16 == 0 && cpuHasAvx512f()) {
        quantizeGroupsAvx512(x, K, group, limit, codes, steps, lows, groupSums);
        return;
    }
#endif
    // The other loops write a row's codes one after another, so they go to this buffer first and
    // are spread over the block at the end.
    thread_local std::vector<uint8_t> row;
    row.resize(static_cast<size_t>(K));
#if defined(__x86_64__)
    if (group % 32 == 0 && cpuHasAvx2Fma()) {
        quantizeGroupsAvx2(x, K, group, limit, centred, row.data(), steps, lows, groupSums);
    } else {
        quantizeGroups(x, K, group, limit, centred, row.data(), steps, lows, groupSums);
    }
#else
    quantizeGroups(x, K, group, limit, centred, row.data(), steps, lows, groupSums);
#endif
    // Copies whole words of 4 codes, which covers the row because int8Layout admits groups of
    // multiples of 8 and K is made of whole groups.
    for (int64_t t = 0; t < K / 4; ++t) std::memcpy(codes + t * 4 * int8::kRowBlock, row.data() + 4 * t, 4);
}

// Rows r … r + n − 1 (n ≤ 4, side by side in one block: row r + i's codes at codes + 4i)
// quantized as quantizeRow does each, the AVX-512 kernel's four at once; steps, lows and
// sums of row r + i at ldg · i.
static_assert(int8::kRowBlock % 4 == 0, "four rows from a multiple of 4 never straddle two blocks");
void quantizeRows(const float* x, int64_t n, int64_t K, int64_t group, float limit, bool centred, uint8_t* codes,
                  float* steps, float* lows, float* groupSums, int64_t ldg, bool avx512) {
#if defined(__x86_64__)
    // The joint loop needs four full rows. The last rows of an input, when fewer than four, go one
    // by one with the same results.
    if (n == 4 && avx512 && !centred && group % 16 == 0 && cpuHasAvx512f()) {
        quantizeFourRowsAvx512(x, K, K, group, limit, codes, steps, lows, groupSums, ldg);
        return;
    }
#endif
    for (int64_t i = 0; i < n; ++i)
        quantizeRow(x + i * K, K, group, limit, centred, codes + 4 * i, steps + i * ldg, lows + i * ldg,
                    groupSums + i * ldg, avx512);
}

// A null result means that the selected kernel is not an integer one; linearForward then prepares
// no integer input and leaves panels to the float paths.
int8::ProductFn int8Product(MatmulKernel kernel) {
    switch (kernel) {
        case MatmulKernel::Int8Avx512Vnni: return int8::avx512vnni::product;
        case MatmulKernel::Int8AvxVnni: return int8::avxvnni::product;
        case MatmulKernel::Int8Avx512Bw: return int8::avx512bw::product;
        case MatmulKernel::Int8Avx2: return int8::avx2::product;
        default: return nullptr;
    }
}

}  // namespace

// A row must consist of whole groups and fill whole 32-bit words, so that each row starts on a
// word. At 3 bits, 64 inputs take 192 bits, or 6 words, while 40 inputs would take 120 bits and
// are refused. There is no 7-bit format.
bool quantizationSupported(int bits, int groupSize, int64_t inFeatures) {
    if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) return false;
    if (groupSize <= 0 || inFeatures <= 0 || inFeatures % groupSize != 0) return false;
    return (inFeatures * bits) % 32 == 0;
}

// Exact only for sizes that quantizationSupported accepts; others would be rounded down. 1024
// inputs at 4 bits take 128 words.
int64_t packedWordsPerRow(int64_t inFeatures, int bits) { return inFeatures * bits / 32; }

LinearWeight LinearWeight::dense(Tensor weight) {
    if (weight.rank() != 2) throw Error("a linear weight must have rank 2, got " + shapeText(weight.shape()));
    LinearWeight w;
    w.out_ = weight.dim(0);
    w.in_ = weight.dim(1);
    const float* v = weight.data();
    const size_t n = weight.size();
    // When the lower 16 bits of every value are zero, bfloat16 holds the weight without loss in
    // half the memory. 1.0 is 0x3F800000 and passes; 0.1 is 0x3DCCCCCD, and one such value keeps
    // the whole tensor in float32. An empty tensor stays as it is.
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

// Takes over the buffer without looking at the values. The sizes must be positive and match it
// exactly, since later reads index by out and in alone.
LinearWeight LinearWeight::denseBf16(AlignedBuffer<uint16_t> values, int64_t out, int64_t in) {
    if (out <= 0 || in <= 0 || values.size() != static_cast<size_t>(out * in))
        throw Error("bfloat16 values do not fill a weight [" + std::to_string(out) + ", " + std::to_string(in) + "]");
    LinearWeight w;
    w.out_ = out;
    w.in_ = in;
    w.dense16_ = std::move(values);
    return w;
}

LinearWeight LinearWeight::quantized(const std::vector<uint32_t>& packed, Tensor scales, Tensor biases, int64_t out,
                                     int64_t in, int bits, int groupSize) {
    AlignedBuffer<uint32_t> words(packed.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!packed.empty()) std::memcpy(words.data(), packed.data(), packed.size() * sizeof(uint32_t));
    return quantized(std::move(words), std::move(scales), std::move(biases), out, in, bits, groupSize);
}

LinearWeight LinearWeight::quantized(AlignedBuffer<uint32_t> packed, Tensor scales, Tensor biases, int64_t out,
                                     int64_t in, int bits, int groupSize) {
    if (!quantizationSupported(bits, groupSize, in))
        throw Error("unsupported quantization: " + std::to_string(bits) + " bits in groups of " +
                    std::to_string(groupSize) + " for rows of " + std::to_string(in));
    // One scale and one bias per row and group. Shapes are compared and not just element counts,
    // so a transposed tensor is refused.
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
    // The conversion reads packed_, scales_ and biases_ through pointers and the row callback, so
    // they are released only after buildPanels has returned. The centre is half the code range: 8
    // for 4 bits, 128 for 8 bits.
    if (int8Layout(bits, groupSize, in)) {
        const uint32_t* words = w.packed_.data();
        const int64_t perRow = packedWordsPerRow(in, bits);
        w.buildPanels([&](int64_t n, uint8_t* q) { unpackCodes(words + n * perRow, in, bits, q); }, w.scales_.data(),
                      w.biases_.data(), bits, groupSize, 1 << (bits - 1));
        w.packed_ = AlignedBuffer<uint32_t>();
        w.scales_ = Tensor();
        w.biases_ = Tensor();
    }
    return w;
}

bool LinearWeight::takesInt8Panels(int bits, int64_t groupSize, int64_t in) { return int8Layout(bits, groupSize, in); }

// Gives the bytes of the codes and the number of floats in each of the other three arrays. Panels
// are padded to full width: 20 outputs in panels of 16 columns need 2 panels, and with 64 inputs
// in groups of 32 each array has 2 · 2 · 16 = 64 floats.
std::pair<size_t, size_t> LinearWeight::panelSizes(int64_t out, int64_t in, int bits, int64_t group) {
    if (out <= 0 || !int8Layout(bits, group, in))
        throw Error("no integer panels for " + std::to_string(bits) + "-bit codes in groups of " +
                    std::to_string(group) + " for [" + std::to_string(out) + ", " + std::to_string(in) + "]");
    const int64_t panels = (out + int8::kPanelColumns - 1) / int8::kPanelColumns;
    return {static_cast<size_t>(panels * int8::panelBytes(in, bits)),
            static_cast<size_t>(panels * (in / group) * int8::kPanelColumns)};
}

// Reserves the four arrays of a panel set, from the arena when one is given and as separate
// buffers otherwise. The caller has to fill them; takePanels checks their sizes again when they
// are handed over.
LinearWeight::PanelParts LinearWeight::allocatePanels(int64_t out, int64_t in, int bits, int64_t group, int centre,
                                                      BufferArena* arena) {
    const auto [codes, floats] = panelSizes(out, in, bits, group);
    PanelParts parts;
    parts.bits = bits;
    parts.centre = centre;
    parts.group = group;
    if (arena) {
        parts.codes = arena->take<uint8_t>(codes);
        parts.scales = arena->take<float>(floats);
        parts.biases = arena->take<float>(floats);
        parts.codeSums = arena->take<float>(floats);
        return parts;
    }
    parts.codes = AlignedBuffer<uint8_t>(codes);
    parts.scales = FloatBuffer(floats);
    parts.biases = FloatBuffer(floats);
    parts.codeSums = FloatBuffer(floats);
    return parts;
}

// Must count the same four arrays that allocatePanels takes from the arena: the codes once and the
// float array three times.
size_t LinearWeight::panelArenaBytes(int64_t out, int64_t in, int bits, int64_t group) {
    const auto [codes, floats] = panelSizes(out, in, bits, group);
    return BufferArena::bytesFor(codes, 1) + 3 * BufferArena::bytesFor(floats, sizeof(float));
}

// Needs out_ and in_ to be set beforehand, since it checks the parts against them. The checks all
// come before the first assignment, so a refused set leaves the weight unchanged.
void LinearWeight::takePanels(PanelParts parts) {
    const int64_t panels = (out_ + int8::kPanelColumns - 1) / int8::kPanelColumns;
    const bool fits = int8Layout(parts.bits, parts.group, in_) && parts.centre == 1 << (parts.bits - 1) &&
                      parts.codes.size() == static_cast<size_t>(panels * int8::panelBytes(in_, parts.bits)) &&
                      parts.scales.size() == static_cast<size_t>(panels * (in_ / parts.group) * int8::kPanelColumns) &&
                      parts.biases.size() == parts.scales.size() && parts.codeSums.size() == parts.scales.size();
    if (!fits)
        throw Error("integer panels do not fit the weight [" + std::to_string(out_) + ", " + std::to_string(in_) + "]");
    panelBits_ = parts.bits;
    panelGroup_ = parts.group;
    panelCentre_ = parts.centre;
    panelCodes_ = std::move(parts.codes);
    panelScales_ = std::move(parts.scales);
    panelBiases_ = std::move(parts.biases);
    panelCodeSums_ = std::move(parts.codeSums);
}

// The spans borrow the weight's buffers and must not outlive them. Their order is codes, scales,
// biases, code sums, the same as in PanelParts; a weight without panels gives an empty list.
std::vector<std::span<const std::byte>> LinearWeight::panelBytes() const {
    if (!hasInt8Panels()) return {};
    auto bytes = [](const auto& buffer) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(buffer.data()),
                                          buffer.size() * sizeof(*buffer.data()));
    };
    return {bytes(panelCodes_), bytes(panelScales_), bytes(panelBiases_), bytes(panelCodeSums_)};
}

// Rebuilds a quantized weight from finished panels without a packed stream, so it ends in the same
// state as `quantized` does on a CPU that takes panels.
LinearWeight LinearWeight::quantizedFromPanels(PanelParts parts, int64_t out, int64_t in, int bits, int groupSize) {
    if (!quantizationSupported(bits, groupSize, in) || parts.bits != bits || parts.group != groupSize)
        throw Error("integer panels do not fit a " + std::to_string(bits) + "-bit weight in groups of " +
                    std::to_string(groupSize));
    LinearWeight w;
    w.out_ = out;
    w.in_ = in;
    w.bits_ = bits;
    w.groupSize_ = groupSize;
    w.takePanels(std::move(parts));
    return w;
}

// The dense values stay beside the panels, so the float kernels and toDense still read them and
// not their 8-bit approximation.
void LinearWeight::adoptInt8Panels(PanelParts parts) {
    if (isQuantized() || empty() || parts.bits != 8) throw Error("only a dense weight takes 8-bit integer panels");
    takePanels(std::move(parts));
}

// rowCodes(n, q) must write the `in` unsigned codes of row n, one byte each. It is called from
// several threads at once, for different rows, so it may not keep shared state. The scales and
// biases come row by row and uncentred.
void LinearWeight::buildPanels(const std::function<void(int64_t, uint8_t*)>& rowCodes, const float* scales,
                               const float* biases, int bits, int64_t group, int centre) {
    const int64_t in = in_, out = out_, panels = (out + int8::kPanelColumns - 1) / int8::kPanelColumns;
    const int64_t G = in / group, bytes = int8::panelBytes(in, bits);
    // The arrays are handed to the weight first, so that their sizes are checked and the workers
    // can fill them in place. Each task writes the range of its own panels.
    takePanels(allocatePanels(out, in, bits, group, centre));
    constexpr int64_t J = int8::kPanelColumns;
    parallelFor(static_cast<size_t>(panels), 1, [&](size_t b, size_t e) {
        // The panel's 16 columns' codes, column j at q + j · in; columns past the last
        // stay zero and are written as zero codes.
        std::vector<uint8_t> q(static_cast<size_t>(J * in));
        for (int64_t p = static_cast<int64_t>(b); p < static_cast<int64_t>(e); ++p) {
            uint8_t* panel = panelCodes_.data() + p * bytes;
            float* S = panelScales_.data() + p * G * J;
            float* B = panelBiases_.data() + p * G * J;
            float* C = panelCodeSums_.data() + p * G * J;
            // The last panel can have fewer real columns. The rest get scale, bias and code sum 0,
            // so they contribute nothing.
            const int64_t columns = std::min(J, out - p * J);
            for (int64_t j = 0; j < J; ++j) {
                const int64_t n = p * J + j;
                uint8_t* qj = q.data() + j * in;
                if (n < out) rowCodes(n, qj);
                for (int64_t g = 0; g < G; ++g) {
                    const float sg = n < out ? scales[n * G + g] : 0.0f;
                    S[g * J + j] = sg;
                    // Codes are used as q − centre, so the bias absorbs the shift: s · q + b = s ·
                    // (q − c) + (b + c · s). With s = 0.5, b = −4 and c = 8, code 10 means 1, and
                    // 0.5 · 2 + 0 gives the same.
                    B[g * J + j] = n < out ? biases[n * G + g] + static_cast<float>(centre) * sg : 0.0f;
                    int64_t sum = 0;
                    if (n < out)
                        for (int64_t k = g * group; k < (g + 1) * group; ++k) sum += qj[k] - centre;
                    // An input written as low + step · u meets the group's centred weights as an
                    // integer product plus low times this sum. Keeping the sum already scaled
                    // saves a pass over the codes for each multiplication.
                    C[g * J + j] = sg * static_cast<float>(sum);
                }
            }
            // Step by step, in the order the panel lies (byte 4j + i of each 64).
            std::memset(panel, 0, static_cast<size_t>(bytes));
            // A step has 4 bytes per column: 8 inputs at 4 bits, two to a byte, or 4 inputs at 8
            // bits.
            const int64_t inputs = bits == 4 ? 8 : 4;
            for (int64_t t = 0; t < in / inputs; ++t) {
                uint8_t* step = panel + t * int8::kStepBytes;
                for (int64_t j = 0; j < columns; ++j) {
                    // At 4 bits, input i takes the low half of byte i and input i + 4 the high
                    // half, uncentred: codes 3 and 10 give 0xA3. At 8 bits the centred code is
                    // stored as a signed byte.
                    const uint8_t* qt = q.data() + j * in + t * inputs;
                    for (int64_t i = 0; i < 4; ++i)
                        step[4 * j + i] = bits == 4 ? static_cast<uint8_t>(qt[i] | qt[4 + i] << 4)
                                                    : static_cast<uint8_t>(qt[i] - centre);
                }
            }
        }
    });
}

// Collects the unsigned codes of one row out of its panel, undoing what buildPanels did. A row is
// a column of the panel: 4 bytes in each step, starting 4 · j bytes in.
void LinearWeight::panelCodesRow(int64_t r, uint8_t* q) const {
    const int64_t p = r / int8::kPanelColumns, j = r % int8::kPanelColumns;
    const uint8_t* panel = panelCodes_.data() + p * int8::panelBytes(in_, panelBits_) + 4 * j;
    if (panelBits_ == 4) {
        for (int64_t t = 0; t < in_ / 8; ++t) {
            uint32_t v;
            std::memcpy(&v, panel + t * int8::kStepBytes, sizeof v);
            // Separates four low and four high halves at once. The low ones are inputs 0 to 3 of
            // the step, the high ones inputs 4 to 7.
            const uint32_t lo = v & 0x0F0F0F0Fu, hi = (v >> 4) & 0x0F0F0F0Fu;
            std::memcpy(q + 8 * t, &lo, sizeof lo);
            std::memcpy(q + 8 * t + 4, &hi, sizeof hi);
        }
    } else {
        // Adding the centre wraps around in 8 bits: code 3 is stored as −125, the byte 131, and
        // 131 + 128 = 259 becomes 3 again.
        for (int64_t t = 0; t < in_ / 4; ++t)
            for (int64_t i = 0; i < 4; ++i) q[4 * t + i] = static_cast<uint8_t>(panel[t * int8::kStepBytes + i] + panelCentre_);
    }
}

// Gives the scales and uncentred biases of rows row0 … row1 − 1 row by row, whichever form the
// weight is in, so callers need not know about panels. Meant for quantized weights; both outputs
// need (row1 − row0) · groups floats.
void LinearWeight::groupParameters(int64_t row0, int64_t row1, float* scales, float* biases) const {
    const int64_t groups = in_ / groupSize_;
    if (packed_.size() != 0) {
        std::memcpy(scales, scales_.data() + row0 * groups, static_cast<size_t>((row1 - row0) * groups) * sizeof(float));
        std::memcpy(biases, biases_.data() + row0 * groups, static_cast<size_t>((row1 - row0) * groups) * sizeof(float));
        return;
    }
    for (int64_t r = row0; r < row1; ++r)
        for (int64_t g = 0; g < groups; ++g) {
            // The panel arrays run by panel, then group, then column. With 2 groups and 16
            // columns, row 18 and group 1 lie at (1 · 2 + 1) · 16 + 2 = 50.
            const int64_t at = ((r / int8::kPanelColumns) * groups + g) * int8::kPanelColumns + r % int8::kPanelColumns;
            scales[(r - row0) * groups + g] = panelScales_.data()[at];
            // Takes the centre out of the bias again. Having been added and subtracted in float32,
            // it can differ from the given bias in the last bits.
            biases[(r - row0) * groups + g] = panelBiases_.data()[at] - static_cast<float>(panelCentre_) * panelScales_.data()[at];
        }
}

// A view for the kernels: the pointers borrow the weight's buffers, so the weight must stay alive
// and unchanged while it is used.
int8::Panels LinearWeight::int8Panels() const {
    return {panelCodes_.data(), panelScales_.data(), panelBiases_.data(), panelCodeSums_.data(), panelCentre_,
            out_,              in_,                 panelGroup_,         panelBits_};
}

// Gives a dense weight 8-bit panels beside its float values, so that the integer kernels can use
// it. Quantized, empty and already converted weights are left alone, and so are widths or CPUs
// that int8Layout does not accept; the weight then keeps to its float path.
void LinearWeight::addInt8Panels() {
    if (isQuantized() || hasInt8Panels() || empty()) return;
    int64_t group = 0;
    // Takes the largest group that divides the width: 1024 inputs get groups of 64, 1000 inputs
    // groups of 8, and an odd width gets no panels.
    for (int64_t g : {64, 32, 16, 8})
        if (in_ % g == 0) {
            group = g;
            break;
        }
    if (!group || !int8Layout(8, group, in_)) return;
    constexpr float kLevels = 255.0f;
    // The float32 values as they are held, or converted once (bfloat16).
    Tensor converted;
    // Null for a bfloat16 weight, which is then expanded. `converted` has to live to the end of
    // the method because the callback passed to buildPanels still reads through `values`.
    const float* values = denseData();
    if (!values) {
        converted = toDense();
        values = converted.data();
    }
    const int64_t G = in_ / group;
    Tensor scales = Tensor::uninitialized({out_, G}), biases = Tensor::uninitialized({out_, G});
    // Over the compute pool, as the panels are built: a model requantizes 72 M values at load.
    parallelFor(static_cast<size_t>(out_), 16, [&](size_t b, size_t e) {
        for (int64_t n = static_cast<int64_t>(b); n < static_cast<int64_t>(e); ++n)
            for (int64_t g = 0; g < G; ++g) {
                const float* v = values + n * in_ + g * group;
                const auto [lo, hi] = std::minmax_element(v, v + group);
                // A constant group gets scale 0, so its value rests entirely on the bias, which is
                // the group's least value.
                scales.at(n, g) = (*hi - *lo) / kLevels;
                biases.at(n, g) = *lo;
            }
    });
    buildPanels(
        [&](int64_t n, uint8_t* q) {
            for (int64_t k = 0; k < in_; ++k) {
                const float s = scales.at(n, k / group), lo = biases.at(n, k / group);
                const float v = values[n * in_ + k];
                // Rounds to the nearest of 256 levels, so a finite value normally moves by at most
                // about half a step. Scale 0 is tested first to avoid dividing by it.
                q[k] = s > 0.0f ? static_cast<uint8_t>(clampedCode(std::nearbyint((v - lo) / s), kLevels)) : 0;
            }
        },
        scales.data(), biases.data(), 8, group, 128);
}

// Counts the panels in addition to the form the weight is held in. A dense weight with added
// panels therefore counts twice over, while a quantized weight that moved into panels counts the
// panels alone.
size_t LinearWeight::memoryBytes() const {
    const size_t panels =
        panelCodes_.size() + (panelScales_.size() + panelBiases_.size() + panelCodeSums_.size()) * sizeof(float);
    if (!(dense16_.size() == 0)) return dense16_.size() * sizeof(uint16_t) + panels;
    if (!isQuantized()) return dense_.size() * sizeof(float) + panels;
    return packed_.size() * sizeof(uint32_t) + (scales_.size() + biases_.size()) * sizeof(float) + panels;
}

// Writes rows row0 … row1 − 1 as float32, row after row from the start of `out`, from whichever of
// the four forms holds them. Callers can thus split a weight into tiles without knowing how it is
// stored.
void LinearWeight::dequantizeRows(int64_t row0, int64_t row1, float* out) const {
    if (!(dense16_.size() == 0)) {
        const uint16_t* src = dense16_.data() + row0 * in_;
        for (int64_t i = 0; i < (row1 - row0) * in_; ++i) {
            // A bfloat16 value is the upper half of a float32, so the shift restores it exactly.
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
    if (packed_.size() == 0) {
        // One buffer holds the row's codes followed by its scales and biases, 8 bytes per group:
        // 1024 inputs in groups of 64 take 1024 + 128 bytes. The width is a multiple of 8 here, so
        // the floats after the codes stay aligned.
        uint8_t* q = byteScratch(static_cast<size_t>(in_ + 8 * groups));
        float* s = reinterpret_cast<float*>(q + in_);
        for (int64_t r = row0; r < row1; ++r) {
            panelCodesRow(r, q);
            groupParameters(r, r + 1, s, s + groups);
            affineRow(q, s, s + groups, in_, groupSize_, out + (r - row0) * in_);
        }
        return;
    }
    for (int64_t r = row0; r < row1; ++r)
        dequantizeRow(packed_.data() + r * words, scales_.data() + r * groups, biases_.data() + r * groups, in_, bits_,
                      groupSize_, out + (r - row0) * in_);
}

// As dequantizeRows, but in bfloat16. Values held in that format are copied unchanged; float32 and
// quantized ones are rounded.
void LinearWeight::dequantizeRowsBf16(int64_t row0, int64_t row1, uint16_t* out) const {
    if (!(dense16_.size() == 0)) {
        std::memcpy(out, dense16_.data() + row0 * in_, static_cast<size_t>((row1 - row0) * in_) * sizeof(uint16_t));
        return;
    }
    if (!isQuantized()) {
        bf16::fromFloats(dense_.data() + row0 * in_, (row1 - row0) * in_, out);
        return;
    }
    // The rows pass through the thread's tile buffer, so `out` must not lie in it.
    float* scratch = tileScratch(static_cast<size_t>((row1 - row0) * in_));
    dequantizeRows(row0, row1, scratch);
    bf16::fromFloats(scratch, (row1 - row0) * in_, out);
}

// Tells linearForward whether the weight can enter the bfloat16 kernel as integer codes, with its
// scales applied apart. That avoids rounding the dequantized products to bfloat16.
bool LinearWeight::hasCentredCodes() const { return (bits_ == 4 || bits_ == 8) && groupSize_ % 32 == 0; }

// Call this only for weights that pass hasCentredCodes. The codes come without scale or bias; the
// caller gets those from groupParameters.
void LinearWeight::centredCodesBf16(int64_t row0, int64_t row1, uint16_t* out) const {
    const int64_t words = packedWordsPerRow(in_, bits_);
    if (packed_.size() == 0) {
        uint8_t* q = byteScratch(static_cast<size_t>(in_));
        const int centre = 1 << (bits_ - 1);
        for (int64_t r = row0; r < row1; ++r) {
            panelCodesRow(r, q);
            uint16_t* o = out + (r - row0) * in_;
            // The centred codes lie between −128 and 127 and need at most 8 significant bits,
            // which bfloat16 has, so cutting off the lower half loses nothing.
            for (int64_t k = 0; k < in_; ++k)
                o[k] = static_cast<uint16_t>(std::bit_cast<uint32_t>(static_cast<float>(q[k] - centre)) >> 16);
        }
        return;
    }
    for (int64_t r = row0; r < row1; ++r) {
        if (bits_ == 4) {
            bf16::codesRow4(packed_.data() + r * words, in_, out + (r - row0) * in_);
        } else {
            bf16::codesRow8(packed_.data() + r * words, in_, out + (r - row0) * in_);
        }
    }
}

Tensor LinearWeight::toDense() const {
    if (!isQuantized() && (dense16_.size() == 0)) return dense_;
    Tensor t = Tensor::uninitialized({out_, in_});
    // Each task fills its own rows, and together they cover the tensor, which is why it can start
    // uninitialized.
    parallelFor(static_cast<size_t>(out_), 16, [&](size_t b, size_t e) {
        dequantizeRows(static_cast<int64_t>(b), static_cast<int64_t>(e), t.data() + static_cast<int64_t>(b) * in_);
    });
    return t;
}

void linearForward(const float* x, int64_t M, const LinearJob& job) { linearForward(x, M, std::span(&job, 1)); }

namespace {
// Set per thread, so a timer sees the calls made from its own thread; null means that nobody is
// measuring.
thread_local double* tQuantizingSeconds = nullptr;
}  // namespace

// `seconds` must outlive the timer. Timers nest: the destructor restores the previous target, and
// time measured for the inner one is not added to the outer.
ScopedQuantizingTimer::ScopedQuantizingTimer(double& seconds) : previous_(tQuantizingSeconds) {
    tQuantizingSeconds = &seconds;
}

ScopedQuantizingTimer::~ScopedQuantizingTimer() { tQuantizingSeconds = previous_; }

// All jobs read the same M rows of x and must have the same number of inputs, since the width is
// taken from the first. Sharing one call means that the input is converted once and that the tiles
// of all jobs are spread over the pool together. With no rows or no jobs the outputs are left
// untouched.
void linearForward(const float* x, int64_t M, std::span<const LinearJob> jobs) {
    if (M <= 0 || jobs.empty()) return;
    const int64_t threads = ComputePool::shared().threads();
    int64_t totalOut = 0;
    for (const auto& j : jobs) totalOut += j.weight->outFeatures();
    // Tiles of at most 128 weight rows (their dequantized values stay in cache while
    // sgemm uses them), at least two per thread when the layer allows.
    int64_t tileRows = (totalOut + threads * 2 - 1) / (threads * 2);
    // Rounding to multiples of 16 makes each tile start on a panel boundary, which the integer
    // path needs when it divides row0 by the panel width. 1000 outputs on 8 threads give 63 rows,
    // rounded up to 64.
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
    // Splits the input further until there are about two tasks per thread, while blocks keep about
    // 32 rows. With 4 tiles, 8 threads and 200 rows, one block becomes min(4, 6) = 4 blocks of 50
    // rows.
    if (tileCount * rowBlocks < threads * 2 && M >= 64)
        rowBlocks = std::max(rowBlocks, std::min<int64_t>((threads * 2 + tileCount - 1) / tileCount, M / 32));
    int64_t rowStep = (M + rowBlocks - 1) / rowBlocks;
    // The integer kernels take their input in blocks of int8::kRowBlock rows.
    if (int8Product(matmulKernel()))
        rowStep = (rowStep + int8::kRowBlock - 1) / int8::kRowBlock * int8::kRowBlock;
    // Counted again because a rounded-up step may need fewer blocks. With the old count the last
    // tasks could start past row M and get a negative row count.
    rowBlocks = (M + rowStep - 1) / rowStep;

    // The bfloat16 kernel takes the input rounded once for every tile, and for
    // quantized weights the input's float32 sums over each group (the groups' affine
    // part is multiplied apart, unrounded).
    const bool useBf16 = matmulKernel() == MatmulKernel::Bf16Avx512;
    const int64_t K = jobs.front().weight->inFeatures();
    // The input's sums exist for one group size alone. If jobs differ, the last one with centred
    // codes sets it, and weights with another size are dequantized to bfloat16 in their tiles.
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
        // The grain is about 65536 values per piece: 64 rows at a width of 1024.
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

    // The integer kernels take the input quantized once for every tile; weights
    // without panels (or with another group size than the first) go through float32.
    const MatmulKernel kernel = matmulKernel();
    const int8::ProductFn product = int8Product(kernel);
    int64_t int8Group = 0;
    bool centred = false;
    if (product)
        for (const auto& j : jobs)
            if (j.weight->hasInt8Panels()) {
                const int8::Panels p = j.weight->int8Panels();
                if (!int8Group) int8Group = p.groupSize;
                // The jobs share one set of input codes, so a single weight that needs centred
                // rows switches all of them. Weights with another group size do not take part, as
                // they will not use these codes.
                if (p.groupSize == int8Group &&
                    (kernel == MatmulKernel::Int8Avx2 || kernel == MatmulKernel::Int8Avx512Bw))
                    centred = centred || int8::avx2NeedsCentredRows(p.centre);
            }
    // Centred codes are u − 127 in a signed byte. A limit of 254 keeps them between −127 and 127.
    const float limit = centred ? 254.0f : 255.0f;
    const int64_t G8 = int8Group ? K / int8Group : 0;
    thread_local AlignedBuffer<uint8_t> inputCodes;
    thread_local FloatBuffer inputSteps, inputLows, inputSums;
    int8::Rows rows8;
    if (int8Group) {
        // The codes lie in full blocks, so the row count is rounded up to one. Steps, least values
        // and sums are plain rows and need no padding.
        const int64_t held = (M + int8::kRowBlock - 1) / int8::kRowBlock * int8::kRowBlock * K;
        if (inputCodes.size() < static_cast<size_t>(held)) inputCodes = AlignedBuffer<uint8_t>(static_cast<size_t>(held));
        if (inputSteps.size() < static_cast<size_t>(M * G8)) inputSteps = FloatBuffer(static_cast<size_t>(M * G8));
        if (inputSums.size() < static_cast<size_t>(M * G8)) inputSums = FloatBuffer(static_cast<size_t>(M * G8));
        if (inputLows.size() < static_cast<size_t>(M * G8)) inputLows = FloatBuffer(static_cast<size_t>(M * G8));
        uint8_t* codes = inputCodes.data();
        float* steps = inputSteps.data();
        float* sums = inputSums.data();
        float* lows = inputLows.data();
        // Four rows at a time (a block holds them side by side).
        const auto quantizingStart = std::chrono::steady_clock::now();
        const int64_t quads = (M + 3) / 4;
        parallelFor(static_cast<size_t>(quads), static_cast<size_t>(std::max<int64_t>(1, 16384 / K)), [&](size_t b, size_t e) {
            for (int64_t q = static_cast<int64_t>(b); q < static_cast<int64_t>(e); ++q) {
                const int64_t r = 4 * q;
                // The codes of row r start in block r / kRowBlock, 4 bytes further for each row
                // before it in that block. The last call may have fewer than four rows.
                quantizeRows(x + r * K, std::min<int64_t>(4, M - r), K, int8Group, limit, centred,
                             codes + (r / int8::kRowBlock) * int8::kRowBlock * K + (r % int8::kRowBlock) * 4,
                             steps + r * G8, lows + r * G8, sums + r * G8, G8,
                             kernel == MatmulKernel::Int8Avx512Vnni || kernel == MatmulKernel::Int8Avx512Bw);
            }
        });
        rows8 = {codes, steps, lows, sums, int8Group, centred};
        // Added by the calling thread after the parallel loop has finished, so this is elapsed
        // time and not the sum over the workers.
        if (tQuantizingSeconds)
            *tQuantizingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - quantizingStart).count();
    }

    parallelFor(tiles.size() * static_cast<size_t>(rowBlocks), 1, [&](size_t begin, size_t end) {
        for (size_t task = begin; task < end; ++task) {
            // Tasks run through all tiles of one input block before the next block. With 3 tiles,
            // task 7 is tile 1 of block 2. No two tasks write the same output element of a job.
            const Tile& tile = tiles[task % tiles.size()];
            const int64_t m0 = static_cast<int64_t>(task / tiles.size()) * rowStep;
            const int64_t m = std::min(rowStep, M - m0);
            const LinearJob& job = *tile.job;
            const LinearWeight& w = *job.weight;
            const int64_t n = tile.row1 - tile.row0;
            // The same test that chose the input's group size above; a weight that fails it takes
            // a float path with the unquantized input.
            const bool integer = int8Group && w.hasInt8Panels() && w.int8Panels().groupSize == int8Group;
            if (integer) {
                // Points at output column 0, because the kernel gets panel numbers and finds its
                // columns itself. The float path below adds row0 to the pointer instead.
                float* y = job.y + m0 * job.ldy;
                float beta = job.beta;
                if (job.bias) {
                    for (int64_t i = 0; i < m; ++i) {
                        float* yr = y + i * job.ldy + tile.row0;
                        // With beta 0 the old output is not read, since it may be uninitialized
                        // and NaN times 0 would stay NaN. The bias is multiplied by alpha like the
                        // product.
                        for (int64_t c = 0; c < n; ++c)
                            yr[c] = (beta == 0.0f ? 0.0f : beta * yr[c]) + job.alpha * job.bias[tile.row0 + c];
                    }
                    // The bias and the scaled old output are in place now, so the product has to
                    // be added to them.
                    beta = 1.0f;
                }
                // Moving the codes by m0 · K is right only because m0 is a multiple of kRowBlock,
                // which the rounding of rowStep ensures.
                const int8::Rows part{rows8.codes + m0 * K, rows8.steps + m0 * G8, rows8.lows + m0 * G8,
                                      rows8.groupSums + m0 * G8, int8Group, centred};
                // row0 falls on a panel boundary. The last tile may end inside a panel, so its end
                // is rounded up.
                product(w.int8Panels(), part, m, tile.row0 / int8::kPanelColumns,
                        (tile.row1 + int8::kPanelColumns - 1) / int8::kPanelColumns, job.alpha, beta, y, job.ldy);
                // A task sums over all K inputs, so its outputs are final here and the activation
                // can run while they are still in cache.
                if (job.activation != Activation::None) {
                    for (int64_t i = 0; i < m; ++i) {
                        std::span<float> row(y + i * job.ldy + tile.row0, static_cast<size_t>(n));
                        job.activation == Activation::Silu ? siluInPlace(row) : reluInPlace(row);
                    }
                }
                continue;
            }
            const float* wt = nullptr;
            uint16_t* wb = nullptr;
            // The weight's codes can be used directly only if its groups match those the input was
            // summed over.
            const bool codes = useBf16 && w.hasCentredCodes() && w.groupSize() == sumGroup;
            const uint16_t* wbIn = nullptr;  // the weight's own bfloat16 values, when it holds them
            if (useBf16 && w.denseBf16Data()) {
                // bfloat16 values that the weight holds itself are used in place, without a copy
                // into scratch.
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
                // The codes enter centred (c = q − 2^(bits−1)), so each group's bias
                // becomes b + 2^(bits−1) · s, multiplied by the input's group sums.
                float* scales = biasScratch(static_cast<size_t>(2 * n * G));
                float* biases = scales + n * G;
                w.groupParameters(tile.row0, tile.row1, scales, biases);
                // A group contributes s · Σ x·c + b′ · Σ x, with c the centred codes. This call
                // computes the first part from the rounded input; the second part follows from the
                // float32 sums.
                bf16::gemmNTGrouped(m, n, K, sumGroup, job.alpha, xb + m0 * K, K, wbIn, K, scales, G, beta, y, job.ldy);
                const float centre = static_cast<float>(1 << (w.bits() - 1));
                // Done after the first product and before the second, which reads the shifted
                // biases. It is the same shift that buildPanels makes: s = 0.5 and b = −4 at 4
                // bits give b′ = 0.
                for (int64_t i = 0; i < n * G; ++i) biases[i] += centre * scales[i];
                // Multiplies the input's group sums by the shifted biases, over G columns instead
                // of K, and adds to the first product with beta 1.
                gemmSerial(false, true, m, n, G, job.alpha, xs + m0 * G, G, biases, G, 1.0f, y, job.ldy);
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

// Quantizes each row group by group to value ≈ scale · code + bias and packs the codes into the
// stream that dequantizeRow and unpackCodes read. Rows do not affect each other, so a caller can
// quantize blocks of rows separately and join the parts. Throws for sizes that
// quantizationSupported refuses.
QuantizedMatrix quantizeAffine(const float* w, int64_t rows, int64_t cols, int bits, int groupSize) {
    if (!quantizationSupported(bits, groupSize, cols))
        throw Error("unsupported quantization: " + std::to_string(bits) + " bits in groups of " +
                    std::to_string(groupSize) + " for rows of " + std::to_string(cols));
    QuantizedMatrix q;
    const int64_t groups = cols / groupSize, words = packedWordsPerRow(cols, bits);
    // The codes are OR-ed in below, so the words must start at zero.
    q.packed.assign(static_cast<size_t>(rows * words), 0u);
    q.scales = Tensor::uninitialized({rows, groups});
    q.biases = Tensor::uninitialized({rows, groups});
    const float levels = static_cast<float>((1 << bits) - 1);
    for (int64_t r = 0; r < rows; ++r) {
        auto* bytes = reinterpret_cast<uint8_t*>(q.packed.data() + r * words);
        for (int64_t g = 0; g < groups; ++g) {
            const float* src = w + r * cols + g * groupSize;
            float lo = *std::min_element(src, src + groupSize), hi = *std::max_element(src, src + groupSize);
            // The least value becomes code 0 and the greatest the top code. At 4 bits a group from
            // −1 to 2 has the step 3 / 15 = 0.2, and 0.6 becomes code 8.
            float s = (hi - lo) / levels;
            q.scales.at(r, g) = s;
            q.biases.at(r, g) = lo;
            for (int64_t k = 0; k < groupSize; ++k) {
                // A constant group has step 0; its codes are 0 and the bias alone carries the
                // value.
                uint32_t code = s > 0.0f ? static_cast<uint32_t>(clampedCode(std::nearbyint((src[k] - lo) / s), levels)) : 0u;
                int64_t bit = (g * groupSize + k) * bits;
                // Little-endian stream: low bits first, spilling into the next byte.
                uint32_t shifted = code << (bit & 7);
                bytes[bit >> 3] = static_cast<uint8_t>(bytes[bit >> 3] | (shifted & 0xFF));
                // With 5 bits, code 1 starts at bit 5: three bits fit into byte 0 and the upper
                // two go to byte 1.
                if ((bit & 7) + bits > 8) bytes[(bit >> 3) + 1] = static_cast<uint8_t>(bytes[(bit >> 3) + 1] | (shifted >> 8));
            }
        }
    }
    return q;
}

}  // namespace vocalet::runtime
