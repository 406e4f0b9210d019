#pragma once
// The main queue on Qt's event loop: posted work and timers live in one
// TimerSchedule (so they keep the manual queue's order: by due time, then by the
// order they were added) and one single-shot QTimer is armed for the earliest.
#include <QObject>
#include <QTimer>
#include <mutex>
#include <thread>

#include "base/main_queue.h"

namespace vocalet {

class QtMainQueue final : public QObject, public MainQueue {
    Q_OBJECT
public:
    // Create on the thread that runs the Qt loop (it becomes the main thread).
    QtMainQueue();
    ~QtMainQueue() override;

    void post(std::function<void()> fn) override;
    TimerHandle postAfter(double seconds, std::function<void()> fn) override;
    TimerHandle repeatEvery(double seconds, std::function<void()> fn) override;
    bool isMainThread() const override;
    double now() const override;

private:
    TimerHandle add(double delay, double interval, std::function<void()> fn);
    // Main thread: runs what is due, then arms the timer for the next entry.
    void runDue();
    void rearm();
    Q_INVOKABLE void wake();

    mutable std::mutex mutex_;
    TimerSchedule schedule_;
    QTimer timer_;
    std::thread::id owner_;
    bool wakePending_ = false;
};

}  // namespace vocalet
