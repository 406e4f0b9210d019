/*
 * Converts a model entry to and from JSON and decides whether a name may serve as a folder name.
 * Decoding goes through checked accessors, so a missing key, a wrong type or an integer beyond the
 * signed range throws a json exception instead of being converted. Decoding does not apply the
 * name check: an entry with a name such as ".." still decodes.
 */
#include "pipeline/model_info.h"

#include <nlohmann/json.hpp>

namespace vocalet {
namespace {

using json = nlohmann::json;

// The result refers into j, so it holds only while j lives unchanged.
const json& member(const json& j, const char* name) {
    if (!j.is_object()) throw json::type_error::create(302, "a model entry must be an object", &j);
    auto it = j.find(name);
    if (it == j.end()) throw json::out_of_range::create(403, std::string("key '") + name + "' not found", &j);
    return *it;
}

std::string text(const json& j, const char* name) {
    const json& v = member(j, name);
    if (!v.is_string())
        throw json::type_error::create(302, std::string("'") + name + "' must be a string, not " + v.type_name(), &j);
    return v.get<std::string>();
}

int64_t integer(const json& j, const char* name) {
    const json& v = member(j, name);
    if (v.is_number_integer()) {
        // Converting a larger unsigned value would wrap to a negative size: 9223372036854775807
        // passes, 9223372036854775808 throws.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw json::out_of_range::create(406, std::string("'") + name + "' is too large", &j);
        return v.get<int64_t>();
    }
    throw json::type_error::create(302, std::string("'") + name + "' must be an integer, not " + v.type_name(), &j);
}

}  // namespace

void to_json(json& j, const ModelInfo& m) {
    j = json{{"name", m.name},         {"category", m.category},       {"version", m.version},
             {"description", m.description}, {"size", m.size},       {"minAppVersion", m.minAppVersion},
             {"downloadURL", m.downloadURL}, {"sha256", m.sha256}};
}

// Members are assigned one after another, so a throw leaves m partly filled.
void from_json(const json& j, ModelInfo& m) {
    m.name = text(j, "name");
    m.category = text(j, "category");
    m.version = text(j, "version");
    m.description = text(j, "description");
    m.size = integer(j, "size");
    m.minAppVersion = text(j, "minAppVersion");
    m.downloadURL = text(j, "downloadURL");
    m.sha256 = text(j, "sha256");
}

bool isSafeModelName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace vocalet
