#pragma once
// A workspace for tests whose front application is set by the test, or scripted
// to change from one query to the next.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/workspace.h"

namespace vocalet {

class FakeWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;

    void setFrontmostApplication(std::optional<RunningApplication> app);
    // The next queries answer these in turn; after them the last one stays in front.
    void scriptFrontmostApplications(std::vector<std::optional<RunningApplication>> answers);
    int queryCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<RunningApplication> front_;
    std::deque<std::optional<RunningApplication>> script_;
    int queries_ = 0;
};

}  // namespace vocalet
