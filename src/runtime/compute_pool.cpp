#include "runtime/compute_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/cpu_count.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VOCALET_CPU_PAUSE() _mm_pause()
#else
#define VOCALET_CPU_PAUSE() std::this_thread::yield()
#endif

namespace vocalet::runtime {

struct ComputePool::Job {
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t count = 0;
    size_t pieceSize = 1;
    size_t pieces = 0;
    std::atomic<size_t> next{0};
    std::atomic<size_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error;
};

ComputePool::ComputePool(unsigned threads) {
    if (threads < 1) threads = 1;
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    {
        std::lock_guard lock(sleepMutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

namespace {
thread_local ComputePool* tScopedPool = nullptr;
}  // namespace

ScopedComputePool::ScopedComputePool(ComputePool& pool) : previous_(tScopedPool) { tScopedPool = &pool; }

ScopedComputePool::~ScopedComputePool() { tScopedPool = previous_; }

ComputePool& ComputePool::shared() {
    if (tScopedPool) return *tScopedPool;
    static ComputePool pool(usableCpuCount());
    return pool;
}

void ComputePool::runPieces(Job& job) {
    for (;;) {
        size_t piece = job.next.fetch_add(1, std::memory_order_relaxed);
        if (piece >= job.pieces) return;
        size_t begin = piece * job.pieceSize;
        size_t end = std::min(job.count, begin + job.pieceSize);
        try {
            (*job.body)(begin, end);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        job.finished.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ComputePool::lockJobs() {
    for (;;) {
        if (!jobsLock_.test_and_set(std::memory_order_acquire)) return;
        for (int spins = 0; jobsLock_.test(std::memory_order_relaxed); ++spins) {
            if (spins < 256) {
                VOCALET_CPU_PAUSE();
            } else {
                std::this_thread::yield();  // the holder was descheduled
            }
        }
    }
}

void ComputePool::workerLoop() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSpin = std::chrono::microseconds(200);
    uint64_t seen = 0;
    for (;;) {
        if (stopping_.load(std::memory_order_relaxed)) return;
        std::shared_ptr<Job> job;
        // The generation is read before the list: a job posted after this read
        // changes it, so the wait below cannot miss one.
        seen = generation_.load(std::memory_order_acquire);
        lockJobs();
        for (auto& j : jobs_) {
            if (j->next.load(std::memory_order_relaxed) < j->pieces) {
                job = j;
                break;
            }
        }
        unlockJobs();
        if (job) {
            runPieces(*job);
            continue;
        }
        // Nothing left to take: spin while other threads still run pieces of a job and
        // briefly after (the next loop of a model usually follows within microseconds),
        // then sleep until a new job is posted. A worker that slept while the others
        // finished a long product would have to be woken for the next one.
        auto spinUntil = Clock::now() + kSpin;
        while (generation_.load(std::memory_order_acquire) == seen) {
            for (int i = 0; i < 64; ++i) VOCALET_CPU_PAUSE();
            auto now = Clock::now();
            if (running_.load(std::memory_order_relaxed) > 0) {
                spinUntil = now + kSpin;
            } else if (now >= spinUntil) {
                break;
            }
        }
        if (generation_.load(std::memory_order_seq_cst) == seen) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            {
                std::unique_lock lock(sleepMutex_);
                wake_.wait(lock, [&] {
                    return stopping_.load(std::memory_order_relaxed) ||
                           generation_.load(std::memory_order_seq_cst) != seen;
                });
            }
            sleepers_.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

void ComputePool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    size_t maxPieces = (count + grain - 1) / grain;
    if (workers_.empty() || maxPieces <= 1) {
        body(0, count);
        return;
    }
    // A few pieces per thread balance uneven work without much overhead.
    size_t pieces = std::min(maxPieces, static_cast<size_t>(threads()) * 4);
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->pieceSize = (count + pieces - 1) / pieces;
    job->pieces = (count + job->pieceSize - 1) / job->pieceSize;
    running_.fetch_add(1, std::memory_order_relaxed);
    lockJobs();
    jobs_.push_back(job);
    unlockJobs();
    generation_.fetch_add(1, std::memory_order_seq_cst);
    wakeSleepers();
    runPieces(*job);
    lockJobs();
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    unlockJobs();
    for (unsigned spins = 0; job->finished.load(std::memory_order_acquire) < job->pieces; ++spins) {
        if (spins < 4096) {
            VOCALET_CPU_PAUSE();
        } else {
            std::this_thread::yield();
        }
    }
    running_.fetch_sub(1, std::memory_order_relaxed);
    if (job->error) std::rethrow_exception(job->error);
}

void ComputePool::wakeSleepers() {
    // A worker counts itself a sleeper before it last looks at the generation, so
    // either it sees the new one or it is counted here and woken.
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard lock(sleepMutex_); }
        wake_.notify_all();
    }
}

ComputePool::AwakeScope::AwakeScope(ComputePool& pool) : pool_(pool) {
    if (pool_.workers_.empty()) return;
    pool_.running_.fetch_add(1, std::memory_order_relaxed);
    pool_.generation_.fetch_add(1, std::memory_order_seq_cst);  // no job: woken workers just spin
    pool_.wakeSleepers();
}

ComputePool::AwakeScope::~AwakeScope() {
    if (!pool_.workers_.empty()) pool_.running_.fetch_sub(1, std::memory_order_relaxed);
}

void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    ComputePool::shared().parallelFor(count, grain, body);
}

}  // namespace vocalet::runtime
