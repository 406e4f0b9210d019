#pragma once
// Builds ZIP archives in memory for tests, including entries a careful archiver would
// never write (absolute names, "..", links that lead out).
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

}  // namespace vocalet::testing
