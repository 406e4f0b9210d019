#pragma once
// Makes every open() of the process fail with EMFILE while it lives, by lowering
// the soft limit of open files to the lowest descriptor number that is free. Unlike
// file permissions, this holds for root too. Nothing else of the process may need
// a new descriptor meanwhile.
#include <sys/resource.h>
#include <unistd.h>

namespace vocalet::testing {

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        if (lowestFree >= 0) ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = lowestFree >= 0 ? static_cast<rlim_t>(lowestFree) : 0;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

}  // namespace vocalet::testing
