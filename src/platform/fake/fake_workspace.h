#pragma once
// A workspace for tests whose front application is set by the test, or scripted
// to change from one query to the next.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace vocalet {

class FakeWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;

    void setFrontmostApplication(std::optional<RunningApplication> app);
    // The next queries answer these in turn; after them the last one stays in front.
    void scriptFrontmostApplications(std::vector<std::optional<RunningApplication>> answers);
    int queryCount() const;

    // Activity tokens and notices.
    std::shared_ptr<void> beginActivity(const std::string& reason) override;
    void observeWake(std::function<void()> handler) override;
    void observeFrontApplication(std::function<void()> handler) override;
    // The reasons of the activities begun, and whether each token is still held.
    std::vector<std::string> activityReasons() const;
    bool activityHeld() const;
    // Calls the observers as the session would (on the caller's thread).
    void simulateWake();
    void simulateFrontApplicationChange();

private:
    mutable std::mutex mutex_;
    std::optional<RunningApplication> front_;
    std::deque<std::optional<RunningApplication>> script_;
    int queries_ = 0;
    std::vector<std::string> activities_;
    std::weak_ptr<void> lastActivity_;
    std::vector<std::function<void()>> wakeObservers_, frontObservers_;
};

}  // namespace vocalet
