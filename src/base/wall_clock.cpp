#include "base/wall_clock.h"

#include <ctime>

#include <fmt/format.h>

namespace vocalet {
namespace {

bool digits(std::string_view s, size_t pos, size_t count, int& value) {
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

TimePoint systemNow() { return std::chrono::system_clock::now(); }

std::string formatIsoDate(TimePoint time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return "1970-01-01T00:00:00Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> parseIsoDate(std::string_view s, OutOfRangeDate outOfRange) {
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
    // Four-digit years reach far beyond the clock: compare in seconds, which cannot
    // overflow, before anything is counted in the clock's units.
    const int64_t seconds = static_cast<int64_t>(t) - offsetSeconds;
    const int64_t first = std::chrono::ceil<std::chrono::seconds>(TimePoint::min()).time_since_epoch().count();
    const int64_t last = std::chrono::floor<std::chrono::seconds>(TimePoint::max()).time_since_epoch().count();
    if (seconds < first || seconds > last) {
        if (outOfRange == OutOfRangeDate::refuse) return std::nullopt;
        return TimePoint(std::chrono::seconds(seconds < first ? first : last));
    }
    return TimePoint(std::chrono::seconds(seconds));
}

}  // namespace vocalet
