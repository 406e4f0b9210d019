#include "history/recording.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Error(fmt::format("key \"{}\" not found", key));
    return *it;
}

std::string readString(const nlohmann::json& value, const char* key) {
    if (!value.is_string()) throw Error(fmt::format("\"{}\" is not a string", key));
    return value.get<std::string>();
}

double readNumber(const nlohmann::json& value, const char* key) {
    if (!value.is_number()) throw Error(fmt::format("\"{}\" is not a number", key));
    return value.get<double>();
}

int64_t readInteger(const nlohmann::json& value, const char* key) {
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

bool digits(std::string_view s, size_t pos, size_t count, int& value) {
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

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
    auto time = parseIsoDate(stamp);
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

std::string formatIsoDate(TimePoint time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "1970-01-01T00:00:00Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> parseIsoDate(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (s.size() < 20) return std::nullopt;
    if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' || !digits(s, 8, 2, day) ||
        s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    int offsetSeconds = 0;
    std::string_view zone = s.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    if (tm.tm_mday != day || tm.tm_mon != month - 1) return std::nullopt;  // 31 April and the like
    return TimePoint(std::chrono::seconds(static_cast<int64_t>(t) - offsetSeconds));
}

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
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        const auto c = static_cast<unsigned char>(b[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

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
