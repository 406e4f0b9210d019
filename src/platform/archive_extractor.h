#pragma once
// Unpacks ZIP archives into a folder without ever writing outside it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vocalet {

class ArchiveError : public Error {
public:
    enum class Kind {
        unreadable,   // not a ZIP archive, damaged, or cannot be opened
        unsafeEntry,  // an entry would land outside the destination, or is not a file or folder
        tooLarge,     // the archive would unpack to more bytes or entries than allowed
        writeFailed,  // the destination could not be written
    };
    ArchiveError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// How much one archive may unpack to.
struct ArchiveLimits {
    uint64_t maxTotalBytes = 0;  // the contents of all its files together
    uint64_t maxEntries = 0;     // files, folders and any other entries
};

class ArchiveExtractor {
public:
    explicit ArchiveExtractor(ArchiveLimits limits) : limits_(limits) {}

    // Unpacks every entry of the ZIP archive into `destination` (an existing folder).
    // Only files and folders are unpacked: links of either kind, devices and pipes are
    // refused, as are entries with an absolute path or a ".." component and entries
    // that would be written through a link found in the destination. Files get mode
    // 0644 and folders 0755, whatever the archive says.
    //
    // Every entry is checked before anything is written: a refused entry, or sizes
    // or an entry count above the limits, throw ArchiveError (unsafeEntry, tooLarge)
    // and leave the destination untouched. While unpacking, the bytes are counted as
    // well, since an entry may hold more than its header says: a file that outgrows
    // its header or the total throws tooLarge at once. After a failure while
    // unpacking, what was written stays for the caller to remove.
    void extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination) const;

    const ArchiveLimits& limits() const { return limits_; }

private:
    ArchiveLimits limits_;
};

}  // namespace vocalet
