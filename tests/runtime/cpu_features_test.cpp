// The CPU's features as the runtime reads them (CPUID and the OS's saved state).
#include <gtest/gtest.h>

#include "runtime/cpu_features.h"

namespace vocalet::runtime {
namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC's own reading of the same bits is a second opinion (clang 14 knows no "avxvnni").
TEST(CpuFeatures, AgreeWithTheCompilersReading) {
    const CpuFeatures& cpu = cpuFeatures();
    const bool bwvl = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    EXPECT_EQ(cpu.avx2Fma, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    EXPECT_EQ(cpu.avx512f, __builtin_cpu_supports("avx512f") != 0);
    EXPECT_EQ(cpu.avx512bf16, cpu.avx512f && bwvl && __builtin_cpu_supports("avx512bf16"));
    EXPECT_EQ(cpu.avx512vnni, cpu.avx512f && bwvl && __builtin_cpu_supports("avx512vnni"));
    EXPECT_EQ(cpu.avxVnni, cpu.avx2Fma && __builtin_cpu_supports("avxvnni"));
}
#endif

}  // namespace
}  // namespace vocalet::runtime
