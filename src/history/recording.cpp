/*
 * Converts history entries to and from JSON, and supplies the word count and the ids they carry.
 * Reading is strict: each field passes through a helper that checks its type and throws an Error
 * naming the key. The store adds the entry's index to that message when it loads, and one failing
 * entry sends it to its recovery path, which decodes the entries one by one.
 */
#include "history/recording.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

// The reference points into `object`, which must outlive it. A key holding null counts as present
// here and fails in the type check that follows.
const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Error(fmt::format("key \"{}\" not found", key));
    return *it;
}

std::string readString(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) throw Error(fmt::format("\"{}\" is not a string", key));
    return value.get<std::string>();
}

// Whole numbers pass too, so a duration written as 3 is read as 3.0.
double readNumber(const nlohmann::json& value, const char* key) {
    if (!value.is_number()) throw Error(fmt::format("\"{}\" is not a number", key));
    return value.get<double>();
}

int64_t readInteger(const nlohmann::json& value, const char* key) {
    // Tested first because is_number_integer is also true for unsigned values, and reading one
    // above the int64_t maximum as signed would wrap to a negative number.
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw Error(fmt::format("\"{}\" is out of range", key));
        return static_cast<int64_t>(value.get<uint64_t>());
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_float()) {
        // A whole number written with a fraction part ("3.0") still counts.
        double d = value.get<double>();
        if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<int64_t>(d);
    }
    throw Error(fmt::format("\"{}\" is not an integer", key));
}

// Optional keys: absent or null mean "not set".
const nlohmann::json* optionalKey(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}


}  // namespace

// The ordered type writes the keys in the order they are set here. Unset cloud fields are left
// out, which recordingFromJson reads back as not set.
nlohmann::ordered_json recordingToJson(const Recording& r) {
    nlohmann::ordered_json j;
    j["id"] = r.id;
    j["timestamp"] = formatIsoDate(r.timestamp);
    j["transcription"] = r.transcription;
    j["context"] = r.context;
    j["wordCount"] = r.wordCount;
    j["audioDuration"] = r.audioDuration;
    j["hasAudio"] = r.hasAudio;
    if (r.cloudCostUSD) j["cloudCostUSD"] = *r.cloudCostUSD;
    if (r.cloudProvider) j["cloudProvider"] = *r.cloudProvider;
    if (r.cloudModel) j["cloudModel"] = *r.cloudModel;
    return j;
}

Recording recordingFromJson(const nlohmann::json& o) {
    if (!o.is_object()) throw Error("an entry is not an object");
    Recording r;
    r.id = readString(requiredKey(o, "id"), "id");
    const std::string stamp = readString(requiredKey(o, "timestamp"), "timestamp");
    auto time = parseIsoDate(stamp, OutOfRangeDate::clamp);
    if (!time) throw Error(fmt::format("\"timestamp\" is not an ISO 8601 date: \"{}\"", stamp));
    r.timestamp = *time;
    r.transcription = readString(requiredKey(o, "transcription"), "transcription");
    r.context = readString(requiredKey(o, "context"), "context");
    r.wordCount = readInteger(requiredKey(o, "wordCount"), "wordCount");
    r.audioDuration = readNumber(requiredKey(o, "audioDuration"), "audioDuration");
    const auto& hasAudio = requiredKey(o, "hasAudio");
    if (!hasAudio.is_boolean()) throw Error("\"hasAudio\" is not a Boolean");
    r.hasAudio = hasAudio.get<bool>();
    if (auto* v = optionalKey(o, "cloudCostUSD")) r.cloudCostUSD = readNumber(*v, "cloudCostUSD");
    if (auto* v = optionalKey(o, "cloudProvider")) r.cloudProvider = readString(*v, "cloudProvider");
    if (auto* v = optionalKey(o, "cloudModel")) r.cloudModel = readString(*v, "cloudModel");
    return r;
}

// Counts the steps from a space, or from the start, into other text, so leading, trailing and
// doubled spaces add nothing: "a  b" gives 2. The bytes of a multi-byte UTF-8 character never
// equal a space, so they cannot split a word.
int64_t countWords(std::string_view text) {
    int64_t count = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

std::string makeRecordingId() {
    std::string b = crypto::randomBytes(16);
    // Replaces the upper four bits and keeps the lower ones: 0xA7 becomes 0x47, so the third group
    // starts with 4.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
    // Replaces the top two bits, so the fourth group starts with 8, 9, A or B: 0xFF becomes 0xBF.
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        // Where char is signed, a byte from 0x80 up would be negative and `c >> 4` would index
        // before the table.
        const auto c = static_cast<unsigned char>(b[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Checks the shape only, in either letter case, not the version or variant digits.
// recordingFromJson accepts any string as id; RecordingAudioWriter::path applies this test before
// building a file name, so an id such as "../x" gets no path.
bool isUuidShaped(std::string_view id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace vocalet
