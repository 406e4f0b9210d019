/*
 * Works out where the program's files live from the environment and the executable's location, and
 * prepares the data directory. computePaths takes its environment lookup as an argument, so it can
 * be run without touching the real environment; paths() feeds it the real one on first use and
 * keeps the result in a mutex-guarded slot. The small accessors return references into that slot.
 * The two directory functions keep the data folder private to its owner.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/file_util.h"
#include "base/log.h"
#include "build_settings.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, so callers have one case to test.
std::string envOr(const std::function<const char*(const char*)>& getenv, const char* name) {
    const char* v = getenv(name);
    return (v && *v) ? std::string(v) : std::string();
}

std::mutex& pathsMutex() {
    static std::mutex m;
    return m;
}
std::optional<PathSet>& pathsSlot() {
    static std::optional<PathSet> p;
    return p;
}

fs::path currentExecutable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    // A failed read gives an empty path, which makes computePaths fall back to the source tree's
    // resources.
    return ec ? fs::path() : p;
}

}  // namespace

PathSet computePaths(const std::function<const char*(const char*)>& getenv, const fs::path& executable) {
    PathSet p;
    std::string home = envOr(getenv, "HOME");
    if (home.empty()) {
        // Without HOME, the user database supplies the directory; if that fails too, the root
        // directory stands in.
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty()) home.push_back('/');  // (assigning a literal trips a false -Wrestrict in g++ 12)
    p.home = home;

    // With HOME=/home/u, XDG_DATA_HOME=/data gives /data, while "data" or an unset variable gives
    // /home/u/.local/share.
    auto xdg = [&](const char* var, const char* fallback) -> fs::path {
        std::string v = envOr(getenv, var);
        // The base-directory rules ignore relative paths.
        if (!v.empty() && v.front() == '/') return fs::path(v);
        return fs::path(home) / fallback;
    };
    p.appSupportDirectory = xdg("XDG_DATA_HOME", ".local/share") / "Vocalet";
    p.logFilePath = (xdg("XDG_STATE_HOME", ".local/state") / "Vocalet" / "Vocalet.log").string();
    p.defaultsFile = xdg("XDG_CONFIG_HOME", ".config") / "Vocalet" / "defaults.json";

    std::string runtime = envOr(getenv, "XDG_RUNTIME_DIR");
    if (runtime.empty() || runtime.front() != '/') runtime = envOr(getenv, "TMPDIR");
    if (runtime.empty()) runtime = "/tmp";
    p.runtimeDirectory = runtime;

    std::error_code ec;
    // For /opt/v/bin/app this is /opt/v/bin/../share/vocalet, which is tidied to
    // /opt/v/share/vocalet once it is known to be a directory.
    fs::path installed = executable.empty() ? fs::path() : executable.parent_path() / ".." / "share" / "vocalet";
    if (!installed.empty() && fs::is_directory(installed, ec)) {
        p.resourcesDirectory = fs::weakly_canonical(installed, ec);
    } else {
        p.resourcesDirectory = build::kSourceResourcesDir;
    }
    return p;
}

const PathSet& paths() {
    std::lock_guard lock(pathsMutex());
    if (!pathsSlot()) pathsSlot() = computePaths([](const char* n) { return std::getenv(n); }, currentExecutable());
    return *pathsSlot();
}

const fs::path& appSupportDirectory() { return paths().appSupportDirectory; }
const std::string& logFilePath() { return paths().logFilePath; }
const fs::path& resourcesDirectory() { return paths().resourcesDirectory; }

fs::path ensureDataSubdirectory(const std::string& name) {
    const fs::path& root = appSupportDirectory();
    // The parent is shared with other applications, so it is requested separately with an ordinary
    // mode. The 0700 on the data directory bars other users from everything below it, which is why
    // the sub-folder can ask for 0755.
    ensureDirectory(root.parent_path(), 0755);
    ensureDirectory(root, 0700);
    fs::path sub = name.empty() ? root : root / name;
    ensureDirectory(sub, 0755);
    return sub;
}

bool tightenDataDirectory(const fs::path& directory) {
    // Through a descriptor, so that the folder checked is the folder changed.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;  // not there yet: it is made 0700 when first needed
    struct stat st {};
    bool changed = false;
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        // Keeps only the owner's bits and adds none: 0755 becomes 0700 and 0550 becomes 0500.
        // Set-id and sticky bits go too.
        const mode_t mode = st.st_mode & 0700;
        if (::fchmod(fd, mode) == 0) {
            logLine("Paths", fmt::format("tightened the data folder {} from {:04o} to {:04o}", directory.string(),
                                         st.st_mode & 07777, mode));
            changed = true;
        } else {
            logLine("Paths", fmt::format("cannot tighten the data folder {}: {}", directory.string(),
                                         errnoText(errno)));
        }
    }
    ::close(fd);
    return changed;
}

void overridePathsForTesting(const PathSet& p) {
    std::lock_guard lock(pathsMutex());
    // Once the slot is filled this assigns in place, so references handed out earlier now show the
    // new values; no other thread should be reading them meanwhile.
    pathsSlot() = p;
}

}  // namespace vocalet
