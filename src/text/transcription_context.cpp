/*
 * Converts a dictation context to and from its text form; the JSON functions go through the same
 * two lookups, so a written value reads back as the same context.
 */
#include "text/transcription_context.h"

#include <nlohmann/json.hpp>

namespace vocalet {

const std::string& rawValue(TranscriptionContext context) {
    static const std::string code = "code", prose = "prose", chat = "chat";
    switch (context) {
        case TranscriptionContext::code: return code;
        case TranscriptionContext::chat: return chat;
        // Prose shares the final return with values outside the enum, so each path returns a
        // reference to a static string.
        case TranscriptionContext::prose: break;
    }
    return prose;
}

std::optional<TranscriptionContext> transcriptionContextFromRawValue(std::string_view raw) {
    if (raw == "code") return TranscriptionContext::code;
    if (raw == "prose") return TranscriptionContext::prose;
    if (raw == "chat") return TranscriptionContext::chat;
    return std::nullopt;
}

void to_json(nlohmann::json& j, TranscriptionContext context) { j = rawValue(context); }

void from_json(const nlohmann::json& j, TranscriptionContext& context) {
    auto parsed = j.is_string() ? transcriptionContextFromRawValue(j.get_ref<const std::string&>()) : std::nullopt;
    if (!parsed)
        throw nlohmann::json::type_error::create(302, "not a transcription context: " + j.dump(), &j);
    // Reached only after a successful parse, so a throw leaves the caller's value unchanged.
    context = *parsed;
}

}  // namespace vocalet
