#include "runtime/packed_cache.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/file_util.h"
#include "base/json.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/intrinsics.h"

namespace vocalet::runtime {
namespace {

constexpr char kMagic[8] = {'V', 'O', 'C', 'P', 'A', 'C', 'K', '1'};
constexpr size_t kPrefixBytes = sizeof kMagic + 8;
constexpr uint32_t kMaxHeaderBytes = 64u << 20;
constexpr uint64_t kAlignment = 64;
// A temporary file this old was left by a write that never finished.
constexpr auto kAbandonedAfter = std::chrono::hours(1);

std::array<uint32_t, 256> crcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        table[i] = c;
    }
    return table;
}

uint32_t crcPortable(const uint8_t* p, size_t n, uint32_t c) {
    static const std::array<uint32_t, 256> table = crcTable();
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// Three streams at once: the instruction takes three cycles and issues one a cycle.
__attribute__((target("sse4.2"))) uint32_t crcSse42(const uint8_t* p, size_t n, uint32_t c) {
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = static_cast<uint32_t>(_mm_crc32_u64(c, v));
        p += 8;
        n -= 8;
    }
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}

bool cpuHasSse42() { return cpuFeatures().sse42; }

// The three streams of sectionChecksum side by side (each instruction waits three
// cycles for its input, so one stream alone runs at a third of the speed).
__attribute__((target("sse4.2"))) void crcThreeSse42(const uint8_t* p, size_t streamBytes, uint32_t crcs[3]) {
    uint32_t a = ~0u, b = ~0u, c = ~0u;
    for (size_t i = 0; i < streamBytes; i += 8) {
        uint64_t x, y, z;
        std::memcpy(&x, p + i, 8);
        std::memcpy(&y, p + streamBytes + i, 8);
        std::memcpy(&z, p + 2 * streamBytes + i, 8);
        a = static_cast<uint32_t>(_mm_crc32_u64(a, x));
        b = static_cast<uint32_t>(_mm_crc32_u64(b, y));
        c = static_cast<uint32_t>(_mm_crc32_u64(c, z));
    }
    crcs[0] = ~a;
    crcs[1] = ~b;
    crcs[2] = ~c;
}
#endif

uint64_t aligned(uint64_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

// The header of `file`, none when it is not a whole one.
std::optional<nlohmann::json> readHeader(int fd, std::string& why) {
    char prefix[kPrefixBytes];
    if (!readAllAt(fd, prefix, sizeof prefix, 0)) {
        why = "it is truncated (no header)";
        return std::nullopt;
    }
    if (std::memcmp(prefix, kMagic, sizeof kMagic) != 0) {
        why = "it is not a file of packed weights";
        return std::nullopt;
    }
    uint32_t headerBytes, headerCrc;
    std::memcpy(&headerBytes, prefix + 8, 4);
    std::memcpy(&headerCrc, prefix + 12, 4);
    if (headerBytes == 0 || headerBytes > kMaxHeaderBytes) {
        why = "its header size is not plausible";
        return std::nullopt;
    }
    std::string text(headerBytes, '\0');
    if (!readAllAt(fd, text.data(), text.size(), kPrefixBytes)) {
        why = "it is truncated (in the header)";
        return std::nullopt;
    }
    if (crc32c(text.data(), text.size()) != headerCrc) {
        why = "its header does not match its checksum";
        return std::nullopt;
    }
    nlohmann::json header = parseJsonOrDiscarded(text);
    if (header.is_discarded() || !header.is_object()) {
        why = "its header is not a JSON object";
        return std::nullopt;
    }
    return header;
}

// The folders from `top` down to `folder` (`folder` alone when it does not lie under `top`).
std::vector<std::filesystem::path> privateFolders(const std::filesystem::path& folder, const std::filesystem::path& top) {
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(top.lexically_normal());
    if (top.empty() || relative.empty() || *relative.begin() == "..") return {folder};
    std::vector<std::filesystem::path> folders{top};
    for (const auto& part : relative)
        if (part != ".") folders.push_back(folders.back() / part);
    return folders;
}

// `object`'s field `name` when it is a whole number from 0 to `max`.
std::optional<uint64_t> unsignedField(const nlohmann::json& object, const char* name, uint64_t max = UINT64_MAX) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max) return std::nullopt;
    return it->get<uint64_t>();
}

// Whether the process that names a temporary file ("<pid>-<n>") has ended: a process
// that quits, or is killed, while it writes leaves its file behind.
bool writerIsGone(const std::string& suffix) {
    char* end = nullptr;
    const long pid = std::strtol(suffix.c_str(), &end, 10);
    if (end == suffix.c_str() || *end != '-' || pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the folder's files made for a model file that no longer exists, and
// temporary files of writes that never finished.
void pruneFolder(const std::filesystem::path& folder, const std::filesystem::path& keep) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (path == keep || !it->is_regular_file(ec)) continue;
        const std::string name = path.filename().string();
        if (const size_t tmp = name.find(".tmp-"); tmp != std::string::npos) {
            const auto age = fs::file_time_type::clock::now() - fs::last_write_time(path, ec);
            if (!ec && (age > kAbandonedAfter || writerIsGone(name.substr(tmp + 5)))) fs::remove(path, ec);
            continue;
        }
        if (path.extension() != ".pack") continue;
        const RegularFile opened = openRegularFile(path);
        if (opened.fd < 0) continue;
        std::string why;
        const auto header = readHeader(opened.fd, why);
        ::close(opened.fd);
        if (!header) {
            fs::remove(path, ec);
            continue;
        }
        const auto source = header->find("source");
        if (source != header->end() && source->is_string() && !fs::exists(source->get<std::string>(), ec) && !ec)
            fs::remove(path, ec);
    }
}

}  // namespace

uint32_t crc32c(const void* data, size_t bytes, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (cpuHasSse42()) return ~crcSse42(p, bytes, ~crc);
#endif
    return ~crcPortable(p, bytes, ~crc);
}

uint32_t sectionChecksum(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t stream = bytes / 24 * 8;
    uint32_t crcs[3];
#if defined(__x86_64__)
    if (cpuHasSse42()) {
        crcThreeSse42(p, stream, crcs);
    } else
#endif
    {
        for (size_t i = 0; i < 3; ++i) crcs[i] = crc32c(p + i * stream, stream);
    }
    crcs[2] = crc32c(p + 3 * stream, bytes - 3 * stream, crcs[2]);
    return crc32c(crcs, sizeof crcs);
}

std::optional<std::filesystem::path> defaultCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / "Vocalet";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".cache" / "Vocalet";
    return std::nullopt;
}

std::optional<Distrust> distrust(const struct stat& status) {
    if (status.st_uid != ::geteuid()) return Distrust::AnotherUsers;
    if (status.st_mode & (S_IWGRP | S_IWOTH)) return Distrust::WritableByOthers;
    return std::nullopt;
}

// ---- reading ----

std::optional<PackedCacheFile> PackedCacheFile::open(const std::filesystem::path& file, const std::string& key,
                                                     std::string& why) {
    const RegularFile opened = openRegularFile(file);
    if (opened.fd < 0) {
        why = opened.error == ENOENT || opened.error == ENOTDIR ? "there is none"
              : opened.error == 0                               ? "it is not a regular file"
                                                                : "it cannot be opened: " + errnoText(opened.error);
        return std::nullopt;
    }
    const int fd = opened.fd;
    PackedCacheFile f;
    f.fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
        ::close(*p);
        delete p;
    });
    // What a file holds decides what the model computes; only this user can have made it.
    const struct stat& st = opened.status;
    if (const auto refused = distrust(st)) {
        why = *refused == Distrust::AnotherUsers ? "it belongs to another user" : "other users may write it";
        return std::nullopt;
    }
    const auto header = readHeader(fd, why);
    if (!header) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Every field of the kind written, or the file is not taken.
    const auto fileSize = unsignedField(*header, "size");
    const auto sections = header->find("sections");
    const auto keyField = header->find("key"), contents = header->find("contents");
    if (!fileSize || keyField == header->end() || !keyField->is_string() || sections == header->end() ||
        !sections->is_array() || (contents != header->end() && !contents->is_object())) {
        why = "its header lacks a field or has one of the wrong type";
        return std::nullopt;
    }
    if (*fileSize != size) {
        why = "it is truncated or extended (" + std::to_string(size) + " bytes, its header says " +
              std::to_string(*fileSize) + ")";
        return std::nullopt;
    }
    if (keyField->get_ref<const std::string&>() != key) {
        why = "it was made for another model file, CPU or layout";
        return std::nullopt;
    }
    if (contents != header->end()) f.contents_ = *contents;
    f.size_ = size;
    for (const auto& s : *sections) {
        const auto name = s.is_object() ? s.find("name") : s.end();
        const auto offset = unsignedField(s, "offset"), bytes = unsignedField(s, "bytes"),
                   crc = unsignedField(s, "crc", UINT32_MAX);
        if (name == s.end() || !name->is_string() || !offset || !bytes || !crc) {
            why = "a section's entry lacks a field or has one of the wrong type";
            return std::nullopt;
        }
        if (*offset > size || *bytes > size - *offset) {
            why = "a section lies past its end";
            return std::nullopt;
        }
        if (!f.sections_.emplace(name->get<std::string>(), Section{*offset, *bytes, static_cast<uint32_t>(*crc)}).second) {
            why = "it names a section twice";
            return std::nullopt;
        }
    }
    return f;
}

std::optional<size_t> PackedCacheFile::sectionBytes(const std::string& name) const {
    const auto it = sections_.find(name);
    if (it == sections_.end()) return std::nullopt;
    return static_cast<size_t>(it->second.bytes);
}

bool PackedCacheFile::read(std::span<const Destination> sections, std::string& why) const {
    std::vector<const Section*> found(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        const auto it = sections_.find(sections[i].name);
        if (it == sections_.end() || it->second.bytes != sections[i].bytes.size()) {
            why = "the section \"" + sections[i].name + "\" is " + (it == sections_.end() ? "missing" : "of another size");
            return false;
        }
        found[i] = &it->second;
    }
    // Read straight into the destinations (the kernel copies from the page cache; a
    // mapping of the file would cost a page fault every 4 KB), each section checked
    // right after, while much of it is still in the caches.
    std::atomic<size_t> failed{sections.size()};
    std::atomic<int> readError{0};
    parallelFor(sections.size(), 1, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            std::byte* to = sections[i].bytes.data();
            const size_t n = sections[i].bytes.size();
            const bool whole = readAllAt(*fd_, to, n, found[i]->offset);
            if (!whole) readError = errno ? errno : -1;  // -1: the file ended early
            if (whole && sectionChecksum(to, n) == found[i]->crc) continue;
            size_t none = sections.size();
            failed.compare_exchange_strong(none, i);
        }
    });
    if (failed.load() == sections.size()) return true;
    const std::string name = "the section \"" + sections[failed.load()].name + "\"";
    if (const int error = readError.load(); error != 0)
        why = name + " cannot be read: " + (error > 0 ? errnoText(error) : std::string("the file ends before it"));
    else
        why = name + " does not match its checksum";
    return false;
}

// ---- writing ----

void PackedCacheWriter::add(std::string name, std::span<const std::byte> bytes) {
    sections_.emplace_back(std::move(name), bytes);
}

PackedCacheWriter::Outcome PackedCacheWriter::write(const std::filesystem::path& file, const std::string& key,
                                                   const std::string& source, std::string& why,
                                                   const std::atomic<bool>* stop) const {
    const auto stopped = [&] {
        if (!stop || !stop->load()) return false;
        why = "given up before it was written";
        return true;
    };
    namespace fs = std::filesystem;
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // Every folder made here is the user's alone.
    fs::path made;
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "the folder " + made.string() + " cannot be made: " + errnoText(errno);
            return Outcome::Failed;
        }
    }
    if (!fs::is_directory(folder, ec)) {
        why = folder.string() + " is not a folder";
        return Outcome::Failed;
    }
    // Those that were there already are brought to it (one of another user's stays as it is).
    for (const fs::path& at : privateFolders(folder, privateFrom_)) {
        const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
        ::close(fd);
    }
    pruneFolder(folder, file);

    static std::atomic<unsigned> counter{0};
    const fs::path temp = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "it cannot be created in " + folder.string() + ": " + errnoText(errno);
        return Outcome::Failed;
    }
    auto discard = [&] {
        ::close(fd);
        ::unlink(temp.c_str());
        return Outcome::Failed;
    };
    auto abandon = [&](const std::string& what) {
        why = what + ": " + errnoText(errno);
        return discard();
    };
    // The file as its reader will find it (a rename keeps it as it is), before anything
    // is written: a file system without Unix permissions shows modes and owners of its
    // own whatever is asked for, and a file its reader refuses would only be written
    // again at every start.
    ::fchmod(fd, 0600);  // whatever the umask left of it
    struct stat created {};
    if (::fstat(fd, &created) != 0) return abandon("it cannot be examined");
    if (const auto refused = distrust(created)) {
        discard();
        why = folder.string() +
              (*refused == Distrust::AnotherUsers
                   ? " gives the files made there to another user"
                   : " shows files writable by others (a file system without Unix permissions)") +
              ", so a kept file would be refused";
        // One kept there before (when the folder was elsewhere, or mounted otherwise) is
        // refused as well: it goes rather than being read and refused at every start.
        struct stat earlier {};
        if (::lstat(file.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode) && distrust(earlier))
            ::unlink(file.c_str());
        return Outcome::WouldBeRefused;
    }

    // On this thread alone: a write runs beside the model's work, which has the compute pool.
    std::vector<uint32_t> crcs(sections_.size());
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (stopped()) return discard();
        crcs[i] = sectionChecksum(sections_[i].second.data(), sections_[i].second.size());
    }
    // The header's size depends on the offsets it names, and they on its size: lay the
    // sections out after a header of the size the last layout took, until it stays.
    std::string text;
    uint64_t dataStart = 4096;
    for (int round = 0; round < 8; ++round) {
        nlohmann::json sections = nlohmann::json::array();
        uint64_t offset = dataStart;
        for (size_t i = 0; i < sections_.size(); ++i) {
            offset = aligned(offset);
            sections.push_back({{"name", sections_[i].first},
                                {"offset", offset},
                                {"bytes", sections_[i].second.size()},
                                {"crc", crcs[i]}});
            offset += sections_[i].second.size();
        }
        nlohmann::json header = {{"key", key}, {"source", source}, {"contents", contents_}, {"sections", sections},
                                 {"size", offset}};
        text = header.dump();
        const uint64_t needed = aligned(kPrefixBytes + text.size() + 20);  // room for "size" to grow
        if (needed <= dataStart) break;
        dataStart = needed;
    }
    if (kPrefixBytes + text.size() > dataStart) {
        why = "its header does not settle";
        return discard();
    }

    char prefix[kPrefixBytes];
    std::memcpy(prefix, kMagic, sizeof kMagic);
    const uint32_t headerBytes = static_cast<uint32_t>(text.size()), headerCrc = crc32c(text.data(), text.size());
    std::memcpy(prefix + 8, &headerBytes, 4);
    std::memcpy(prefix + 12, &headerCrc, 4);
    std::string head(prefix, sizeof prefix);
    head += text;
    head.resize(static_cast<size_t>(dataStart), '\0');
    if (!writeAllToFd(fd, head)) return abandon("it cannot be written");
    static const std::array<char, kAlignment> zeros{};
    uint64_t at = dataStart;
    for (const auto& [name, bytes] : sections_) {
        if (stopped()) return discard();
        const uint64_t pad = aligned(at) - at;
        const std::string_view padding(zeros.data(), static_cast<size_t>(pad)),
            data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!writeAllToFd(fd, padding) || !writeAllToFd(fd, data)) return abandon("it cannot be written");
        at += pad + bytes.size();
    }
    if (::close(fd) != 0) {
        why = "it cannot be written: " + errnoText(errno);
        ::unlink(temp.c_str());
        return Outcome::Failed;
    }
    // Something else in the file's place (an empty folder, say) gives way.
    if (fs::is_directory(fs::symlink_status(file, ec))) fs::remove(file, ec);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        why = "it cannot be put in place: " + errnoText(errno);
        ::unlink(temp.c_str());
        return Outcome::Failed;
    }
    return Outcome::Written;
}

}  // namespace vocalet::runtime
