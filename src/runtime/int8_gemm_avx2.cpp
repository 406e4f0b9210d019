// Integer products for AVX2 alone: vpmaddubsw multiplies unsigned bytes by signed ones
// and adds pairs in 16 bits (the rows' form keeps these sums from saturating, see
// runtime/int8_gemm.h), vpmaddwd adds the pairs into 32 bits. This
// file alone is compiled with -mavx2 -mfma (see CMakeLists.txt).
#include "runtime/int8_gemm_avx256.h"

namespace vocalet::runtime::int8::avx2 {
namespace {
struct Dot {
    static __m256i add(__m256i acc, __m256i inputs, __m256i codes) {
        const __m256i pairs = _mm256_maddubs_epi16(inputs, codes);
        return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
    }
};
}  // namespace

void product(const Panels& w, const Rows& x, int64_t rows, int64_t panelBegin, int64_t panelEnd, float alpha,
             float beta, float* y, int64_t ldy) {
    avx256::product<Dot>(w, x, rows, panelBegin, panelEnd, alpha, beta, y, ldy);
}

}  // namespace vocalet::runtime::int8::avx2
