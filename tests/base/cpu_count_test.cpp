/*
 * Checks how many CPUs the program counts as its own, and that a thread pool takes its size from
 * that count. The first test builds small cgroup trees in a temporary folder and passes that root
 * and the text of a proc cgroup file to the limit function, so the machine's own cgroups play no
 * part. The second narrows the real affinity mask, and does so in a child process because the mask
 * would otherwise stay narrowed for the tests that run after it.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "support/cpu_affinity.h"
#include "base/background_pool.h"
#include "base/cpu_count.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

struct CgroupCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, contents
    std::string procSelfCgroup;
    unsigned expected;
};

TEST(CpuCount, CgroupQuotaAsWholeCpusFromTheGroupAndItsParents) {
    // An expected 0 means that no limit was found. Quotas divide by their period and round up:
    // 150000 / 100000 is 1.5 and gives 2, 250000 / 100000 gives 3, and 20000 / 100000 gives 1.
    // With quotas on several levels the smallest wins, whichever level holds it.
    const std::vector<CgroupCase> cases = {
        {"v2 without a quota", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", 0},
        {"v2 quota of 6 CPUs", {{"app/cpu.max", "600000 100000\n"}}, "0::/app\n", 6},
        {"v2 part of a CPU rounds up", {{"app/cpu.max", "150000 100000\n"}}, "0::/app\n", 2},
        {"v2 below one CPU is one", {{"app/cpu.max", "20000 100000\n"}}, "0::/app\n", 1},
        {"v2 smaller quota on a parent",
         {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "max 100000\n"}},
         "0::/a/b\n",
         3},
        {"v2 smaller quota on the child",
         {{"a/cpu.max", "700000 100000\n"}, {"a/b/cpu.max", "400000 100000\n"}},
         "0::/a/b\n",
         4},
        {"v2 in the unified folder of a hybrid layout", {{"unified/app/cpu.max", "500000 100000\n"}}, "0::/app\n", 5},
        {"v1 cpu controller",
         {{"cpu/job/cpu.cfs_quota_us", "250000\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "4:memory:/job\n1:cpu:/job\n0::/\n",
         3},
        {"v1 without a quota",
         {{"cpu/job/cpu.cfs_quota_us", "-1\n"}, {"cpu/job/cpu.cfs_period_us", "100000\n"}},
         "1:cpu:/job\n",
         0},
        {"v1 cpu shares a folder with cpuacct",
         {{"cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
         "3:cpu,cpuacct:/job\n",
         2},
        {"group folder missing: the root's limit", {{"cpu.max", "200000 100000\n"}}, "0::/not/here\n", 2},
        {"nothing readable", {}, "0::/app\n", 0},
        {"malformed files", {{"app/cpu.max", "lots\n"}}, "garbage\n0::/app\n", 0},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& [path, text] : c.files) root.write(path, text);
        EXPECT_EQ(cgroupCpuLimit(root.path(), c.procSelfCgroup), c.expected) << c.name;
    }
}

// Runs in a child process: restricts itself to three of the allowed CPUs and exits
// with 0 when the sizes follow.
[[noreturn]] void checkUnderThreeCpus(const cpu_set_t& allowed) {
    // Each step leaves with its own exit code, so a failed run tells which count was wrong.
    if (!testing::restrictToCpus(allowed, 3)) std::exit(10);
    if (affinityCpuCount() != 3) std::exit(11);
    if (usableCpuCount() != 3) std::exit(12);
    BackgroundPool pool;
    std::exit(pool.size() == 3 ? 0 : 13);
}

// A child process restricted to three CPUs sizes the pools to three threads.
TEST(CpuCount, AffinityMaskLimitsTheCountAndThePoolSize) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(affinityCpuCount(), static_cast<unsigned>(CPU_COUNT(&allowed)));
    // With three CPUs or fewer the restriction would change nothing, and the test could not tell a
    // followed mask from an ignored one.
    if (CPU_COUNT(&allowed) < 4) GTEST_SKIP() << "needs at least four CPUs";
    // In this style the child starts the test binary anew and runs this test up to the exit check,
    // so it does not inherit a process whose other threads were lost in a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(checkUnderThreeCpus(allowed), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vocalet
