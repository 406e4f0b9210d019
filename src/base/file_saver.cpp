/*
 * One thread works through a FIFO of saves and other disk jobs guarded by mutex_. save and submit
 * append an item and wake the worker; loop takes the front item, runs it with the mutex released
 * and signals idle_ once the queue is empty. running_ covers the time between an item leaving the
 * queue and its end, so that finish and pending still count it.
 */
#include "base/file_saver.h"

#include <pthread.h>

#include "base/file_util.h"

namespace vocalet {

FileSaver::FileSaver(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { loop(); });
}

FileSaver::~FileSaver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

FileSaver& FileSaver::shared() {
    static FileSaver* saver = new FileSaver("com.vocalet.saves");  // lives for the process
    return *saver;
}

void FileSaver::save(std::filesystem::path file, std::string bytes, mode_t mode, std::optional<mode_t> folderMode,
                     Done done) {
    {
        std::lock_guard lock(mutex_);
        // Only the last item may be merged into. With saves of A and then B queued, a new save of
        // A is appended: putting its bytes into the first A would bring them to the disk ahead of
        // B.
        if (!queue_.empty() && !queue_.back().work && queue_.back().file == file) {
            Item& last = queue_.back();
            last.bytes = std::move(bytes);
            last.mode = mode;
            // A newer save without a folder mode keeps the older one's, so the folder is still
            // created.
            if (folderMode) last.folderMode = folderMode;
            if (done) last.done.push_back(std::move(done));
            return;
        }
        Item item;
        item.file = std::move(file);
        item.bytes = std::move(bytes);
        item.mode = mode;
        item.folderMode = folderMode;
        if (done) item.done.push_back(std::move(done));
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void FileSaver::submit(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.work = std::move(work);
        queue_.push_back(std::move(item));
    }
    wake_.notify_one();
}

void FileSaver::finish() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !running_; });
}

bool FileSaver::isWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

size_t FileSaver::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (running_ ? 1 : 0);
}

void FileSaver::run(Item& item) {
    if (item.work) {
        item.work();
        return;
    }
    std::optional<WriteFailure> failure;
    try {
        if (item.folderMode) ensureDirectory(item.file.parent_path(), *item.folderMode);
        writeFileAtomically(item.file, item.bytes, item.mode);
    } catch (const std::exception& e) {
        failure = writeFailureOf(e);
    }
    // Called on the worker without the mutex, so a callback may queue more work, but it must not
    // call finish, which would wait for the very item it belongs to.
    for (const auto& done : item.done) done(failure);
}

void FileSaver::loop() {
    // Linux takes thread names of at most 15 characters and refuses longer ones, so the label is
    // cut.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, with nothing left to do
        Item item = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        run(item);
        item = Item{};  // its callbacks go before the saver says it is idle
        lock.lock();
        running_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}

}  // namespace vocalet
