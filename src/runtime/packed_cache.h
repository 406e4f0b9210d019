#pragma once
// A file of named byte sections that a model keeps between starts: the weights it lays
// out for this CPU's kernels and the choices it times at load, which take longer to
// make again than to read. Each file belongs to one key (the model file's identity, the
// CPU and its features as the kernels see them, the layout's version; see
// ParakeetModel::load) and is trusted only when it is a regular file of this user's that
// no other user may write, whole, and its key matches (the checksums find damage; they
// prove nothing of who wrote it):
//
//   "VOCPACK1"  u32 header bytes H  u32 checksum of the header  H bytes of JSON
//   {"key": …, "source": the model file's path, "contents": {what the caller says of them},
//    "sections": [{"name", "offset", "bytes", "crc"}, …], "size": file size}
//   then the sections, each starting on 64 bytes; the file ends where the last ends.
//
// Checksums are CRC-32C (Castagnoli): the header's over its bytes, each section's by
// sectionChecksum. A file is written under a temporary name in its
// folder (mode 0600, the folders 0700) and renamed when complete, so a reader never
// sees half a file; one that cannot be written is left out (the caller packs as
// without it), and so is one its reader would refuse.
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vocalet::runtime {

uint32_t crc32c(const void* data, size_t bytes, uint32_t crc = 0);
// A section's checksum: the CRC-32C of the CRC-32Cs (little-endian) of its three
// thirds (whole multiples of 8 bytes, the last taking the rest), three times as fast.
uint32_t sectionChecksum(const void* data, size_t bytes);

// $XDG_CACHE_HOME/Vocalet (an absolute XDG_CACHE_HOME), else $HOME/.cache/Vocalet;
// none without either.
std::optional<std::filesystem::path> defaultCacheDirectory();

// Why a file of this status is not taken for one this user's loads wrote: another
// user's, or one that other users may write. None when it is trusted. The reader asks it
// of the file it opens, the writer of the file it has just made (a file system without
// Unix permissions, ntfs-3g's with its default options say, shows every file writable
// by all, or gives them all to the user named when it was mounted).
enum class Distrust { AnotherUsers, WritableByOthers };
std::optional<Distrust> distrust(const struct stat& status);

class PackedCacheFile {
public:
    // Opens `file` (until this is destroyed) and checks its header and key. None, with `why` set, when
    // the file is absent, not a regular file (a FIFO or a device there is not waited
    // on), another user's or writable by others, unreadable, damaged, of another size
    // than its header says, or made for another key.
    static std::optional<PackedCacheFile> open(const std::filesystem::path& file, const std::string& key,
                                               std::string& why);

    const nlohmann::json& contents() const { return contents_; }  // an object
    uint64_t fileBytes() const { return size_; }
    // The bytes of the named section, if the file has it.
    std::optional<size_t> sectionBytes(const std::string& name) const;

    struct Destination {
        std::string name;
        std::span<std::byte> bytes;  // exactly sectionBytes(name)
    };
    // Reads the sections into their destinations over the compute pool and checks each
    // one's checksum there. False, with `why` set, when a section is missing, of another
    // size, cannot be read or does not match its checksum (the destinations then hold
    // anything).
    bool read(std::span<const Destination> sections, std::string& why) const;

private:
    PackedCacheFile() = default;
    struct Section {
        uint64_t offset = 0, bytes = 0;
        uint32_t crc = 0;
    };
    std::shared_ptr<const int> fd_;
    uint64_t size_ = 0;
    nlohmann::json contents_ = nlohmann::json::object();
    std::map<std::string, Section> sections_;
};

class PackedCacheWriter {
public:
    // The bytes must stay valid until write() returns.
    void add(std::string name, std::span<const std::byte> bytes);
    void setContents(nlohmann::json contents) { contents_ = std::move(contents); }
    // The cache folder the file lies in (at any depth): it and every folder below it down
    // to the file's are the user's alone. Without one, the file's folder alone.
    void setPrivateFrom(std::filesystem::path folder) { privateFrom_ = std::move(folder); }
    enum class Outcome { Written, Failed, WouldBeRefused };
    // Writes the file for `key` (made from the model file `source`) atomically: the
    // folders are made (0700) when missing, and brought to 0700 when they exist (those
    // of this user; see setPrivateFrom), the file lands complete or not at all. Files
    // of the folder whose model file no longer exists, and temporary files left by a
    // write that was cut short (its process gone, or an hour old), are removed first.
    // Uses the calling thread alone; gives up between sections once `stop` is set.
    // Failed, with `why` set, on any failure (a read-only or full disk, for instance) or
    // when given up; nothing is left behind then. WouldBeRefused, with `why` saying what
    // the folder does to the files made there, when a file made there is one
    // PackedCacheFile::open would refuse (see distrust): nothing is written then, and a
    // file already at `file` that it would refuse is removed.
    Outcome write(const std::filesystem::path& file, const std::string& key, const std::string& source,
                  std::string& why, const std::atomic<bool>* stop = nullptr) const;

private:
    std::vector<std::pair<std::string, std::span<const std::byte>>> sections_;
    nlohmann::json contents_ = nlohmann::json::object();
    std::filesystem::path privateFrom_;
};

}  // namespace vocalet::runtime
