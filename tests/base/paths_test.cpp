#include "base/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "build_settings.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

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

    p = pathsFor({{"HOME", "/home/ann"},
                  {"XDG_DATA_HOME", "/data"},
                  {"XDG_STATE_HOME", "/state"},
                  {"XDG_CONFIG_HOME", "/cfg"}});
    EXPECT_EQ(p.appSupportDirectory, "/data/Vocalet");
    EXPECT_EQ(p.logFilePath, "/state/Vocalet/Vocalet.log");
    EXPECT_EQ(p.defaultsFile, "/cfg/Vocalet/defaults.json");
}

TEST(Paths, RelativeOrEmptyValuesAreIgnored) {
    PathSet p = pathsFor({{"HOME", "/home/ann"},
                          {"XDG_DATA_HOME", "relative/data"},
                          {"XDG_STATE_HOME", ""},
                          {"XDG_RUNTIME_DIR", "run"},
                          {"TMPDIR", "/var/tmp"}});
    EXPECT_EQ(p.appSupportDirectory, "/home/ann/.local/share/Vocalet");
    EXPECT_EQ(p.logFilePath, "/home/ann/.local/state/Vocalet/Vocalet.log");
    EXPECT_EQ(p.runtimeDirectory, "/var/tmp");
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}).runtimeDirectory, "/tmp");
    // Without HOME the account's home folder serves.
    EXPECT_FALSE(pathsFor({}).home.empty());
}

TEST(Paths, ResourcesBesideAnInstalledExecutableElseTheSourceTree) {
    TempDir dir;
    std::filesystem::create_directories(dir / "prefix" / "bin");
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}, dir / "prefix" / "bin" / "vocalet").resourcesDirectory,
              build::kSourceResourcesDir);
    std::filesystem::create_directories(dir / "prefix" / "share" / "vocalet");
    EXPECT_EQ(pathsFor({{"HOME", "/h"}}, dir / "prefix" / "bin" / "vocalet").resourcesDirectory,
              dir / "prefix" / "share" / "vocalet");
}

TEST(Paths, DataSubfolderCreatesAPrivateDataDirectory) {
    TempDir dir;
    const PathSet saved = paths();
    PathSet p = saved;
    p.appSupportDirectory = dir / "share" / "Vocalet";
    overridePathsForTesting(p);
    const auto config = ensureDataSubdirectory("Config");
    overridePathsForTesting(saved);
    EXPECT_EQ(config, dir / "share" / "Vocalet" / "Config");
    EXPECT_TRUE(std::filesystem::is_directory(config));
    EXPECT_EQ(testing::fileMode(dir / "share" / "Vocalet"), 0700u);
}

}  // namespace
}  // namespace vocalet
