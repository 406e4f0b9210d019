/*
 * Turns CPUID and the OS's saved-register flags into a CpuFeatures record, caps it by an
 * environment variable, and answers from the result which matmul kernels may run. Detection, cap
 * and capped record are function-local statics, so they are worked out on first use and then stay
 * fixed for the process. The kernel choice is per-thread state instead: two thread-local integers
 * that the guards set and put back, checked against the capped features when matmulKernel() reads
 * them.
 */
#include "runtime/cpu_features.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/log.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace vocalet::runtime {
namespace {
// Kernel numbers for this thread, −1 where no guard is alive; matmulKernel() tests for >= 0, so
// the enumerators have to stay non-negative.
thread_local int tForcedKernel = -1;
thread_local int tDefaultKernel = -1;

// Search and listing order, which differs from the enum's. Fp32 has to stay first because
// supportedMatmulKernels() promises it there.
constexpr std::array<MatmulKernel, 6> kAllKernels{MatmulKernel::Fp32,           MatmulKernel::Bf16Avx512,
                                                  MatmulKernel::Int8Avx512Vnni, MatmulKernel::Int8AvxVnni,
                                                  MatmulKernel::Int8Avx512Bw,   MatmulKernel::Int8Avx2};

#if defined(__x86_64__) && defined(__GNUC__)
// The extended-state components the OS saves on a context switch (XCR0).
uint64_t savedStateFlags() {
    uint32_t lo = 0, hi = 0;
    // xgetbv faults unless the OS has set OSXSAVE, so the caller tests that bit first. ECX 0
    // selects XCR0.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}

bool bit(uint32_t word, int n) { return (word >> n) & 1u; }

// What CPUID reports, kept only where the OS also saves the registers it needs: the
// upper halves of the YMM registers for AVX (XCR0 bits 1-2), and the opmask and ZMM
// registers for AVX-512 (bits 5-7).
CpuFeatures detectCpuFeatures() {
    CpuFeatures f;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool osxsave = bit(c, 27);
    const uint64_t xcr0 = osxsave ? savedStateFlags() : 0;
    // All bits of a mask must be set: an XCR0 of 0x7 gives ymm without zmm, and 0xE7 gives both.
    const bool ymm = (xcr0 & 0x6) == 0x6, zmm = ymm && (xcr0 & 0xE0) == 0xE0;
    const bool fma = bit(c, 12), avx = bit(c, 28);
    const bool movbe = bit(c, 22), popcnt = bit(c, 23), f16c = bit(c, 29);
    f.sse42 = bit(c, 20);
    // These stay zero when leaf 7 or its sub-leaf 1 is absent, so the features that test them come
    // out false.
    uint32_t b7 = 0, c7 = 0, a71 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        uint32_t subLeaves = 0, d7 = 0, b71 = 0, c71 = 0, d71 = 0;
        __cpuid_count(7, 0, subLeaves, b7, c7, d7);
        if (subLeaves >= 1) __cpuid_count(7, 1, a71, b71, c71, d71);
    }
    // The later flags build on this one, so a missing YMM state or FMA also rules out AVX-512,
    // AVX-VNNI and both x86-64 levels.
    f.avx2Fma = ymm && avx && fma && bit(b7, 5);
    f.avx512f = zmm && f.avx2Fma && bit(b7, 16);
    const bool avx512bwvl = f.avx512f && bit(b7, 30) && bit(b7, 31);
    f.avx512bf16 = avx512bwvl && bit(a71, 5);
    f.avx512vnni = avx512bwvl && bit(c7, 11);
    f.avxVnni = f.avx2Fma && bit(a71, 4);
    uint32_t c81 = 0;
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u) {  // int under clang
        uint32_t a81 = 0, b81 = 0, d81 = 0;
        __cpuid(0x80000001u, a81, b81, c81, d81);
    }
    f.x86_64v3 = f.avx2Fma && f.sse42 && bit(b7, 3) && bit(b7, 8) && f16c && bit(c81, 5) && movbe && popcnt;
    f.x86_64v4 = f.x86_64v3 && f.avx512f && bit(b7, 17) && bit(b7, 28) && bit(b7, 30) && bit(b7, 31);
    return f;
}
#else
CpuFeatures detectCpuFeatures() { return {}; }
#endif

// Checked at each query, because the guards store whatever kernel they are given.
MatmulKernel usable(int kernel) {
    auto k = static_cast<MatmulKernel>(kernel);
    return matmulKernelSupported(k) ? k : MatmulKernel::Fp32;
}
}  // namespace

bool cpuHasAvx2Fma() { return cpuFeatures().avx2Fma; }

bool cpuHasAvx512f() { return cpuFeatures().avx512f; }

bool matmulKernelSupported(MatmulKernel kernel) {
    const CpuFeatures& cpu = cpuFeatures();
    switch (kernel) {
        case MatmulKernel::Fp32: return true;
        case MatmulKernel::Bf16Avx512: return cpu.avx512bf16;
        case MatmulKernel::Int8Avx512Vnni: return cpu.avx512vnni;
        case MatmulKernel::Int8AvxVnni: return cpu.avxVnni;
        // Asks for the full v4 set, as CpuFeatures has no flag for BW alone.
        case MatmulKernel::Int8Avx512Bw: return cpu.x86_64v4;
        case MatmulKernel::Int8Avx2: return cpu.avx2Fma;
    }
    return false;
}

const CpuFeatures& detectedCpuFeatures() {
    static const CpuFeatures features = detectCpuFeatures();
    return features;
}

const char* cpuLevelName(CpuLevel level) {
    switch (level) {
        case CpuLevel::Portable: return "portable";
        case CpuLevel::Avx2: return "avx2";
        case CpuLevel::Avx512NoVnni: return "avx512-novnni";
        case CpuLevel::Avx512: return "avx512";
    }
    return "avx512";
}

// Compares with cpuLevelName() itself so that the two directions agree; the match is exact, so
// "AVX2" gives nullopt.
std::optional<CpuLevel> cpuLevelFromName(std::string_view name) {
    for (CpuLevel level : {CpuLevel::Portable, CpuLevel::Avx2, CpuLevel::Avx512NoVnni, CpuLevel::Avx512})
        if (name == cpuLevelName(level)) return level;
    return std::nullopt;
}

CpuFeatures capCpuFeatures(CpuFeatures cpu, CpuLevel level) {
    if (level == CpuLevel::Avx512) return cpu;
    if (level == CpuLevel::Avx512NoVnni) {
        // A flag added to CpuFeatures passes this cap unless it is cleared here by name.
        cpu.avx512bf16 = cpu.avx512vnni = cpu.avxVnni = false;
        return cpu;
    }
    // Starts from nothing and copies three flags, so under the lower caps a new feature is off
    // until it is copied here. Copying, not setting to true, keeps a cap from granting what the
    // CPU lacks.
    CpuFeatures capped;
    if (level == CpuLevel::Avx2) {
        capped.sse42 = cpu.sse42;
        capped.avx2Fma = cpu.avx2Fma;
        capped.x86_64v3 = cpu.x86_64v3;
    }
    return capped;
}

CpuLevel cpuLevelCap() {
    static const CpuLevel cap = [] {
        const char* name = std::getenv("VOCALET_CPU_LEVEL");
        if (!name || !*name) return CpuLevel::Avx512;
        if (auto level = cpuLevelFromName(name)) return *level;
        logLine("Runtime", fmt::format("VOCALET_CPU_LEVEL \"{}\" is none of portable, avx2, avx512-novnni, avx512; not capping", name));
        return CpuLevel::Avx512;
    }();
    return cap;
}

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = capCpuFeatures(detectedCpuFeatures(), cpuLevelCap());
    return features;
}

CpuLevel cpuLevelOf(const CpuFeatures& cpu) {
    // AVX-VNNI counts only alongside v4: a CPU with avxVnni and x86_64v3 but not v4 is Avx2.
    if (cpu.x86_64v4) return cpu.avx512vnni || cpu.avxVnni || cpu.avx512bf16 ? CpuLevel::Avx512 : CpuLevel::Avx512NoVnni;
    return cpu.x86_64v3 ? CpuLevel::Avx2 : CpuLevel::Portable;
}

CpuLevel cpuLevel() { return cpuLevelOf(cpuFeatures()); }

std::vector<MatmulKernel> supportedMatmulKernels() {
    std::vector<MatmulKernel> kernels;
    for (MatmulKernel k : kAllKernels)
        if (matmulKernelSupported(k)) kernels.push_back(k);
    return kernels;
}

bool isInt8Kernel(MatmulKernel kernel) {
    return kernel == MatmulKernel::Int8Avx512Vnni || kernel == MatmulKernel::Int8AvxVnni ||
           kernel == MatmulKernel::Int8Avx512Bw || kernel == MatmulKernel::Int8Avx2;
}

const char* matmulKernelName(MatmulKernel kernel) {
    switch (kernel) {
        case MatmulKernel::Fp32: return "fp32";
        case MatmulKernel::Bf16Avx512: return "bf16-avx512";
        case MatmulKernel::Int8Avx512Vnni: return "int8-avx512vnni";
        case MatmulKernel::Int8AvxVnni: return "int8-avxvnni";
        case MatmulKernel::Int8Avx512Bw: return "int8-avx512bw";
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
    // A forced kernel the CPU lacks ends here as Fp32; it doesn't go on to the thread's default.
    if (tForcedKernel >= 0) return usable(tForcedKernel);
    if (tDefaultKernel >= 0) return usable(tDefaultKernel);
    return MatmulKernel::Fp32;
}

// Saving the outer value lets guards nest, provided they end in reverse order and on the thread
// that made them. With Int8Avx2 forced inside Fp32, the inner destructor brings Fp32 back and the
// outer one −1.
ScopedMatmulKernel::ScopedMatmulKernel(MatmulKernel kernel) : previous_(tForcedKernel) {
    tForcedKernel = static_cast<int>(kernel);
}

ScopedMatmulKernel::~ScopedMatmulKernel() { tForcedKernel = previous_; }

DefaultMatmulKernel::DefaultMatmulKernel(MatmulKernel kernel) : previous_(tDefaultKernel) {
    tDefaultKernel = static_cast<int>(kernel);
}

DefaultMatmulKernel::~DefaultMatmulKernel() { tDefaultKernel = previous_; }

}  // namespace vocalet::runtime
