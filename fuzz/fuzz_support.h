#pragma once
// Shared pieces of the fuzz targets: a private scratch folder for readers that take a
// file, and quiet logging.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/log.h"

namespace vocalet::fuzz {

inline const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vocalet-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        setLogSink([](const std::string&) {});
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Writes the input to `name` in the scratch folder and returns its path.
inline std::filesystem::path writeInput(const std::string& name, const uint8_t* data, size_t size) {
    const auto file = scratch() / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    return file;
}

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vocalet::fuzz
