#pragma once
// One downloadable model of the signed model manifest.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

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

// JSON under the member names. Decoding needs every member with its JSON type
// (strings, and an integer for "size") and ignores unknown members; it throws
// nlohmann::json::exception otherwise.
void to_json(nlohmann::json& j, const ModelInfo& info);
void from_json(const nlohmann::json& j, ModelInfo& info);

// A model name may become a folder name only when it is one safe path component:
// not empty, not "." or "..", without "/" and without NUL.
bool isSafeModelName(std::string_view name);

}  // namespace vocalet
