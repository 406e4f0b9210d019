/*
 * Checks the two main queues. The manual one has a virtual clock that moves only when a test
 * advances it, so timers are tested without waiting. The event loop one runs for real on the
 * test's thread while a second thread posts to it.
 */
#include "base/main_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vocalet {
namespace {

TEST(ManualMainQueue, RunsPostedWorkAndTimersInTimeOrder) {
    ManualMainQueue q;
    std::vector<std::string> order;
    // Posted in the reverse of their due times, so the order seen must come from the times.
    q.postAfter(2.0, [&] { order.push_back("2s"); });
    q.postAfter(0.5, [&] { order.push_back("0.5s"); });
    q.post([&] { order.push_back("now"); });
    q.runPending();
    EXPECT_EQ(order, (std::vector<std::string>{"now"}));
    q.advance(1.0);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "0.5s"}));
    q.advance(1.0);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "0.5s", "2s"}));
    EXPECT_DOUBLE_EQ(q.now(), 2.0);
}

TEST(ManualMainQueue, CancelledTimerNeverRuns) {
    ManualMainQueue q;
    int ran = 0;
    auto h = q.postAfter(1.0, [&] { ++ran; });
    h.cancel();
    q.advance(5);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(q.pendingCount(), 0u);
}

TEST(ManualMainQueue, RepeatingTimerFiresOncePerInterval) {
    ManualMainQueue q;
    int ticks = 0;
    auto h = q.repeatEvery(0.25, [&] { ++ticks; });
    // Ticks fall at 0.25, 0.5, 0.75 and 1.0; the one due exactly at the end is included.
    q.advance(1.0);
    EXPECT_EQ(ticks, 4);
    h.cancel();
    q.advance(1.0);
    EXPECT_EQ(ticks, 4);
}

TEST(ManualMainQueue, TimerPostedByATimerKeepsVirtualTime) {
    ManualMainQueue q;
    std::vector<double> at;
    q.postAfter(1.0, [&] {
        at.push_back(q.now());
        q.postAfter(1.0, [&] { at.push_back(q.now()); });
    });
    // One advance runs both. The clock stands at 1.0 when the first timer runs, so the second is
    // due at 2.0 and not at 3.0 + 1.0.
    q.advance(3.0);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_DOUBLE_EQ(at[0], 1.0);
    EXPECT_DOUBLE_EQ(at[1], 2.0);
}

TEST(EventLoopMainQueue, RunsWorkPostedFromOtherThreadsOnItsThread) {
    auto loop = std::make_shared<EventLoopMainQueue>();
    std::thread::id ranOn;
    bool wasMain = false;
    std::thread poster([&] {
        loop->postAfter(0.01, [&] {
            ranOn = std::this_thread::get_id();
            wasMain = loop->isMainThread();
            // Lets run() below return; the join comes after it.
            loop->quit();
        });
    });
    loop->run();
    poster.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(wasMain);
}

}  // namespace
}  // namespace vocalet
