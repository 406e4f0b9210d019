#pragma once
// The array layer's worker threads. parallelFor splits a range into pieces that the
// workers and the calling thread take in turn; the caller always takes part, so
// nested and concurrent calls (several transcriptions at once) never wait for a
// free worker.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vocalet::runtime {

class ComputePool {
public:
    // `threads` counts the caller: threads - 1 workers are started.
    explicit ComputePool(unsigned threads);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // One pool for the process, one thread per CPU the process may use
    // (affinity mask and cgroup quota, see base/cpu_count.h).
    static ComputePool& shared();

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls body(begin, end) on disjoint pieces covering [0, count). Pieces hold at
    // least `grain` items (the last may hold fewer). Returns when all are done; the
    // first exception a piece throws is rethrown here.
    void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

    // While one lives, the workers are woken and stay awake between loops instead of
    // going to sleep (a model call's serial steps, such as its front end, would
    // otherwise put them to sleep, and waking them costs more than their short wait).
    class AwakeScope {
    public:
        explicit AwakeScope(ComputePool& pool);
        ~AwakeScope();
        AwakeScope(const AwakeScope&) = delete;
        AwakeScope& operator=(const AwakeScope&) = delete;

    private:
        ComputePool& pool_;
    };

private:
    void wakeSleepers();
    struct Job;
    void workerLoop();
    static void runPieces(Job& job);
    // The list of open jobs is guarded by a spin lock: it is held for a few loads and
    // stores, and all workers reach for it at once when a job is posted, where a
    // sleeping mutex would put them to sleep one behind the other.
    void lockJobs();
    void unlockJobs() { jobsLock_.clear(std::memory_order_release); }

    std::atomic_flag jobsLock_;
    std::vector<std::shared_ptr<Job>> jobs_;
    std::atomic<uint64_t> generation_{0};  // counts posted jobs
    std::atomic<bool> stopping_{false};
    // Workers that sleep wait on wake_ under sleepMutex_; sleepers_ tells a poster
    // whether anyone needs waking.
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::atomic<unsigned> sleepers_{0};
    std::atomic<unsigned> running_{0};  // jobs whose callers have not returned, and awake scopes
    std::vector<std::thread> workers_;
};

// While it lives, ComputePool::shared() answers `pool` on the thread that made it
// (a benchmark's chosen thread count, for instance). Scopes nest.
class ScopedComputePool {
public:
    explicit ScopedComputePool(ComputePool& pool);
    ~ScopedComputePool();
    ScopedComputePool(const ScopedComputePool&) = delete;
    ScopedComputePool& operator=(const ScopedComputePool&) = delete;

private:
    ComputePool* previous_;
};

// ComputePool::shared().parallelFor(...)
void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

}  // namespace vocalet::runtime
