#pragma once
// A file the application cannot read or decode is moved out of the way of the next
// write instead of being overwritten, so that the user's bytes survive:
//   <name>.corrupt, then <name>.corrupt.1, <name>.corrupt.2, ...
// A new copy never takes the name of an earlier one: it gets the number after the
// highest one present. At most kMaxKeptCopies copies of one file remain; before a
// new copy is made, the oldest ones (lowest numbers, <name>.corrupt first) go.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vocalet {

inline constexpr size_t kMaxKeptCopies = 5;

// Moves `file` aside as described above and logs "<logPrefix>: kept the damaged
// <file> as <copy>" (and each dropped copy). Returns the copy's path; none when the
// file could not be moved (logged with the reason), or does not exist.
std::optional<std::filesystem::path> keepDamagedFileAside(const std::filesystem::path& file,
                                                          std::string_view logPrefix);

// The copies of `file` kept so far, oldest first.
std::vector<std::filesystem::path> keptCopies(const std::filesystem::path& file);

}  // namespace vocalet
