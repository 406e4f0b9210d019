// Spoken digits, spelled letters and whole number runs, each step alone and
// inside the full cleanup pass with the shipped resource files in every
// context: a run of number words is written whole or left whole, and no digit,
// letter or word the user said is dropped (two-letter words, names and acronyms
// beside a repeated word, words written in capitals, repeated digits).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "text/spoken_forms.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;

struct RunCase {
    std::string input;
    std::string step;     // the step alone
    std::string cleaned;  // the full cleanup pass, the same in every context
};

class SpokenRuns : public ::testing::Test {
protected:
    void SetUp() override {
        testing::useFixtureWordList();
        LogCapture quiet;
        processor_ = std::make_unique<TextProcessor>(testing::shippedProcessor());
    }

    void expectRuns(const std::function<std::string(const std::string&)>& step, const std::vector<RunCase>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(step(c.input), c.step) << "step alone: " << c.input;
            expectCleaned(c.input, c.cleaned);
        }
    }

    // Rows for the rules of the cleanup pass's word loop, which no step runs alone.
    void expectCleaned(const std::vector<std::pair<std::string, std::string>>& cases) {
        for (const auto& [input, cleaned] : cases) expectCleaned(input, cleaned);
    }

    void expectCleaned(const std::string& input, const std::string& cleaned) {
        for (C context : {C::prose, C::code, C::chat})
            EXPECT_EQ(processor_->process(input, context), cleaned)
                << "context " << static_cast<int>(context) << ": " << input;
    }

    std::unique_ptr<TextProcessor> processor_;
};

TEST_F(SpokenRuns, RepeatedPhrasesKeepSpokenDigitsAndLetters) {
    expectRuns(TextProcessor::removeRepeatedPhrases, {
        {"call me at five five five one two one two", "call me at five five five one two one two",
         "call me at 555-1212"},
        {"the pin is one two one two", "the pin is one two one two", "the pin is one two one two"},
        {"room four oh four oh", "room four oh four oh", "room four oh four oh"},
        {"the code is a b a b", "the code is a b a b", "the code is a b a b"},
        {"the total was 12 15 12 15", "the total was 12 15 12 15", "the total was 12 15 12 15"},
        // Ordinary restarts still go.
        {"I think I think we should", "I think we should", "I think we should"},
        {"go to the go to the store", "go to the store", "go to the store"},
        {"oh no oh no", "oh no", "oh no"},
        // One letter said again and again is spelled, not restarted.
        {"the code is x x x x", "the code is x x x x", "the code is x x x x"},
        {"type b b b b now", "type b b b b now", "type b b b b now"},
    });
}

TEST_F(SpokenRuns, CleanupLoopKeepsSpokenDigitsAndLetters) {
    expectCleaned({
        {"the pin is one one one one", "the pin is one one one one"},
        {"it was ten ten ten", "it was ten ten ten"},
        {"spell it k a t e", "spell it k a t e"},
        {"spell it k a t e each time", "spell it k a t e each time"},
        {"I said b e e for bee", "I said b e e for bee"},
        {"room four oh two is free", "room four oh two is free"},
        {"dial 5 5 5 now please", "dial 5 5 5 now please"},
        // Ordinary doubles, stray letters and fragments still go.
        {"i i think the the cat", "i think the cat"},
        {"he w went home now", "he went home now"},
        {"very very very good", "very very good"},
        // A repeated spelled letter stays whole; only "a" and "I" stutter.
        {"go to w w w dot example dot com", "go to w w w dot example dot com"},
        {"press x x x to skip", "press x x x to skip"},
        {"the grade was b b", "the grade was b b"},
        {"visit w w w dot example dot co dot uk", "visit w w w dot example dot co dot uk"},
        {"I I think it is a a good one", "I think it is a good one"},
        {"p p p please sign here", "please sign here"},
    });
}

TEST_F(SpokenRuns, FalseStartsAndTruncatedWordsKeepSpokenDigitsAndLetters) {
    // Alone, each of the two steps keeps the letter or digit run.
    EXPECT_EQ(TextProcessor::removeFalseStarts("spell it k a t e each"), "spell it k a t e each");
    EXPECT_EQ(TextProcessor::removeFalseStarts("th the cat"), "the cat");
    EXPECT_EQ(TextProcessor::removeFalseStarts("press x x x to skip"), "press x x x to skip");
    EXPECT_EQ(TextProcessor::removeTruncatedWords("four fourteen six sixty"), "four fourteen six sixty");
}

TEST_F(SpokenRuns, PhoneRunsNeverRestartInsideADoubleGroup) {
    expectRuns(spoken::convertPhoneNumbers, {
        // Nine digits: no phone number, and none of the digits is taken into one.
        {"call double nine one two three one one three four", "call double nine one two three one one three four",
         "call double nine one two three one one three four"},
        // Restarting after "triple" would leave "triple 512-3456"; the run stays whole in words.
        {"say triple five one two three four five six", "say triple five one two three four five six",
         "say triple five one two three four five six"},
        {"it is five five double five one two three", "it is 555-5123", "it is 555-5123"},
    });
}

TEST_F(SpokenRuns, DigitRunsAreGroupedWholeOrNotAtAll) {
    expectRuns(spoken::convertPhoneNumbers, {
        {"four four one two three four five six seven eight nine zero",
         "four four one two three four five six seven eight nine zero",
         "four four one two three four five six seven eight nine zero"},
        {"the code is one two three four five six seven eight", "the code is one two three four five six seven eight",
         "the code is one two three four five six seven eight"},
        {"one two three four five six seven eight dollars", "one two three four five six seven eight dollars",
         "one two three four five six seven eight dollars"},
        {"one two three four five six seven eight nine zero one percent",
         "one two three four five six seven eight nine zero one percent",
         "one two three four five six seven eight nine zero one percent"},
        {"it weighs one two three four five six seven eight nine kilograms",
         "it weighs one two three four five six seven eight nine kilograms",
         "it weighs one two three four five six seven eight nine kilograms"},
        {"call triple five one two three four five six seven eight",
         "call triple five one two three four five six seven eight",
         "call triple five one two three four five six seven eight"},
        // Exactly seven or ten digits are still a phone number.
        {"call one two three four five six seven eight nine zero", "call 123-456-7890", "call 123-456-7890"},
        {"call triple five one two three four", "call 555-1234", "call 555-1234"},
    });
}

TEST_F(SpokenRuns, DecimalsWithOhBeforeAUnitStayWhole) {
    expectRuns(spoken::convertUnitNumberWords, {
        {"point five o six dollars", "point five o six dollars", "point five o six dollars"},
        {"point o five meters", "point o five meters", "point o five meters"},
        {"it grew by point oh five percent", "it grew by point oh five percent", "it grew by point oh five percent"},
        {"point five oh six dollars", "point five oh six dollars", "point five oh six dollars"},
        {"point o o five meters", "point o o five meters", "point o o five meters"},
        {"five o six dollars", "five o six dollars", "five o six dollars"},
        // A number of several words after the zero stays in words too.
        {"point o twenty five dollars", "point o twenty five dollars", "point o twenty five dollars"},
        {"one o twenty five dollars", "one o twenty five dollars", "one o twenty five dollars"},
        {"point oh oh two hundred meters", "point oh oh two hundred meters", "point oh oh two hundred meters"},
        // With a whole part the decimal is read whole, "o" and all.
        {"three point o five meters", "three point o five meters", "3.05 m"},
        {"three point five o six dollars", "three point five o six dollars", "$3.506"},
        {"zero point oh five percent", "zero point oh five percent", "0.05%"},
        {"twelve point five o dollars", "twelve point five o dollars", "$12.50"},
    });
}

TEST_F(SpokenRuns, OrdinalsAboveNinetyNineAreOneNumber) {
    expectRuns(spoken::convertNumberWords, {
        {"the one hundred twenty first day", "the 121st day", "the 121st day"},
        {"on the two hundred fifth floor", "on the 205th floor", "on the 205th floor"},
        {"the one thousand two hundred thirtieth visitor", "the 1230th visitor", "the 1230th visitor"},
        {"the one hundred twenty-second time", "the 122nd time", "the 122nd time"},
        {"the one hundred eleventh run", "the 111th run", "the 111th run"},
        {"a hundred third attempt", "a 103rd attempt", "a 103rd attempt"},
        // "and" after a multiplier joins the ordinal too.
        {"the one hundred and fifth visitor", "the 105th visitor", "the 105th visitor"},
        {"the one thousand and first night", "the 1001st night", "the 1001st night"},
        {"the two hundred and thirtieth day", "the 230th day", "the 230th day"},
        {"one hundred and twenty first", "121st", "121st"},
        {"one hundred and twenty-first.", "121st.", "121st."},
        {"a hundred and second try", "a 102nd try", "a 102nd try"},
        {"two thousand and eleventh", "2011th", "2011th"},
        {"one thousand two hundred and third", "1203rd", "1203rd"},
        {"one hundred and fifth, then", "105th, then", "105th, then"},
        // An ordinal no smaller than the multiplier, a break or no ordinal: no joined ordinal.
        {"one hundred, and fifth", "100, and fifth", "100, and fifth"},
        {"one hundred and five", "105", "105"},
        {"two hundred and cats", "200 and cats", "200 and cats"},
        // Ordinals below a hundred keep their own step and its scoring.
        {"the twenty first century", "the twenty first century", "the 21st century"},
        {"for the first time", "for the first time", "for the first time"},
        {"the first one hundred people", "the first 100 people", "the first 100 people"},
    });
}

TEST_F(SpokenRuns, ScaleWords) {
    expectRuns(spoken::convertNumberWords, {
        // Plural scale words end the run, which then stays in words.
        {"three billion forty millions", "three billion forty millions", "three billion forty millions"},
        {"two hundred thousands of them", "two hundred thousands of them", "two hundred thousands of them"},
        {"thousands of people", "thousands of people", "thousands of people"},
        // Quadrillion and quintillion while the value fits 64 bits.
        {"two quadrillion five hundred trillion", "2500000000000000", "2500000000000000"},
        {"nine quintillion", "9000000000000000000", "9000000000000000000"},
        {"ten quintillion", "ten quintillion", "ten quintillion"},
        {"one quadrillion quintillion", "one quadrillion quintillion", "one quadrillion quintillion"},
    });
}

TEST_F(SpokenRuns, DecimalPoints) {
    expectRuns(spoken::convertNumberWords, {
        {"three point o five", "3.05", "3.05"},
        {"twelve point five o", "12.50", "12.50"},
        {"zero point oh five", "0.05", "0.05"},
        // Without a whole part the run stays in words whole, whatever follows.
        {"point five", "point five", "point five"},
        {"point twenty five", "point twenty five", "point twenty five"},
        {"three point twenty five", "three point twenty five", "three point twenty five"},
        // A scale word after a decimal stays a word.
        {"about one point five billion people", "about 1.5 billion people", "about 1.5 billion people"},
        {"three point two million", "3.2 million", "3.2 million"},
        {"zero point seven five trillion.", "0.75 trillion.", "0.75 trillion."},
        {"two point five thousand", "2.5 thousand", "2.5 thousand"},
        {"one point two crore", "1.2 crore", "1.2 crore"},
        {"twenty three point five million, roughly", "23.5 million, roughly", "23.5 million, roughly"},
        // Hundreds, a run that goes on, or no whole part: the words stay.
        {"two point five hundred", "two point five hundred", "two point five hundred"},
        {"three point two million five hundred", "three point two million five hundred",
         "three point two million five hundred"},
        {"point five million", "point five million", "point five million"},
    });
}

TEST_F(SpokenRuns, PointWithoutAWholePartInUnitsPercentagesAndMoney) {
    expectRuns(spoken::convertUnitNumberWords, {
        {"it grew by point five percent", "it grew by point five percent", "it grew by point five percent"},
        {"it costs point five dollars", "it costs point five dollars", "it costs point five dollars"},
        {"a point five kilometers walk", "a point five kilometers walk", "a point five kilometers walk"},
        {"it grew by point twenty five percent", "it grew by point twenty five percent",
         "it grew by point twenty five percent"},
        // With digits before the point the quantity is written whole.
        {"3 point five percent", "3.5%", "3.5%"},
        {"it grew by three point five percent", "it grew by three point five percent", "it grew by 3.5%"},
        {"it grew by five percent", "it grew by 5%", "it grew by 5%"},
    });
}

TEST_F(SpokenRuns, DollarsAndCentsWithoutAnd) {
    expectRuns(spoken::convertCurrency, {
        {"29 dollars 50 cents", "$29.50", "$29.50"},
        {"twenty nine dollars fifty cents", "twenty nine dollars fifty cents", "$29.50"},
        {"twenty nine dollars and fifty cents", "twenty nine dollars and fifty cents", "$29.50"},
        {"5 euros 5 cents", "€5.05", "€5.05"},
        {"100 rupees 50 paise", "₹100.50", "₹100.50"},
        {"5 dollars 125 cents", "$5 125 cents", "$5 125 cents"},
    });
}

TEST_F(SpokenRuns, AmountsWithBareHundredths) {
    expectRuns(spoken::convertCurrency, {
        {"it cost seven dollars twenty five", "it cost seven dollars twenty five", "it cost $7.25"},
        {"it cost 7 dollars 25", "it cost $7.25", "it cost $7.25"},
        {"7 dollars 5 for the ticket", "$7.05 for the ticket", "$7.05 for the ticket"},
        {"that is twenty dollars fifty, thanks", "that is twenty dollars fifty, thanks", "that is $20.50, thanks"},
        {"ten dollars forty five each", "ten dollars forty five each", "$10.45 each"},
        {"it was 3 dollars twenty-five", "it was $3.25", "it was $3.25"},
        {"one dollar five", "$1.05", "$1.05"},
        {"a one dollar coin", "a $1 coin", "a $1 coin"},
        {"1 dollar 99.", "$1.99.", "$1.99."},
        {"lunch was ten euros fifty each", "lunch was ten euros fifty each", "lunch was €10.50 each"},
        {"one euro twenty", "€1.20", "€1.20"},
        {"I paid 25 rupees 50", "I paid ₹25.50", "I paid ₹25.50"},
        {"25 british pounds 50", "£25.50", "£25.50"},
        {"3 pounds sterling 20", "£3.20", "£3.20"},
        // A number after the amount that counts something, or too large: two amounts.
        {"I paid five dollars ten years ago", "I paid five dollars ten years ago", "I paid $5 ten years ago"},
        {"it was seven dollars twenty five minutes ago", "it was seven dollars twenty five minutes ago",
         "it was $7 25 minutes ago"},
        {"5 dollars 10 people", "$5 10 people", "$5 10 people"},
        {"5 dollars 125", "$5 125", "$5 125"},
        {"5 dollars 10%", "$5 10%", "$5 10%"},
        {"5 yen 20", "¥5 20", "¥5 20"},
        {"twenty-one dollar", "twenty-one dollar", "twenty-one dollar"},
        {"1.5 dollars 25", "$1.5 25", "$1.5 25"},
    });
}

TEST_F(SpokenRuns, ScaledAmountsKeepTheScaleWord) {
    expectRuns(spoken::convertCurrency, {
        {"the fund raised three point two million dollars", "the fund raised three point two million dollars",
         "the fund raised $3.2 million"},
        {"it raised 3.2 million dollars.", "it raised $3.2 million.", "it raised $3.2 million."},
        {"a loss of four point seven five billion dollars", "a loss of four point seven five billion dollars",
         "a loss of $4.75 billion"},
        {"a budget of two point five thousand euros", "a budget of two point five thousand euros",
         "a budget of €2.5 thousand"},
        {"sales of 1.2 trillion yen", "sales of ¥1.2 trillion", "sales of ¥1.2 trillion"},
        {"worth three point five crore rupees", "worth three point five crore rupees", "worth ₹3.5 crore"},
        {"5 million british pounds", "£5 million", "£5 million"},
        {"$2 billion dollars", "$2 billion", "$2 billion"},
        // Whole numbers of two words or more are written in digits as before.
        {"three million dollars", "three million dollars", "$3000000"},
    });
}

TEST_F(SpokenRuns, ATimeNeverTakesTheEndOfARunOrADecimal) {
    expectRuns(spoken::convertTimes, {
        {"one two three four five six seven eight pm", "one two three four five six seven eight pm",
         "one two three four five six seven eight pm"},
        {"point five o six pm", "point five o six pm", "point five o six pm"},
        {"it is point oh five am", "it is point oh five am", "it is point oh five am"},
        {"room one four oh six pm", "room one four oh six pm", "room one four oh six pm"},
        // A time of its own is still read.
        {"three oh five pm", "3:05 PM", "3:05 PM"},
        {"call at five o six pm", "call at 5:06 PM", "call at 5:06 PM"},
        {"between two and three pm", "between two and 3:00 PM", "between two and 3:00 PM"},
        {"it is ten ten pm", "it is 10:10 PM", "it is 10:10 PM"},
    });
}

TEST_F(SpokenRuns, AFractionNeverTakesTheEndOfARunOrADecimal) {
    expectRuns(spoken::convertFractions, {
        {"one two three four thirds", "one two three four thirds", "one two three four thirds"},
        {"point five thirds", "point five thirds", "point five thirds"},
        {"point o two thirds", "point o two thirds", "point o two thirds"},
        {"point oh two thirds", "point oh two thirds", "point oh two thirds"},
        {"oh two thirds", "oh 2/3", "oh 2/3"},
        // A fraction of its own is still written.
        {"add two thirds of a cup", "add two thirds of a cup", "add two thirds of a cup"},
        {"add two thirds", "add 2/3", "add 2/3"},
        {"two and three quarters", "2 3/4", "2 3/4"},
    });
}

TEST_F(SpokenRuns, MinutesToAnHourWithAMarker) {
    expectRuns(spoken::convertTimes, {
        {"set the alarm for ten to eleven pm", "set the alarm for 10:50 PM", "set the alarm for 10:50 PM"},
        {"meet at five to six a.m.", "meet at 5:55 AM.", "meet at 5:55 AM."},
        {"lunch at twenty to one pm", "lunch at 12:40 PM", "lunch at 12:40 PM"},
        {"see you at a quarter to four", "see you at 3:45", "see you at 3:45"},
        // A range stays a range.
        {"open from ten to eleven pm", "open from ten to 11:00 PM", "open from ten to 11:00 PM"},
        {"ten to eleven people", "ten to eleven people", "ten to eleven people"},
    });
}

TEST_F(SpokenRuns, TheUnitMmOutlivesTheFormattingPass) {
    struct Case {
        std::string input, prose, chat;
    };
    const std::vector<Case> cases = {
        {"the nut is ten millimeters", "The nut is 10 mm.", "The nut is 10 mm"},
        {"the bolt is 8 millimeters.", "The bolt is 8 mm.", "The bolt is 8 mm"},
        {"I think so mm", "I think so.", "I think so"},
        {"that is right hmm", "That is right.", "That is right"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processor_->applyFormatting(processor_->process(c.input, C::prose), C::prose), c.prose) << c.input;
        EXPECT_EQ(processor_->applyFormatting(processor_->process(c.input, C::chat), C::chat), c.chat) << c.input;
    }
    EXPECT_EQ(TextProcessor::removeInterjections("10 mm"), "10 mm");
    EXPECT_EQ(TextProcessor::removeInterjections("well mm"), "well");
    // After an amount or a clock time it is a hum.
    EXPECT_EQ(TextProcessor::removeInterjections("it cost $65 mm"), "it cost $65");
    EXPECT_EQ(TextProcessor::removeInterjections("meet at 5:00 mm"), "meet at 5:00");
    EXPECT_EQ(TextProcessor::removeInterjections("a 2.5 mm"), "a 2.5 mm");
    // After every written number, a range, a sign or a size among them, it is the unit.
    for (const std::string number : {"10-12", "24-70", "1.5-2", "2x3", "-5", "\u00B10.1", "~5", "3/4", "1,200"})
        EXPECT_EQ(TextProcessor::removeInterjections("a gap of " + number + " mm"), "a gap of " + number + " mm");
    EXPECT_EQ(TextProcessor::removeInterjections("a gap of 10-12 mm."), "a gap of 10-12 mm.");
    // After a word that is no number, a percentage or a price it is a hum.
    for (const std::string word : {"it", "$65", "\u20AC20", "5%", "5:00", "10:30-11:00"})
        EXPECT_EQ(TextProcessor::removeInterjections("see " + word + " mm"), "see " + word) << word;
}

TEST_F(SpokenRuns, TwoLetterWordsBesideARepeatedWord) {
    expectCleaned({
        // Acronyms and names: a word with a capital letter is never a cut-off start.
        {"move the TV to the other room", "move the TV to the other room"},
        {"I sent it to HR and to legal", "I sent it to HR and to legal"},
        {"the QA team and the PR team met", "the QA team and the PR team met"},
        {"my ID and my badge", "my ID and my badge"},
        {"a CT scan and a MRI scan", "a CT scan and a MRI scan"},
        {"I talked to Dr. Smith to ask about it", "I talked to Dr. Smith to ask about it"},
        {"we met Jo and Al at the office and Jo left", "we met Jo and Al at the office and Jo left"},
        {"the meeting at 12:00 PM is at 12:00 PM", "the meeting at 12:00 PM is at 12:00 PM"},
        // In lower case: a known word, or one no neighbour begins with, stays.
        {"we paid the ad fee and the ad ran", "we paid the ad fee and the ad ran"},
        {"the tv is on the tv stand", "the tv is on the tv stand"},
        // A cut-off start is still dropped, before or after the word it starts.
        {"the th the cat", "the cat"},
        {"we met the theme th and the theme", "we met the theme and the theme"},
    });
}

TEST_F(SpokenRuns, WordsWrittenInCapitalsAreNoDisfluency) {
    expectRuns(TextProcessor::removeRepeatedPhrases, {
        // "ER" is no filler, and a copy of a phrase in other case is no restart.
        {"the ER was busy er the ER was full", "the ER was busy er the ER was full", "the ER was busy the ER was full"},
        {"er we moved ER we moved", "er we moved ER we moved", "we moved ER we moved"},
        {"we moved ER we moved er", "we moved ER we moved er", "we moved ER we moved"},
        {"move the ER um the er nineteen percent", "move the ER um the er nineteen percent",
         "move the ER the 19%"},
        {"we took the TV the TV to the shop", "we took the TV to the shop", "we took the TV to the shop"},
    });
    // A capitalised short word that the next word begins with is a name, not a false start.
    EXPECT_EQ(TextProcessor::removeFalseStarts("I met Jo Johnson today"), "I met Jo Johnson today");
    EXPECT_EQ(TextProcessor::removeFalseStarts("I met jo johnson today"), "I met johnson today");
    EXPECT_EQ(TextProcessor::removeTruncatedWords("the CT CTA scan"), "the CT CTA scan");
}

TEST_F(SpokenRuns, RepeatedDigitsAreWhatWasSaid) {
    expectRuns(TextProcessor::removeRepeatedPhrases, {
        {"my number is double nine double nine three", "my number is double nine double nine three",
         "my number is double nine double nine three"},
        {"triple two triple two", "triple two triple two", "triple two triple two"},
        {"double nine double nine double nine", "double nine double nine double nine",
         "double nine double nine double nine"},
        {"the pin is double o double o seven", "the pin is double o double o seven",
         "the pin is double o double o seven"},
        {"it is double oh double oh", "it is double oh double oh", "it is double oh double oh"},
        {"six triple oh oh oh", "six triple oh oh oh", "six triple oh oh oh"},
        {"the code is triple oh oh oh", "the code is triple oh oh oh", "the code is triple oh oh oh"},
        {"the code is two hundred two hundred", "the code is two hundred two hundred",
         "the code is two hundred two hundred"},
        // Fillers and restarts around them still go.
        {"double nine um double nine three", "double nine um double nine three", "double nine double nine three"},
        {"I think I think it is triple two triple two", "I think it is triple two triple two",
         "I think it is triple two triple two"},
        // A pair said again around a number that stays is said as a whole.
        {"the five the five", "the five the five", "the five the five"},
        {"for the quarter past five the quarter past five", "for the quarter past five the quarter past five",
         "for the 5:15 the 5:15"},
        // Seven digits with the repeats are a phone number.
        {"double nine double nine three one two", "double nine double nine three one two", "999-9312"},
    });
    // A number said twice is two numbers, never their sum.
    expectRuns(spoken::convertNumberWords, {
        {"two thousand three thousand", "two thousand three thousand", "two thousand three thousand"},
        {"five hundred six hundred", "five hundred six hundred", "five hundred six hundred"},
        {"one million two hundred thousand three hundred", "1200300", "1200300"},
        {"twenty five hundred", "2500", "2500"},
    });
}

TEST_F(SpokenRuns, ATimeIsNeverReadOutOfADigitRun) {
    expectRuns(spoken::convertTimes, {
        {"call me at nine one one", "call me at nine one one", "call me at nine one one"},
        {"call me at five five five one two three four five", "call me at five five five one two three four five",
         "call me at five five five one two three four five"},
        {"at one two three four five six seven eight", "at one two three four five six seven eight",
         "at one two three four five six seven eight"},
        {"at nine one one pm", "at nine one one pm", "at nine one one pm"},
        {"at seven o three one", "at seven o three one", "at seven o three one"},
        {"around nine oh two seven", "around nine oh two seven", "around nine oh two seven"},
        {"quarter past three four five", "quarter past three four five", "quarter past three four five"},
        {"call double five thirty pm", "call double five thirty pm", "call double five thirty pm"},
        // A run that is all of a time is read.
        {"at nine one", "at 9:01", "at 9:01"},
        {"around nine oh eight", "around 9:08", "around 9:08"},
        {"meet at five thirty five", "meet at 5:35", "meet at 5:35"},
        {"meet at three oh five pm", "meet at 3:05 PM", "meet at 3:05 PM"},
        {"quarter past three", "3:15", "3:15"},
    });
}

TEST_F(SpokenRuns, NoOtherStepTakesTheEndOfADigitRun) {
    expectRuns(spoken::convertUnitNumberWords, {
        {"nine one one dollars", "nine one one dollars", "nine one one dollars"},
        {"double nine kilometers", "double nine kilometers", "double nine kilometers"},
        {"triple five percent", "triple five percent", "triple five percent"},
        {"nine kilometers", "9 kilometers", "9 km"},
    });
    expectRuns(spoken::convertFractions, {
        {"double two thirds", "double two thirds", "double two thirds"},
        {"two thirds", "2/3", "2/3"},
    });
}

TEST_F(SpokenRuns, AZeroAfterANumberOfSeveralWords) {
    expectRuns(spoken::convertNumberWords, {
        {"two hundred o five", "205", "205"},
        {"the year two thousand o five", "the year 2005", "the year 2005"},
        {"room two hundred o six", "room 206", "room 206"},
        {"one thousand o one", "1001", "1001"},
        {"two hundred oh five", "205", "205"},
        {"five hundred o five kilometers", "505 kilometers", "505 km"},
        {"two hundred o five dollars", "205 dollars", "$205"},
        {"it was two thousand o nine.", "it was 2009.", "it was 2009."},
        // Anything that does not end with one digit after the zero stays in words whole.
        {"two thousand o twelve", "two thousand o twelve", "two thousand o twelve"},
        {"two hundred o five six", "two hundred o five six", "two hundred o five six"},
        {"twenty five o six", "twenty five o six", "twenty five o six"},
        {"two hundred o twenty five", "two hundred o twenty five", "two hundred o twenty five"},
        // A comma ends the number before the zero; a lone zero is a word.
        {"two hundred o, five", "200 o, five", "200 o, five"},
        {"two hundred oh", "200 oh", "200 oh"},
    });
}

TEST_F(SpokenRuns, AmountsCountedByAWordOfQuantityStayInWords) {
    expectRuns(spoken::convertNumberWords, {
        {"it cost a few hundred dollars", "it cost a few hundred dollars", "it cost a few hundred dollars"},
        {"we need a couple hundred dollars", "we need a couple hundred dollars", "we need a couple hundred dollars"},
        {"several thousand people came", "several thousand people came", "several thousand people came"},
        {"a few thousand steps", "a few thousand steps", "a few thousand steps"},
        {"a couple hundred km", "a couple hundred km", "a couple hundred km"},
        {"a couple of hundred euros", "a couple of hundred euros", "a couple of hundred euros"},
        {"quite a few thousand euros", "quite a few thousand euros", "quite a few thousand euros"},
        {"a good few hundred meters", "a good few hundred meters", "a good few hundred meters"},
        {"every few hundred kilometers", "every few hundred kilometers", "every few hundred kilometers"},
        {"many thousand years ago", "many thousand years ago", "many thousand years ago"},
        {"some hundred people", "some hundred people", "some hundred people"},
        {"a few dozen thousand fans", "a few dozen thousand fans", "a few dozen thousand fans"},
        {"countless thousand stars", "countless thousand stars", "countless thousand stars"},
        {"umpteen hundred times", "umpteen hundred times", "umpteen hundred times"},
        {"multiple thousand rows", "multiple thousand rows", "multiple thousand rows"},
        // The whole run stays, with what it goes on to.
        {"a few hundred thousand dollars", "a few hundred thousand dollars", "a few hundred thousand dollars"},
        {"several hundred fifty dollars", "several hundred fifty dollars", "several hundred fifty dollars"},
        {"a few hundred and five dollars", "a few hundred and five dollars", "a few hundred and five dollars"},
        {"a few thousand o five dollars", "a few thousand o five dollars", "a few thousand o five dollars"},
        {"a few hundred and fifth", "a few hundred and fifth", "a few hundred and fifth"},
        {"several hundred point five", "several hundred point five", "several hundred point five"},
        // As the recogniser writes it, capitals and punctuation and all.
        {"It cost a few hundred dollars.", "It cost a few hundred dollars.", "It cost a few hundred dollars."},
        {"Several thousand people came.", "Several thousand people came.", "Several thousand people came."},
        {"A couple of hundred euros, maybe.", "A couple of hundred euros, maybe.",
         "A couple of hundred euros, maybe."},
        {"We walked a few thousand steps!", "We walked a few thousand steps!", "We walked a few thousand steps!"},
        // A number that is said is written as before.
        {"hundred dollars", "100 dollars", "$100"},
        {"a thousand", "a 1000", "a 1000"},
        {"a hundred dollars", "a 100 dollars", "a $100"},
        {"two hundred dollars", "200 dollars", "$200"},
        {"some two hundred people", "some 200 people", "some 200 people"},
        {"a few two thousand", "a few 2000", "a few 2000"},
        // A break between the word of quantity and the scale word, or another word
        // before "of": the scale word is a number of its own.
        {"a few, hundred dollars", "a few, 100 dollars", "a few, $100"},
        {"a lot of hundred dollars", "a lot of 100 dollars", "a lot of $100"},
        // A plural scale word or a scale of a million and more alone stays in words already.
        {"a few hundreds", "a few hundreds", "a few hundreds"},
        {"a few million dollars", "a few million dollars", "a few million dollars"},
    });
    // Formatted as a dictation ends, the amount is still the words said.
    const std::vector<std::pair<std::string, std::string>> formatted = {
        {"it cost a few hundred dollars", "It cost a few hundred dollars."},
        {"we need a couple hundred dollars", "We need a couple hundred dollars."},
        {"several thousand people came", "Several thousand people came."},
        {"two hundred dollars", "$200."},
    };
    for (const auto& [input, prose] : formatted)
        EXPECT_EQ(processor_->applyFormatting(processor_->process(input, C::prose), C::prose), prose) << input;
}

TEST_F(SpokenRuns, TheLastWordOfARunKeptInWordsIsNoAmountOfItsOwn) {
    // A number word after "and" and a multiplier the number step left in words.
    expectRuns(spoken::convertUnitNumberWords, {
        {"a few hundred and five dollars", "a few hundred and five dollars", "a few hundred and five dollars"},
        {"several thousand and ten kilometers", "several thousand and ten kilometers",
         "several thousand and ten kilometers"},
        {"two hundred two hundred and five kilometers", "two hundred two hundred and five kilometers",
         "two hundred two hundred and five kilometers"},
        // "and" after anything else, or a break: an amount of its own.
        {"two and five dollars", "two and 5 dollars", "two and $5"},
        {"thousands and five dollars", "thousands and 5 dollars", "thousands and $5"},
        {"a few hundred, five dollars", "a few hundred, 5 dollars", "a few hundred, $5"},
        {"a few hundred and, five dollars", "a few hundred and, 5 dollars", "a few hundred and, $5"},
    });
    // "one" before a singular currency word.
    expectRuns(spoken::convertCurrency, {
        {"a few hundred and one dollar", "a few hundred and one dollar", "a few hundred and one dollar"},
        {"nine one dollar", "nine one dollar", "nine one dollar"},
        {"point one dollar", "point one dollar", "point one dollar"},
        {"two o one euro", "two o one euro", "two o one euro"},
        {"two hundred two hundred and one dollar", "two hundred two hundred and one dollar",
         "two hundred two hundred and one dollar"},
        // One dollar of its own.
        {"one dollar", "$1", "$1"},
        {"a one dollar coin", "a $1 coin", "a $1 coin"},
        {"it was one dollar five", "it was $1.05", "it was $1.05"},
        {"a few hundred, one dollar", "a few hundred, $1", "a few hundred, $1"},
    });
    // A numerator.
    expectRuns(spoken::convertFractions, {
        {"a few hundred and two thirds", "a few hundred and two thirds", "a few hundred and two thirds"},
        {"two hundred two hundred and two thirds", "two hundred two hundred and two thirds",
         "two hundred two hundred and two thirds"},
        // "a half" is no part of the run, and a numerator after a break is one of its own.
        {"a hundred and a half", "a hundred and 1/2", "a 100 and 1/2"},
        {"a few hundred, two thirds", "a few hundred, 2/3", "a few hundred, 2/3"},
    });
}

}  // namespace
}  // namespace vocalet
