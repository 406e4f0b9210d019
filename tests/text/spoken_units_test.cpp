/*
 * Pins down how spoken quantities are written, with one table per step. convertUnitNumberWords
 * turns number words before a unit into digits, convertFractions writes fractions, and
 * abbreviateUnits shortens units that follow digits. The last step therefore depends on digits
 * made earlier; the applyAll checks at the end run the steps together, while the tables run each
 * one alone.
 */
#include <gtest/gtest.h>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

// A number word is converted only when it isn't the tail of a longer spoken number: "ten forty
// five minutes" stays whole, since changing just the last word would give "ten forty 5 minutes". A
// comma ends the earlier number, so "nineteen, five minutes" converts the five. "point" joins only
// digits on both sides.
TEST(SpokenUnits, ConvertsLoneNumberWordsBeforeUnits) {
    expectTable(convertUnitNumberWords, {
        {"five minutes", "5 minutes"},
        {"Five Minutes", "5 Minutes"},
        {"25 minutes", "25 minutes"},
        {"twenty-five minutes", "twenty-five minutes"},
        {"ten forty five minutes", "ten forty five minutes"},
        {"twenty-five five minutes", "twenty-five five minutes"},
        {"five percent", "5%"},
        {"2.5 Percent", "2.5%"},
        {"5 percentage points", "5 percentage points"},
        {"ten dollars", "10 dollars"},
        {"two kilometres", "2 kilometres"},
        {"zero bytes", "0 bytes"},
        {"fourty pixels", "40 pixels"},
        {"seven square meters", "7 square meters"},
        {"three degrees celsius", "3 degrees celsius"},
        {"oh five minutes", "oh 5 minutes"},
        {"seventeen seconds", "17 seconds"},
        {"five minutes.", "5 minutes."},
        {"nineteen, five minutes later", "nineteen, 5 minutes later"},
        {"million five dollars", "million five dollars"},
        {"3 point 14", "3.14"},
        {"3 point five", "3 point five"},
        {"pi is 3 point 14 and 12 percent", "pi is 3.14 and 12%"},
        {"five minutesx", "five minutesx"},
        {"fivefive minutes", "fivefive minutes"},
    });
}

// "am" counts as a unit here, so "one am" becomes "1 am", unless "I" follows and makes it the
// verb.
TEST(SpokenUnits, AmBeforeIStaysAWord) {
    expectTable(convertUnitNumberWords, {
        {"which one am I", "which one am I"},
        {"one am", "1 am"},
        {"five AM tomorrow", "5 AM tomorrow"},
    });
}

// Fractions aren't reduced: "twelve sixteenths" stays 12/16. "and" joins a whole number to its
// fraction, as in "2 3/4". A following "of the", or "every" or "last" in front, keeps the words.
TEST(SpokenUnits, WritesFractions) {
    expectTable(convertFractions, {
        {"half", "half"},
        {"two thirds", "2/3"},
        {"a half", "1/2"},
        {"two and a half", "2 1/2"},
        {"two and three quarters", "2 3/4"},
        {"one and a half.", "1 1/2."},
        {"a third of the votes", "a third of the votes"},
        {"three quarters of the pie", "three quarters of the pie"},
        {"a quarter past the hour", "a quarter past the hour"},
        {"every two thirds", "every two thirds"},
        {"the last two quarters", "the last two quarters"},
        {"add two thirds, then stir", "add 2/3, then stir"},
        {"twelve sixteenths", "12/16"},
        {"nine hundredths", "9/100"},
        {"five cats", "five cats"},
        {"three", "three"},
        // "a" before an ordinal that goes on is its article; a number is a numerator.
        {"a fifth theory is held", "a fifth theory is held"},
        {"for a third time", "for a third time"},
        {"a third party vendor", "a third party vendor"},
        {"add a third.", "add 1/3."},
        {"add one third cup", "add 1/3 cup"},
        {"a half hour", "1/2 hour"},
        {"a quarter mile", "1/4 mile"},
    });
}

// The comma breaks the mixed number, yet "a half" after it is still converted by itself. "thirds"
// alone has no numerator and stays.
TEST(SpokenUnits, FractionWordsWithPunctuationStayApart) {
    expectTable(convertFractions, {
        {"two, thirds", "two, thirds"},
        {"two and, a half", "two and, 1/2"},
        {"two, and a half", "two, and 1/2"},
    });
}

// The whole compound must be matched before its first word, or "miles per hour" would never reach
// "mph". A unit also has to end at a word boundary, which keeps "meterstick" intact.
TEST(SpokenUnits, AbbreviatesUnitsAfterDigits) {
    expectTable(abbreviateUnits, {
        {"5 kilometers", "5 km"},
        {"20 degrees celsius", "20 °C"},
        {"100 degrees Fahrenheit", "100 °F"},
        {"5 miles per hour", "5 mph"},
        {"5 square meters", "5 m²"},
        {"2.5 cubic feet", "2.5 ft³"},
        {"5 pounds", "5 lbs"},
        {"5 meters", "5 m"},
        {"5 Meters", "5 m"},
        {"5 meter.", "5 m."},
        {"2 kilometres", "2 kilometres"},
        {"10 seconds", "10 seconds"},
        {"3 nautical miles", "3 nmi"},
        {"3 kilocalories", "3 kcal"},
        {"8 ohms", "8 Ω"},
        {"500 milliseconds", "500 ms"},
        {"60 beats per minute", "60 BPM"},
        {"5 meterstick", "5 meterstick"},
        {"run 5 kilometers and lift 20 kilograms", "run 5 km and lift 20 kg"},
    });
}

// The spoken form decides between "lb" and "lbs", not the number: "a 5 pound bag" gives "5 lb".
TEST(SpokenUnits, SingularUnitsStaySingular) {
    expectTable(abbreviateUnits, {
        {"1 pound", "1 lb"},
        {"a 5 pound bag", "a 5 lb bag"},
        {"2 pounds", "2 lbs"},
        {"1 Pound.", "1 lb."},
    });
    // Through the whole chain: "one pound" -> "1 pound" -> "1 lb".
    EXPECT_EQ(applyAll("one pound"), "1 lb");
    EXPECT_EQ(applyAll("five pounds"), "5 lbs");
}

}  // namespace
}  // namespace vocalet::spoken
