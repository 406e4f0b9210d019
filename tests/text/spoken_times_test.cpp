/*
 * Pins down how spoken clock times and dates become written ones, as tables of input and exact
 * output. Each table hands its rows one at a time to a single text step, so rows share no state
 * and their order doesn't matter. parseAmPm, which reads the marker of a time, is also checked
 * directly on split words. The two date steps are tested apart, not chained, so an input for
 * formatDates carries its own day suffix where one is wanted. Many rows expect their input back:
 * they mark the ordinary speech a step must leave alone.
 */
#include <gtest/gtest.h>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

TEST(SpokenTimes, WritesClockTimes) {
    expectTable(convertTimes, {
        {"", ""},
        {"noon", "12:00 PM"},
        {"  Midnight\t", "12:00 AM"},
        {"noon.", "noon."},
        {"three", "three"},
        {"at noon.", "at 12:00 PM."},
        {"by midnight, please", "by 12:00 AM, please"},
        {"quarter past three pm", "3:15 PM"},
        {"quarter past twelve", "12:15"},
        {"half past seven", "7:30"},
        {"quarter to one", "12:45"},
        {"quarter till four", "3:45"},
        {"half to three", "half to three"},
        {"it is quarter past", "it is quarter past"},
        {"ten minutes to four pm", "3:50 PM"},
        {"twenty minutes to one", "12:40"},
        {"five mins before six", "5:55"},
        {"ten minutes past four", "ten minutes past four"},
        {"three o'clock", "3:00"},
        {"three o clock", "3:00"},
        // The dot of "p.m." is the marker word's trailing punctuation and stays.
        {"eleven oclock p.m.", "11:00 PM."},
        {"three p.m.", "3:00 PM."},
        {"at three oh five", "at 3:05"},
        {"three oh five pm", "3:05 PM"},
        {"I have three oh five", "I have three oh five"},
        {"at five thirty", "at 5:30"},
        {"meet at three fifteen", "meet at 3:15"},
        {"I have three fifteen", "I have three fifteen"},
        {"three fifteen p m", "3:15 PM"},
        {"three forty five pm", "3:45 PM"},
        {"at ten forty five", "at 10:45"},
        {"around twelve fifty nine", "around 12:59"},
        {"three pm", "3:00 PM"},
        {"three pm,", "3:00 PM,"},
        {"seven a m tomorrow", "7:00 AM tomorrow"},
        {"the last word is three", "the last word is three"},
        {"thirteen pm", "thirteen pm"},
    });
}

// Punctuation ends the phrase at the word that carries it. In "at ten forty, five" the time stops
// at 10:40 and "five" stays a word, where without the comma it would be 10:45. In "at three,
// fifteen people came" the hour is left without minutes, so nothing changes.
TEST(SpokenTimes, KeepsTrailingPunctuation) {
    expectTable(convertTimes, {
        // The marker's punctuation follows the time, as it does for "three pm,".
        {"three fifteen pm,", "3:15 PM,"},
        {"three fifteen pm, then", "3:15 PM, then"},
        {"at five thirty am.", "at 5:30 AM."},
        {"quarter past three pm!", "3:15 PM!"},
        {"ten minutes to four pm?", "3:50 PM?"},
        {"three o'clock pm;", "3:00 PM;"},
        {"at three oh five pm,", "at 3:05 PM,"},
        {"at five thirty, then", "at 5:30, then"},
        // Punctuation inside the spoken phrase keeps the words apart.
        {"at three, fifteen people came", "at three, fifteen people came"},
        {"at five thirty, pm is fine", "at 5:30, pm is fine"},
        {"quarter, past three", "quarter, past three"},
        {"at ten forty, five", "at 10:40, five"},
        {"three, pm", "three, pm"},
    });
}

TEST(SpokenTimes, AmBeforeIIsTheVerb) {
    expectTable(convertTimes, {
        {"which one am I", "which one am I"},
        {"so where at nine am I going", "so where at nine am I going"},
        {"at five am, I left", "at 5:00 AM, I left"},
        {"at five am we left", "at 5:00 AM we left"},
        {"at five a.m. I left", "at 5:00 AM. I left"},
    });
    EXPECT_FALSE(parseAmPm({"am", "I"}, 0));
    // The next word is compared whole: "i'm" starts with the same letter but doesn't block the
    // marker.
    EXPECT_TRUE(parseAmPm({"am", "i'm"}, 0));
}

// The article is taken together with the quarter, or "a 3:15" would be left behind. A comma after
// "a" detaches it, and "a quarter of" names no time.
TEST(SpokenTimes, ArticleGoesWithAQuarter) {
    expectTable(convertTimes, {
        {"a quarter past three", "3:15"},
        {"at a quarter to four", "at 3:45"},
        {"A quarter past nine pm.", "9:15 PM."},
        {"a quarter of the pie", "a quarter of the pie"},
        {"a, quarter past three", "a, 3:15"},
    });
}

// The marker comes back as "AM" or "PM" however it was spelled, and wordCount tells how many words
// it spans: 1 for "P.M.", 2 for "p" then "m". An index just past the last word yields no marker.
TEST(SpokenTimes, ParsesAmPmMarkers) {
    struct Case {
        std::vector<std::string> words;
        size_t index;
        std::optional<std::string> marker;
        size_t count;
    };
    const std::vector<Case> cases = {
        {{"am"}, 0, "AM", 1},       {{"P.M."}, 0, "PM", 1},     {{"a.m"}, 0, "AM", 1},
        {{"p", "m"}, 0, "PM", 2},   {{"a", "m."}, 0, "AM", 2},  {{"x", "pm"}, 1, "PM", 1},
        {{"a"}, 0, std::nullopt, 0}, {{"pm"}, 1, std::nullopt, 0}, {{"p,", "m"}, 0, std::nullopt, 0},
        {{"apm"}, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto r = parseAmPm(c.words, c.index);
        // This must be an ASSERT: with a result but no expected marker, the code below would
        // dereference an empty optional.
        ASSERT_EQ(r.has_value(), c.marker.has_value()) << c.words[0];
        if (r) {
            EXPECT_EQ(r->marker, *c.marker);
            EXPECT_EQ(r->wordCount, c.count);
        }
    }
}

// A number gets a suffix only beside a month name, before or after it, and only as a possible day:
// 0 and 32 stay. Days 11 to 13 take "th" despite their last digit, while 22 takes "nd". A leading
// zero is dropped.
TEST(SpokenDates, AddsDaySuffixesNextToMonths) {
    expectTable(addDaySuffixes, {
        {"3", "3"},
        {"March 3", "March 3rd"},
        {"3 May", "3rd May"},
        {"March 11", "March 11th"},
        {"March 12", "March 12th"},
        {"March 13", "March 13th"},
        {"March 22", "March 22nd"},
        {"march 21.", "march 21st."},
        {"on June 1, we met", "on June 1st, we met"},
        {"March 03", "March 3rd"},
        {"Sept 3", "Sept 3"},
        {"March 32", "March 32"},
        {"March 0", "March 0"},
        {"I have 3 cats", "I have 3 cats"},
        {"March  3", "March 3rd"},
    });
}

// Two edits are covered: one "the" goes before a day "of" a named month, and a comma goes before a
// year that follows day and month. A comma already there isn't doubled, and 2150 isn't taken as a
// year. With "of" in the date no comma is added.
TEST(SpokenDates, FormatsDates) {
    expectTable(formatDates, {
        {"March", "March"},
        {"March  3rd", "March 3rd"},
        {"on the 3rd of March", "on 3rd of March"},
        {"the 21st of sept", "21st of sept"},
        {"the the 3rd of March", "the 3rd of March"},
        {"the 3rd of the month", "the 3rd of the month"},
        {"the, 3rd of March", "the, 3rd of March"},
        {"March 3rd 2024", "March 3rd, 2024"},
        {"March 3rd, 2024", "March 3rd, 2024"},
        {"March 3rd 2150", "March 3rd 2150"},
        {"the 3rd of March 2024", "3rd of March 2024"},
        {"Sept 3 2024", "Sept 3, 2024"},
        {"3rd March 2024", "3rd March, 2024"},
        {"12 dec 1999.", "12 dec, 1999."},
        {"March 32 2024", "March 32 2024"},
        // A sentence that ends on the day keeps its full stop and gets no comma.
        {"It was March 3rd. 2024 was good", "It was March 3rd. 2024 was good"},
    });
}

}  // namespace
}  // namespace vocalet::spoken
