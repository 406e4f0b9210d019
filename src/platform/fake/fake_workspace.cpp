#include "platform/fake/fake_workspace.h"

namespace vocalet {

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    std::lock_guard lock(mutex_);
    ++queries_;
    if (!script_.empty()) {
        front_ = script_.front();
        script_.pop_front();
    }
    return front_;
}

void FakeWorkspace::setFrontmostApplication(std::optional<RunningApplication> app) {
    std::lock_guard lock(mutex_);
    script_.clear();
    front_ = std::move(app);
}

void FakeWorkspace::scriptFrontmostApplications(std::vector<std::optional<RunningApplication>> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
}

int FakeWorkspace::queryCount() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::shared_ptr<void> FakeWorkspace::beginActivity(const std::string& reason) {
    std::lock_guard lock(mutex_);
    activities_.push_back(reason);
    auto token = std::make_shared<int>(0);
    lastActivity_ = token;
    return token;
}

void FakeWorkspace::observeWake(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    wakeObservers_.push_back(std::move(handler));
}

void FakeWorkspace::observeFrontApplication(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    frontObservers_.push_back(std::move(handler));
}

std::vector<std::string> FakeWorkspace::activityReasons() const {
    std::lock_guard lock(mutex_);
    return activities_;
}

bool FakeWorkspace::activityHeld() const {
    std::lock_guard lock(mutex_);
    return !lastActivity_.expired();
}

void FakeWorkspace::simulateWake() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = wakeObservers_;
    }
    for (auto& o : observers) o();
}

void FakeWorkspace::simulateFrontApplicationChange() {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(mutex_);
        observers = frontObservers_;
    }
    for (auto& o : observers) o();
}

}  // namespace vocalet
