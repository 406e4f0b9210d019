// Integer products for AVX-VNNI (the 256-bit vpdpbusd of desktop CPUs without
// AVX-512). This file alone is compiled with -mavx2 -mfma -mavxvnni (see
// CMakeLists.txt); nothing here runs unless the CPU has them.
#include "runtime/int8_gemm_avx256.h"

namespace vocalet::runtime::int8::avxvnni {
namespace {
struct Dot {
    static __m256i add(__m256i acc, __m256i inputs, __m256i codes) { return _mm256_dpbusd_avx_epi32(acc, inputs, codes); }
};
}  // namespace

void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy) {
    avx256::product<Dot>(w, x, rows, panelBegin, panelEnd, alpha, beta, y, ldy);
}

}  // namespace vocalet::runtime::int8::avxvnni
