#pragma once
// The main thread's queue: work posted from any thread runs on the main thread,
// one item at a time, in the order posted (timers in the order they fall due).
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vocalet {

// Cancels a posted timer. Copies share one timer; a default handle does nothing.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool valid() const { return cancelled_ != nullptr; }
    bool cancelled() const { return cancelled_ && cancelled_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs fn on the main thread as soon as possible. Safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn once, `seconds` from now. Safe from any thread.
    virtual TimerHandle postAfter(double seconds, std::function<void()> fn) = 0;
    // Runs fn every `seconds` until cancelled. Safe from any thread.
    virtual TimerHandle repeatEvery(double seconds, std::function<void()> fn) = 0;
    virtual bool isMainThread() const = 0;
    // Monotonic time of this queue's clock, in seconds.
    virtual double now() const = 0;
};

// The process-wide main queue. Until one is installed, a ManualMainQueue
// owned by the first caller's thread serves.
MainQueue& mainQueue();
std::shared_ptr<MainQueue> setMainQueue(std::shared_ptr<MainQueue> queue);

// Debug check for components that belong to the main thread.
#ifndef NDEBUG
#define VOCALET_ASSERT_MAIN_THREAD() assert(::vocalet::mainQueue().isMainThread())
#else
#define VOCALET_ASSERT_MAIN_THREAD() ((void)0)
#endif

// Timers ordered by due time, then by the order they were added.
class TimerSchedule {
public:
    struct Entry {
        std::function<void()> fn;
        double interval = 0;  // > 0: repeating
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    TimerHandle add(double due, double interval, std::function<void()> fn);
    // Removes and returns the earliest entry due at or before `time`.
    bool popDue(double time, double& due, Entry& entry);
    // Due time of the earliest live entry, or a negative number when there is none.
    double nextDue();
    bool empty();
    void reAdd(double due, Entry entry);

private:
    std::map<std::pair<double, uint64_t>, Entry> entries_;
    uint64_t seq_ = 0;
};

// A main queue for tests: nothing runs until the test asks; time is virtual.
class ManualMainQueue : public MainQueue {
public:
    ManualMainQueue();
    void post(std::function<void()> fn) override;
    TimerHandle postAfter(double seconds, std::function<void()> fn) override;
    TimerHandle repeatEvery(double seconds, std::function<void()> fn) override;
    bool isMainThread() const override;
    double now() const override;

    // Runs everything due now, including work posted while running. Returns the count.
    size_t runPending();
    // Moves the clock forward, running due work in time order on the way.
    void advance(double seconds);
    // Posted work and timers still waiting.
    size_t pendingCount();

private:
    mutable std::mutex mutex_;
    TimerSchedule schedule_;
    double now_ = 0;
    std::thread::id owner_;
};

// A real event loop on the thread that calls run().
class EventLoopMainQueue : public MainQueue {
public:
    EventLoopMainQueue();
    void post(std::function<void()> fn) override;
    TimerHandle postAfter(double seconds, std::function<void()> fn) override;
    TimerHandle repeatEvery(double seconds, std::function<void()> fn) override;
    bool isMainThread() const override;
    double now() const override;

    // Runs until quit(); the calling thread becomes the main thread.
    void run();
    void quit();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    TimerSchedule schedule_;
    std::atomic<std::thread::id> owner_;
    bool quit_ = false;
};

}  // namespace vocalet
