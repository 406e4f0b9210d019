// ArchiveExtractor on libarchive. Every entry is checked before anything is written
// for it; libarchive's own secure-extraction flags stay on as a second guard.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "platform/archive_extractor.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string errorText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

[[noreturn]] void unsafe(const std::string& entry, const std::string& why) {
    throw ArchiveError(ArchiveError::Kind::unsafeEntry, "The archive entry \"" + entry + "\" " + why);
}

// The components of a relative entry path, "." and empty ones dropped; none when
// the path is absolute or climbs with "..".
bool splitRelative(const std::string& text, std::vector<std::string>& parts) {
    parts.clear();
    if (text.empty() || text.front() == '/') return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string part = text.substr(start, end - start);
        if (part == "..") return false;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return true;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts, size_t count) {
    fs::path p = root;
    for (size_t i = 0; i < count; ++i) p /= parts[i];
    return p;
}

// True when a symbolic link with this target, placed at `parts`, stays inside the root.
bool linkStaysInside(const std::vector<std::string>& parts, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (resolved.empty()) return false;
            resolved.pop_back();
        } else if (!part.empty() && part != ".") {
            resolved.push_back(std::move(part));
        }
        start = end + 1;
    }
    return true;
}

// Refuses a path that passes through, or ends at, a symbolic link already unpacked.
void checkNoLinkOnTheWay(const fs::path& root, const std::vector<std::string>& parts, const std::string& name) {
    for (size_t i = 1; i <= parts.size(); ++i) {
        struct stat st {};
        fs::path p = join(root, parts, i);
        if (::lstat(p.c_str(), &st) != 0) return;  // nothing further exists yet
        if (S_ISLNK(st.st_mode)) unsafe(name, "would be written through a link");
    }
}

}  // namespace

void ArchiveExtractor::extractZip(const fs::path& archivePath, const fs::path& destinationFolder) const {
    ReadArchive in(archive_read_new(), archive_read_free);
    WriteArchive out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive library could not start");
    archive_read_support_format_zip(in.get());
    // Entries are written under the destination's full path (so not "no absolute
    // paths"); libarchive still refuses ".." and writing through links.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    std::error_code ec;
    // Without links in the destination's own path, the link guard looks only at entries.
    const fs::path root = fs::canonical(destinationFolder, ec);
    if (ec)
        throw ArchiveError(ArchiveError::Kind::writeFailed,
                           "The folder " + destinationFolder.string() + " cannot be used: " + ec.message());

    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        throw ArchiveError(ArchiveError::Kind::unreadable,
                           "The archive " + archivePath.filename().string() + " cannot be read: " + errorText(in.get()));

    std::vector<std::string> parts;
    std::vector<std::string> linkParts;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
            throw ArchiveError(ArchiveError::Kind::unreadable, "The archive cannot be read: " + errorText(in.get()));

        const char* rawName = archive_entry_pathname(entry);
        if (!rawName) rawName = archive_entry_pathname_utf8(entry);
        std::string name = rawName ? rawName : "";
        if (name.empty()) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive holds an entry without a name");
        if (!splitRelative(name, parts)) unsafe(name, "leads outside the destination folder");
        if (parts.empty()) continue;  // "./" and the like: the destination itself
        checkNoLinkOnTheWay(root, parts, name);

        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(parts, target)) unsafe(name, "is a link that leads outside the destination folder");
        }
        if (const char* hardTarget = archive_entry_hardlink(entry)) {
            if (!splitRelative(hardTarget, linkParts) || linkParts.empty())
                unsafe(name, "is a link that leads outside the destination folder");
            checkNoLinkOnTheWay(root, linkParts, name);
            archive_entry_copy_hardlink(entry, join(root, linkParts, linkParts.size()).c_str());
        }
        archive_entry_copy_pathname(entry, join(root, parts, parts.size()).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot unpack \"" + name + "\": " + errorText(out.get()));
        {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int rr = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr < ARCHIVE_WARN)
                    throw ArchiveError(ArchiveError::Kind::unreadable,
                                       "The archive cannot be read at \"" + name + "\": " + errorText(in.get()));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    throw ArchiveError(ArchiveError::Kind::writeFailed,
                                       "Cannot unpack \"" + name + "\": " + errorText(out.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot unpack \"" + name + "\": " + errorText(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot finish unpacking: " + errorText(out.get()));
}

}  // namespace vocalet
