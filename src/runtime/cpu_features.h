#pragma once
// Compiler hooks for the hot loops of the array layer, and the one place where the
// kernels for the running CPU are chosen. The build targets baseline x86-64, so
// loops marked VOCALET_VECTORIZED get AVX2/AVX-512 clones chosen at load time, and
// the hand-written kernels live in files of their own, each compiled for its
// instruction set (see CMakeLists.txt) and called only when the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCALET_VECTORIZED __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VOCALET_VECTORIZED
#endif

namespace vocalet::runtime {

// Whether the CPU runs AVX2 with FMA (the fast dequantisation kernels).
bool cpuHasAvx2Fma();
// Whether the CPU runs AVX-512F (the packed linear-layer kernel, runtime/packed_linear.h).
bool cpuHasAvx512f();

// How the speech model's linear layers multiply: in float32 through OpenBLAS, or
// with the inputs rounded to bfloat16 and multiplied by AVX-512 BF16 dot products that
// accumulate in float32 (twice the multiply rate; quantized weights enter as their
// exact codes, see runtime/gemm_bf16.h).
enum class MatmulKernel { Fp32, Bf16Avx512 };

// The best kernel the CPU runs: Bf16Avx512 with avx512f, avx512bw and avx512_bf16,
// else Fp32.
MatmulKernel bestMatmulKernel();
// The kernel linear layers use on this thread: bestMatmulKernel() unless a
// ScopedMatmulKernel says otherwise.
MatmulKernel matmulKernel();
const char* matmulKernelName(MatmulKernel kernel);

// While it lives, matmulKernel() answers `kernel` on the thread that made it (tests
// and benchmarks comparing the two paths). A kernel the CPU lacks falls back to Fp32.
class ScopedMatmulKernel {
public:
    explicit ScopedMatmulKernel(MatmulKernel kernel);
    ~ScopedMatmulKernel();
    ScopedMatmulKernel(const ScopedMatmulKernel&) = delete;
    ScopedMatmulKernel& operator=(const ScopedMatmulKernel&) = delete;

private:
    int previous_;
};

}  // namespace vocalet::runtime
