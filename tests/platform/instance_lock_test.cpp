#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::fileMode;

// Tries the lock from a forked child (flock locks belong to the open file, so a
// second acquire in this process would also be refused; a child shows what another
// process sees). Returns the child's outcome.
InstanceLock::Outcome outcomeInOtherProcess(const std::filesystem::path& file) {
    pid_t pid = fork();
    if (pid == 0) {
        auto r = InstanceLock::acquire(file);
        _exit(static_cast<int>(r.outcome));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<InstanceLock::Outcome>(WEXITSTATUS(status));
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempDir dir;
    const auto file = dir / "vocalet.lock";
    auto first = InstanceLock::acquire(file);
    ASSERT_EQ(first.outcome, InstanceLock::Outcome::acquired) << first.error;
    ASSERT_TRUE(first.lock);
    EXPECT_EQ(fileMode(file), 0600u);

    EXPECT_EQ(outcomeInOtherProcess(file), InstanceLock::Outcome::heldElsewhere);
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::heldElsewhere);

    first.lock.reset();
    EXPECT_EQ(outcomeInOtherProcess(file), InstanceLock::Outcome::acquired);
    // A lock file left behind by an ended process does not block the next start.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(InstanceLock::acquire(file).outcome, InstanceLock::Outcome::acquired);
}

TEST(InstanceLock, UnusableLockFileIsReportedNotTreatedAsAnotherCopy) {
    TempDir dir;
    auto missingFolder = InstanceLock::acquire(dir / "no-such-folder" / "vocalet.lock");
    EXPECT_EQ(missingFolder.outcome, InstanceLock::Outcome::unavailable);
    EXPECT_FALSE(missingFolder.lock);
    EXPECT_NE(missingFolder.error.find("no-such-folder"), std::string::npos);

    // A symbolic link planted in a shared folder is not followed.
    std::filesystem::create_symlink(dir / "target", dir / "link.lock");
    EXPECT_EQ(InstanceLock::acquire(dir / "link.lock").outcome, InstanceLock::Outcome::unavailable);
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace vocalet
