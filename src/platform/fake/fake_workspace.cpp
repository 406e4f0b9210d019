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

}  // namespace vocalet
