#pragma once
// The single-instance rule: an exclusive lock on a file that the running copy holds
// for as long as it lives. The system releases it when the process ends, however
// it ends.
#include <filesystem>
#include <memory>
#include <string>

namespace vocalet {

class InstanceLock {
public:
    enum class Outcome {
        acquired,      // this process is the only running copy
        heldElsewhere, // another process holds the lock
        unavailable,   // the lock file cannot be opened; nothing is enforced
    };
    struct Result {
        Outcome outcome = Outcome::unavailable;
        std::unique_ptr<InstanceLock> lock;  // set when acquired
        std::string error;                   // set when unavailable
    };

    // Opens (creating, mode 0600) the lock file and tries to lock it without waiting.
    static Result acquire(const std::filesystem::path& lockFile);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::filesystem::path& file() const { return file_; }

private:
    InstanceLock(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}
    std::filesystem::path file_;
    int fd_ = -1;
};

}  // namespace vocalet
