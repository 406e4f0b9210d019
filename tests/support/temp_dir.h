#pragma once
// A temporary folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace vocalet::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a file (parents created) and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

// Reads a file whole; empty when missing.
std::string slurp(const std::filesystem::path& file);
// Permission bits of a file or folder (e.g. 0600).
unsigned fileMode(const std::filesystem::path& file);

}  // namespace vocalet::testing
