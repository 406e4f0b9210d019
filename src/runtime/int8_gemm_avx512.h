#pragma once
// What the two 512-bit integer kernels (with VNNI and without) read alike: a row's four
// input bytes as one lane, and the codes of one step of a panel. Each file that includes
// this is compiled for its own instruction set, so everything here has internal linkage:
// no copy built for one set can stand in for the other's.
#include <immintrin.h>

#include <cstring>

#include "runtime/int8_gemm.h"

namespace vocalet::runtime::int8::avx512 {
namespace {

inline int32_t word(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The codes of one step (8 inputs of 16 columns) at p: two vectors of 4 inputs each,
// 4-bit nibbles centred on zero or 8-bit codes as they are.
template <int Bits>
inline void stepCodes(const uint8_t* p, __m512i& a, __m512i& b) {
    if constexpr (Bits == 4) {
        const __m512i v = _mm512_loadu_si512(p), low = _mm512_set1_epi8(0x0F), centre = _mm512_set1_epi8(8);
        a = _mm512_sub_epi8(_mm512_and_si512(v, low), centre);
        b = _mm512_sub_epi8(_mm512_and_si512(_mm512_srli_epi16(v, 4), low), centre);
    } else {
        a = _mm512_loadu_si512(p);
        b = _mm512_loadu_si512(p + kStepBytes);
    }
}
// Bytes of one step's codes in a panel.
template <int Bits>
constexpr int64_t kStepCodeBytes = Bits == 4 ? kStepBytes : 2 * kStepBytes;

}  // namespace
}  // namespace vocalet::runtime::int8::avx512
