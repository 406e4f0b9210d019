#pragma once
// The array layer's worker threads. parallelFor splits a range into small pieces that
// the workers and the calling thread claim one at a time from a shared counter: a
// thread the system has descheduled (another process wants its core) holds at most
// the piece it has started, never pieces it has not reached, and the caller takes
// any piece nobody has claimed, so nested and concurrent calls (several
// transcriptions at once) never wait for a free worker.
//
// Workers wait awake briefly after their last piece (a fraction of a millisecond: the
// next loop of a model usually follows within microseconds, and waking a sleeping
// thread costs more), spinning at first and then yielding their core to any thread
// that wants it, then sleep until a loop is posted; a caller whose pieces are all
// claimed waits the same way for the ones still running. In a model's longer serial
// steps and between its calls, the pool uses no CPU.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

private:
    struct Job;
    void workerLoop();
    std::shared_ptr<Job> openJob();
    // The list of open jobs is guarded by a spin lock: it is held for a few loads and
    // stores, and all workers reach for it at once when a job is posted, where a
    // sleeping mutex would put them to sleep one behind the other.
    void lockJobs();
    void unlockJobs() { jobsLock_.clear(std::memory_order_release); }

    std::atomic_flag jobsLock_;
    std::vector<std::shared_ptr<Job>> jobs_;
    // Counts posted jobs (wrapping); sleeping workers wait on it.
    std::atomic<uint32_t> generation_{0};
    std::atomic<unsigned> sleepers_{0};
    std::atomic<bool> stopping_{false};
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
