#pragma once
// The process entry: the asset tool mode, or the application (single instance,
// standard error to the log file when nobody watches a terminal, SIGPIPE ignored).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace vocalet {

// A log larger than this at start-up is moved aside to "<log>.1".
inline constexpr std::uintmax_t kLogRotationBytes = 5'242'880;

// Runs the application once the entry's own steps are done; returns the exit status.
using ApplicationRunner = std::function<int(int argc, char** argv)>;

int runMain(int argc, char** argv, const ApplicationRunner& runApplication);

// True for "<program> --encrypt-asset KIND IN OUT [...]".
bool isEncryptAssetCommand(int argc, char** argv);
// Seals IN into OUT ("model" = model purpose, anything else config); returns the exit status.
int runEncryptAssetTool(const std::string& kind, const std::string& input, const std::string& output);

// The lock file of the single-instance rule: $XDG_RUNTIME_DIR/vocalet.lock, else a
// per-user file in the fallback runtime folder.
std::filesystem::path instanceLockFile();

// Neither standard output nor standard error is a terminal and TERM is unset.
bool shouldRedirectStandardError();
// Moves a log larger than kLogRotationBytes to "<log>.1", replacing an older copy.
// Failures are ignored.
void rotateLogIfNeeded(const std::string& logPath);
// Creates the log folder, rotates, and appends standard error to the log. False
// (standard error unchanged) when the log cannot be opened.
bool redirectStandardErrorToLog(const std::string& logPath);

}  // namespace vocalet
