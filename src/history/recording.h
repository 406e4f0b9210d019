#pragma once
// One entry of the dictation history and its JSON form in recordings.json.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/wall_clock.h"

namespace vocalet {

struct Recording {
    std::string id;             // upper-case UUID text; also the audio file's base name
    TimePoint timestamp;        // when the entry was added
    std::string transcription;  // final text before mention detection; may be empty
    std::string context;        // "code", "prose" or "chat"
    int64_t wordCount = 0;      // pieces of the text between spaces
    double audioDuration = 0;   // seconds
    bool hasAudio = false;      // the dictation handed over at least one sample
    std::optional<double> cloudCostUSD;
    std::optional<std::string> cloudProvider;
    std::optional<std::string> cloudModel;

    bool operator==(const Recording&) const = default;
};

// The JSON object of an entry: the seven required keys, then the cloud keys that are set.
nlohmann::ordered_json recordingToJson(const Recording& recording);
// Reads an entry; throws Error naming the missing key or the value of the wrong type.
Recording recordingFromJson(const nlohmann::json& object);

// Pieces of the text split at the space character, empty pieces not counted
// (words separated only by line breaks count as one).
int64_t countWords(std::string_view text);

// A new random version-4 UUID in its 36-character upper-case text form.
std::string makeRecordingId();
// 8-4-4-4-12 hexadecimal digits with hyphens: the only ids that name audio files.
bool isUuidShaped(std::string_view id);

}  // namespace vocalet
