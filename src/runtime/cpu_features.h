#pragma once
// Compiler hooks for the hot loops of the array layer, and the one place where the
// kernels for the running CPU are named and checked. The build targets baseline
// x86-64, so loops marked VOCALET_VECTORIZED get AVX2/AVX-512 copies chosen at run
// time, and the hand-written kernels live in files of their own, each compiled for
// its instruction set (see CMakeLists.txt) and called only when the CPU has it.
//
// Every choice asks cpuFeatures(), which VOCALET_CPU_LEVEL caps: "avx512" (or unset)
// is whatever the CPU has; "avx512-novnni" AVX-512 F/BW/CD/DQ/VL without the integer
// dot products (AVX-512 VNNI, AVX-VNNI) and BF16, as on a CPU before Cascade Lake or
// Zen 4; "avx2" only what an AVX2 machine without AVX-512 or AVX-VNNI has
// (x86-64-v3); "portable" nothing beyond baseline x86-64 (SSE2). So an AVX-512
// machine runs the paths of the smaller CPUs, OpenBLAS's included.
#include <optional>
#include <string_view>
#include <vector>

// VOCALET_VECTORIZED(name, (parameters), (arguments)) { body } defines
// `void name(parameters)`: the body compiled three times (AVX-512, AVX2, baseline),
// the copy called chosen per call by cpuFeatures().
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VOCALET_TARGET_AVX2 "avx2,fma,bmi,bmi2,f16c,lzcnt,movbe,popcnt"
#define VOCALET_TARGET_AVX512 VOCALET_TARGET_AVX2 ",avx512f,avx512bw,avx512cd,avx512dq,avx512vl"
#define VOCALET_VECTORIZED(name, params, args)                                                      \
    [[gnu::always_inline]] static inline void name##_loops params;                                  \
    [[gnu::target(VOCALET_TARGET_AVX512)]] static void name##_x86_64v4 params { name##_loops args; } \
    [[gnu::target(VOCALET_TARGET_AVX2)]] static void name##_x86_64v3 params { name##_loops args; }   \
    static void name##_x86_64 params { name##_loops args; }                                         \
    void name params {                                                                              \
        const ::vocalet::runtime::CpuFeatures& cpu = ::vocalet::runtime::cpuFeatures();            \
        if (cpu.x86_64v4) {                                                                         \
            name##_x86_64v4 args;                                                                   \
        } else if (cpu.x86_64v3) {                                                                  \
            name##_x86_64v3 args;                                                                   \
        } else {                                                                                    \
            name##_x86_64 args;                                                                     \
        }                                                                                           \
    }                                                                                               \
    [[gnu::always_inline]] static inline void name##_loops params
#else
#define VOCALET_VECTORIZED(name, params, args) void name params
#endif

namespace vocalet::runtime {

// What the CPU and the OS running it support, read from CPUID and the registers the
// OS saves on a context switch (XGETBV), so that any compiler builds it.
struct CpuFeatures {
    bool sse42 = false;       // SSE4.2 (the CRC-32C instruction)
    bool avx2Fma = false;     // AVX2 and FMA
    bool avx512f = false;     // AVX-512F (with AVX2 and FMA)
    bool avx512bf16 = false;  // AVX-512 BF16 with BW and VL
    bool avx512vnni = false;  // AVX-512 VNNI with BW and VL
    bool avxVnni = false;     // the 256-bit AVX-VNNI (with AVX2 and FMA)
    bool x86_64v3 = false;    // AVX2, FMA, BMI1/2, F16C, LZCNT, MOVBE, POPCNT, SSE4.2
    bool x86_64v4 = false;    // x86-64-v3 and AVX-512 F, BW, CD, DQ, VL
    bool operator==(const CpuFeatures&) const = default;
};
// What every dispatch sees: what the CPU has, capped by VOCALET_CPU_LEVEL.
const CpuFeatures& cpuFeatures();
// What the CPU has, uncapped.
const CpuFeatures& detectedCpuFeatures();

// From the least to the most (a level holds the features of every level below it).
enum class CpuLevel { Portable, Avx2, Avx512NoVnni, Avx512 };
// "portable", "avx2", "avx512-novnni", "avx512".
const char* cpuLevelName(CpuLevel level);
std::optional<CpuLevel> cpuLevelFromName(std::string_view name);
// The features `cpu` keeps under the cap `level`.
CpuFeatures capCpuFeatures(CpuFeatures cpu, CpuLevel level);
// The cap VOCALET_CPU_LEVEL names (Avx512, no cap, when unset or unknown; an unknown
// name is logged once).
CpuLevel cpuLevelCap();
// The highest level whose features `cpu` holds (Avx512 for x86-64-v4 with any of
// VNNI or BF16, Avx512NoVnni for x86-64-v4 without them); cpuLevel() that of
// cpuFeatures().
CpuLevel cpuLevelOf(const CpuFeatures& cpu);
CpuLevel cpuLevel();

// Whether the CPU runs AVX2 with FMA (the fast dequantisation kernels).
bool cpuHasAvx2Fma();
// Whether the CPU runs AVX-512F (the packed linear-layer kernel, runtime/packed_linear.h).
bool cpuHasAvx512f();

// How the speech model's linear layers multiply:
//   Fp32           float32 through OpenBLAS (weights dequantized tile by tile);
//   Bf16Avx512     inputs rounded to bfloat16, AVX-512 BF16 dot products accumulating in
//                  float32 (runtime/gemm_bf16.h);
//   Int8Avx512Vnni, Int8AvxVnni, Int8Avx512Bw, Int8Avx2
//                  inputs quantized per row to 8-bit integers, multiplied by the 4- or
//                  8-bit weight codes in integer dot products (runtime/int8_gemm.h) with
//                  AVX-512 VNNI, AVX-VNNI, or the AVX-512 BW or AVX2 multiply-adds.
// Which one is fastest depends on the CPU, so a model measures them when it loads
// (ParakeetModel::load).
enum class MatmulKernel { Fp32, Bf16Avx512, Int8Avx512Vnni, Int8AvxVnni, Int8Avx2, Int8Avx512Bw };

bool matmulKernelSupported(MatmulKernel kernel);
// Every kernel the CPU runs, Fp32 first.
std::vector<MatmulKernel> supportedMatmulKernels();
bool isInt8Kernel(MatmulKernel kernel);
// "fp32", "bf16-avx512", "int8-avx512vnni", "int8-avxvnni", "int8-avx512bw", "int8-avx2".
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
