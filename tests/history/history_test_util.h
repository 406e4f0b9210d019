#pragma once
// Shared pieces of the history tests: a settable wall clock, a TZ switch and local times.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "history/recording.h"
#include "history/recording_store.h"

namespace vocalet::testing {

// A wall clock the test sets; stores read it through WallClock.
struct TestClock {
    TimePoint now = TimePoint(std::chrono::seconds(1'750'000'000));
    WallClock wallClock() {
        return [this] { return now; };
    }
};

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// A local wall time in the current TZ.
inline TimePoint localTime(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return TimePoint(std::chrono::seconds(static_cast<long long>(std::mktime(&tm))));
}

inline TimePoint utc(const std::string& iso) { return *parseIsoDate(iso); }

inline Recording entry(const std::string& id, TimePoint when, int64_t words = 1, double seconds = 1,
                       bool hasAudio = false) {
    Recording r;
    r.id = id;
    r.timestamp = when;
    r.transcription = "text";
    r.context = "prose";
    r.wordCount = words;
    r.audioDuration = seconds;
    r.hasAudio = hasAudio;
    return r;
}

constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace vocalet::testing
