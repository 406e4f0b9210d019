#include "runtime/cpu_features.h"

#include <array>

namespace vocalet::runtime {
namespace {
thread_local int tForcedKernel = -1;
thread_local int tDefaultKernel = -1;

constexpr std::array<MatmulKernel, 5> kAllKernels{MatmulKernel::Fp32, MatmulKernel::Bf16Avx512,
                                                  MatmulKernel::Int8Avx512Vnni, MatmulKernel::Int8AvxVnni,
                                                  MatmulKernel::Int8Avx2};

MatmulKernel usable(int kernel) {
    auto k = static_cast<MatmulKernel>(kernel);
    return matmulKernelSupported(k) ? k : MatmulKernel::Fp32;
}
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

bool matmulKernelSupported(MatmulKernel kernel) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx512bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl");
    static const bool bf16 = avx512bw && __builtin_cpu_supports("avx512bf16");
    static const bool vnni512 = avx512bw && __builtin_cpu_supports("avx512vnni");
    static const bool vnni256 = cpuHasAvx2Fma() && __builtin_cpu_supports("avxvnni");
    switch (kernel) {
        case MatmulKernel::Fp32: return true;
        case MatmulKernel::Bf16Avx512: return bf16;
        case MatmulKernel::Int8Avx512Vnni: return vnni512;
        case MatmulKernel::Int8AvxVnni: return vnni256;
        case MatmulKernel::Int8Avx2: return cpuHasAvx2Fma();
    }
    return false;
#else
    return kernel == MatmulKernel::Fp32;
#endif
}

std::vector<MatmulKernel> supportedMatmulKernels() {
    std::vector<MatmulKernel> kernels;
    for (MatmulKernel k : kAllKernels)
        if (matmulKernelSupported(k)) kernels.push_back(k);
    return kernels;
}

bool isInt8Kernel(MatmulKernel kernel) {
    return kernel == MatmulKernel::Int8Avx512Vnni || kernel == MatmulKernel::Int8AvxVnni ||
           kernel == MatmulKernel::Int8Avx2;
}

const char* matmulKernelName(MatmulKernel kernel) {
    switch (kernel) {
        case MatmulKernel::Fp32: return "fp32";
        case MatmulKernel::Bf16Avx512: return "bf16-avx512";
        case MatmulKernel::Int8Avx512Vnni: return "int8-avx512vnni";
        case MatmulKernel::Int8AvxVnni: return "int8-avxvnni";
        case MatmulKernel::Int8Avx2: return "int8-avx2";
    }
    return "fp32";
}

std::optional<MatmulKernel> matmulKernelFromName(std::string_view name) {
    for (MatmulKernel k : kAllKernels)
        if (name == matmulKernelName(k)) return k;
    return std::nullopt;
}

MatmulKernel matmulKernel() {
    if (tForcedKernel >= 0) return usable(tForcedKernel);
    if (tDefaultKernel >= 0) return usable(tDefaultKernel);
    return MatmulKernel::Fp32;
}

ScopedMatmulKernel::ScopedMatmulKernel(MatmulKernel kernel) : previous_(tForcedKernel) {
    tForcedKernel = static_cast<int>(kernel);
}

ScopedMatmulKernel::~ScopedMatmulKernel() { tForcedKernel = previous_; }

DefaultMatmulKernel::DefaultMatmulKernel(MatmulKernel kernel) : previous_(tDefaultKernel) {
    tDefaultKernel = static_cast<int>(kernel);
}

DefaultMatmulKernel::~DefaultMatmulKernel() { tDefaultKernel = previous_; }

}  // namespace vocalet::runtime
