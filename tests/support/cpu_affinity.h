// Narrows the calling process to the first `count` CPUs of `allowed`, for tests that
// check how pools size themselves under an affinity mask (run them in a child).
#pragma once

#include <sched.h>

namespace vocalet::testing {

inline bool restrictToCpus(const cpu_set_t& allowed, int count) {
    cpu_set_t some;
    CPU_ZERO(&some);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &some), ++taken;
    return taken == count && sched_setaffinity(0, sizeof(some), &some) == 0;
}

}  // namespace vocalet::testing
