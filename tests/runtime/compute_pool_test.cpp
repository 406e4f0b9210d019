// The compute pool under contention: pieces handed out to whoever runs, threads the
// system holds back (here: pieces that block) delaying only their own piece, and
// threads with nothing to do sleeping instead of spinning (bench/compute_pool measures
// how much CPU they use meanwhile).
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/compute_pool.h"

namespace vocalet::runtime {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// A thread's CPU-time clock, read from any thread while the thread lives.
clockid_t currentThreadClock() {
    clockid_t clock{};
    pthread_getcpuclockid(pthread_self(), &clock);
    return clock;
}

int64_t cpuNanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The CPU clocks of the pool's workers: a loop of one piece per thread whose pieces
// wait for each other, so that every thread of the pool runs one of them.
std::vector<clockid_t> workerClocks(ComputePool& pool) {
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<clockid_t> clocks;
    unsigned arrived = 0;
    pool.parallelFor(pool.threads(), 1, [&](size_t, size_t) {
        std::unique_lock lock(mutex);
        if (std::this_thread::get_id() != caller) clocks.push_back(currentThreadClock());
        ++arrived;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return arrived == pool.threads(); });
    });
    return clocks;
}

// Whether the threads stay asleep: a thread asleep in the kernel gains no CPU time at
// all, however loaded the machine is, while one that spins gains some whenever it runs.
// Waits (10 s at most) for a stretch of 100 ms in which none of their clocks moves.
bool threadsComeToRest(const std::vector<clockid_t>& clocks) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        std::vector<int64_t> before;
        for (clockid_t c : clocks) before.push_back(cpuNanoseconds(c));
        std::this_thread::sleep_for(100ms);
        bool still = true;
        for (size_t i = 0; i < clocks.size(); ++i) still = still && cpuNanoseconds(clocks[i]) == before[i];
        if (still) return true;
    }
    return false;
}

// A gate the blocked pieces wait at until it opens (or 10 s pass, so a fault fails
// the test instead of hanging it).
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Many callers at once, each running loops of every shape (fewer items than threads,
// one piece, pieces that do not divide the range, nested loops), cover every index
// exactly once.
TEST(ComputePoolPieces, EveryIndexRunsOnceWhateverTheShapeAndTheContention) {
    struct Case {
        size_t count, grain;
    };
    const std::vector<Case> cases = {{1, 1}, {3, 1}, {4, 1}, {5, 2}, {31, 1}, {32, 1}, {33, 1}, {100, 100},
                                     {100, 1000}, {1000, 7}, {4097, 3}, {20000, 1}};
    ComputePool pool(4);
    constexpr int kCallers = 6, kRepeats = 10;
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> hits(c.count);
        std::vector<std::atomic<int>> nestedHits(c.count);
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t)
            callers.emplace_back([&] {
                for (int r = 0; r < kRepeats; ++r) {
                    pool.parallelFor(c.count, c.grain, [&](size_t b, size_t e) {
                        for (size_t i = b; i < e; ++i) hits[i].fetch_add(1);
                    });
                    pool.parallelFor(c.count, c.grain, [&](size_t b, size_t e) {
                        pool.parallelFor(e - b, 1, [&](size_t nb, size_t ne) {
                            for (size_t i = b + nb; i < b + ne; ++i) nestedHits[i].fetch_add(1);
                        });
                    });
                }
            });
        for (auto& t : callers) t.join();
        for (size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(hits[i].load(), kCallers * kRepeats) << "count " << c.count << " grain " << c.grain << " at " << i;
            ASSERT_EQ(nestedHits[i].load(), kCallers * kRepeats) << "nested, count " << c.count << " at " << i;
        }
    }
}

// A worker stuck in its piece (as if the system had descheduled it) holds only that
// piece: the caller and the other workers take every other piece, the stuck one is let
// go once they are all done, and the loop then returns. Meanwhile the threads that
// wait use no CPU worth counting.
TEST(ComputePoolPieces, AStuckWorkerHoldsOnlyItsOwnPieceAndTheOthersWaitAsleep) {
    ComputePool pool(4);
    constexpr size_t kCount = 256;
    const auto caller = std::this_thread::get_id();
    std::vector<clockid_t> waiting = workerClocks(pool);
    waiting.push_back(currentThreadClock());  // the caller's
    std::atomic<bool> stuckTaken{false};
    std::atomic<size_t> stuckItems{0}, othersDone{0};
    bool allOthersDoneBeforeRelease = false, othersAsleep = false;
    pool.parallelFor(kCount, 1, [&](size_t b, size_t e) {
        if (std::this_thread::get_id() != caller && !stuckTaken.exchange(true)) {
            // Stuck until every other piece is done, then until the threads that wait
            // (all but this one) are asleep.
            stuckItems = e - b;
            auto deadline = Clock::now() + 10s;
            while (othersDone.load() + stuckItems.load() < kCount && Clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            allOthersDoneBeforeRelease = othersDone.load() + stuckItems.load() == kCount;
            std::vector<clockid_t> others;
            const clockid_t mine = currentThreadClock();
            for (clockid_t c : waiting)
                if (c != mine) others.push_back(c);
            othersAsleep = threadsComeToRest(others);
            return;
        }
        std::this_thread::sleep_for(1ms);
        othersDone.fetch_add(e - b);
    });
    ASSERT_TRUE(stuckTaken.load()) << "no worker took part";
    EXPECT_TRUE(allOthersDoneBeforeRelease) << "the other pieces waited for the stuck worker";
    EXPECT_EQ(othersDone.load() + stuckItems.load(), kCount);
    EXPECT_TRUE(othersAsleep) << "the caller and the idle workers kept running while the stuck piece held the loop";
}

// A caller never waits for a free worker: with the caller of one loop and every worker
// held inside its pieces, another thread's loop runs to its end on that thread alone.
TEST(ComputePoolPieces, ACallerFinishesAloneWhileEveryWorkerIsHeld) {
    ComputePool pool(4);
    Gate gate;
    std::atomic<int> held{0};
    std::atomic<bool> timedOut{false};
    std::thread holder([&] {
        pool.parallelFor(4, 1, [&](size_t, size_t) {
            held.fetch_add(1);
            if (!gate.wait()) timedOut = true;
        });
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (held.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(held.load(), 4) << "the caller and the three workers should each hold a piece";

    std::atomic<size_t> done{0};
    auto other = std::async(std::launch::async, [&] {
        pool.parallelFor(1000, 1, [&](size_t b, size_t e) { done.fetch_add(e - b); });
    });
    const bool finished = other.wait_for(10s) == std::future_status::ready;
    gate.open();
    holder.join();
    other.wait();
    EXPECT_TRUE(finished) << "the second loop waited for the held workers";
    EXPECT_EQ(done.load(), 1000u);
    EXPECT_FALSE(timedOut.load());
}

// Between loops, as in a model's serial steps, the workers sleep: after a burst of
// loops every worker comes to rest, and a loop posted later wakes them again.
TEST(ComputePoolPieces, WorkersSleepBetweenLoops) {
    ComputePool pool(4);
    const std::vector<clockid_t> workers = workerClocks(pool);
    ASSERT_EQ(workers.size(), 3u);
    std::atomic<double> sink{0};
    for (int round = 0; round < 3; ++round) {
        for (int loop = 0; loop < 200; ++loop)
            pool.parallelFor(4096, 16, [&](size_t b, size_t e) {
                double s = 0;
                for (size_t i = b; i < e; ++i) s += static_cast<double>(i) * 0.5;
                sink.store(s, std::memory_order_relaxed);
            });
        EXPECT_TRUE(threadsComeToRest(workers)) << "round " << round << ": the workers kept spinning after the loops";
    }
    // The sleepers wake for the next loop: every worker takes part in it.
    EXPECT_EQ(workerClocks(pool).size(), 3u);
}

}  // namespace
}  // namespace vocalet::runtime
