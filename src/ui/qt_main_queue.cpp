/*
 * Runs posted functions and timers on the Qt thread from one schedule guarded by mutex_. add may
 * be called on another thread: it stores the entry and, unless a wake-up is already queued, asks
 * Qt to call wake on this object's thread. Both wake and the timer's timeout lead to runDue, which
 * runs the due entries and then re-arms timer_.
 */
#include "ui/qt_main_queue.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace vocalet {

QtMainQueue::QtMainQueue() : owner_(std::this_thread::get_id()) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] { runDue(); });
}

QtMainQueue::~QtMainQueue() { timer_.stop(); }

double QtMainQueue::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool QtMainQueue::isMainThread() const { return std::this_thread::get_id() == owner_; }

void QtMainQueue::post(std::function<void()> fn) { add(0, 0, std::move(fn)); }

TimerHandle QtMainQueue::postAfter(double seconds, std::function<void()> fn) {
    return add(std::max(0.0, seconds), 0, std::move(fn));
}

TimerHandle QtMainQueue::repeatEvery(double seconds, std::function<void()> fn) {
    // At least 1 ms, because runDue treats an interval of 0 as a one-shot entry.
    double interval = std::max(seconds, 1e-3);
    return add(interval, interval, std::move(fn));
}

TimerHandle QtMainQueue::add(double delay, double interval, std::function<void()> fn) {
    TimerHandle handle;
    bool needWake = false;
    {
        std::lock_guard lock(mutex_);
        handle = schedule_.add(now() + delay, interval, std::move(fn));
        if (!wakePending_) {
            wakePending_ = true;
            needWake = true;
        }
    }
    // The timer belongs to the main thread: re-arm it there.
    if (needWake) QMetaObject::invokeMethod(this, "wake", Qt::QueuedConnection);
    return handle;
}

void QtMainQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the run, so work added during it queues its own wake-up.
        wakePending_ = false;
    }
    runDue();
}

void QtMainQueue::runDue() {
    // Work added while this runs waits for the next turn, so Qt's own events interleave.
    const double until = now();
    for (;;) {
        TimerSchedule::Entry entry;
        double due = 0;
        {
            std::lock_guard lock(mutex_);
            if (!schedule_.popDue(until, due, entry)) break;
            if (entry.interval > 0) {
                TimerSchedule::Entry again{entry.fn, entry.interval, entry.cancelled};
                // Due at 10.0 with interval 0.5 but run at 12.3, it returns for 12.3, not 10.5, so
                // missed ticks do not pile up.
                schedule_.reAdd(std::max(due + entry.interval, now()), std::move(again));
            }
        }
        // Runs without the lock, so fn can post more work without a deadlock.
        entry.fn();
    }
    rearm();
}

void QtMainQueue::rearm() {
    double next;
    {
        std::lock_guard lock(mutex_);
        next = schedule_.nextDue();
    }
    if (next < 0) {
        timer_.stop();
        return;
    }
    double wait = std::max(0.0, next - now());
    // Rounds up: 12.3 ms left arms 13, since an early timeout would find nothing due.
    timer_.start(static_cast<int>(std::ceil(wait * 1000.0)));
}

}  // namespace vocalet
