#pragma once
// A file the application cannot read or decode is moved out of the way of the next
// write instead of being overwritten, so that the user's bytes survive:
//   <name>.corrupt, then <name>.corrupt.1, <name>.corrupt.2, ...
// A new copy never takes the name of an earlier one: it gets the number after the
// highest one present. Every copy stays (any of them may be the only one holding
// the user's data); past kManyKeptCopies copies of one file a line says how many
// there are, so that the user can look at them.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalet {

inline constexpr size_t kManyKeptCopies = 5;

// Moves `file` aside as described above and logs "<logPrefix>: kept the damaged
// <file> as <copy>" (and, past kManyKeptCopies, the number of copies kept). Returns the copy's path; none when the
// file could not be moved (logged with the reason), or does not exist.
std::optional<std::filesystem::path> keepDamagedFileAside(const std::filesystem::path& file,
                                                          std::string_view logPrefix);

// A file that exists but could not be read (a read error, not damage: the bytes on
// disk may be fine) is neither kept aside nor written over: its store starts as for
// a missing file and leaves the file alone until the next start. Logs
// "<logPrefix>: cannot read <file>: <reason>; ...".
void logUnreadableFile(const std::filesystem::path& file, int error, std::string_view logPrefix);
// Logs the write such a store leaves out: the change stays in memory only.
void logWriteWithheld(const std::filesystem::path& file, std::string_view logPrefix);

// The copies of `file` kept so far, oldest first.
std::vector<std::filesystem::path> keptCopies(const std::filesystem::path& file);

}  // namespace vocalet
