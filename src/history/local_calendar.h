#pragma once
// Calendar days and hours in the process's local time zone (TZ), through
// localtime_r/mktime. Each call re-reads the time zone, so a changed TZ applies at once.
#include <optional>

#include "history/recording.h"

namespace vocalet::local_calendar {

// Local midnight at the start of the day that holds `time`.
std::optional<TimePoint> startOfDay(TimePoint time);
// The same local wall time `days` calendar days later (earlier when negative);
// a wall time that a DST change skips or repeats is resolved by mktime.
std::optional<TimePoint> addDays(TimePoint time, int days);
// Hour of the day, 0 to 23, in local time; -1 when the time cannot be converted.
int hourOf(TimePoint time);

}  // namespace vocalet::local_calendar
