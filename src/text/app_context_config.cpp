/*
 * Decodes a JSON text into two string maps and a fallback string, all or nothing. load passes the
 * file's bytes to decode, which runs both maps through stringMap; a failure at any stage becomes
 * an empty optional, which load logs.
 */
#include "text/app_context_config.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/log.h"

namespace vocalet {
namespace {

std::optional<std::map<std::string, std::string>> stringMap(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // One value that is not a string rejects the whole map: {"a": "x", "b": 1} yields none,
        // not a map holding just "a".
        if (!it.value().is_string()) return std::nullopt;
        out.emplace(it.key(), it.value().get<std::string>());
    }
    return out;
}

std::optional<AppContextConfig> decode(const std::string& text) {
    nlohmann::json j = parseJsonOrDiscarded(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto exact = j.find("exact");
    auto prefixes = j.find("prefixes");
    auto fallback = j.find("default");
    // The iterators are tested against end() first, since the steps below dereference all three.
    if (exact == j.end() || prefixes == j.end() || fallback == j.end() || !fallback->is_string()) return std::nullopt;
    auto e = stringMap(*exact);
    auto p = stringMap(*prefixes);
    if (!e || !p) return std::nullopt;
    return AppContextConfig{std::move(*e), std::move(*p), fallback->get<std::string>()};
}

}  // namespace

std::optional<AppContextConfig> AppContextConfig::load(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    std::optional<AppContextConfig> config = bytes ? decode(*bytes) : std::nullopt;
    if (!config) logLine("AppContext", "failed to load config from " + file.string());
    return config;
}

}  // namespace vocalet
