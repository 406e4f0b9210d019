/*
 * Does calendar arithmetic by splitting a time into whole seconds and a fraction, changing the
 * broken-down local time and letting mktime turn it back. Days are therefore not assumed to last
 * 24 hours.
 */
#include "history/local_calendar.h"

#include <ctime>

namespace vocalet::local_calendar {
namespace {

struct Split {
    std::time_t seconds;
    TimePoint::duration fraction;
};

Split split(TimePoint time) {
    // Rounds down, also before 1970, so the fraction is never negative: -0.5 s becomes -1 s plus
    // 0.5 s.
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    return {static_cast<std::time_t>(whole.time_since_epoch().count()), time - whole};
}

std::optional<TimePoint> fromLocal(std::tm& tm, TimePoint::duration fraction) {
    tm.tm_isdst = -1;  // let mktime decide whether DST applies on the new day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return TimePoint(std::chrono::seconds(static_cast<int64_t>(t))) + fraction;
}

}  // namespace

std::optional<TimePoint> startOfDay(TimePoint time) {
    // localtime_r, unlike localtime, is not required to read TZ itself.
    tzset();
    const Split s = split(time);
    std::tm tm{};
    if (!localtime_r(&s.seconds, &tm)) return std::nullopt;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    return fromLocal(tm, TimePoint::duration::zero());
}

std::optional<TimePoint> addDays(TimePoint time, int days) {
    tzset();
    const Split s = split(time);
    std::tm tm{};
    if (!localtime_r(&s.seconds, &tm)) return std::nullopt;
    // May leave the month's range; mktime normalises it, so January 31 plus 1 becomes February 1.
    tm.tm_mday += days;
    return fromLocal(tm, s.fraction);
}

int hourOf(TimePoint time) {
    tzset();
    const Split s = split(time);
    std::tm tm{};
    if (!localtime_r(&s.seconds, &tm)) return -1;
    return tm.tm_hour;
}

}  // namespace vocalet::local_calendar
