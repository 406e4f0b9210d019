// The CPU's features as the runtime reads them (CPUID and the OS's saved state), and
// the cap VOCALET_CPU_LEVEL puts on them.
#include <cblas.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/ops.h"
#include "runtime/relative_attention.h"

namespace vocalet::runtime {
namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC's own reading of the same bits is a second opinion (clang 14 knows no "avxvnni").
TEST(CpuFeatures, AgreeWithTheCompilersReading) {
    const CpuFeatures& cpu = detectedCpuFeatures();
    const bool bwvl = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    EXPECT_EQ(cpu.sse42, __builtin_cpu_supports("sse4.2") != 0);
    EXPECT_EQ(cpu.avx2Fma, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    EXPECT_EQ(cpu.avx512f, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(cpu.avx512bf16, cpu.avx512f && bwvl && __builtin_cpu_supports("avx512bf16"));
    EXPECT_EQ(cpu.avx512vnni, cpu.avx512f && bwvl && __builtin_cpu_supports("avx512vnni"));
    EXPECT_EQ(cpu.avxVnni, cpu.avx2Fma && __builtin_cpu_supports("avxvnni"));
}
#endif

// Each level keeps only its own features, whatever the CPU has.
TEST(CpuFeatures, ALevelCapsEveryFeatureAboveIt) {
    const CpuFeatures all{true, true, true, true, true, true, true, true};
    CpuFeatures avx2;
    avx2.sse42 = avx2.avx2Fma = avx2.x86_64v3 = true;
    CpuFeatures noVnni = avx2;
    noVnni.avx512f = noVnni.x86_64v4 = true;
    const struct {
        CpuLevel level;
        CpuFeatures kept;
    } cases[] = {{CpuLevel::Avx512, all},
                 {CpuLevel::Avx512NoVnni, noVnni},
                 {CpuLevel::Avx2, avx2},
                 {CpuLevel::Portable, CpuFeatures{}}};
    for (const auto& c : cases) {
        EXPECT_EQ(capCpuFeatures(all, c.level), c.kept) << cpuLevelName(c.level);
        EXPECT_EQ(capCpuFeatures(CpuFeatures{}, c.level), CpuFeatures{}) << cpuLevelName(c.level);
        EXPECT_EQ(cpuLevelFromName(cpuLevelName(c.level)), c.level);
        EXPECT_EQ(cpuLevelOf(c.kept), c.level);
    }
    // Any one of the dot products (or BF16) makes an AVX-512 CPU the top level.
    for (bool CpuFeatures::*feature : {&CpuFeatures::avx512vnni, &CpuFeatures::avxVnni, &CpuFeatures::avx512bf16}) {
        CpuFeatures one = noVnni;
        one.*feature = true;
        EXPECT_EQ(cpuLevelOf(one), CpuLevel::Avx512);
        EXPECT_EQ(capCpuFeatures(one, CpuLevel::Avx512NoVnni), noVnni);
    }
    EXPECT_EQ(cpuLevelFromName("sse2"), std::nullopt);
    EXPECT_EQ(cpuLevelFromName("AVX2"), std::nullopt);
}

// Under VOCALET_CPU_LEVEL (the test suite runs at every level) every choice of kernel
// sees only the capped features: the matrix kernels, the attention paths and OpenBLAS.
TEST(CpuFeatures, EveryDispatchSeesTheCap) {
    EXPECT_EQ(cpuFeatures(), capCpuFeatures(detectedCpuFeatures(), cpuLevelCap()));
    const CpuLevel level = cpuLevel();
    EXPECT_LE(level, cpuLevelCap());
    const std::vector<MatmulKernel> kernels = supportedMatmulKernels();
    const std::vector<AttentionPath> paths = supportedAttentionPaths();
    if (level == CpuLevel::Portable) {
        EXPECT_EQ(kernels, std::vector<MatmulKernel>{MatmulKernel::Fp32});
        EXPECT_EQ(paths, std::vector<AttentionPath>{AttentionPath::Library});
    }
    if (level == CpuLevel::Avx2 && cpuLevelCap() == CpuLevel::Avx2) {
        EXPECT_EQ(kernels, (std::vector<MatmulKernel>{MatmulKernel::Fp32, MatmulKernel::Int8Avx2}));
        EXPECT_EQ(paths, std::vector<AttentionPath>{AttentionPath::Library});
    }
    if (level == CpuLevel::Avx512NoVnni) {
        EXPECT_EQ(kernels, (std::vector<MatmulKernel>{MatmulKernel::Fp32, MatmulKernel::Int8Avx512Bw, MatmulKernel::Int8Avx2}));
        EXPECT_EQ(paths, (std::vector<AttentionPath>{AttentionPath::Library, AttentionPath::Panels}));
    }
    // OpenBLAS has picked its kernels again, for the capped level, before main (so before
    // any product, and before any thread of ours could read the environment it sets),
    // and keeps them at the products.
    const std::string core = openblas_get_corename();
    Tensor a({4, 4}), b({4, 4});
    (void)matmul(a, b);
    if (level < cpuLevelOf(detectedCpuFeatures())) {
        const char* expected = level == CpuLevel::Avx512NoVnni ? "SkylakeX"
                               : level == CpuLevel::Avx2       ? "Haswell"
                                                               : "Prescott";
        EXPECT_EQ(core, expected) << cpuLevelName(level);
    }
    EXPECT_EQ(std::string(openblas_get_corename()), core);
}

}  // namespace
}  // namespace vocalet::runtime
