#pragma once
// One downloadable model of the signed model manifest.
#include <cstdint>
#include <string>

namespace vocalet {

struct ModelInfo {
    std::string name;
    std::string category;  // "stt" or "grammar"
    std::string version;
    std::string description;
    int64_t size = 0;      // archive size in bytes
    std::string minAppVersion;
    std::string downloadURL;
    std::string sha256;    // 64 lower-case hex digits

    bool operator==(const ModelInfo&) const = default;
};

}  // namespace vocalet
