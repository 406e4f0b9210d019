#pragma once
// A named queue with one worker thread that runs submitted work in FIFO order,
// and a group that waits for a set of submitted tasks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vocalet {

class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs the work still queued, then joins the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs work on the queue and waits for it (must not be called from the queue itself).
    void sync(const std::function<void()>& work);
    const std::string& label() const { return label_; }
    bool isCurrent() const;

private:
    void loop();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

// Counts outstanding tasks: enter() before submitting, leave() when done, wait() for zero.
class TaskGroup {
public:
    void enter();
    void leave();
    void wait();
    // Waits at most `seconds`; true when all tasks left in time.
    bool waitFor(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int outstanding_ = 0;
};

}  // namespace vocalet
