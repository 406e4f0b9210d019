#pragma once
// Compiler hooks for the hot loops of the array layer, and the one place where the
// kernels for the running CPU are named and checked. The build targets baseline
// x86-64, so loops marked VOCALET_VECTORIZED get AVX2/AVX-512 clones chosen at load
// time, and the hand-written kernels live in files of their own, each compiled for
// its instruction set (see CMakeLists.txt) and called only when the CPU has it.
#include <optional>
#include <string_view>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCALET_VECTORIZED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VOCALET_VECTORIZED
#endif

namespace vocalet::runtime {

// What the CPU and the OS running it support, read from CPUID and the registers the
// OS saves on a context switch (XGETBV), so that any compiler builds it.
struct CpuFeatures {
    bool avx2Fma = false;     // AVX2 and FMA
    bool avx512f = false;     // AVX-512F (with AVX2 and FMA)
    bool avx512bf16 = false;  // AVX-512 BF16 with BW and VL
    bool avx512vnni = false;  // AVX-512 VNNI with BW and VL
    bool avxVnni = false;     // the 256-bit AVX-VNNI (with AVX2 and FMA)
};
const CpuFeatures& cpuFeatures();

// Whether the CPU runs AVX2 with FMA (the fast dequantisation kernels).
bool cpuHasAvx2Fma();
// Whether the CPU runs AVX-512F (the packed linear-layer kernel, runtime/packed_linear.h).
bool cpuHasAvx512f();

// How the speech model's linear layers multiply:
//   Fp32           float32 through OpenBLAS (weights dequantized tile by tile);
//   Bf16Avx512     inputs rounded to bfloat16, AVX-512 BF16 dot products accumulating in
//                  float32 (runtime/gemm_bf16.h);
//   Int8Avx512Vnni, Int8AvxVnni, Int8Avx2
//                  inputs quantized per row to 8-bit integers, multiplied by the 4- or
//                  8-bit weight codes in integer dot products (runtime/int8_gemm.h) with
//                  AVX-512 VNNI, AVX-VNNI, or AVX2 multiply-adds.
// Which one is fastest depends on the CPU, so a model measures them when it loads
// (ParakeetModel::load).
enum class MatmulKernel { Fp32, Bf16Avx512, Int8Avx512Vnni, Int8AvxVnni, Int8Avx2 };

bool matmulKernelSupported(MatmulKernel kernel);
// Every kernel the CPU runs, Fp32 first.
std::vector<MatmulKernel> supportedMatmulKernels();
bool isInt8Kernel(MatmulKernel kernel);
// "fp32", "bf16-avx512", "int8-avx512vnni", "int8-avxvnni", "int8-avx2".
const char* matmulKernelName(MatmulKernel kernel);
std::optional<MatmulKernel> matmulKernelFromName(std::string_view name);

// The kernel linear layers use on this thread: the one a ScopedMatmulKernel forces,
// else the one a DefaultMatmulKernel names (a model's measured choice), else Fp32.
MatmulKernel matmulKernel();

// While it lives, matmulKernel() answers `kernel` on the thread that made it, over
// any model's choice (tests and benchmarks comparing the paths). A kernel the CPU
// lacks falls back to Fp32.
class ScopedMatmulKernel {
public:
    explicit ScopedMatmulKernel(MatmulKernel kernel);
    ~ScopedMatmulKernel();
    ScopedMatmulKernel(const ScopedMatmulKernel&) = delete;
    ScopedMatmulKernel& operator=(const ScopedMatmulKernel&) = delete;

private:
    int previous_;
};

// While it lives, matmulKernel() answers `kernel` on this thread unless a
// ScopedMatmulKernel forces another (a model's calls run under its own choice).
class DefaultMatmulKernel {
public:
    explicit DefaultMatmulKernel(MatmulKernel kernel);
    ~DefaultMatmulKernel();
    DefaultMatmulKernel(const DefaultMatmulKernel&) = delete;
    DefaultMatmulKernel& operator=(const DefaultMatmulKernel&) = delete;

private:
    int previous_;
};

}  // namespace vocalet::runtime
