#pragma once
// Small helpers shared by the benchmark programs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/background_pool.h"
#include "base/cpu_count.h"
#include "runtime/compute_pool.h"

namespace vocalet::bench {

// Speech by espeak-ng (en-us) as mono float samples at `sampleRate` (through sox), with
// the synthesiser's silence kept; empty when the tools are missing or fail. The text is
// the benchmark's own sentence, never outside input.
inline std::vector<float> espeakSpeech(const std::string& text, int sampleRate) {
    std::string command = "espeak-ng -v en-us --stdout \"" + text + "\" 2>/dev/null | sox -V1 -t wav - -r " +
                          std::to_string(sampleRate) + " -c 1 -e float -b 32 -t raw - 2>/dev/null";
    std::vector<float> out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    float buffer[4096];
    size_t n;
    while ((n = fread(buffer, sizeof(float), 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
    if (pclose(pipe) != 0) out.clear();
    return out;
}

// The threads a benchmark runs with: the compute pool (model inference), the
// background pool, and the CPUs they were sized from (affinity mask and cgroup quota).
inline std::string threadsLine() {
    return "threads: compute pool " + std::to_string(vocalet::runtime::ComputePool::shared().threads()) +
           ", background pool " + std::to_string(vocalet::BackgroundPool::shared().size()) + " (CPUs usable " +
           std::to_string(vocalet::usableCpuCount()) + " of " + std::to_string(std::thread::hardware_concurrency()) +
           ")";
}

// Resident and peak resident memory in MB from /proc/self/status.
inline std::pair<double, double> memoryMb() {
    std::ifstream in("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
        if (line.starts_with("VmHWM:")) peak = std::atof(line.c_str() + 6) / 1024.0;
    }
    return {rss, peak};
}

}  // namespace vocalet::bench
