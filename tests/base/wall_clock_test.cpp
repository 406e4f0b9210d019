/*
 * Checks how ISO date text turns into clock time at the edges of the clock's range. Each text is
 * parsed twice: by default a date outside the range gives no result, and with the clamp option it
 * gives the nearest limit. Malformed text gives no result in either mode, and the two limits are
 * also formatted back to text.
 */
#include "base/wall_clock.h"

#include <gtest/gtest.h>

#include <optional>

namespace vocalet {
namespace {

// The first and last whole seconds the clock holds.
constexpr int64_t kFirst = -9223372036;  // 1677-09-21T00:12:44Z
// Both limits agree with a signed 64-bit count of nanoseconds: 2 to the power of 63 ns is about
// 9223372036.85 s, so this is the last whole second that fits.
constexpr int64_t kLast = 9223372036;    // 2262-04-11T23:47:16Z

TEST(IsoDates, YearsTheClockCannotHoldAreRefusedOrClamped) {
    struct Case {
        const char* text;
        std::optional<int64_t> refused;  // seconds, or none
        int64_t clamped;
    };
    // The range applies to the UTC instant, not to the written time. 23:48:16+00:01 looks too late
    // but is 23:47:16 in UTC and fits, while 23:47:16-00:01 is 23:48:16 in UTC and does not.
    const std::vector<Case> cases = {
        {"1677-09-21T00:12:44Z", kFirst, kFirst},
        {"1677-09-21T00:12:43Z", std::nullopt, kFirst},
        {"1677-09-21T00:12:44+00:01", std::nullopt, kFirst},  // 00:11:44 in UTC
        {"1677-09-21T00:12:44-00:01", kFirst + 60, kFirst + 60},
        {"1012-12-15T12:00:00Z", std::nullopt, kFirst},
        {"0000-01-01T00:00:00Z", std::nullopt, kFirst},
        {"2262-04-11T23:47:16Z", kLast, kLast},
        {"2262-04-11T23:47:17Z", std::nullopt, kLast},
        {"2262-04-11T23:47:16-00:01", std::nullopt, kLast},
        {"2262-04-11T23:48:16+00:01", kLast, kLast},
        {"9999-12-31T23:59:59Z", std::nullopt, kLast},
        {"1970-01-01T00:00:00Z", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto refused = parseIsoDate(c.text);
        // In the default mode an empty result is the only sign of a date out of range, so callers
        // have to test it before use.
        if (c.refused) {
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->time_since_epoch(), std::chrono::seconds(*c.refused));
        } else {
            EXPECT_FALSE(refused);
        }
        const auto clamped = parseIsoDate(c.text, OutOfRangeDate::clamp);
        ASSERT_TRUE(clamped);
        EXPECT_EQ(clamped->time_since_epoch(), std::chrono::seconds(c.clamped));
    }
    EXPECT_EQ(formatIsoDate(TimePoint(std::chrono::seconds(kFirst))), "1677-09-21T00:12:44Z");
    EXPECT_EQ(formatIsoDate(TimePoint(std::chrono::seconds(kLast))), "2262-04-11T23:47:16Z");
    // Clamping leaves malformed text refused.
    for (const char* bad : {"1012-02-30T12:00:00Z", "9999-12-31T24:00:00Z", "1012-12-15T12:00:00"})
        EXPECT_FALSE(parseIsoDate(bad, OutOfRangeDate::clamp)) << bad;
}

}  // namespace
}  // namespace vocalet
