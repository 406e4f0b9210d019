// Read-only statistics over the history, in the local calendar at the moment of the call.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <set>
#include <vector>

#include "base/main_queue.h"
#include "history/local_calendar.h"
#include "history/recording_store.h"

namespace vocalet {

int64_t RecordingStore::totalWords() const {
    VOCALET_ASSERT_MAIN_THREAD();
    int64_t total = 0;
    for (const auto& r : recordings) total += r.wordCount;
    return total;
}

double RecordingStore::totalAudioSeconds() const {
    VOCALET_ASSERT_MAIN_THREAD();
    double total = 0;
    for (const auto& r : recordings) total += r.audioDuration;
    return total;
}

RecordingStore::UsageAverages RecordingStore::usageAverages() const {
    VOCALET_ASSERT_MAIN_THREAD();
    if (recordings.size() < 20) return {0, 0, true};
    const int64_t total = totalWords();
    const auto n = static_cast<int64_t>(recordings.size());
    std::set<TimePoint> days;
    for (const auto& r : recordings)
        if (auto day = local_calendar::startOfDay(r.timestamp)) days.insert(*day);
    const auto activeDays = std::max<int64_t>(1, static_cast<int64_t>(days.size()));
    return {std::max<int64_t>(1, total / n), total / activeDays, false};
}

double RecordingStore::wordsPerMinute() const {
    VOCALET_ASSERT_MAIN_THREAD();
    const double minutes = totalAudioSeconds() / 60;
    if (!(minutes > 0.1)) return 0;
    return static_cast<double>(totalWords()) / minutes;
}

namespace {

// The UTC offset at a whole second and whether the local clock shows 00:00:00
// there, read with localtime_r alone: unlike mktime, it does not look at the time
// zone file again on every call.
struct LocalClock {
    bool ok = false;
    long offset = 0;
    bool midnight = false;
};

LocalClock localClock(TimePoint time) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(time);
    if (whole != time) return {};
    const auto t = static_cast<std::time_t>(whole.time_since_epoch().count());
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return {};
    return {true, tm.tm_gmtoff, tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0};
}

// The local midnight a calendar day before the local midnight `day`, where that is
// plainly 24 hours earlier: both show 00:00:00 and the UTC offset is the same from
// three hours before the one to three hours after the other, so no clock change
// makes either midnight missing or doubled. The calendar then gives the same day
// before, and `day` as the day after it. Elsewhere nothing, and the calendar is asked.
std::optional<TimePoint> plainDayBefore(TimePoint day) {
    using std::chrono::hours;
    const TimePoint before = day - hours(24);
    const LocalClock a = localClock(before), b = localClock(day);
    if (!a.ok || !b.ok || !a.midnight || !b.midnight || a.offset != b.offset) return std::nullopt;
    for (TimePoint t : {before - hours(3), before + hours(3), day - hours(3), day + hours(3)}) {
        const LocalClock c = localClock(t);
        if (!c.ok || c.offset != a.offset) return std::nullopt;
    }
    return before;
}

}  // namespace

int RecordingStore::currentStreakDays() const {
    VOCALET_ASSERT_MAIN_THREAD();
    auto day = local_calendar::startOfDay(clock_());
    if (!day) return 0;
    // The times sorted once; each day of the streak is then one binary search for a
    // time inside it, instead of a scan of the whole history per day.
    std::vector<TimePoint> times;
    times.reserve(recordings.size());
    for (const auto& r : recordings) times.push_back(r.timestamp);
    std::sort(times.begin(), times.end());
    auto next = local_calendar::addDays(*day, 1);
    int streak = 0;
    for (;;) {
        if (!next) return streak;
        const auto first = std::lower_bound(times.begin(), times.end(), *day);
        if (first == times.end() || !(*first < *next)) return streak;
        ++streak;
        if (auto before = plainDayBefore(*day)) {
            next = *day;
            day = *before;
            continue;
        }
        day = local_calendar::addDays(*day, -1);
        if (!day) return streak;
        next = local_calendar::addDays(*day, 1);
    }
}

std::optional<int> RecordingStore::mostActiveHour() const {
    VOCALET_ASSERT_MAIN_THREAD();
    if (recordings.empty()) return std::nullopt;
    std::array<int, 24> counts{};
    for (const auto& r : recordings) {
        const int hour = local_calendar::hourOf(r.timestamp);
        if (hour >= 0 && hour < 24) ++counts[static_cast<size_t>(hour)];
    }
    int best = 0;
    for (int h = 1; h < 24; ++h)
        if (counts[static_cast<size_t>(h)] > counts[static_cast<size_t>(best)]) best = h;
    return best;
}

}  // namespace vocalet
