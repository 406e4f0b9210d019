// Words and digits the disfluency rules and the number steps must leave alone:
// two-letter words, names and acronyms beside a repeated word, repeated digits,
// digit runs that hold a time's words, and a zero said as "o" after a number of
// several words. Each case runs through the step alone and through the cleanup
// pass with the shipped resource files in every context.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "text/spoken_forms.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;

struct KeptCase {
    std::string input;
    std::string step;     // the step alone
    std::string cleaned;  // the full cleanup pass, the same in every context
};

class KeptWords : public ::testing::Test {
protected:
    void SetUp() override {
        testing::useFixtureWordList();
        LogCapture quiet;
        processor_ = std::make_unique<TextProcessor>(testing::shippedProcessor());
    }

    void expectCases(const std::function<std::string(const std::string&)>& step, const std::vector<KeptCase>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(step(c.input), c.step) << "step alone: " << c.input;
            for (C context : {C::prose, C::code, C::chat})
                EXPECT_EQ(processor_->process(c.input, context), c.cleaned)
                    << "context " << static_cast<int>(context) << ": " << c.input;
        }
    }

    std::unique_ptr<TextProcessor> processor_;
};

const auto unchanged = [](const std::string& t) { return t; };

TEST_F(KeptWords, TwoLetterWordsBesideARepeatedWord) {
    expectCases(unchanged, {
        // Acronyms and names: a word with a capital letter is never a cut-off start.
        {"move the TV to the other room", "move the TV to the other room", "move the TV to the other room"},
        {"I sent it to HR and to legal", "I sent it to HR and to legal", "I sent it to HR and to legal"},
        {"the QA team and the PR team met", "the QA team and the PR team met", "the QA team and the PR team met"},
        {"my ID and my badge", "my ID and my badge", "my ID and my badge"},
        {"a CT scan and a MRI scan", "a CT scan and a MRI scan", "a CT scan and a MRI scan"},
        {"I talked to Dr. Smith to ask about it", "I talked to Dr. Smith to ask about it",
         "I talked to Dr. Smith to ask about it"},
        {"we met Jo and Al at the office and Jo left", "we met Jo and Al at the office and Jo left",
         "we met Jo and Al at the office and Jo left"},
        {"the meeting at 12:00 PM is at 12:00 PM", "the meeting at 12:00 PM is at 12:00 PM",
         "the meeting at 12:00 PM is at 12:00 PM"},
        // In lower case: a known word, or one no neighbour begins with, stays.
        {"we paid the ad fee and the ad ran", "we paid the ad fee and the ad ran", "we paid the ad fee and the ad ran"},
        {"the tv is on the tv stand", "the tv is on the tv stand", "the tv is on the tv stand"},
        // A cut-off start is still dropped, before or after the word it starts.
        {"the th the cat", "the th the cat", "the cat"},
        {"we met the theme th and the theme", "we met the theme th and the theme", "we met the theme and the theme"},
    });
}

TEST_F(KeptWords, WordsWrittenInCapitalsAreNoDisfluency) {
    expectCases(unchanged, {
        // "ER" is no filler, and a copy of a phrase in other case is no restart.
        {"the ER was busy er the ER was full", "the ER was busy er the ER was full", "the ER was busy the ER was full"},
        {"er we moved ER we moved", "er we moved ER we moved", "we moved ER we moved"},
        {"we took the TV the TV to the shop", "we took the TV the TV to the shop", "we took the TV to the shop"},
    });
    // A capitalised short word that the next word begins with is a name, not a false start.
    EXPECT_EQ(TextProcessor::removeFalseStarts("I met Jo Johnson today"), "I met Jo Johnson today");
    EXPECT_EQ(TextProcessor::removeFalseStarts("I met jo johnson today"), "I met johnson today");
    EXPECT_EQ(TextProcessor::removeTruncatedWords("the CT CTA scan"), "the CT CTA scan");
}

TEST_F(KeptWords, RepeatedDigitsAreWhatWasSaid) {
    expectCases(TextProcessor::removeRepeatedPhrases, {
        {"my number is double nine double nine three", "my number is double nine double nine three",
         "my number is double nine double nine three"},
        {"triple two triple two", "triple two triple two", "triple two triple two"},
        {"double nine double nine double nine", "double nine double nine double nine",
         "double nine double nine double nine"},
        {"the pin is double o double o seven", "the pin is double o double o seven",
         "the pin is double o double o seven"},
        {"it is double oh double oh", "it is double oh double oh", "it is double oh double oh"},
        {"the code is two hundred two hundred", "the code is two hundred two hundred",
         "the code is two hundred two hundred"},
        // Fillers and restarts around them still go.
        {"double nine um double nine three", "double nine um double nine three", "double nine double nine three"},
        {"I think I think it is triple two triple two", "I think it is triple two triple two",
         "I think it is triple two triple two"},
        // Seven digits with the repeats are a phone number.
        {"double nine double nine three one two", "double nine double nine three one two", "999-9312"},
    });
    // A number said twice is two numbers, never their sum.
    expectCases(spoken::convertNumberWords, {
        {"two thousand three thousand", "two thousand three thousand", "two thousand three thousand"},
        {"five hundred six hundred", "five hundred six hundred", "five hundred six hundred"},
        {"one million two hundred thousand three hundred", "1200300", "1200300"},
        {"twenty five hundred", "2500", "2500"},
    });
}

TEST_F(KeptWords, ATimeIsNeverReadOutOfADigitRun) {
    expectCases(spoken::convertTimes, {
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

TEST_F(KeptWords, NoOtherStepTakesTheEndOfADigitRun) {
    expectCases(spoken::convertUnitNumberWords, {
        {"nine one one dollars", "nine one one dollars", "nine one one dollars"},
        {"double nine kilometers", "double nine kilometers", "double nine kilometers"},
        {"triple five percent", "triple five percent", "triple five percent"},
        {"nine kilometers", "9 kilometers", "9 km"},
    });
    expectCases(spoken::convertFractions, {
        {"double two thirds", "double two thirds", "double two thirds"},
        {"two thirds", "2/3", "2/3"},
    });
}

TEST_F(KeptWords, AZeroAfterANumberOfSeveralWords) {
    expectCases(spoken::convertNumberWords, {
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

}  // namespace
}  // namespace vocalet
