#pragma once
// Choosing among ways of doing one thing by timing them here, on this CPU.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/tensor.h"

namespace vocalet::runtime {

// Values in [−1, 1) from a fixed sequence, for timing runs.
void fillForTiming(Tensor& t, uint32_t seed);

// Times run(i) for every i < count in rounds that take each once, after a warm-up
// round (caches, pages, the pool's workers), until `budget` has passed after at least
// three rounds or twelve are done. Returns each one's best time in seconds.
std::vector<double> bestTimes(size_t count, const std::function<void(size_t)>& run, std::chrono::milliseconds budget);

}  // namespace vocalet::runtime
