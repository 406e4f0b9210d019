/*
 * Chooses between a one-shot asset encryption command and the normal application start. For the
 * application it takes the instance lock first, then sends standard error to the log if no
 * terminal is attached, ignores SIGPIPE and calls the runner. The lock comes before the log so
 * that a duplicate start leaves the running instance's log unrotated.
 */
#include "app/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/asset_crypto.h"
#include "platform/instance_lock.h"

namespace vocalet {

bool isEncryptAssetCommand(int argc, char** argv) {
    // Five arguments are the program, the flag, KIND, IN and OUT, so runMain can read argv[2] to
    // argv[4]; the count is tested before argv[1] is read.
    return argc >= 5 && std::string_view(argv[1]) == "--encrypt-asset";
}

int runEncryptAssetTool(const std::string& kind, const std::string& input, const std::string& output) {
    auto plain = readFile(input);
    if (!plain) {
        logRaw("Error: cannot read " + input);
        return 1;
    }
    // A failure thrown while sealing or writing becomes exit status 1 instead of leaving main as
    // an exception.
    try {
        const AssetPurpose purpose = kind == "model" ? AssetPurpose::model : AssetPurpose::config;
        const std::string sealed = encryptData(*plain, purpose);
        writeFileAtomically(output, sealed);
        logRaw(fmt::format("Encrypted {} → {} ({} → {} bytes)", input, output, plain->size(), sealed.size()));
        return 0;
    } catch (const std::exception& e) {
        logRaw(std::string("Encryption failed: ") + e.what());
        return 1;
    }
}

std::filesystem::path instanceLockFile() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is accepted; an empty or relative value falls through to the per-user
    // name, such as vocalet-1000.lock for user id 1000.
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "vocalet.lock";
    // A folder other users share: one lock per user.
    return paths().runtimeDirectory / fmt::format("vocalet-{}.lock", static_cast<unsigned>(::getuid()));
}

bool shouldRedirectStandardError() {
    return !::isatty(STDERR_FILENO) && !::isatty(STDOUT_FILENO) && std::getenv("TERM") == nullptr;
}

void rotateLogIfNeeded(const std::string& logPath) {
    struct stat st {};
    // No log yet, or one that cannot be examined, means nothing to rotate.
    if (::stat(logPath.c_str(), &st) != 0) return;
    // A log of exactly the limit stays; one byte more moves it aside.
    if (static_cast<std::uintmax_t>(st.st_size) <= kLogRotationBytes) return;
    const std::string rotated = logPath + ".1";
    ::unlink(rotated.c_str());
    ::rename(logPath.c_str(), rotated.c_str());
}

bool redirectStandardErrorToLog(const std::string& logPath) {
    const std::filesystem::path folder = std::filesystem::path(logPath).parent_path();
    if (!folder.empty()) ensureDirectory(folder, 0700);
    // Rotation must come before the open: a descriptor opened earlier would follow the renamed
    // file and keep writing to the old log.
    rotateLogIfNeeded(logPath);
    // Append mode puts each write at the current end of the file. The close-on-exec flag belongs
    // to this descriptor only; the copy made on standard error does not inherit it.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return true;
}

int runMain(int argc, char** argv, const ApplicationRunner& runApplication) {
    if (isEncryptAssetCommand(argc, argv)) return runEncryptAssetTool(argv[2], argv[3], argv[4]);

    // Held for the life of the process.
    static std::unique_ptr<InstanceLock> instanceLock;
    auto lock = InstanceLock::acquire(instanceLockFile());
    // A duplicate start counts as success, so its launcher sees status 0.
    if (lock.outcome == InstanceLock::Outcome::heldElsewhere) {
        logRaw("Vocalet! is already running — exiting duplicate");
        return 0;
    }
    // Moved into the static so the lock outlives this block; only the inner pointer is moved, and
    // the outcome and error stay readable below.
    instanceLock = std::move(lock.lock);

    if (shouldRedirectStandardError()) redirectStandardErrorToLog(logFilePath());
    // Reported only now, after the redirect, so the message reaches the log file. An unavailable
    // lock does not stop the start.
    if (lock.outcome == InstanceLock::Outcome::unavailable)
        logLine("InstanceLock", lock.error + " — not checking for other instances");

    // With the signal ignored, writing to a closed pipe or socket fails with EPIPE instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    return runApplication(argc, argv);
}

}  // namespace vocalet
