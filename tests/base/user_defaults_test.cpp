/*
 * Checks a key-value store kept in a JSON file: defaults for absent keys, conversions between
 * stored types, file modes, recovery from a damaged file and use from several threads. Most tests
 * write through one store object and read through a second one on the same path, so that the
 * values must have passed through the file. Each test works in its own temporary directory.
 */
#include "base/user_defaults.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// The separator keeps the two numbers apart: without it, (1, 11) and (11, 1) would both give t111.
std::string keyOf(int t, int i) { return fmt::format("t{}_{}", t, i); }

using testing::TempDir;
using testing::fileMode;
using testing::slurp;

TEST(UserDefaults, AbsentKeysReadAsFalseZeroOrEmpty) {
    TempDir dir;
    UserDefaults d(dir / "cfg" / "defaults.json");
    EXPECT_FALSE(d.hasKey("x"));
    EXPECT_FALSE(d.boolValue("x"));
    EXPECT_EQ(d.intValue("x"), 0);
    EXPECT_EQ(d.doubleValue("x"), 0.0);
    EXPECT_EQ(d.stringValue("x"), "");
    EXPECT_TRUE(d.stringArray("x").empty());
    EXPECT_FALSE(d.value("x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "cfg"));  // reading writes nothing
}

TEST(UserDefaults, TypedValuesPersistInAPrivateFile) {
    TempDir dir;
    const auto file = dir / "cfg" / "Vocalet" / "defaults.json";
    {
        UserDefaults d(file);
        d.setBool("flag", true);
        // 2 to the power of 40 does not fit in 32 bits, so a narrower integer on the way to the
        // file or back would show up here.
        d.setInt("count", 1LL << 40);
        d.setDouble("seconds", 2.25);
        d.setString("name", "Grüße");
        // The array is stored as it is, but stringArray later returns only its string elements, so
        // the 1 is missing from the result and no error is raised.
        d.set("list", nlohmann::json::array({"a", 1, "b"}));
        d.setString("gone", "x");
        d.remove("gone");
    }
    // Only the owner may read or write the file, and only the owner may enter the folder that the
    // store created for it.
    EXPECT_EQ(fileMode(file), 0600u);
    EXPECT_EQ(fileMode(file.parent_path()), 0700u);
    UserDefaults d(file);
    EXPECT_TRUE(d.boolValue("flag"));
    EXPECT_EQ(d.intValue("count"), 1LL << 40);
    EXPECT_EQ(d.doubleValue("seconds"), 2.25);
    EXPECT_EQ(d.stringValue("name"), "Grüße");
    EXPECT_EQ(d.stringArray("list"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(d.hasKey("gone"));
}

TEST(UserDefaults, LenientConversionsBetweenStoredTypes) {
    TempDir dir;
    UserDefaults d(dir / "d.json");
    struct Case {
        nlohmann::json stored;
        bool b;
        long long i;
        double x;
        std::string s;
    };
    // Each row gives the stored value, then its reading as bool, integer, double and string. The
    // string "12" reads as 12 but as false, while "YES" is true and counts as 0. The double 2.9 is
    // cut to 2, not rounded, and has no string form, unlike the integers 0 and 7.
    const Case cases[] = {
        {true, true, 1, 1.0, ""},     {0, false, 0, 0.0, "0"},      {7, true, 7, 7.0, "7"},
        {2.9, true, 2, 2.9, ""},      {"YES", true, 0, 0.0, "YES"}, {"12", false, 12, 12.0, "12"},
        {"abc", false, 0, 0.0, "abc"}, {nullptr, false, 0, 0.0, ""},
    };
    for (const auto& c : cases) {
        d.set("k", c.stored);
        EXPECT_EQ(d.boolValue("k"), c.b) << c.stored.dump();
        EXPECT_EQ(d.intValue("k"), c.i) << c.stored.dump();
        EXPECT_DOUBLE_EQ(d.doubleValue("k"), c.x) << c.stored.dump();
        EXPECT_EQ(d.stringValue("k"), c.s) << c.stored.dump();
    }
}

TEST(UserDefaults, MalformedFileIsKeptAsideAndTheStoreStartsEmpty) {
    // The first text is not JSON at all; the other two parse, but their top level is an array or a
    // string instead of an object, and they are treated the same way.
    for (const std::string bad : {"{not json", "[1,2,3]", "\"text\""}) {
        TempDir dir;
        const auto file = dir.write("defaults.json", bad);
        LogCapture log;
        UserDefaults d(file);
        EXPECT_FALSE(d.hasKey("anything"));
        EXPECT_TRUE(log.contains("UserDefaults: cannot read ")) << bad;
        EXPECT_EQ(slurp(dir / "defaults.json.corrupt"), bad);
        d.setBool("fresh", true);
        // The first store is still alive, so the new value has to be in the file without waiting
        // for its destructor.
        EXPECT_TRUE(UserDefaults(file).boolValue("fresh"));
    }
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    {
        UserDefaults d(file);
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&d, t] {
                for (int i = 0; i < 25; ++i) {
                    // Keys are distinct across threads, so a missing value means a lost write and
                    // not an overwrite: thread 3 at step 7 stores 307 under t3_7.
                    d.setInt(keyOf(t, i), t * 100 + i);
                    (void)d.intValue("t0_0");
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    // 6 threads times 25 keys make 150 values, read by a store that took no part in the writing.
    UserDefaults reread(file);
    for (int t = 0; t < 6; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(reread.intValue(keyOf(t, i)), t * 100 + i);
    // Only the file itself is left: no temporary files.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace vocalet
