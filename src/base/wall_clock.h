#pragma once
// Wall-clock time: dates that are stored, shown or compared across a sleep of the
// machine. (MainQueue::now() is monotonic and stops while the machine sleeps.)
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vocalet {

using TimePoint = std::chrono::system_clock::time_point;

// The clock a component reads its dates from; tests hand in their own.
using WallClock = std::function<TimePoint()>;

// std::chrono::system_clock::now().
TimePoint systemNow();

// ISO 8601 internet date-time in UTC with whole seconds: "2025-03-29T10:30:00Z".
std::string formatIsoDate(TimePoint time);
// What parseIsoDate does with a well-formed date the clock cannot hold (before
// 1677-09-21T00:12:44Z or after 2262-04-11T23:47:16Z, the reach of its 64-bit count
// of nanoseconds).
enum class OutOfRangeDate {
    refuse,  // none
    clamp,   // the first or last whole second the clock holds
};

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+hh:mm"/"-hh:mm"; none otherwise.
std::optional<TimePoint> parseIsoDate(std::string_view text, OutOfRangeDate outOfRange = OutOfRangeDate::refuse);

}  // namespace vocalet
