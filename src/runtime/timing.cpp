/*
 * Supplies repeatable input for timing runs and keeps the shortest of several timings per
 * candidate, so that delays from other work, which lengthen a run, mostly drop out.
 */
#include "runtime/timing.h"

#include <algorithm>

namespace vocalet::runtime {

void fillForTiming(Tensor& t, uint32_t seed) {
    for (float& v : t.values()) {
        // Unsigned arithmetic wraps modulo 2^32; read as signed and scaled by 2^-31, 0x40000000
        // gives 0.5.
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(static_cast<int32_t>(seed)) * 0x1p-31f;
    }
}

std::vector<double> bestTimes(size_t count, const std::function<void(size_t)>& run, std::chrono::milliseconds budget) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> best(count, 1e30);
    auto timed = [&](size_t i) {
        const auto a = Clock::now();
        run(i);
        best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - a).count());
    };
    for (size_t i = 0; i < count; ++i) timed(i);
    // Forgets the warm-up times, so none of them can count as a best.
    std::fill(best.begin(), best.end(), 1e30);
    const auto start = Clock::now();
    for (int round = 0; round < 12; ++round) {
        for (size_t i = 0; i < count; ++i) timed(i);
        if (round >= 2 && Clock::now() - start > budget) break;
    }
    return best;
}

}  // namespace vocalet::runtime
