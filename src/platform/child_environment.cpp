/*
 * Lists variables set for this process alone so that the environment built for a child leaves them
 * out; one mutex guards the name list, not the environment itself.
 */
#include "platform/child_environment.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace vocalet {
namespace {

std::mutex& namesLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& ourNames() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void setForThisProcessOnly(const char* name, const char* value) {
    // A variable already present, even with an empty value, is not recorded, so children still
    // receive it.
    if (std::getenv(name)) return;
    ::setenv(name, value, 1);
    std::lock_guard guard(namesLock());
    ourNames().emplace_back(name);
}

std::vector<std::string> childEnvironment() {
    std::lock_guard guard(namesLock());
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        // "A=B=C" has the name "A"; an entry without '=' is compared whole.
        const std::string_view name = line.substr(0, line.find('='));
        bool ours = false;
        for (const auto& own : ourNames()) ours = ours || name == own;
        if (!ours) out.emplace_back(line);
    }
    return out;
}

}  // namespace vocalet
