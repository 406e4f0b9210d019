#include <gtest/gtest.h>

#include "spoken_test_table.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {
namespace {

using vocalet::testing::expectTable;

TEST(SpokenPhoneNumbers, GroupsSevenAndTenDigitRuns) {
    expectTable(convertPhoneNumbers, {
        // Fewer than seven words are never touched, even all digits.
        {"one two three four five six", "one two three four five six"},
        {"  five five  five ", "  five five  five "},
        {"call five five five one two three four", "call 555-1234"},
        {"six five zero five five five one two three four.", "650-555-1234."},
        {"Five Five Five One Two Three Four", "555-1234"},
        {"oh o zero one two three four", "000-1234"},
        // A run of another length is no phone number, and none of its digits is taken into one.
        {"one two three four five six seven eight", "one two three four five six seven eight"},
        {"four four one two three four five six seven eight nine zero",
         "four four one two three four five six seven eight nine zero"},
        {"call one one two three four five six seven eight nine zero now",
         "call one one two three four five six seven eight nine zero now"},
        {"nine nine nine one two three four five six seven eight nine zero one two three",
         "nine nine nine one two three four five six seven eight nine zero one two three"},
        {"call five five five one two three four five six", "call five five five one two three four five six"},
        {"call double nine one two three one one three four", "call double nine one two three one one three four"},
        {"it is five five five one two three four five six seven eight nine", 
         "it is five five five one two three four five six seven eight nine"},
        // Punctuation parts two runs, each judged on its own.
        {"one two three, five five five one two three four", "one two three, 555-1234"},
        {"five five five one two three four. six six six", "555-1234. six six six"},
        {"one two three four five six seven, eight", "123-4567, eight"},
        {"double oh seven is a spy", "double oh seven is a spy"},
        {"it is five five double five one two three", "it is 555-5123"},
        {"dial triple five one two three four now", "dial 555-1234 now"},
        {"say double and then five five five", "say double and then five five five"},
        // Country codes.
        {"plus four four two zero seven nine four six zero zero zero zero", "+44 207-946-0000"},
        // The code is as long as leaves a phone number after it.
        {"plus one six five zero five five five one two three four", "+1 650-555-1234"},
        {"call plus three five three one two three four five six seven now", "call +353 123-4567 now"},
        {"plus one two three four five six seven eight", "+1 234-5678"},
        {"plus plus one two three four five six seven", "plus plus 123-4567"},
        // No code length fits: "plus" stays and the digits are tried on their own.
        {"plus one two three four five six seven", "plus 123-4567"},
        {"plus one two three four five six seven eight nine", "+12 345-6789"},
        // A code is taken only where the whole rest of the run is the number.
        {"plus one two three four five six seven eight nine zero one two three four",
         "plus one two three four five six seven eight nine zero one two three four"},
        {"plus four four one two three four five six seven eight nine zero one two",
         "plus four four one two three four five six seven eight nine zero one two"},
        {"plus nothing here at all for now", "plus nothing here at all for now"},
        // Runs of spaces collapse once the step works on the words.
        {"call   five five five one two three four", "call 555-1234"},
    });
}

TEST(SpokenPhoneNumbers, PunctuationEndsTheRunAndIsKept) {
    expectTable(convertPhoneNumbers, {
        // A punctuated digit ends the run after itself.
        {"five five five one two three four, please", "555-1234, please"},
        {"one two, five five five one two three four", "one two, 555-1234"},
        // The repeated digit after "double" ends the run too rather than losing its comma.
        {"five five five one double two, three four", "five five five one double two, three four"},
        {"call five five double five, one two three four five six seven", "call five five double five, 123-4567"},
        // A digit with punctuation is not swallowed into a country code.
        {"plus one, two three four five six seven eight", "plus one, 234-5678"},
        // "Double," does not join the digit after it.
        {"five five five double, one two three four", "five five five double, one two three four"},
    });
}

TEST(SpokenNumbers, WritesCardinalsOfTwoOrMoreWords) {
    expectTable(convertNumberWords, {
        {"", ""},
        {"   ", "   "},
        {"three cats", "three cats"},
        {"twenty", "twenty"},
        {"twenty-five", "twenty-five"},
        {"million", "million"},
        {"hundred dollars", "100 dollars"},
        {"a thousand", "a 1000"},
        {"twenty five", "25"},
        {"twenty-five thousand", "25000"},
        {"fourty two", "42"},
        {"twenty fifteen", "twenty fifteen"},
        {"one hundred and five", "105"},
        {"five and six", "five and six"},
        {"two hundred and cats", "200 and cats"},
        {"three point one four", "3.14"},
        {"point five", "point five"},
        {"zero point oh five", "0.05"},
        {"twenty, five", "twenty, five"},
        {"at ten forty five", "at ten forty five"},
        {"ten forty five dollars", "ten forty five dollars"},
        {"ten eighty", "ten eighty"},
        {"one thousand two hundred", "1200"},
        {"one million two hundred thousand three hundred", "1200300"},
        {"twenty five hundred", "2500"},
        {"two crore fifty lakh", "25000000"},
        {"two thousand and twenty four was a year", "2024 was a year"},
        {"Two Hundred Thousand people.", "200000 people."},
        {"it cost five hundred, not six hundred", "it cost 500, not 600"},
        {"one hundred twenty three thousand four hundred fifty six", "123456"},
        {"about twenty five hundred dollars", "about 2500 dollars"},
        {"lots  of   space", "lots of space"},
    });
}

TEST(SpokenNumbers, RunsThatFormNoSingleNumberStayInWords) {
    expectTable(convertNumberWords, {
        // A number word that cannot combine with the next keeps the whole run in words.
        {"nineteen eighty four", "nineteen eighty four"},
        {"in nineteen eighty four we met", "in nineteen eighty four we met"},
        {"ten eighty five", "ten eighty five"},
        {"twenty twenty four", "twenty twenty four"},
        {"twenty five six", "twenty five six"},
        {"two hundred five six", "two hundred five six"},
        {"twenty-five thirty two", "twenty-five thirty two"},
        {"million five hundred", "million five hundred"},
        {"three point one four twenty", "three point one four twenty"},
        // Punctuation parts two numbers, each written on its own.
        {"nineteen, eighty four", "nineteen, 84"},
        {"twenty five, six", "25, six"},
        // "oh" is an interjection far more often than a zero.
        {"oh twenty five dollars", "oh 25 dollars"},
        // An "and" that joins nothing stays: "two hundred and five and six".
        {"two hundred and five and six", "205 and six"},
        {"two hundred and five and twenty-five", "205 and twenty-five"},
    });
}

TEST(SpokenNumbers, TooLargeNumbersStayInWords) {
    expectTable(convertNumberWords, {
        {"one billion trillion", "one billion trillion"},
        {"nine hundred trillion", "900000000000000"},
        {"five thousand billion trillion stars", "five thousand billion trillion stars"},
    });
}

TEST(SpokenNumbers, EvaluatesTokens) {
    auto n = [](int64_t v) { return NumberToken{v, false}; };
    auto m = [](int64_t v) { return NumberToken{v, true}; };
    EXPECT_EQ(evaluateNumberTokens({n(1), m(1000), n(2), m(100)}), 1200);
    EXPECT_EQ(evaluateNumberTokens({n(2), m(100), m(1000)}), 200000);
    EXPECT_EQ(evaluateNumberTokens({n(20), n(5), m(100)}), 2500);
    EXPECT_EQ(evaluateNumberTokens({n(2), m(10000000), n(50), m(100000)}), 25000000);
    EXPECT_EQ(evaluateNumberTokens({m(100)}), 100);
    EXPECT_EQ(evaluateNumberTokens({m(1000), n(5)}), 1005);
    EXPECT_EQ(evaluateNumberTokens({}), 0);
    EXPECT_EQ(evaluateNumberTokens({n(1), m(1000000000), m(1000000000000)}), std::nullopt);
}

TEST(SpokenNumbers, ParsesFromAStartIndex) {
    auto r = parseNumber({"I", "owe", "two", "hundred", "and", "five,", "friends"}, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "205");
    EXPECT_EQ(r->wordCount, 4u);
    EXPECT_EQ(r->trailingPunctuation, ",");

    r = parseNumber({"three", "point", "one", "four."}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "3.14");
    EXPECT_EQ(r->wordCount, 4u);
    EXPECT_EQ(r->trailingPunctuation, ".");

    r = parseNumber({"hundred"}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "100");

    // "and" not followed by a taken number part is not consumed.
    r = parseNumber({"two", "hundred", "and", "five", "and", "six"}, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->wordCount, 4u);

    EXPECT_FALSE(parseNumber({"twenty"}, 0));
    EXPECT_FALSE(parseNumber({"twenty-five"}, 0));
    EXPECT_FALSE(parseNumber({"million", "people"}, 0));
    EXPECT_FALSE(parseNumber({"cats"}, 0));
    EXPECT_FALSE(parseNumber({"two"}, 5));
}

TEST(SpokenNumbers, RecognisesCompoundNumberWords) {
    EXPECT_TRUE(isCompoundNumberWord("twenty-five"));
    EXPECT_TRUE(isCompoundNumberWord("fourty-two"));
    EXPECT_TRUE(isCompoundNumberWord("Ninety-Nine"));
    EXPECT_TRUE(isCompoundNumberWord("twenty--five"));
    EXPECT_FALSE(isCompoundNumberWord("twenty"));
    EXPECT_FALSE(isCompoundNumberWord("ten-five"));
    EXPECT_FALSE(isCompoundNumberWord("twenty-ten"));
    EXPECT_FALSE(isCompoundNumberWord("twenty-zero"));
    EXPECT_FALSE(isCompoundNumberWord("twenty-five-six"));
    EXPECT_FALSE(isCompoundNumberWord("well-known"));
}

TEST(SpokenPhoneNumbers, LongRunsOfDigitWordsStayWhole) {
    // A run of seven or ten digits is one number; a run of any other length stays in
    // words, none of its digits taken into a number. The sizes reach 128 KB of text.
    const size_t sizes[] = {6, 7, 8, 9, 10, 11, 16, 1000, 26215};
    for (size_t words : sizes) {
        SCOPED_TRACE(words);
        std::string input;
        for (size_t i = 0; i < words; ++i) input += i ? " five" : "five";
        const std::string expected = words == 7 ? "555-5555" : words == 10 ? "555-555-5555" : input;
        EXPECT_EQ(convertPhoneNumbers(input), expected);
    }
}

}  // namespace
}  // namespace vocalet::spoken
