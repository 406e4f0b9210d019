/*
 * Checks the usage figures worked out from a list of recordings and the sentences chosen for such
 * figures. Hand-built histories are put straight into a store's list under a set clock and time
 * zone, and its totals, averages, pace, streak and busiest hour are compared with fixed values.
 * The streak is also compared with a slow day-by-day count in several zones. The sentence
 * functions need no store and are tried at the edges of their ranges. Wall times become instants
 * under the zone then in force, so a zone must be set before any entry is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "history/history_test_util.h"
#include "history/insight_texts.h"
#include "history/local_calendar.h"
#include "history/recording_store.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::localTime;

// The expected result of each figure for one history. An empty hour means that there are no
// entries to take it from.
struct Stats {
    int64_t words;
    double seconds;
    RecordingStore::UsageAverages averages;
    double wpm;
    int streak;
    std::optional<int> hour;
};

struct StatsCase {
    const char* name;
    std::function<std::vector<Recording>()> entries;  // built after TZ is set
    Stats expected;
};

// Takes the times oldest first and gives each entry the same word count and length. The reversal
// only turns the list round and does not sort, so a caller passing times out of order gets them
// out of order.
std::vector<Recording> at(const std::vector<TimePoint>& times, int64_t words = 1, double seconds = 1) {
    std::vector<Recording> list;
    for (auto t : times) list.push_back(testing::entry(makeRecordingId(), t, words, seconds));
    std::reverse(list.begin(), list.end());  // newest first, as the store keeps them
    return list;
}

// The parentheses matter: they ask for n copies of t, where braces could be read as a list of
// elements.
std::vector<TimePoint> repeat(TimePoint t, int n) { return std::vector<TimePoint>(static_cast<size_t>(n), t); }

TEST(RecordingStatistics, Table) {
    testing::ScopedTimeZone tz(testing::kCentralEurope);
    testing::TempDir dir;
    testing::TestClock clock;
    // Monday 2025-03-31 10:00 CEST; the night before last was the spring-forward change.
    clock.now = localTime(2025, 3, 31, 10);
    // Three calendar days in a row on both sides of the clock change. Yesterday has only 23 hours,
    // so counting in steps of 24 hours would drift off local midnight.
    const auto today = localTime(2025, 3, 31, 8);
    const auto yesterday = localTime(2025, 3, 30, 23, 30);  // 21:30Z: the 23-hour day
    const auto dayBefore = localTime(2025, 3, 29, 1);
    // Expected below twenty entries, whatever their words: 19 entries still give this value, and
    // 20 give real averages.
    const RecordingStore::UsageAverages few{0, 0, true};

    // The pace is words * 60 / seconds: 95 words in 57 seconds give 100, and 20 words in 10
    // seconds give 120. It stays 0 up to and including six seconds of audio, so 14 words in six
    // seconds give 0, but in seven seconds 120. The streak is 0 when today has no entry, even if
    // yesterday has one.
    const StatsCase cases[] = {
        {"empty", [] { return std::vector<Recording>{}; }, {0, 0, few, 0, 0, std::nullopt}},
        {"19 entries", [&] { return at(repeat(today, 19), 5, 3); }, {95, 57, few, 100, 1, 8}},
        {"20 one-word entries on one day", [&] { return at(repeat(today, 20), 1, 0.5); },
         {20, 10, {1, 20, false}, 120, 1, 8}},
        {"20 entries without words", [&] { return at(repeat(today, 20), 0, 1); }, {0, 20, {1, 0, false}, 0, 1, 8}},
        {"either side of local midnight",
         [&] {
             // All twenty entries fall on one UTC day but on two local ones, so 40 words average
             // 20 a day and not 40. Hours 23 and 0 have ten entries each, and the lower hour wins.
             auto list = at(repeat(localTime(2025, 3, 10, 23, 59), 10), 2, 1);  // 22:59Z
             auto after = at(repeat(localTime(2025, 3, 11, 0, 1), 10), 2, 1);   // 23:01Z, same UTC day
             after.insert(after.end(), list.begin(), list.end());
             return after;
         },
         {40, 20, {2, 20, false}, 120, 0, 0}},
        {"exactly six seconds of audio", [&] { return at({today}, 14, 6); }, {14, 6, few, 0, 1, 8}},
        {"seven seconds, fourteen words", [&] { return at({today}, 14, 7); }, {14, 7, few, 120, 1, 8}},
        {"today and yesterday", [&] { return at({yesterday, today}); }, {2, 2, few, 0, 2, 8}},
        {"across the DST change", [&] { return at({dayBefore, yesterday, today}); }, {3, 3, few, 0, 3, 1}},
        {"yesterday and the day before, none today", [&] { return at({dayBefore, yesterday}); },
         {2, 2, few, 0, 0, 1}},
        {"today from local midnight", [&] { return at({localTime(2025, 3, 31, 0, 0, 0)}); }, {1, 1, few, 0, 1, 0}},
        {"two each in hours 9 and 14",
         [&] {
             // A tie between two hours goes to the earlier one, 9, although the list, newest
             // first, begins with 14.
             return at({localTime(2025, 3, 31, 9, 10), localTime(2025, 3, 31, 9, 50), localTime(2025, 3, 31, 14),
                        localTime(2025, 3, 31, 14, 30)});
         },
         {4, 4, few, 0, 1, 9}},
        {"one more at 14:45",
         [&] {
             // The fifth entry breaks the tie, three against two, so the hour moves to 14.
             return at({localTime(2025, 3, 31, 9, 10), localTime(2025, 3, 31, 9, 50), localTime(2025, 3, 31, 14),
                        localTime(2025, 3, 31, 14, 30), localTime(2025, 3, 31, 14, 45)});
         },
         {5, 5, few, 0, 1, 14}},
        {"two at 08:00 and two at 17:00",
         [&] {
             // Here the hour that wins, 8, belongs to the later day. With the tie of 9 and 14
             // above, this shows that the hour of day decides, and neither the age of the entries
             // nor their place in the list.
             return at({localTime(2025, 3, 30, 17), localTime(2025, 3, 30, 17), localTime(2025, 3, 31, 8),
                        localTime(2025, 3, 31, 8)});
         },
         {4, 4, few, 0, 2, 8}},
    };
    RecordingStore store(dir.path(), clock.wallClock());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One store serves all the cases: replacing its list is enough, so the figures must follow
        // the current list and keep nothing from the case before.
        store.recordings = c.entries();
        EXPECT_EQ(store.totalWords(), c.expected.words);
        EXPECT_DOUBLE_EQ(store.totalAudioSeconds(), c.expected.seconds);
        EXPECT_EQ(store.usageAverages(), c.expected.averages);
        EXPECT_NEAR(store.wordsPerMinute(), c.expected.wpm, 1e-9);
        EXPECT_EQ(store.currentStreakDays(), c.expected.streak);
        EXPECT_EQ(store.mostActiveHour(), c.expected.hour);
    }
}

// The streak as the history defines it, day by day: a day counts when some entry
// lies within it, and the count goes back from today until a day without one.
int streakDayByDay(const std::vector<Recording>& recordings, TimePoint now) {
    // Steps by calendar day, not by 24 hours, so that days of 23 or 25 hours keep their true ends.
    // Each day includes its start and excludes the next one's, so an entry at midnight counts
    // once, for the day it begins. The loop ends because a finite list leaves some earlier day
    // empty. If the calendar gives no result, the count so far is returned.
    auto day = local_calendar::startOfDay(now);
    if (!day) return 0;
    int streak = 0;
    for (;;) {
        const auto next = local_calendar::addDays(*day, 1);
        if (!next) return streak;
        bool any = false;
        for (const auto& r : recordings) any = any || (*day <= r.timestamp && r.timestamp < *next);
        if (!any) return streak;
        ++streak;
        day = local_calendar::addDays(*day, -1);
        if (!day) return streak;
    }
}

TEST(RecordingStatistics, StreakMatchesTheDayByDayCount) {
    // Central Europe; Newfoundland (a half-hour offset); a zone whose clocks skip
    // midnight and repeat the hour before it; one that skips midnight and repeats it.
    const char* zones[] = {testing::kCentralEurope, "NST3:30NDT,M3.2.0,M11.1.0", "<-03>3<-02>,M10.3.0/0,M2.3.0/0",
                           "CST5CDT,M3.2.0/0,M11.1.0/1"};
    // Each entry: days before the day of "now" (negative: later), hour, minute.
    struct At {
        int daysBack, hour, minute;
    };
    // Entries of today may lie after the set time, such as 23:59 with the clock at 10:00, and
    // count all the same, since the whole day is looked at. Later days add nothing: tomorrow,
    // today twice and yesterday make 2.
    const std::vector<std::vector<At>> histories = {
        {},
        {{0, 8, 0}},
        {{1, 8, 0}},
        {{0, 0, 0}, {1, 23, 59}},
        {{0, 23, 59}, {1, 0, 0}, {2, 12, 0}},
        {{1, 12, 0}, {2, 12, 0}},                            // none today
        {{0, 9, 0}, {2, 9, 0}, {3, 9, 0}},                   // a gap yesterday
        {{-1, 9, 0}, {-3, 9, 0}},                            // only later days
        {{-1, 9, 0}, {0, 9, 0}, {0, 10, 0}, {1, 9, 0}},      // tomorrow, twice today, yesterday
        {{3, 1, 0}, {0, 1, 0}, {2, 1, 0}, {1, 1, 0}},        // any order
        {{0, 12, 0}, {0, 12, 0}, {1, 12, 0}, {1, 12, 0}},    // duplicates
    };
    // Longer runs: 40 days, 40 days with a gap at day 25, and 400 days twice a day.
    std::vector<At> forty, gapped, year;
    // With day 25 left out, days 0 to 24 remain and the streak is 25. The entries at 00:30 lie
    // close to midnight, where a wrong day length would show first.
    for (int d = 0; d < 40; ++d) {
        forty.push_back({d, 13, 30});
        if (d != 25) gapped.push_back({d, 0, 30});
    }
    // Going back 400 days passes each zone's clock changes of a whole year, in both directions.
    for (int d = 0; d < 400; ++d) {
        year.push_back({d, 7, 0});
        year.push_back({d, 22, 45});
    }
    std::vector<std::vector<At>> all = histories;
    all.push_back(forty);
    all.push_back(gapped);
    all.push_back(year);

    testing::TempDir dir;
    testing::TestClock clock;
    // The store is built once, before any time is set, and sees each later change to clock.now
    // through the clock it was given.
    RecordingStore store(dir.path(), clock.wallClock());
    for (const char* zone : zones) {
        // Set anew for each zone and before the times below, which would otherwise be turned into
        // instants under another zone.
        testing::ScopedTimeZone tz(zone);
        // Mornings, evenings and midnights, some on the days the clocks change.
        const TimePoint nows[] = {localTime(2025, 3, 31, 10),   localTime(2025, 3, 30, 0, 30),
                                  localTime(2025, 3, 9, 23, 59),  localTime(2025, 10, 26, 2, 30),
                                  localTime(2025, 11, 2, 0, 0),   localTime(2025, 10, 19, 1, 0),
                                  localTime(2026, 2, 15, 0, 30),  localTime(2025, 6, 14, 12)};
        for (const TimePoint now : nows) {
            clock.now = now;
            // The local date of now is the base from which the entries count back. It has to be
            // the local one, as the UTC date can differ near midnight.
            std::time_t t = std::chrono::system_clock::to_time_t(now);
            std::tm local{};
            localtime_r(&t, &local);
            for (size_t h = 0; h < all.size(); ++h) {
                std::vector<Recording> list;
                // The day of the month may leave its range: the 31st less 400 days is -369, and
                // one day later is 32. The test relies on localTime carrying this over into other
                // months and years.
                for (const auto& a : all[h])
                    list.push_back(testing::entry(makeRecordingId(),
                                                  localTime(local.tm_year + 1900, local.tm_mon + 1,
                                                            local.tm_mday - a.daysBack, a.hour, a.minute)));
                // Stored as listed, without the reversal that at() does, so the streak must not
                // depend on the order of the entries.
                store.recordings = list;
                EXPECT_EQ(store.currentStreakDays(), streakDayByDay(list, now))
                    << zone << ", now " << t << ", history " << h;
            }
        }
    }
    // The count itself, in Central Europe on the day after the change.
    testing::ScopedTimeZone tz(testing::kCentralEurope);
    // A fixed number, in case both ways of counting are wrong alike. The 31st, 30th and 29th
    // count, the 28th has no entry, and so the one on the 27th is not reached.
    clock.now = localTime(2025, 3, 31, 10);
    store.recordings = at({localTime(2025, 3, 31, 8), localTime(2025, 3, 30, 23, 30), localTime(2025, 3, 29, 1),
                           localTime(2025, 3, 27, 1)});
    EXPECT_EQ(store.currentStreakDays(), 3);
}

// ---- Insight texts

const std::string kSlow = "You speak very deliberately — slower than most, which can convey authority and gravitas";
// The 98 is part of the sentence and not the measured pace: 80, 90 and 100 all give this same
// text.
const std::string kPace1 =
    "You speak with the measured cadence of a celebrated civil-rights leader's best-known speech — around 98 words per "
    "minute";
const std::string kPace2 = "Your pace is close to a seasoned diplomat's — deliberate and thoughtful, like a UN address";
const std::string kPace10 =
    "You speak at auctioneer speed — genuinely in the top fraction of a percent of speaking pace";
// Serves only as input. NaN equals nothing, itself included, so it could not stand as an expected
// value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(InsightTexts, Pace) {
    // Most band edges belong to the lower band: 100 still has the first text and 100.01 the next.
    // The slow band is the exception, as 80 itself already falls to the one above. Over 400 the
    // pace is put into the sentence with its fraction cut off, so 400.7 reads 400. Infinity must
    // give no text, though it too is over 400.
    const std::pair<double, std::optional<std::string>> cases[] = {
        {50, std::nullopt},
        {-3, std::nullopt},
        {kNaN, std::nullopt},
        {kInf, std::nullopt},
        {50.5, kSlow},
        {79.9, kSlow},
        {80, kPace1},
        {90, kPace1},
        {100, kPace1},
        {100.01, kPace2},
        {150, "You speak at the pace of a TED presenter — engaging and energetic, around 150 words per minute"},
        {215, "You're in rapid-fire territory — your pace approaches a famously fast debater's speed of ~220 words per "
              "minute"},
        {400, kPace10},
        {400.7, "You speak at an extraordinary pace — 400 words per minute"},
        {1000, "You speak at an extraordinary pace — 1000 words per minute"},
    };
    for (const auto& [wpm, text] : cases) EXPECT_EQ(paceInsight(wpm), text) << wpm;
}

TEST(InsightTexts, Streak) {
    // Zero and negative streaks have no text. The fixed sentences end at 365 days; from 366 the
    // number itself is shown.
    const std::pair<int, std::optional<std::string>> cases[] = {
        {0, std::nullopt},
        {-4, std::nullopt},
        {1, "Just getting started"},
        {2, "Just getting started"},
        {3, "Building momentum"},
        {7, "A solid week-plus streak"},
        {60, "Two months strong — voice is your superpower"},
        {365, "Triple digits. You're a power user"},
        {366, "366 days and counting"},
    };
    for (const auto& [days, text] : cases) EXPECT_EQ(streakInsight(days), text) << days;
}

TEST(InsightTexts, ActiveHour) {
    // The pairs 4 and 5, and 8 and 9, sit on either side of a change of text. Numbers that are no
    // hour of the day, such as 24 and -1, still give a sentence with the number in it, as this
    // function returns a plain string and has no way to say none.
    const std::pair<int, std::string> cases[] = {
        {4, "You dictate in the deep hours — a true night owl"},
        {0, "You dictate in the deep hours — a true night owl"},
        {5, "You're an early bird — most productive before 9am"},
        {8, "You're an early bird — most productive before 9am"},
        {9, "Your voice peaks in the morning — prime working hours"},
        {13, "You dictate most around lunch — multitasking energy"},
        {16, "Afternoon is your power hour for dictation"},
        {19, "You're an end-of-day dictator — wrapping things up with voice"},
        {23, "Night owl — your best dictation happens after dark"},
        {24, "Your most active hour is 24:00"},
        {-1, "Your most active hour is -1:00"},
    };
    for (const auto& [hour, text] : cases) EXPECT_EQ(activeHourInsight(hour), text) << hour;
}

TEST(InsightTexts, Filler) {
    const std::string band1 = "Your speech is virtually filler-free — cleaner than a professional news anchor";
    // Zero is a valid rate here, unlike a pace or streak of zero. The upper edges are inclusive,
    // so 0.5 keeps the first text and 15 the last, while anything above 15, below zero or NaN
    // gives none.
    const std::pair<double, std::optional<std::string>> cases[] = {
        {0, band1},
        {0.5, band1},
        {0.51, "You use fewer filler words than most TED speakers — your speech is remarkably clean"},
        {15, "You use fillers more than average — don't worry, we're catching them all for you"},
        {15.01, std::nullopt},
        {-0.01, std::nullopt},
        {kNaN, std::nullopt},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(fillerInsight(rate), text) << rate;
}

TEST(InsightTexts, TheDashIsAnEmDashBetweenBlanksAndApostrophesArePlain) {
    // Dereferencing an empty optional is undefined, so the arguments here and below must lie in
    // ranges that have a text.
    const std::string text = *streakInsight(60);
    // Spelling out the bytes catches a dash that merely looks right in an editor, which the tables
    // above would miss if the same wrong character were in both places. The blank after \x94 also
    // ends the escape, which would take in a following hex digit.
    EXPECT_NE(text.find(" \xE2\x80\x94 "), std::string::npos);  // U+2014 in UTF-8
    EXPECT_EQ(text.find("\xE2\x80\x93"), std::string::npos);     // no en dash
    const std::string apostrophe = *fillerInsight(10);
    EXPECT_NE(apostrophe.find("don't"), std::string::npos);
    EXPECT_EQ(apostrophe.find("\xE2\x80\x99"), std::string::npos);  // no curly apostrophe
}

}  // namespace
}  // namespace vocalet
