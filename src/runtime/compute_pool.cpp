#include "runtime/compute_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/cpu_count.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VOCALET_CPU_PAUSE() _mm_pause()
#else
#define VOCALET_CPU_PAUSE() std::this_thread::yield()
#endif

namespace vocalet::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread with nothing to do waits awake without seeing a piece finish
// before it sleeps: longer than a piece of a short window's products takes (up to about
// 0.2 ms at 3 s) plus the serial step before the next loop, so that the workers of a
// model meet its next loop awake. Waking a sleeping thread costs the poster tens of
// microseconds and the sleeper more before it runs (70 µs per wake measured in a
// virtual machine), and a short window whose loops keep waking their workers spends a
// third of its time on it. For the first kSpinAlone it only spins; after that it offers
// its core at every round to any other thread that waits for it (another process, or
// this pool's own descheduled thread, which may then finish its piece), so that waiting
// longer awake costs a busy machine no more than sleeping did.
constexpr auto kSpin = std::chrono::microseconds(300);
constexpr auto kSpinAlone = std::chrono::microseconds(50);
// Pieces per thread: small pieces let the threads that run take over the share of
// one that is late or descheduled.
constexpr size_t kPiecesPerThread = 8;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word, int count) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until `done` holds, or until kSpin passes without `progress` changing (no
// piece of the loop watched has finished meanwhile: whoever runs them was
// descheduled, or the loop is over and no other follows); true when done holds.
// Past kSpinAlone without progress it yields the core at every round.
template <class Done, class Progress>
bool spinFor(Done done, Progress progress) {
    auto last = progress();
    auto since = Clock::now();
    for (;;) {
        if (done()) return true;
        for (int i = 0; i < 32; ++i) VOCALET_CPU_PAUSE();
        const auto now = Clock::now();
        if (auto p = progress(); p != last) {
            last = p;
            since = now;
        } else if (now - since >= kSpin) {
            return done();
        } else if (now - since >= kSpinAlone) {
            std::this_thread::yield();
        }
    }
}

}  // namespace

struct ComputePool::Job {
    const std::function<void(size_t, size_t)>* body = nullptr;
    size_t count = 0;
    size_t pieceSize = 1;
    size_t pieces = 0;
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> unfinished{0};   // pieces not yet done; the caller sleeps on it
    std::atomic<bool> callerAsleep{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    // Claims and runs pieces until none is left to claim.
    void run() {
        for (;;) {
            const size_t piece = next.fetch_add(1, std::memory_order_relaxed);
            if (piece >= pieces) return;
            const size_t begin = piece * pieceSize;
            const size_t end = std::min(count, begin + pieceSize);
            try {
                (*body)(begin, end);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
            }
            // The caller says it sleeps before it last looks at the count, so either it
            // sees the last piece done or it is woken here.
            if (unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
                callerAsleep.load(std::memory_order_seq_cst))
                futexWake(unfinished, 1);
        }
    }

    // Returns once every claimed piece has finished.
    void waitForPieces() {
        auto done = [this] { return unfinished.load(std::memory_order_acquire) == 0; };
        if (spinFor(done, [this] { return unfinished.load(std::memory_order_relaxed); })) return;
        callerAsleep.store(true, std::memory_order_seq_cst);
        for (uint32_t left; (left = unfinished.load(std::memory_order_seq_cst)) != 0;) futexWait(unfinished, left);
    }
};

ComputePool::ComputePool(unsigned threads) {
    if (threads < 1) threads = 1;
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ComputePool::~ComputePool() {
    stopping_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    futexWake(generation_, static_cast<int>(workers_.size()));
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

std::shared_ptr<ComputePool::Job> ComputePool::openJob() {
    std::shared_ptr<Job> job;
    lockJobs();
    for (auto& j : jobs_) {
        if (j->next.load(std::memory_order_relaxed) < j->pieces) {
            job = j;
            break;
        }
    }
    unlockJobs();
    return job;
}

void ComputePool::workerLoop() {
    std::shared_ptr<Job> watched;
    for (;;) {
        // The generation is read before the list: a job posted after this read changes
        // it, so the wait below cannot miss one.
        const uint32_t seen = generation_.load(std::memory_order_seq_cst);
        if (stopping_.load(std::memory_order_relaxed)) return;
        if (auto job = openJob()) {
            job->run();
            watched = std::move(job);
            continue;
        }
        // While the loop this worker last ran still progresses, the next one is near.
        const bool posted = spinFor([&] { return generation_.load(std::memory_order_acquire) != seen; },
                                    [&] { return watched ? watched->unfinished.load(std::memory_order_relaxed) : 0u; });
        watched.reset();
        if (posted) continue;
        // A worker counts itself a sleeper before it last looks at the generation, so
        // either it sees the new one or the poster sees it counted and wakes it.
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == seen) futexWait(generation_, seen);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }
}

void ComputePool::parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    if (count == 0) return;
    grain = std::max<size_t>(grain, 1);
    const size_t maxPieces = (count + grain - 1) / grain;
    if (workers_.empty() || maxPieces <= 1) {
        body(0, count);
        return;
    }
    const size_t pieces = std::min(maxPieces, static_cast<size_t>(threads()) * kPiecesPerThread);
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->pieceSize = (count + pieces - 1) / pieces;
    job->pieces = (count + job->pieceSize - 1) / job->pieceSize;
    job->unfinished.store(static_cast<uint32_t>(job->pieces), std::memory_order_relaxed);
    lockJobs();
    jobs_.push_back(job);
    unlockJobs();
    generation_.fetch_add(1, std::memory_order_seq_cst);
    // Only as many workers as there are pieces besides the caller's first are woken.
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        futexWake(generation_, static_cast<int>(std::min(job->pieces - 1, workers_.size())));
    job->run();
    lockJobs();
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
    unlockJobs();
    job->waitForPieces();
    if (job->error) std::rethrow_exception(job->error);
}

void parallelFor(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
    ComputePool::shared().parallelFor(count, grain, body);
}

}  // namespace vocalet::runtime
