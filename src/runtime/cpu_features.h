#pragma once
// Compiler hooks for the hot loops of the array layer. The build targets baseline
// x86-64, so loops marked VOCALET_VECTORIZED get AVX2/AVX-512 clones chosen at
// load time on the running CPU.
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

}  // namespace vocalet::runtime
