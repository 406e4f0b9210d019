#pragma once
// One shared pool of worker threads, sized to the CPUs the process may use, for model loading,
// downloads and post-processing. Work hops back with mainQueue().post.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vocalet {

class BackgroundPool {
public:
    explicit BackgroundPool(unsigned threads = 0);
    ~BackgroundPool();
    BackgroundPool(const BackgroundPool&) = delete;
    BackgroundPool& operator=(const BackgroundPool&) = delete;

    static BackgroundPool& shared();

    void submit(std::function<void()> work);

    template <class F>
    auto run(F&& f) -> std::future<decltype(f())> {
        using R = decltype(f());
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        submit([task] { (*task)(); });
        return fut;
    }

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

private:
    void loop();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vocalet
