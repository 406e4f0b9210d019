// ArchiveExtractor on libarchive. The archive is read twice: first its headers alone,
// so that every entry is judged and the sizes added up before anything is written,
// then again to unpack, with every entry judged once more and its bytes counted.
// libarchive's own secure-extraction flags stay on as a second guard.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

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

[[noreturn]] void tooLarge(const std::string& why) { throw ArchiveError(ArchiveError::Kind::tooLarge, why); }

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

// Refuses a path that passes through, or ends at, a symbolic link in the destination.
void checkNoLinkOnTheWay(const fs::path& root, const std::vector<std::string>& parts, const std::string& name) {
    for (size_t i = 1; i <= parts.size(); ++i) {
        struct stat st {};
        fs::path p = join(root, parts, i);
        if (::lstat(p.c_str(), &st) != 0) return;  // nothing further exists yet
        if (S_ISLNK(st.st_mode)) unsafe(name, "would be written through a link");
    }
}

std::string entryName(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    std::string name = raw ? raw : "";
    if (name.empty()) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive holds an entry without a name");
    return name;
}

// Judges one entry's name and kind; `parts` receives its path components (none for
// the destination itself, "./" and the like). A link, however harmless its target
// looks on its own, is refused: a chain of links each judged alone can still lead
// anywhere, and a model folder holds none.
void checkEntry(archive_entry* entry, const std::string& name, std::vector<std::string>& parts) {
    if (!splitRelative(name, parts)) unsafe(name, "leads outside the destination folder");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_hardlink(entry))
        unsafe(name, "is a link; links are not unpacked, since they could lead outside the destination folder");
    if (type != AE_IFREG && type != AE_IFDIR) unsafe(name, "is neither a file nor a folder");
}

ReadArchive openArchive(const fs::path& archivePath) {
    ReadArchive in(archive_read_new(), archive_read_free);
    if (!in) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive library could not start");
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
        throw ArchiveError(ArchiveError::Kind::unreadable,
                           "The archive " + archivePath.filename().string() + " cannot be read: " + errorText(in.get()));
    return in;
}

// The next header, or null at the end.
archive_entry* nextEntry(archive* in) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r < ARCHIVE_WARN) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive cannot be read: " + errorText(in));
    return entry;
}

std::string entriesLimitText(const ArchiveLimits& limits) {
    return fmt::format("The archive holds more than {} entries", limits.maxEntries);
}

std::string bytesLimitText(const ArchiveLimits& limits) {
    return fmt::format("The archive would unpack to more than {} bytes", limits.maxTotalBytes);
}

// The next entry, its name and kind judged and counted against the entry limit; null
// at the end. Both readings of an archive go through here, so they judge alike.
archive_entry* nextCheckedEntry(archive* in, const ArchiveLimits& limits, uint64_t& entries, std::string& name,
                                std::vector<std::string>& parts) {
    archive_entry* entry = nextEntry(in);
    if (!entry) return nullptr;
    name = entryName(entry);
    checkEntry(entry, name, parts);
    if (++entries > limits.maxEntries) tooLarge(entriesLimitText(limits));
    return entry;
}

// The first reading: headers only. Refuses before anything is written.
void checkHeaders(const fs::path& archivePath, const ArchiveLimits& limits) {
    ReadArchive in = openArchive(archivePath);
    std::vector<std::string> parts;
    std::string name;
    uint64_t entries = 0;
    uint64_t total = 0;
    while (archive_entry* entry = nextCheckedEntry(in.get(), limits, entries, name, parts)) {
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry)) {
            const la_int64_t size = archive_entry_size(entry);
            if (size < 0 || static_cast<uint64_t>(size) > limits.maxTotalBytes - total) tooLarge(bytesLimitText(limits));
            total += static_cast<uint64_t>(size);
        }
    }
}

}  // namespace

void ArchiveExtractor::extractZip(const fs::path& archivePath, const fs::path& destinationFolder) const {
    std::error_code ec;
    // Without links in the destination's own path, the link guard looks only at entries.
    const fs::path root = fs::canonical(destinationFolder, ec);
    if (ec)
        throw ArchiveError(ArchiveError::Kind::writeFailed,
                           "The folder " + destinationFolder.string() + " cannot be used: " + ec.message());

    checkHeaders(archivePath, limits_);

    ReadArchive in = openArchive(archivePath);
    WriteArchive out(archive_write_disk_new(), archive_write_free);
    if (!out) throw ArchiveError(ArchiveError::Kind::unreadable, "The archive library could not start");
    // Entries are written under the destination's full path (so not "no absolute
    // paths"); libarchive still refuses ".." and writing through links.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    std::vector<std::string> parts;
    std::string name;
    uint64_t entries = 0;
    uint64_t total = 0;
    while (archive_entry* entry = nextCheckedEntry(in.get(), limits_, entries, name, parts)) {
        if (parts.empty()) continue;
        checkNoLinkOnTheWay(root, parts, name);

        const bool isFile = archive_entry_filetype(entry) == AE_IFREG;
        archive_entry_set_perm(entry, isFile ? 0644 : 0755);
        // What the header promises; an entry without a size may fill the total.
        const bool declared = isFile && archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0;
        const uint64_t declaredSize = declared ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        archive_entry_copy_pathname(entry, join(root, parts, parts.size()).c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot unpack \"" + name + "\": " + errorText(out.get()));
        uint64_t extent = 0;  // how far into the file its blocks reach
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int rr = archive_read_data_block(in.get(), &block, &size, &offset);
            if (rr == ARCHIVE_EOF) break;
            if (rr < ARCHIVE_WARN)
                throw ArchiveError(ArchiveError::Kind::unreadable,
                                   "The archive cannot be read at \"" + name + "\": " + errorText(in.get()));
            if (size == 0) continue;
            if (offset < 0 || !isFile)
                throw ArchiveError(ArchiveError::Kind::unreadable, "The archive cannot be read at \"" + name + "\"");
            const uint64_t end = static_cast<uint64_t>(offset) + size;
            if (end > extent) {
                if (declared && end > declaredSize)
                    tooLarge("The archive entry \"" + name + "\" holds more than its header says");
                if (end - extent > limits_.maxTotalBytes - total) tooLarge(bytesLimitText(limits_));
                total += end - extent;
                extent = end;
            }
            if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                throw ArchiveError(ArchiveError::Kind::writeFailed,
                                   "Cannot unpack \"" + name + "\": " + errorText(out.get()));
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot unpack \"" + name + "\": " + errorText(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        throw ArchiveError(ArchiveError::Kind::writeFailed, "Cannot finish unpacking: " + errorText(out.get()));
}

}  // namespace vocalet
