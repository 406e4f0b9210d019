// The slow-disk preload (tests/preload/slow_fsync.c) that the slow-disk tests run
// with: it stays in the program a launcher starts in its own place (ctest's
// "LD_PRELOAD=… taskset -c 0-1 app_tests"), and stays out of the processes that
// program starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

TEST(SlowDiskPreload, ItSlowsTheProgramALauncherRunsAndNoProcessThatProgramStarts) {
    if (!testing::commandExists("taskset") || !testing::commandExists("sync"))
        GTEST_SKIP() << "needs taskset and sync";
    testing::TempDir dir;
    const std::string file = dir.write("synced", "x").string();
    const std::string preload = std::string("LD_PRELOAD=") + testing::shellQuote(VOCALET_SLOW_FSYNC) +
                                " VOCALET_SLOW_FSYNC_MS=1 VOCALET_SLOW_FSYNC_LOG=1 ";
    struct Case {
        const char* name;
        std::string command;  // after the preload's variables
        bool slowed;
    };
    const std::string sync = "sync " + testing::shellQuote(file);
    const Case cases[] = {
        {"the program itself", sync, true},
        {"a launcher that executes it", "taskset -c 0 " + sync, true},
        {"two launchers", "env taskset -c 0 " + sync, true},
        {"a process the program starts", "sh -c \"" + sync + "; true\"", false},
        {"a process a launched program starts", "taskset -c 0 sh -c \"" + sync + "; true\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        const std::string line = "exec 2>&1; unset VOCALET_SLOW_FSYNC_PROCESS; " + preload + c.command;
        ASSERT_EQ(testing::runCommand({"sh", "-c", line}, &output), 0) << output;
        const bool slowed = output.find("slow-fsync: syncing (main thread)") != std::string::npos;
        EXPECT_EQ(slowed, c.slowed) << output;
    }
}

}  // namespace
}  // namespace vocalet
