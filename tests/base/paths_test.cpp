/*
 * Checks where the program puts its data, log, settings, runtime files and resources, and how it
 * keeps the data folder private. The path rules are tested through a function that takes its
 * environment lookup and executable path as arguments, so the process's real environment is left
 * alone. The folder tests work on real folders in a temporary place. One of them replaces the
 * process-wide path set for a moment and puts it back.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "base/log.h"

#include "build_settings.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

// Stands in for getenv with a map, giving null for an unset name as getenv does. The pointer it
// returns points into the map's own string, which outlives the call. An empty executable path is
// the default for tests that do not look at resources.
PathSet pathsFor(const std::map<std::string, std::string>& env, const std::filesystem::path& exe = {}) {
    return computePaths(
        [&](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        exe);
}

TEST(Paths, XdgFoldersWithTheirDefaults) {
    PathSet p = pathsFor({{"HOME", "/home/ann"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
    EXPECT_EQ(p.home, "/home/ann");
    EXPECT_EQ(p.appSupportDirectory, "/home/ann/.local/share/Vocalet");
    EXPECT_EQ(p.logFilePath, "/home/ann/.local/state/Vocalet/Vocalet.log");
    EXPECT_EQ(p.defaultsFile, "/home/ann/.config/Vocalet/defaults.json");
    EXPECT_EQ(p.runtimeDirectory, "/run/user/1000");

    // A set XDG variable replaces the whole base folder, and only the program's own folder is
    // added to it: /data gives /data/Vocalet.
    p = pathsFor({{"HOME", "/home/ann"},
                  {"XDG_DATA_HOME", "/data"},
                  {"XDG_STATE_HOME", "/state"},
                  {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(p.appSupportDirectory, "/data/Vocalet");
    EXPECT_EQ(p.logFilePath, "/state/Vocalet/Vocalet.log");
    EXPECT_EQ(p.defaultsFile, "/cfg/Vocalet/defaults.json");
}

TEST(Paths, RelativeOrEmptyValuesAreIgnored) {
    // A value counts only when it is an absolute path. An empty or relative one is treated like an
    // unset one, so the defaults under HOME apply, and the runtime folder falls back to TMPDIR.
    PathSet p = pathsFor({{"HOME", "/home/ann"},
                          {"XDG_DATA_HOME", "relative/data"},
                          {"XDG_STATE_HOME", ""},
                          {"XDG_RUNTIME_DIR", "run"},
                          {"TMPDIR", "/var/tmp"}});
    EXPECT_EQ(p.appSupportDirectory, "/home/ann/.local/share/Vocalet");
    EXPECT_EQ(p.logFilePath, "/home/ann/.local/state/Vocalet/Vocalet.log");
    EXPECT_EQ(p.runtimeDirectory, "/var/tmp");
    // The last step of the fallback, with neither XDG_RUNTIME_DIR nor TMPDIR set.
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}).runtimeDirectory, "/tmp");
    // Without HOME the account's home folder serves.
    EXPECT_FALSE(pathsFor({}).home.empty());
}

TEST(Paths, ResourcesBesideAnInstalledExecutableElseTheSourceTree) {
    TempDir dir;
    std::filesystem::create_directories(dir / "prefix" / "bin");
    // Neither the executable nor share/vocalet exists yet, so the source tree's resources are
    // used.
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}, dir / "prefix" / "bin" / "vocalet").resourcesDirectory,
              build::kSourceResourcesDir);
    // Once this folder exists the same call picks it: from prefix/bin/vocalet the lookup goes to
    // prefix/share/vocalet.
    std::filesystem::create_directories(dir / "prefix" / "share" / "vocalet");
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}, dir / "prefix" / "bin" / "vocalet").resourcesDirectory,
              dir / "prefix" / "share" / "vocalet");
}

TEST(Paths, DataSubfolderCreatesAPrivateDataDirectory) {
    TempDir dir;
    // A copy of the current set, needed to put it back afterwards.
    const PathSet saved = paths();
    PathSet p = saved;
    p.appSupportDirectory = dir / "share" / "Vocalet";
    overridePathsForTesting(p);
    const auto config = ensureDataSubdirectory("Config");
    // Restored before the checks, so that later tests do not inherit paths into a temporary folder
    // that is deleted when this test ends.
    overridePathsForTesting(saved);
    EXPECT_EQ(config, dir / "share" / "Vocalet" / "Config");
    EXPECT_TRUE(std::filesystem::is_directory(config));
    // The missing parents are made as well, and the data folder itself is open to its owner only.
    EXPECT_EQ(testing::fileMode(dir / "share" / "Vocalet"), 0700u);
}

}  // namespace
}  // namespace vocalet

namespace vocalet {
namespace {

// A data folder left readable by others is made owner-only at start-up, once, and
// only when it is the user's own; nothing else about it changes.
TEST(Paths, AnExistingDataFolderOfTheUserIsTightenedToOwnerOnly) {
    struct Case {
        const char* name;
        unsigned before;
        bool ownedByAnother;
        unsigned after;
        bool logged;
    };
    // Each looser mode ends at 0700 with one log line. A folder that is already private, or that
    // belongs to someone else, keeps its mode and logs nothing.
    const Case cases[] = {
        {"0755 made by an installer", 0755, false, 0700, true},
        {"0750", 0750, false, 0700, true},
        {"0777", 0777, false, 0700, true},
        {"already 0700", 0700, false, 0700, false},
        {"another user's folder", 0755, true, 0755, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto data = dir / "Vocalet";
        // Modes are set with chmod after creation, because the umask could otherwise remove bits
        // and spoil the starting state.
        std::filesystem::create_directory(data);
        const auto inside = dir.write("Vocalet/recordings.json", "[]");
        ::chmod(inside.c_str(), 0644);
        ::chmod(data.c_str(), c.before);
        if (c.ownedByAnother) {
            // Without root the ownership case is passed over and the other cases still run.
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }
        LogCapture log;
        // The result tells whether the mode was changed, which is also when a line is logged.
        EXPECT_EQ(tightenDataDirectory(data), c.logged);
        EXPECT_EQ(testing::fileMode(data), c.after);
        EXPECT_EQ(log.count("Paths: tightened the data folder " + data.string()), c.logged ? 1u : 0u) << log.text();
        if (c.logged) EXPECT_TRUE(log.contains(fmt::format("from {:04o} to 0700", c.before))) << log.text();
        EXPECT_EQ(testing::fileMode(inside), 0644u) << "only the folder itself changes";
        // A second start finds nothing to do.
        EXPECT_FALSE(tightenDataDirectory(data));
    }
    // Before the first start there is no folder: nothing is made here.
    TempDir dir;
    // A missing folder gives false, like one that needs no change, and is not created.
    EXPECT_FALSE(tightenDataDirectory(dir / "Vocalet"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Vocalet"));
}

}  // namespace
}  // namespace vocalet
