/*
 * Worker threads sleep on one condition variable and take jobs from the front of a shared deque,
 * so jobs start in the order submitted but may finish in another. The destructor joins the workers
 * only after they have emptied the queue.
 */
#include "base/background_pool.h"

#include <algorithm>

#include "base/cpu_count.h"

namespace vocalet {

BackgroundPool::BackgroundPool(unsigned threads) {
    if (threads == 0) threads = std::max(2u, usableCpuCount());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

BackgroundPool::~BackgroundPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

BackgroundPool& BackgroundPool::shared() {
    static BackgroundPool* pool = new BackgroundPool();  // lives for the whole process
    return *pool;
}

void BackgroundPool::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    cv_.notify_one();
}

void BackgroundPool::loop() {
    for (;;) {
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // Tests the queue and not stopping_, so jobs still queued at destruction run before a
            // worker leaves.
            if (work_.empty()) return;
            item = std::move(work_.front());
            work_.pop_front();
        }
        // Runs with the mutex released, so a job may itself call submit.
        item();
    }
}

}  // namespace vocalet
