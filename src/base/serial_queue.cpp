#include "base/serial_queue.h"

#include <pthread.h>

#include <chrono>
#include <future>

namespace vocalet {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] {
        std::string shortName = label_.substr(label_.size() > 15 ? label_.size() - 15 : 0);
        pthread_setname_np(pthread_self(), shortName.c_str());
        loop();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            item = std::move(work_.front());
            work_.pop_front();
        }
        item();
    }
}

void TaskGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void TaskGroup::leave() {
    {
        std::lock_guard lock(mutex_);
        if (outstanding_ > 0) --outstanding_;
    }
    cv_.notify_all();
}

void TaskGroup::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return outstanding_ == 0; });
}

bool TaskGroup::waitFor(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return outstanding_ == 0; });
}

}  // namespace vocalet
