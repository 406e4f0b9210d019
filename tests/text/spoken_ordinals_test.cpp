/*
 * Tests the ordinal step on its own: convertOrdinals writes digits only where the words around an
 * ordinal, such as a month or "floor", make it numeric. Each table row gives an input and the text
 * expected back.
 */
#include <gtest/gtest.h>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

// Tens and a unit add up, so "twenty fifth" is 20 + 5, "25th". "twenty tenth" cannot combine:
// before "floor" the "tenth" is written alone, after "June" both words stay. Idioms such as "first
// time" win over a month beside them.
TEST(SpokenOrdinals, WritesOrdinalsWhereTheContextIsNumeric) {
    expectTable(convertOrdinals, {
        {"first", "first"},
        {"the first one", "the first one"},
        {"first of all", "first of all"},
        {"the first place", "the 1st place"},
        {"the third floor", "the 3rd floor"},
        {"the twenty first century", "the 21st century"},
        {"twenty-first century", "21st century"},
        {"Ninety-Ninth floor", "99th floor"},
        {"March third", "March 3rd"},
        {"third of March", "3rd of March"},
        {"the third March", "the 3rd March"},
        {"the first time", "the first time"},
        {"first time in March", "first time in March"},
        {"first class seed", "first class seed"},
        {"Second place, again", "Second place, again"},
        {"we took second place, again", "we took 2nd place, again"},
        {"second quarter", "2nd quarter"},
        {"June twenty fifth", "June 25th"},
        {"June twenty tenth", "June twenty tenth"},
        {"the twenty tenth floor", "the twenty 10th floor"},
        {"March third.", "March 3rd."},
        {"June twenty first, and", "June 21st, and"},
        {"the twelfth grade", "the 12th grade"},
        {"the fortieth anniversary", "the 40th anniversary"},
        {"a third party vendor", "a third party vendor"},
        {"my first birthday", "my 1st birthday"},
        {"the first  day", "the 1st day"},
        // The month on both sides does not cancel an idiom twice over.
        {"March first time", "March first time"},
    });
}

// The comma rules out "21st", so "first" is judged alone, and "place" after it makes it "1st".
TEST(SpokenOrdinals, PunctuationKeepsTheTwoWordsApart) {
    expectTable(convertOrdinals, {
        // "twenty, first" would lose its comma as one ordinal.
        {"June twenty, first place", "June twenty, 1st place"},
    });
}

// Case decides whether the word is a month: "May" and "MAY" count as one, "may" does not. Ignoring
// case would turn "you may first want" into "you may 1st want".
TEST(SpokenOrdinals, LowerCaseMayIsTheVerb) {
    expectTable(convertOrdinals, {
        {"you may first want to check", "you may first want to check"},
        {"the first may be better", "the first may be better"},
        {"we may second the motion", "we may second the motion"},
        {"May first", "May 1st"},
        {"the first of May", "the 1st of May"},
        {"MAY third", "MAY 3rd"},
    });
}

}  // namespace
}  // namespace vocalet::spoken
