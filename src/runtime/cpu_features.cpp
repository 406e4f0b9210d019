#include "runtime/cpu_features.h"

namespace vocalet::runtime {
namespace {
thread_local int tScopedKernel = -1;
}  // namespace

bool cpuHasAvx2Fma() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
#else
    return false;
#endif
}

bool cpuHasAvx512f() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
#else
    return false;
#endif
}

MatmulKernel bestMatmulKernel() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const MatmulKernel best = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                             __builtin_cpu_supports("avx512bf16")
                                         ? MatmulKernel::Bf16Avx512
                                         : MatmulKernel::Fp32;
    return best;
#else
    return MatmulKernel::Fp32;
#endif
}

MatmulKernel matmulKernel() {
    if (tScopedKernel < 0) return bestMatmulKernel();
    auto wanted = static_cast<MatmulKernel>(tScopedKernel);
    return wanted == MatmulKernel::Bf16Avx512 && bestMatmulKernel() != MatmulKernel::Bf16Avx512 ? MatmulKernel::Fp32
                                                                                                 : wanted;
}

const char* matmulKernelName(MatmulKernel kernel) {
    return kernel == MatmulKernel::Bf16Avx512 ? "bf16 (AVX-512 BF16)" : "fp32 (OpenBLAS)";
}

ScopedMatmulKernel::ScopedMatmulKernel(MatmulKernel kernel) : previous_(tScopedKernel) {
    tScopedKernel = static_cast<int>(kernel);
}

ScopedMatmulKernel::~ScopedMatmulKernel() { tScopedKernel = previous_; }

}  // namespace vocalet::runtime
