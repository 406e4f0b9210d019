// Dictated sentences through the whole text pipeline as a dictation runs it
// (cleanup, vocabulary, formatting), with the shipped resource files, the
// machine's word list and its spell checker, in each of the three contexts:
// spelled letters and spoken web addresses, ordinals, amounts of money and
// scaled decimals come out whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "platform/word_list.h"
#include "support/temp_dir.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;
using testing::TempDir;

struct PassCase {
    std::string input;
    std::string prose;
    std::string code;
    std::string chat;
};

class DictationPass : public ::testing::Test {
protected:
    void SetUp() override {
        // The list the application reads: "dotcom" is one of its words.
        WordList::setSharedPath(WordList::defaultPath);
        LogCapture quiet;
        processor_ = std::make_unique<TextProcessor>(testing::shippedProcessor());
    }
    void TearDown() override { WordList::setShared(nullptr); }

    static std::string fullPass(TextProcessor& p, const std::string& text, C context) {
        return p.applyFormatting(p.applyVocabulary(p.process(text, context), context), context);
    }

    void expectCases(const std::vector<PassCase>& cases) { expectCases(*processor_, cases); }

    static void expectCases(TextProcessor& p, const std::vector<PassCase>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(fullPass(p, c.input, C::prose), c.prose) << "prose: " << c.input;
            EXPECT_EQ(fullPass(p, c.input, C::code), c.code) << "code: " << c.input;
            EXPECT_EQ(fullPass(p, c.input, C::chat), c.chat) << "chat: " << c.input;
        }
    }

    std::unique_ptr<TextProcessor> processor_;
};

TEST_F(DictationPass, SpelledLettersAndWebAddresses) {
    expectCases({
        {"go to w w w dot example dot com", "Go to w w w dot example dot com.", "go to w w w dot example dot com",
         "Go to w w w dot example dot com"},
        {"press x x x to skip", "Press x x x to skip.", "press x x x to skip", "Press x x x to skip"},
        {"the code is z z z z", "The code is z z z z.", "the code is z z z z", "The code is z z z z"},
        {"see w w w dot example dot co dot uk", "See w w w dot example dot co dot uk.",
         "see w w w dot example dot co dot uk", "See w w w dot example dot co dot uk"},
        {"mail me at jane at example dot com", "Mail me at jane at example dot com.",
         "mail me at jane at example dot com", "Mail me at jane at example dot com"},
        // "a" and "I" stutter; an ordinary "dot com" is still one word.
        {"I I think it is a a good one", "I think it is a good one.", "I think it is a good one",
         "I think it is a good one"},
        {"the dot com era is over", "The dotcom era is over.", "the dotcom era is over", "The dotcom era is over"},
    });
}

TEST_F(DictationPass, WebAddressesWithPathAssembly) {
    ContextRules rules;
    rules.pathAssemblyEnabled = true;
    TempDir dir;
    TextProcessor p = [&] {
        LogCapture quiet;
        return TextProcessor(testing::configWith(dir, {{"context_rules.json", testing::rulesFile(rules)}}));
    }();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"go to w w w dot example dot com", "Go to www.example.com."},
        {"it is a w w w dot example dot co dot uk", "It is a www.example.co.uk."},
        {"open a p i dot example dot com", "Open api.example.com."},
        {"press x x x to skip", "Press x x x to skip."},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(fullPass(p, input, C::prose), expected) << input;
}

TEST_F(DictationPass, OrdinalsAfterAnd) {
    expectCases({
        {"the one hundred and fifth visitor", "The 105th visitor.", "the 105th visitor", "The 105th visitor"},
        {"on the two hundred and thirtieth day", "On the 230th day.", "on the 230th day", "On the 230th day"},
        {"the one thousand and first night", "The 1001st night.", "the 1001st night", "The 1001st night"},
        {"one hundred and twenty-first place", "121st place.", "121st place", "121st place"},
        {"we saw one hundred and fifty people", "We saw 150 people.", "we saw 150 people", "We saw 150 people"},
    });
}

TEST_F(DictationPass, DollarsWithBareCents) {
    expectCases({
        {"it cost seven dollars twenty five", "It cost $7.25.", "it cost $7.25", "It cost $7.25"},
        {"the ticket is seven dollars five for adults", "The ticket is $7.05 for adults.",
         "the ticket is $7.05 for adults", "The ticket is $7.05 for adults"},
        {"it was one dollar fifty", "It was $1.50.", "it was $1.50", "It was $1.50"},
        {"lunch was ten euros twenty each", "Lunch was €10.20 each.", "lunch was €10.20 each",
         "Lunch was €10.20 each"},
        {"it cost five dollars and twenty five cents", "It cost $5.25.", "it cost $5.25", "It cost $5.25"},
        {"I paid five dollars ten years ago", "I paid $5 ten years ago.", "I paid $5 ten years ago",
         "I paid $5 ten years ago"},
    });
}

TEST_F(DictationPass, DecimalsBeforeAScaleWord) {
    expectCases({
        {"the fund raised three point two million dollars", "The fund raised $3.2 million.",
         "the fund raised $3.2 million", "The fund raised $3.2 million"},
        {"about one point five billion people", "About 1.5 billion people.", "about 1.5 billion people",
         "About 1.5 billion people"},
        {"a budget of two point five thousand euros", "A budget of €2.5 thousand.",
         "a budget of €2.5 thousand", "A budget of €2.5 thousand"},
        {"it has zero point seven five trillion yen", "It has ¥0.75 trillion.", "it has ¥0.75 trillion",
         "It has ¥0.75 trillion"},
        {"it raised three million dollars", "It raised $3000000.", "it raised $3000000", "It raised $3000000"},
    });
}

TEST_F(DictationPass, KnownNamesKeepTheWordsAfterThem) {
    processor_->phoneticMatcher().addNames({"Christopher", "Jennifer", "Alexander", "John", "Evangelina"});
    expectCases({
        {"I met Christopher and John", "I met Christopher and John.", "I met Christopher and John",
         "I met Christopher and John"},
        {"ask Jennifer the question", "Ask Jennifer the question.", "ask Jennifer the question",
         "Ask Jennifer the question"},
        {"Alexander said yes", "Alexander said yes.", "Alexander said yes", "Alexander said yes"},
        // A name the recogniser split in two is still joined.
        {"ask evan jelina the question", "Ask Evangelina the question.", "ask Evangelina the question",
         "Ask Evangelina the question"},
    });
}

TEST_F(DictationPass, DecimalsWithOhAreReadWholeOrLeftInWords) {
    expectCases({
        {"it costs point five o six dollars", "It costs point five o six dollars.", "it costs point five o six dollars",
         "It costs point five o six dollars"},
        {"it is point o five meters", "It is point o five meters.", "it is point o five meters",
         "It is point o five meters"},
        {"it grew by point oh five percent", "It grew by point oh five percent.", "it grew by point oh five percent",
         "It grew by point oh five percent"},
        {"it costs three point five o six dollars", "It costs $3.506.", "it costs $3.506", "It costs $3.506"},
        {"it is zero point o five meters", "It is 0.05 m.", "it is 0.05 m", "It is 0.05 m"},
    });
}

TEST_F(DictationPass, LongDigitRunsAreNoPhoneNumbers) {
    expectCases({
        {"four four one two three four five six seven eight nine zero",
         "Four four one two three four five six seven eight nine zero.",
         "four four one two three four five six seven eight nine zero",
         "Four four one two three four five six seven eight nine zero"},
        {"call one two three four five six seven eight nine zero", "Call 123-456-7890.", "call 123-456-7890",
         "Call 123-456-7890"},
    });
}

}  // namespace
}  // namespace vocalet
