#pragma once
// How many CPUs this process may really use: the CPUs of its affinity mask, capped
// by the CPU bandwidth quota of its control group (cgroup v2 cpu.max or v1
// cpu.cfs_quota_us / cpu.cfs_period_us) on it or any parent group. Thread pools
// size themselves from this, so that `taskset -c 0-5` or a container limited to
// 6 CPUs gets 6 threads rather than one per core of the machine.
#include <filesystem>
#include <string>

namespace vocalet {

// CPUs in the calling thread's affinity mask (sched_getaffinity); 0 when unknown.
unsigned affinityCpuCount();

// The quota as whole CPUs (quota ÷ period, rounded up), the smallest found on the
// group `groupPath` (as /proc/self/cgroup names it) and its parents under
// `cgroupRoot` (the cgroup file system, usually /sys/fs/cgroup); 0 when no quota is
// set. `procSelfCgroup` is the text of /proc/self/cgroup.
unsigned cgroupCpuLimit(const std::filesystem::path& cgroupRoot, const std::string& procSelfCgroup);

// min(affinity, cgroup quota), falling back to std::thread::hardware_concurrency(),
// at least 1. Read afresh on every call (pools call it once, when they start).
unsigned usableCpuCount();

}  // namespace vocalet
