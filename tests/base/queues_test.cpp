/*
 * Checks three ways of running work on other threads: a queue that runs one task at a time, a
 * group that counts outstanding tasks, and a pool that runs several at once and hands back
 * futures. The tests hand in lambdas that capture local variables by reference, so each test has
 * to wait for its tasks before it reads those variables. The waiting is done by leaving the
 * queue's scope, by sync, by the group's wait or by a future's get.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/background_pool.h"
#include "base/serial_queue.h"

namespace vocalet {
namespace {

TEST(SerialQueue, RunsWorkFromManyThreadsOneAtATimeInSubmissionOrder) {
    std::vector<int> order;
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        SerialQueue q("com.vocalet.app.test");
        for (int i = 0; i < 200; ++i) {
            q.async([&, i] {
                // fetch_add returns the value before the addition, so anything but 0 means another
                // task is between this line and the fetch_sub. The plain bool and vector need no
                // lock as long as the queue keeps tasks apart.
                if (inside.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                inside.fetch_sub(1);
            });
        }
        // Work submitted from other threads runs too; each thread's own order holds.
        std::vector<std::thread> producers;
        std::mutex m;
        std::vector<int> fromThreads;
        for (int t = 0; t < 4; ++t)
            producers.emplace_back([&, t] {
                // The task outlives this loop, so t and i are captured by value, while m and
                // fromThreads live outside the producers.
                for (int i = 0; i < 10; ++i) q.async([&, t, i] {
                    std::lock_guard lock(m);
                    fromThreads.push_back(t * 100 + i);
                });
            });
        for (auto& p : producers) p.join();
        // The empty task acts as a barrier. The producers are joined, so their 40 tasks were
        // queued earlier, and a serial queue reaches this one only after them.
        q.sync([] {});
        std::lock_guard lock(m);
        EXPECT_EQ(fromThreads.size(), 40u);
        for (int t = 0; t < 4; ++t) {
            // Values encode their producer: thread 2 pushes 200 to 209, and 207 / 100 gives back
            // 2. Starting at -1 lets thread 0's first value, 0, pass the strict comparison.
            int last = -1;
            for (int v : fromThreads)
                if (v / 100 == t) {
                    EXPECT_GT(v, last);
                    last = v;
                }
        }
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncRunsOnTheQueueAndDestructionFinishesQueuedWork) {
    std::atomic<int> done{0};
    bool onQueue = false;
    {
        // Declared after done, so the queue is destroyed first and its tasks still find a live
        // counter.
        SerialQueue q("sync-test");
        EXPECT_FALSE(q.isCurrent());
        q.sync([&] { onQueue = q.isCurrent(); });
        for (int i = 0; i < 50; ++i)
            q.async([&] {
                // The 50 sleeps add up to at least 10 ms, so work is very likely still queued when
                // the scope ends.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++done;
            });
    }
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(done.load(), 50);
}

TEST(TaskGroup, WaitsForEveryTaskAndTimesOut) {
    TaskGroup group;
    EXPECT_TRUE(group.waitFor(0));  // nothing outstanding
    SerialQueue q("group-test");
    std::atomic<int> finished{0};
    for (int i = 0; i < 5; ++i) {
        // enter comes before async; if the task itself entered, wait could see an empty group and
        // return early.
        group.enter();
        q.async([&] {
            ++finished;
            group.leave();
        });
    }
    group.wait();
    EXPECT_EQ(finished.load(), 5);

    group.enter();
    EXPECT_FALSE(group.waitFor(0.05));
    group.leave();
    EXPECT_TRUE(group.waitFor(1));
    // If the count went down to -1 here, the next enter would only bring it to 0 and waitFor(0.01)
    // would report true.
    group.leave();  // one leave too many does not underflow
    group.enter();
    EXPECT_FALSE(group.waitFor(0.01));
    group.leave();
}

TEST(BackgroundPool, RunsTasksInParallelAndReturnsResults) {
    BackgroundPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    std::vector<std::future<int>> results;
    for (int i = 0; i < 30; ++i) results.push_back(pool.run([i] { return i * i; }));
    for (int i = 0; i < 30; ++i) EXPECT_EQ(results[i].get(), i * i);

    // Three tasks that wait for each other can only finish when they run at once.
    std::atomic<int> arrived{0};
    std::vector<std::future<bool>> meet;
    for (int i = 0; i < 3; ++i)
        meet.push_back(pool.run([&] {
            ++arrived;
            // The deadline turns a pool that runs fewer than three tasks at once into a failed
            // expectation instead of a hang.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            return arrived.load() == 3;
        }));
    for (auto& f : meet) EXPECT_TRUE(f.get());

    // The exception travels through the future: it is thrown on a pool thread and comes out again
    // at get.
    auto failing = pool.run([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace vocalet
