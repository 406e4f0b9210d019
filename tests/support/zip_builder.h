#pragma once
// Builds ZIP archives in memory for tests, including entries a careful archiver would
// never write (absolute names, "..", links that lead out).
#include <cstdint>
#include <string>
#include <vector>

namespace vocalet::testing {

struct ZipEntry {
    enum class Type { file, directory, symlink };
    std::string name;
    std::string data;  // file contents, or the target of a link
    Type type = Type::file;

    static ZipEntry file(std::string name, std::string data) { return {std::move(name), std::move(data), Type::file}; }
    static ZipEntry directory(std::string name) { return {std::move(name), {}, Type::directory}; }
    static ZipEntry symlink(std::string name, std::string target) {
        return {std::move(name), std::move(target), Type::symlink};
    }
};

// The bytes of a ZIP archive holding the entries in order (deflated).
std::string makeZip(const std::vector<ZipEntry>& entries);

// An entry written byte by byte, for headers no archiver writes: the data is stored
// as it is, while the headers give `declaredSize` as its size and `mode` (file type
// and permissions, e.g. S_IFIFO | 0644) as its Unix mode.
struct RawZipEntry {
    std::string name;
    std::string data;
    uint32_t declaredSize = 0;
    uint32_t mode = 0100644;
};

// The bytes of a ZIP archive of stored entries with the sizes and modes given.
std::string makeRawZip(const std::vector<RawZipEntry>& entries);

}  // namespace vocalet::testing
