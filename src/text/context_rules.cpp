/*
 * Converts rule sets between JSON and ContextRules and picks the set for a context. decodeRulesMap
 * builds the map by calling fromJson on each entry, and the two lookup functions search it by raw
 * value, ending at defaultRules when nothing matches. Lookups return references, either into the
 * caller's map or to the shared defaults, so a map entry must outlive its use.
 */
#include "text/context_rules.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

namespace vocalet {
namespace {

// Unlike optionalBool, this gives null no special treatment: a key present with null fails the
// type test and throws.
template <class T>
T required(const nlohmann::json& j, const char* key) {
    if (!j.contains(key)) throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
    const auto& v = j.at(key);
    if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a boolean", &j);
        return v.get<bool>();
    } else {
        if (!v.is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a string", &j);
        return v.get<std::string>();
    }
}

bool optionalBool(const nlohmann::json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) throw nlohmann::json::type_error::create(302, std::string(key) + " must be a boolean", &j);
    return it->get<bool>();
}

}  // namespace

ContextRules ContextRules::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "rules must be an object", &j);
    ContextRules r;
    r.removeFillersEnabled = required<bool>(j, "removeFillersEnabled");
    r.expandContractionsEnabled = required<bool>(j, "expandContractionsEnabled");
    r.techTermsEnabled = required<bool>(j, "techTermsEnabled");
    r.modalFixesEnabled = required<bool>(j, "modalFixesEnabled");
    r.capitalization = required<std::string>(j, "capitalization");
    r.trailingPeriod = required<std::string>(j, "trailingPeriod");
    // These fallbacks repeat the member initialisers in ContextRules, so a default changed in one
    // place must be changed in the other too.
    r.grammarEnabled = optionalBool(j, "grammarEnabled", true);
    r.dynamicVocabEnabled = optionalBool(j, "dynamicVocabEnabled", false);
    r.pathAssemblyEnabled = optionalBool(j, "pathAssemblyEnabled", false);
    r.mentionDetectionEnabled = optionalBool(j, "mentionDetectionEnabled", false);
    return r;
}

std::string ContextRules::toJson() const {
    // ordered_json keeps insertion order; the plain json type would sort the keys and put
    // "capitalization" first.
    nlohmann::ordered_json j;
    j["removeFillersEnabled"] = removeFillersEnabled;
    j["expandContractionsEnabled"] = expandContractionsEnabled;
    j["techTermsEnabled"] = techTermsEnabled;
    j["modalFixesEnabled"] = modalFixesEnabled;
    j["capitalization"] = capitalization;
    j["trailingPeriod"] = trailingPeriod;
    j["grammarEnabled"] = grammarEnabled;
    j["dynamicVocabEnabled"] = dynamicVocabEnabled;
    j["pathAssemblyEnabled"] = pathAssemblyEnabled;
    j["mentionDetectionEnabled"] = mentionDetectionEnabled;
    return j.dump();
}

const ContextRules& defaultRules() {
    // Built on first use and kept for the life of the process, so the reference handed out does
    // not dangle when a rules map is replaced.
    static const ContextRules rules{};
    return rules;
}

const ContextRules& rulesForContext(const RulesMap& rules, TranscriptionContext context) {
    if (!rules.empty()) {
        auto it = rules.find(rawValue(context));
        if (it != rules.end()) return it->second;
    }
    return defaultRules();
}

const ContextRules& rulesForSubContext(const RulesMap& rules, SubContext subContext) {
    if (rules.empty()) return defaultRules();
    auto it = rules.find(rawValue(subContext));
    if (it != rules.end()) return it->second;
    // The context's entry is used only when the sub-context has none; the two are never merged. If
    // the context sets grammarEnabled to false and the sub-context's entry omits it, the
    // sub-context still gets true.
    it = rules.find(rawValue(transcriptionContext(subContext)));
    if (it != rules.end()) return it->second;
    return defaultRules();
}

RulesMap decodeRulesMap(const std::string& jsonText) {
    auto j = parseJson(jsonText);
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "context rules must be an object", &j);
    RulesMap map;
    // An exception from one entry leaves the function before the return, so callers never receive
    // a partly filled map.
    for (auto it = j.begin(); it != j.end(); ++it) map.emplace(it.key(), ContextRules::fromJson(it.value()));
    return map;
}

}  // namespace vocalet
