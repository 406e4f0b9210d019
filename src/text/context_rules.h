#pragma once
// The per-context switches of the text pipeline and how a context or a focused
// field's sub-context chooses them from the rules of context_rules.json.
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "text/sub_context.h"
#include "text/transcription_context.h"

namespace vocalet {

struct ContextRules {
    bool removeFillersEnabled = true;
    bool expandContractionsEnabled = true;
    bool techTermsEnabled = false;
    bool modalFixesEnabled = true;
    std::string capitalization = "sentence";  // "sentence", "firstOnly" or "none"
    std::string trailingPeriod = "ensure";    // "strip" or "ensure"
    bool grammarEnabled = true;
    bool dynamicVocabEnabled = false;
    bool pathAssemblyEnabled = false;
    bool mentionDetectionEnabled = false;

    bool operator==(const ContextRules&) const = default;

    // Decodes one rules object: the first six keys are required, the last four take
    // their defaults when absent or null; a value of the wrong type, or a missing
    // required key, throws nlohmann::json::exception. Unknown keys are ignored.
    static ContextRules fromJson(const nlohmann::json& j);
    // All ten keys in field order.
    std::string toJson() const;
};

// Rule name ("code", "prose", "chat", or a sub-context raw value) → rules.
using RulesMap = std::unordered_map<std::string, ContextRules>;

// The built-in rules used whenever the map has no entry for the name looked up.
const ContextRules& defaultRules();

// The entry under the context's raw value, else the defaults.
const ContextRules& rulesForContext(const RulesMap& rules, TranscriptionContext context);
// The entry under the sub-context's raw value, else the entry of its transcription
// context, else the defaults (also for an empty map).
const ContextRules& rulesForSubContext(const RulesMap& rules, SubContext subContext);

// Decodes a whole context_rules.json text; throws nlohmann::json::exception when any
// entry is unusable.
RulesMap decodeRulesMap(const std::string& jsonText);

}  // namespace vocalet
