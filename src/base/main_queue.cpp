/*
 * Runs callbacks one at a time from a time-ordered schedule, behind a replaceable process-wide
 * queue. Both queue kinds keep their work in a TimerSchedule under their own mutex, and a plain
 * post is just a one-shot timer due now. ManualMainQueue moves a virtual clock only when told to,
 * while EventLoopMainQueue sleeps on a condition variable until the next due time. TimerSchedule
 * has no lock of its own, so its owner must hold the mutex around each call. Callbacks run with
 * that mutex released, so they can post more work.
 */
#include "base/main_queue.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace vocalet {
namespace {

std::mutex& queueMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<MainQueue>& queueSlot() {
    static std::shared_ptr<MainQueue> q;
    return q;
}

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MainQueue& mainQueue() {
    std::lock_guard lock(queueMutex());
    if (!queueSlot()) queueSlot() = std::make_shared<ManualMainQueue>();
    return *queueSlot();
}

// mainQueue() hands out a plain reference, so the caller must keep the returned previous queue
// alive while anyone may still be using it.
std::shared_ptr<MainQueue> setMainQueue(std::shared_ptr<MainQueue> queue) {
    std::lock_guard lock(queueMutex());
    auto previous = std::move(queueSlot());
    queueSlot() = std::move(queue);
    return previous;
}

// ---- TimerSchedule

TimerHandle TimerSchedule::add(double due, double interval, std::function<void()> fn) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The sequence number breaks ties: two entries due at 5.0 get keys (5.0, 0) and (5.0, 1), so
    // they stay distinct and run in the order added. The handle shares the flag with the entry, so
    // cancelling needs neither the queue nor its lock.
    entries_.emplace(std::make_pair(due, seq_++), Entry{std::move(fn), interval, flag});
    return TimerHandle(flag);
}

void TimerSchedule::reAdd(double due, Entry entry) {
    entries_.emplace(std::make_pair(due, seq_++), std::move(entry));
}

bool TimerSchedule::popDue(double time, double& due, Entry& entry) {
    while (!entries_.empty()) {
        auto it = entries_.begin();
        // Cancelling only sets the flag; the entry stays in the map until it reaches the front
        // here or in nextDue() and is dropped.
        if (it->second.cancelled->load()) {
            entries_.erase(it);
            continue;
        }
        // The map is sorted by due time, so if the first live entry is still in the future, so are
        // the rest.
        if (it->first.first > time) return false;
        due = it->first.first;
        entry = std::move(it->second);
        entries_.erase(it);
        return true;
    }
    return false;
}

double TimerSchedule::nextDue() {
    while (!entries_.empty()) {
        auto it = entries_.begin();
        if (it->second.cancelled->load()) {
            entries_.erase(it);
            continue;
        }
        return it->first.first;
    }
    return -1;
}

// Goes through nextDue() so that cancelled leftovers at the front are purged and do not count as
// work.
bool TimerSchedule::empty() { return nextDue() < 0; }

// ---- ManualMainQueue

ManualMainQueue::ManualMainQueue() : owner_(std::this_thread::get_id()) {}

void ManualMainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    schedule_.add(now_, 0, std::move(fn));
}

TimerHandle ManualMainQueue::postAfter(double seconds, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    return schedule_.add(now_ + std::max(0.0, seconds), 0, std::move(fn));
}

TimerHandle ManualMainQueue::repeatEvery(double seconds, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    // The floor keeps the interval above zero, which is what marks an entry as repeating, and
    // makes each repeat fall later than the last.
    double interval = std::max(seconds, 1e-6);
    return schedule_.add(now_ + interval, interval, std::move(fn));
}

bool ManualMainQueue::isMainThread() const { return std::this_thread::get_id() == owner_; }

double ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

size_t ManualMainQueue::runPending() {
    size_t ran = 0;
    for (;;) {
        TimerSchedule::Entry entry;
        double due = 0;
        {
            std::lock_guard lock(mutex_);
            if (!schedule_.popDue(now_, due, entry)) break;
        }
        // The next repeat is queued before the callback runs and shares its cancel flag, so a
        // callback that cancels its own timer also stops that repeat. Counting from the due time
        // rather than the present keeps the period from drifting.
        if (entry.interval > 0) {
            std::lock_guard lock(mutex_);
            TimerSchedule::Entry again{entry.fn, entry.interval, entry.cancelled};
            schedule_.reAdd(due + entry.interval, std::move(again));
        }
        entry.fn();
        ++ran;
    }
    return ran;
}

void ManualMainQueue::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(0.0, seconds);
    }
    // Steps from one due time to the next, so callbacks see now() at their own moment. From 0 with
    // a 2-second repeat, advance(5) runs it at 2 and 4, finds 6 beyond the target and leaves the
    // clock at 5.
    for (;;) {
        runPending();
        std::lock_guard lock(mutex_);
        double next = schedule_.nextDue();
        if (next < 0 || next > target) {
            now_ = target;
            break;
        }
        now_ = std::max(now_, next);
    }
    runPending();
}

size_t ManualMainQueue::pendingCount() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    double due;
    TimerSchedule::Entry e;
    std::vector<std::pair<double, TimerSchedule::Entry>> keep;
    while (schedule_.popDue(1e300, due, e)) {
        ++n;
        keep.emplace_back(due, std::move(e));
    }
    // Entries go back in the order they were popped, so their fresh sequence numbers preserve the
    // order among equal due times. Cancelled entries were dropped by popDue and are not counted.
    for (auto& [d, entry] : keep) schedule_.reAdd(d, std::move(entry));
    return n;
}

// ---- EventLoopMainQueue

EventLoopMainQueue::EventLoopMainQueue() : owner_(std::this_thread::get_id()) {}

void EventLoopMainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        // This now() reads the steady clock without locking, so it can be called while mutex_ is
        // held.
        schedule_.add(now(), 0, std::move(fn));
    }
    cv_.notify_one();
}

TimerHandle EventLoopMainQueue::postAfter(double seconds, std::function<void()> fn) {
    TimerHandle h;
    {
        std::lock_guard lock(mutex_);
        h = schedule_.add(now() + std::max(0.0, seconds), 0, std::move(fn));
    }
    cv_.notify_one();
    return h;
}

TimerHandle EventLoopMainQueue::repeatEvery(double seconds, std::function<void()> fn) {
    TimerHandle h;
    double interval = std::max(seconds, 1e-3);
    {
        std::lock_guard lock(mutex_);
        h = schedule_.add(now() + interval, interval, std::move(fn));
    }
    cv_.notify_one();
    return h;
}

bool EventLoopMainQueue::isMainThread() const { return std::this_thread::get_id() == owner_.load(); }

double EventLoopMainQueue::now() const { return steadySeconds(); }

void EventLoopMainQueue::run() {
    owner_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    // Clearing the flag lets the loop run again after an earlier quit(); only a quit() made after
    // this point ends it.
    quit_ = false;
    while (!quit_) {
        TimerSchedule::Entry entry;
        double due = 0;
        if (schedule_.popDue(now(), due, entry)) {
            if (entry.interval > 0) {
                TimerSchedule::Entry again{entry.fn, entry.interval, entry.cancelled};
                // A late repeat is not replayed in a burst: due at 10 with interval 1 and the
                // clock at 13.5, it is queued for 13.5, not 11.
                schedule_.reAdd(std::max(due + entry.interval, now()), std::move(again));
            }
            lock.unlock();
            entry.fn();
            lock.lock();
            continue;
        }
        double next = schedule_.nextDue();
        if (next < 0) {
            cv_.wait(lock);
        } else {
            // Waiting releases the mutex so others can post. A new earlier timer, a quit or a
            // spurious wakeup just sends the loop round to check everything again.
            cv_.wait_for(lock, std::chrono::duration<double>(next - now()));
        }
    }
}

void EventLoopMainQueue::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
}

}  // namespace vocalet
