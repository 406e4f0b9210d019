// Read-only statistics over the history, in the local calendar at the moment of the call.
#include <algorithm>
#include <array>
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
    int streak = 0;
    for (;;) {
        const auto next = local_calendar::addDays(*day, 1);
        if (!next) return streak;
        const auto first = std::lower_bound(times.begin(), times.end(), *day);
        if (first == times.end() || !(*first < *next)) return streak;
        ++streak;
        day = local_calendar::addDays(*day, -1);
        if (!day) return streak;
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
