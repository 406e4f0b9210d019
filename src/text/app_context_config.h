#pragma once
// The content of app_contexts.json: applications mapped to transcription contexts.
// It is read once at start-up to validate the file; no step uses its content.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vocalet {

struct AppContextConfig {
    std::map<std::string, std::string> exact;     // bundle identifier → context raw value
    std::map<std::string, std::string> prefixes;  // bundle-identifier prefix → context raw value
    std::string defaultContext;                   // JSON key "default"

    // Reads and decodes the file; when either fails, logs
    // "AppContext: failed to load config from <path>" and returns none.
    static std::optional<AppContextConfig> load(const std::filesystem::path& file);
};

}  // namespace vocalet
