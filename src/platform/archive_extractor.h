#pragma once
// Unpacks ZIP archives into a folder without ever writing outside it.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vocalet {

class ArchiveError : public Error {
public:
    enum class Kind {
        unreadable,   // not a ZIP archive, damaged, or cannot be opened
        unsafeEntry,  // an entry would land outside the destination
        writeFailed,  // the destination could not be written
    };
    ArchiveError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class ArchiveExtractor {
public:
    // Unpacks every entry of the ZIP archive into `destination` (an existing folder).
    // Entries with an absolute path or a ".." component, links whose target leads out
    // of the destination, and entries that would be written through a link are
    // refused: the call throws ArchiveError (unsafeEntry) naming the entry, and what
    // was unpacked before stays for the caller to remove.
    void extractZip(const std::filesystem::path& archive, const std::filesystem::path& destination) const;
};

}  // namespace vocalet
