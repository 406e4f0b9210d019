// Compute pool benchmark: the CPU its threads use while they have nothing to do.
//   1. A pause after a burst of loops, as between a model's loops in its serial steps:
//      the process's CPU time over a 200 ms pause (3 workers spinning through it would
//      use about 0.6 s).
//   2. A loop whose one piece is held for 300 ms after all others are done (a worker the
//      system descheduled): the CPU the caller and the other workers use while they wait
//      (spinning through it, about 0.9 s).
// Each is repeated; the medians and ranges are printed.
//
//   compute_pool [--rounds N]
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/compute_pool.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vocalet::runtime::ComputePool;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    return fmt::format("median {:.4f} s ({:.4f}..{:.4f}, {} runs)", median, v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            fmt::print(stderr, "usage: compute_pool [--rounds N]\n");
            return 2;
        }
    }
    ComputePool pool(4);
    std::atomic<double> sink{0};
    std::vector<double> pause, stuck;
    for (int round = 0; round < rounds; ++round) {
        for (int loop = 0; loop < 200; ++loop)
            pool.parallelFor(4096, 16, [&](size_t b, size_t e) {
                double s = 0;
                for (size_t i = b; i < e; ++i) s += static_cast<double>(i) * 0.5;
                sink.store(s, std::memory_order_relaxed);
            });
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(200ms);
        pause.push_back(processCpuSeconds() - before);

        const auto caller = std::this_thread::get_id();
        std::atomic<bool> taken{false};
        std::atomic<size_t> done{0};
        double heldFrom = 0, heldCpu = 0;
        pool.parallelFor(256, 1, [&](size_t b, size_t e) {
            if (std::this_thread::get_id() != caller && !taken.exchange(true)) {
                const auto deadline = Clock::now() + 10s;
                while (done.load() + (e - b) < 256 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
                heldFrom = processCpuSeconds();
                std::this_thread::sleep_for(300ms);
                heldCpu = processCpuSeconds() - heldFrom;
                return;
            }
            std::this_thread::sleep_for(1ms);
            done.fetch_add(e - b);
        });
        stuck.push_back(heldCpu);
    }
    fmt::print("CPU in a 200 ms pause after 200 loops (4 threads): {}\n", spread(pause));
    fmt::print("CPU while one piece is held 300 ms after the others (caller and 2 workers waiting): {}\n",
               spread(stuck));
    return 0;
}
