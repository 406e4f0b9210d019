/*
 * Takes an exclusive flock on a lock file without waiting and hands back an InstanceLock that owns
 * the open descriptor. The lock lasts as long as that descriptor: the destructor closes it, and
 * the kernel also drops it when the process ends.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"

namespace vocalet {

InstanceLock::Result InstanceLock::acquire(const std::filesystem::path& lockFile) {
    Result result;
    // No symbolic links: the folder may be shared (a temporary folder).
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        result.error = "cannot open " + lockFile.string() + ": " + errnoText(errno);
        return result;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before close, which may overwrite errno and hide why flock failed.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            result.outcome = Outcome::heldElsewhere;
        } else {
            result.error = "cannot lock " + lockFile.string() + ": " + errnoText(err);
        }
        return result;
    }
    result.outcome = Outcome::acquired;
    result.lock.reset(new InstanceLock(lockFile, fd));
    return result;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vocalet
