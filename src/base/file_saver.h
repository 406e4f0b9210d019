#pragma once
// A worker that writes files atomically (writeFileAtomically) in the order asked,
// so that a thread which must not wait for a disk (the main thread between a paste
// and the next press) hands its saves over and goes on. Work queued on one saver
// runs one item at a time, first in first out: a file saved after another reaches
// the disk after it, and a crash leaves each file whole, as of some save asked for
// (never a later file ahead of an earlier one).
//
// A save asked for while the last queued item (not yet begun) saves the same file
// takes that item's place: only the newer bytes are written, at the older place in
// the queue, and both are told the outcome. Safe from any thread.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/write_failure.h"

namespace vocalet {

class FileSaver {
public:
    explicit FileSaver(std::string label);
    // Finishes the work queued, then joins the worker.
    ~FileSaver();
    FileSaver(const FileSaver&) = delete;
    FileSaver& operator=(const FileSaver&) = delete;

    // The application's saver; made on first use and never destroyed, so no work of
    // it runs during the process's exit (the application finishes it before).
    static FileSaver& shared();

    // Told on the worker: none when the file reached the disk, else why not.
    using Done = std::function<void(const std::optional<WriteFailure>&)>;
    // Queues an atomic write of `bytes` to `file` with `mode`; `folderMode`: the
    // folder is made with that mode first when missing.
    void save(std::filesystem::path file, std::string bytes, mode_t mode, std::optional<mode_t> folderMode = {},
              Done done = {});
    // Queues other disk work, after everything queued so far.
    void submit(std::function<void()> work);
    // Waits until nothing is queued or running (work queued meanwhile included).
    // Not from the worker itself.
    void finish();
    // Whether the calling thread is the worker.
    bool isWorker() const;
    // Items queued or running.
    size_t pending() const;

private:
    struct Item {
        std::filesystem::path file;
        std::string bytes;
        mode_t mode = 0600;
        std::optional<mode_t> folderMode;
        std::vector<Done> done;
        std::function<void()> work;  // other work instead of a save
    };
    void loop();
    static void run(Item& item);

    std::string label_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Item> queue_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vocalet
