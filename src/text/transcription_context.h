#pragma once
// The kind of field a dictation is written into. It selects the rules of the
// text pipeline and travels with the transcript into the history.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vocalet {

enum class TranscriptionContext { code, prose, chat };

// "code", "prose" or "chat".
const std::string& rawValue(TranscriptionContext context);
// Exact (case-sensitive) match of a raw value; none for any other text.
std::optional<TranscriptionContext> transcriptionContextFromRawValue(std::string_view raw);

// JSON form: the raw value. Reading any other text throws nlohmann::json::exception.
void to_json(nlohmann::json& j, TranscriptionContext context);
void from_json(const nlohmann::json& j, TranscriptionContext& context);

}  // namespace vocalet
