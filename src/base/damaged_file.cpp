/*
 * Moves a damaged file to a numbered sibling name without replacing anything there.
 * keepDamagedFileAside lists the copies through numberedCopies, takes the number after the highest
 * and moves on to the next one when renameNoReplace finds the name taken. The folder listing is
 * the only record of the numbers, so copyNumber has to accept exactly the names copyPath writes.
 * The two logging functions only write the message; holding back the write is up to their caller.
 */
#include "base/damaged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/file_util.h"
#include "base/log.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSuffix = ".corrupt";

// The copy number a folder entry stands for: 0 for "<name>.corrupt", n for
// "<name>.corrupt.<n>"; none for any other name.
std::optional<unsigned long> copyNumber(const std::string& entry, const std::string& name) {
    const std::string stem = name + std::string(kSuffix);
    if (entry == stem) return 0;
    if (!entry.starts_with(stem + ".")) return std::nullopt;
    const std::string digits = entry.substr(stem.size() + 1);
    // At most nine digits keep stoul from overflowing. A leading zero is refused because copyPath
    // never writes one: "a.corrupt.0" and "a.corrupt.01" are not counted as copies of "a".
    if (digits.empty() || digits.size() > 9 || digits.front() == '0') return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoul(digits);
}

fs::path copyPath(const fs::path& file, unsigned long number) {
    std::string name = file.filename().string() + std::string(kSuffix);
    if (number > 0) name += "." + std::to_string(number);
    return file.parent_path() / name;
}

std::vector<std::pair<unsigned long, fs::path>> numberedCopies(const fs::path& file) {
    std::vector<std::pair<unsigned long, fs::path>> copies;
    // A bare file name has an empty parent path, which cannot be listed, so the current folder is
    // named instead.
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const std::string name = file.filename().string();
    std::error_code ec;
    // With the error_code overloads a folder that cannot be listed ends the loop without throwing,
    // and the copies found so far are returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto n = copyNumber(it->path().filename().string(), name)) copies.emplace_back(*n, it->path());
    }
    // Orders by number and not by name, so ".corrupt.10" follows ".corrupt.9";
    // keepDamagedFileAside relies on the highest being last.
    std::sort(copies.begin(), copies.end());
    return copies;
}

// Renames without ever replacing what is at `to`: 0, or the errno (EEXIST when the
// name is taken).
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two mean that the flag or the call is unsupported; any other errno is the final
    // answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    // A folder cannot be linked: check, then rename.
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a taken name.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void logUnreadableFile(const fs::path& file, int error, std::string_view logPrefix) {
    logLine(logPrefix, "cannot read " + file.string() + ": " + errnoText(error) +
                           "; starting without it, and nothing is written over it until the next start");
}

void logWriteWithheld(const fs::path& file, std::string_view logPrefix) {
    logLine(logPrefix, "not saving " + file.string() +
                           ": it could not be read at start, so the change is kept in memory only until quit");
}

std::vector<fs::path> keptCopies(const fs::path& file) {
    std::vector<fs::path> out;
    for (auto& [number, path] : numberedCopies(file)) out.push_back(std::move(path));
    return out;
}

std::optional<fs::path> keepDamagedFileAside(const fs::path& file, std::string_view logPrefix) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;

    const auto copies = numberedCopies(file);
    // Gaps are not filled: with copies 0, 1 and 4 present the next is 5, which keeps the order of
    // the numbers the order of age.
    unsigned long number = copies.empty() ? 0 : copies.back().first + 1;
    // Another process may take the name after the listing, so EEXIST leads to the next number
    // instead of a failure.
    for (int attempt = 0; attempt < 100; ++attempt, ++number) {
        const fs::path copy = copyPath(file, number);
        const int err = renameNoReplace(file, copy);
        if (err == 0) {
            logLine(logPrefix, "kept the damaged " + file.string() + " as " + copy.string());
            // copies was listed before the move, hence the + 1: with five earlier copies, this
            // sixth one is the first to log the count.
            if (copies.size() + 1 > kManyKeptCopies)
                logLine(logPrefix, std::to_string(copies.size() + 1) + " damaged copies of " + file.string() +
                                       " are kept beside it; none is removed");
            return copy;
        }
        if (err != EEXIST) {
            logLine(logPrefix, "cannot keep the damaged " + file.string() + " aside: " + errnoText(err));
            return std::nullopt;
        }
    }
    logLine(logPrefix, "cannot keep the damaged " + file.string() + " aside: no free name for a copy");
    return std::nullopt;
}

}  // namespace vocalet
