#pragma once
// Where Vocalet keeps its files on Linux (XDG base directories):
//   data       $XDG_DATA_HOME/Vocalet          (~/.local/share/Vocalet), folder mode 0700
//   log        $XDG_STATE_HOME/Vocalet/Vocalet.log (~/.local/state/Vocalet/Vocalet.log)
//   defaults   $XDG_CONFIG_HOME/Vocalet/defaults.json (~/.config/Vocalet/defaults.json)
//   runtime    $XDG_RUNTIME_DIR (else $TMPDIR, else /tmp)
//   resources  ../share/vocalet beside the executable, else the source tree's resources/
#include <filesystem>
#include <functional>
#include <string>

namespace vocalet {

struct PathSet {
    std::filesystem::path home;
    std::filesystem::path appSupportDirectory;
    std::string logFilePath;
    std::filesystem::path defaultsFile;
    std::filesystem::path runtimeDirectory;
    std::filesystem::path resourcesDirectory;
};

// Computes the paths from an environment lookup (nullptr = unset) and the executable's path.
PathSet computePaths(const std::function<const char*(const char*)>& getenv,
                     const std::filesystem::path& executable);

// The process-wide paths: computed on first use, exactly once, then unchanged.
const PathSet& paths();
const std::filesystem::path& appSupportDirectory();
const std::string& logFilePath();
const std::filesystem::path& resourcesDirectory();

// Creates the data directory (0700) and the named sub-folder in it; returns the sub-folder.
std::filesystem::path ensureDataSubdirectory(const std::string& name);

// A data folder made by someone else before the first start (an installer, a tool)
// may be readable by everyone, though it holds the sealed keys and the history. When
// it exists, belongs to this user and grants any group or other permission, those
// bits are removed (0755 becomes 0700) and one line is logged. Returns whether the
// mode changed.
bool tightenDataDirectory(const std::filesystem::path& directory);

// Tests: replaces the process-wide paths (before or after first use).
void overridePathsForTesting(const PathSet& paths);

}  // namespace vocalet
