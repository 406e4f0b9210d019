// Dictated sentences through the whole text pipeline as a dictation runs it
// (cleanup, vocabulary, formatting), with the shipped resource files, the
// machine's word list and its spell checker, in each of the three contexts:
// spelled letters and spoken web addresses, ordinals, amounts of money and
// scaled decimals come out whole, and disfluencies go without a trace.
#include <gtest/gtest.h>

#include <cctype>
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

// The recogniser's style without punctuation or capitals: "it cost a few um hundred
// dollars".
std::string lowerCase(std::string t) {
    std::erase(t, ',');
    if (!t.empty() && (t.back() == '.' || t.back() == '?')) t.pop_back();
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return t;
}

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

    // The spoken text comes out as its clean text does, in every context, in the
    // recogniser's style and in lower case.
    void expectReadsAsClean(const std::string& spoken, const std::string& clean) {
        for (C context : {C::prose, C::code, C::chat}) {
            EXPECT_EQ(fullPass(*processor_, spoken, context), fullPass(*processor_, clean, context))
                << spoken << " in context " << static_cast<int>(context);
            EXPECT_EQ(fullPass(*processor_, lowerCase(spoken), context),
                      fullPass(*processor_, lowerCase(clean), context))
                << lowerCase(spoken) << " in context " << static_cast<int>(context);
        }
    }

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
        // "a" and "I" stutter; an ordinary "dot com" stays as said: two words, each a
        // word of its own, are never joined into a third.
        {"I I think it is a a good one", "I think it is a good one.", "I think it is a good one",
         "I think it is a good one"},
        {"the dot com era is over", "The dot com era is over.", "the dot com era is over", "The dot com era is over"},
    });
}

// What a spoken-form step wrote (a unit, an abbreviation) is never taken for a
// cut-off start by a later rule, and a letter spelled beside the spoken punctuation
// of an address or a name stays; in lower case and as the recogniser writes it.
TEST_F(DictationPass, WrittenUnitsAndSpelledLettersStay) {
    expectCases({
        {"I ran six meters this morning", "I ran 6 m this morning.", "I ran 6 m this morning",
         "I ran 6 m this morning"},
        {"I ran six meters or six miles", "I ran 6 m or 6 mi.", "I ran 6 m or 6 mi", "I ran 6 m or 6 mi"},
        {"It holds twenty grams of gold.", "It holds 20 g of gold.", "It holds 20 g of gold",
         "It holds 20 g of gold"},
        {"my email is tom dot b at gmail dot com", "My email is tom dot b at gmail dot com.",
         "my email is tom dot b at gmail dot com", "My email is tom dot b at gmail dot com"},
        {"My email is tom dot b at gmail dot com.", "My email is tom dot b at gmail dot com.",
         "My email is tom dot b at gmail dot com", "My email is tom dot b at gmail dot com"},
        {"name it a underscore b underscore c", "Name it a underscore b underscore c.",
         "name it a _ b _ c", "Name it a underscore b underscore c"},
        {"press q to quit", "Press q to quit.", "press q to quit", "Press q to quit"},
        {"g is for grep", "G is for grep.", "g is for grep", "G is for grep"},
    });
}

// A number is read whole or left in words: a version with two points, a phrase
// said twice ("one point ... one point", "one one") is no number, and pounds with
// pence are money.
TEST_F(DictationPass, NumbersAreReadWholeOrNotAtAll) {
    expectCases({
        {"version three point three point four", "Version 3.3.4.", "version 3.3.4", "Version 3.3.4"},
        {"Version three point three point four.", "Version 3.3.4.", "Version 3.3.4", "Version 3.3.4"},
        {"at one point one point we had", "At one point one point we had.", "at one point one point we had",
         "At one point one point we had"},
        {"At one point, one point we had.", "At one point, one point we had.", "At one point, one point we had",
         "At one point, one point we had"},
        {"at one one point we had", "At one one point we had.", "at one one point we had",
         "At one one point we had"},
        {"it is three point one four", "It is 3.14.", "it is 3.14", "It is 3.14"},
        {"nine hundred eighty pounds twenty nine pence", "£980.29.", "£980.29", "£980.29"},
        {"It was one pound and fifty pence.", "It was £1.50.", "It was £1.50", "It was £1.50"},
        {"it weighs nine hundred eighty pounds", "It weighs 980 lbs.", "it weighs 980 lbs", "It weighs 980 lbs"},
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

// A filler between the words of a number, or between a number and its unit, is
// gone before any step reads the number: each kind of number comes out as it does
// without the filler, in every context.
TEST_F(DictationPass, FillersInsideNumbersAreReadAsIfUnsaid) {
    struct Case {
        std::string spoken, clean, prose;
    };
    const Case cases[] = {
        {"sixty uh five dollars", "sixty five dollars", "$65."},
        {"seventy one thousand seven hmm hundred twenty eight orders",
         "seventy one thousand seven hundred twenty eight orders", "71728 Orders."},
        {"two uh thousand eight to two thousand nine", "two thousand eight to two thousand nine", "2008 To 2009."},
        {"at nine three ah one eight", "at nine three one eight", "At nine three one eight."},
        {"meet at ten, um, thirty", "meet at ten thirty", "Meet at 10:30."},
        {"on March, uh, third", "on March third", "On March 3rd."},
        {"I ran six, um, kilometers", "I ran six kilometers", "I ran 6 km."},
        {"the twenty uh first floor", "the twenty first floor", "The 21st floor."},
        {"call five five five uh one two three four", "call five five five one two three four", "Call 555-1234."},
        {"fifteen um percent", "fifteen percent", "15%."},
        {"five er dollars and twenty mhm five cents", "five dollars and twenty five cents", "$5.25."},
        {"two and uh a half cups", "two and a half cups", "2 1/2 Cups."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fullPass(*processor_, c.spoken, C::prose), c.prose) << c.spoken;
        for (C context : {C::prose, C::code, C::chat})
            EXPECT_EQ(fullPass(*processor_, c.spoken, context), fullPass(*processor_, c.clean, context))
                << c.spoken << " in context " << static_cast<int>(context);
    }
    // Still counted as fillers.
    processor_->process("sixty uh five dollars, um", C::prose);
    EXPECT_EQ(processor_->lastFillerCount(), 2);
}

// A case whose code and chat text are its prose text without the final full stop.
PassCase everyContext(const std::string& input, const std::string& prose) {
    std::string bare = prose;
    if (bare.back() == '.') bare.pop_back();
    return PassCase{input, prose, bare, bare};
}
// The same for an input in lower case, whose code text keeps the first letter small.
PassCase lowerCaseInput(const std::string& input, const std::string& prose) {
    PassCase c = everyContext(input, prose);
    c.code[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(c.code[0])));
    return c;
}

// A filler set off by commas inside a number, an amount, a unit, a time, a date or a
// range leaves no comma there: the words on both sides come out as they do without
// the filler, in every context, in the recogniser's style and in lower case (where
// the recogniser writes no commas). In code no comma stands after a symbol. A list of
// numbers keeps the commas between its items.
TEST_F(DictationPass, AFillerSetOffByCommasLeavesNoCommaInsideAnAmount) {
    struct Case {
        std::string spoken, clean, prose;
    };
    const Case cases[] = {
        {"It was built in nineteen, um, ninety seven.", "It was built in nineteen ninety seven.",
         "It was built in nineteen ninety seven."},
        {"It was built in nineteen ninety, um, seven.", "It was built in nineteen ninety seven.",
         "It was built in nineteen ninety seven."},
        {"That was in twenty, um, twenty.", "That was in twenty twenty.", "That was in twenty twenty."},
        {"We met on June fifth, mhm, twenty twenty four.", "We met on June fifth twenty twenty four.",
         "We met on June 5th twenty twenty four."},
        {"The meeting is at nine am, um, on Monday.", "The meeting is at nine am on Monday.",
         "The meeting is at 9:00 AM on Monday."},
        {"He ran the race in two hours, uh, and ten minutes.", "He ran the race in two hours and ten minutes.",
         "He ran the race in 2 hours and 10 minutes."},
        {"The temperature was minus, hmm, five degrees.", "The temperature was minus five degrees.",
         "The temperature was minus five degrees."},
        {"The road is seven point five kilometers, uh, long.", "The road is seven point five kilometers long.",
         "The road is 7.5 km long."},
        {"Add one half cup, hmm, of sugar.", "Add one half cup of sugar.", "Add 1/2 cup of sugar."},
        {"Take two tablets three times, mhm, a day.", "Take two tablets three times a day.",
         "Take two tablets three times a day."},
        {"They wrote down two, er, and twelve on the board.", "They wrote down two and twelve on the board.",
         "They wrote down two and twelve on the board."},
        {"The file is point, uh, eight megabytes.", "The file is point eight megabytes.",
         "The file is point eight megabytes."},
        {"We drove thirty miles, uh, per hour.", "We drove thirty miles per hour.", "We drove 30 mph."},
        {"It was sixty four degrees, um, fahrenheit.", "It was sixty four degrees fahrenheit.", "It was 64 °F."},
        {"Add one half, um, cup of sugar.", "Add one half cup of sugar.", "Add 1/2 cup of sugar."},
        {"Add two and a half, er, cups of flour.", "Add two and a half cups of flour.", "Add 2 1/2 cups of flour."},
        {"We walked a quarter, uh, mile.", "We walked a quarter mile.", "We walked 1/4 mi."},
        {"Meet me at six forty five p, um, m.", "Meet me at six forty five p m.", "Meet me at 6:45 PM."},
        {"It costs between ten, um, and twenty dollars.", "It costs between ten and twenty dollars.",
         "It costs between ten and $20."},
        {"The rent is nine hundred dollars, um, a month.", "The rent is nine hundred dollars a month.",
         "The rent is $900 a month."},
        {"He earns five dollars, uh, per hour.", "He earns five dollars per hour.", "He earns $5 per hour."},
        {"The limit is sixty kilometers, er, an hour.", "The limit is sixty kilometers an hour.",
         "The limit is 60 km an hour."},
        {"It cost a few, um, hundred dollars.", "It cost a few hundred dollars.", "It cost a few hundred dollars."},
        {"Several, uh, thousand people came.", "Several thousand people came.", "Several thousand people came."},
        {"They paid a few hundred, er, thousand dollars.", "They paid a few hundred thousand dollars.",
         "They paid a few hundred thousand dollars."},
        {"It cost quite, um, a few thousand dollars.", "It cost quite a few thousand dollars.",
         "It cost quite a few thousand dollars."},
        {"It cost a good, hmm, few hundred dollars.", "It cost a good few hundred dollars.",
         "It cost a good few hundred dollars."},
        {"Thank God a million, ah, billion times.", "Thank God a million billion times.",
         "Thank God a million billion times."},
        {"It took a couple of hundred, mhm, thousand steps.", "It took a couple of hundred thousand steps.",
         "It took a couple of hundred thousand steps."},
        {"The code is double, ah, two nine.", "The code is double two nine.", "The code is double two nine."},
        {"Seven two, er, four.", "Seven two four.", "Seven two four."},
        {"Call four nine, mhm, seven eight five.", "Call four nine seven eight five.",
         "Call four nine seven eight five."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fullPass(*processor_, c.spoken, C::prose), c.prose) << c.spoken;
        expectReadsAsClean(c.spoken, c.clean);
    }
    // Spoken symbols in code.
    const Case code[] = {
        {"if x close brace, um, y", "if x close brace y", "if x } y"},
        {"if x double equals, uh, result", "if x double equals result", "if x == result"},
        {"If x close paren, er, semicolon", "If x close paren semicolon", "If x ) semicolon"},
        {"a pipe, um, b", "a pipe b", "a | b"},
        {"x asterisk, uh, y", "x asterisk y", "x * y"},
    };
    for (const auto& c : code) {
        EXPECT_EQ(fullPass(*processor_, c.spoken, C::code), c.prose) << c.spoken;
        EXPECT_EQ(fullPass(*processor_, c.spoken, C::code), fullPass(*processor_, c.clean, C::code)) << c.spoken;
    }
    // Numbers said as a list stay apart.
    expectCases({
        everyContext("Pick three, um, seven, or nine.", "Pick three, seven, or nine."),
        everyContext("So, Sarah wrote down twelve, five, um, forty and two on the board.",
                     "So, Sarah wrote down twelve, five, forty and two on the board."),
        everyContext("We scored fifteen, um, twenty, and thirty.", "We scored fifteen, twenty, and thirty."),
        everyContext("Read pages ten, um, twenty and thirty.", "Read pages ten, twenty and thirty."),
        everyContext("It was five, uh, six hundred people.", "It was five, 600 people."),
        // "one" is as often a word for a person or a thing.
        everyContext("Two undertake to become one, er, and one undertakes to become nothing.",
                     "Two undertake to become one, and one undertakes to become nothing."),
    });
}

// A filler set off by commas between the two items of a list joined by "and" or "or"
// leaves no comma there: two names, places, nouns or numbers come out as they do
// without the filler, in every context, in the recogniser's style and in lower case.
// The writer's comma before an "and" or "or" that opens a clause of its own, or that
// closes a series or an aside, stays.
TEST_F(DictationPass, AFillerSetOffByCommasLeavesNoCommaInsideAListOfTwo) {
    struct Case {
        std::string spoken, clean, prose;
    };
    const Case cases[] = {
        {"My manager invited Anna, um, and Sue to the party.", "My manager invited Anna and Sue to the party.",
         "My manager invited Anna and Sue to the party."},
        {"David invited Sue, um, or Sarah to the party.", "David invited Sue or Sarah to the party.",
         "David invited Sue or Sarah to the party."},
        {"Well, should we invite Sarah, ah, and David?", "Well, should we invite Sarah and David?",
         "Well, should we invite Sarah and David?"},
        {"Everyone visited Oslo, hmm, and Madrid last summer.", "Everyone visited Oslo and Madrid last summer.",
         "Everyone visited Oslo and Madrid last summer."},
        {"We visited Berlin, um, or Rome on Friday.", "We visited Berlin or Rome on Friday.",
         "We visited Berlin or Rome on Friday."},
        {"Our client bought coffee, mhm, and butter at the market.",
         "Our client bought coffee and butter at the market.", "Our client bought coffee and butter at the market."},
        {"Did you get apples, er, and rice?", "Did you get apples and rice?", "Did you get apples and rice?"},
        {"They need eggs, er, or bread for the cake.", "They need eggs or bread for the cake.",
         "They need eggs or bread for the cake."},
        {"They wrote down two, er, and twelve on the board.", "They wrote down two and twelve on the board.",
         "They wrote down two and twelve on the board."},
        {"Pick five, um, or nine.", "Pick five or nine.", "Pick five or nine."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fullPass(*processor_, c.spoken, C::prose), c.prose) << c.spoken;
        expectReadsAsClean(c.spoken, c.clean);
    }
    // The writer's comma before an "and" or "or" that opens a clause, or after a
    // series or an aside, stays.
    expectCases({
        everyContext("Art is Nature speeded up, um, and God slowed down.",
                     "Art is Nature speeded up, and God slowed down."),
        everyContext("I am sure that either the one, um, or the other is mistaken.",
                     "I am sure that either the one, or the other is mistaken."),
        everyContext("We bought bread, uh, and John went home.", "We bought bread, and John went home."),
        everyContext("Men flow into life, um, and ebb into death.", "Men flow into life, and ebb into death."),
        everyContext("We invited Anna, um, and Sue, and Peter.", "We invited Anna, and Sue, and Peter."),
        everyContext("Call John, um, Mary, and Sue.", "Call John, Mary, and Sue."),
        everyContext("My brother, um, John, and Sue came.", "My brother, John, and Sue came."),
    });
}

// A filler set off by commas after an article or a possessive leaves no comma: no
// phrase ends on "the", "an", "a", "your", "our", "their", "its", "every" or "my",
// whatever follows the noun it opens. A capital "A" inside a sentence may be the
// letter, and "my" the exclamation ("My, what a day"): there the comma is left to
// the phrase rule.
TEST_F(DictationPass, AFillerSetOffByCommasAfterAnArticleOrAPossessiveLeavesNoComma) {
    const std::string cases[][2] = {
        {"I'd rather cry with the, ah, saints, than laugh with the sinners.",
         "I'd rather cry with the saints, than laugh with the sinners."},
        {"I've looked at the, uh, listing, and it's right!", "I've looked at the listing, and it's right!"},
        {"Members may be placed in the, er, public, private, or protected parts of a class.",
         "Members may be placed in the public, private, or protected parts of a class."},
        {"A, er, concise, clever statement.", "A concise, clever statement."},
        {"The, um, problem is the cache.", "The problem is the cache."},
        {"We need an, uh, answer, and soon.", "We need an answer, and soon."},
        {"She wrote a, hmm, long, careful letter.", "She wrote a long, careful letter."},
        {"GAG ME WITH A, mhm, SPOON!", "GAG ME WITH A SPOON!"},
        {"Tell it in your, um, own words, please.", "Tell it in your own words, please."},
        {"They sold their, uh, house, and moved away.", "They sold their house, and moved away."},
        {"The dog wagged its, er, tail, barking.", "The dog wagged its tail, barking."},
        {"We lost our, hmm, keys, again.", "We lost our keys, again."},
        {"Every, um, child, and every parent, came.", "Every child, and every parent, came."},
        {"I left my, ah, phone, my keys and my wallet.", "I left my phone, my keys and my wallet."},
    };
    for (const auto& [spoken, clean] : cases) expectReadsAsClean(spoken, clean);
    // The letter "A" keeps the comma where the sentence gives it one of its own.
    expectCases({everyContext("They got an A, um, but I got a B.", "They got an A, but I got a B."),
                 everyContext("We chose type A, um, because it is cheaper.", "We chose type A, because it is cheaper.")});
}

// A filler set off by commas after a word that takes what follows it leaves no
// comma: a preposition before its object, a form of be, have or do or a modal before
// its verb or complement, "not", and a word that opens a clause before that clause.
// Where such a word ends what it belongs to, the words after the filler show it (a
// new clause, a conjunction, an aside that a later comma closes, a name spoken to, a
// tag), and the writer's comma stays.
TEST_F(DictationPass, AFillerSetOffByCommasAfterAWordThatTakesWhatFollowsLeavesNoComma) {
    const std::string cases[][2] = {
        {"The file was, um, too big.", "The file was too big."},
        {"In order to succeed in, um, any enterprise, one must be persistent and patient.",
         "In order to succeed in any enterprise, one must be persistent and patient."},
        {"There is, uh, no try.", "There is no try."},
        {"If you're not very clever you should be, mhm, conciliatory.",
         "If you're not very clever you should be conciliatory."},
        {"Everybody knows the war is, er, over.", "Everybody knows the war is over."},
        {"Play consists of, hmm, whatever a body is not obliged to do.",
         "Play consists of whatever a body is not obliged to do."},
        {"I will send it when, uh, we are back.", "I will send it when we are back."},
        {"She is the kind of person who, er, never gives up.", "She is the kind of person who never gives up."},
        {"We did not, ah, finish the report.", "We did not finish the report."},
        {"Can you, um, send me the file?", "Can you send me the file?"},
        {"It's, um, late, and we're, uh, tired.", "It's late, and we're tired."},
        {"If you, ah, proceed, you will fall.", "If you proceed, you will fall."},
        {"Some, uh, people came with his, er, letters.", "Some people came with his letters."},
        {"She paid, uh, forty dollars. They sent, um, the file.", "She paid forty dollars. They sent the file."},
        {"This is more than just, um, a game.", "This is more than just a game."},
        {"Okay, can we move, uh, the call? I will call you, um, back.", "Okay, can we move the call? I will call you back."},
        {"All you have to, hmm, do is wait. I sent, hmm, it to Sarah.", "All you have to do is wait. I sent it to Sarah."},
        {"I bought, um, two apples, a pear, and some rice.", "I bought two apples, a pear, and some rice."},
        {"It is stored well, and, um, the key is safe.", "It is stored well, and the key is safe."},
        {"We don't get all, ah, the government we pay for.", "We don't get all the government we pay for."},
        {"Please, hmm, check the list. We came, um, second in the race.",
         "Please check the list. We came second in the race."},
        {"Now blow this thing so, er, we can all go home. I love it so, um, much.",
         "Now blow this thing so we can all go home. I love it so much."},
        {"I ran into a friend of mine the other, uh, day.", "I ran into a friend of mine the other day."},
        {"Honestly, we bought, hmm, butter, rice, milk, and apples.", "Honestly, we bought butter, rice, milk, and apples."},
        {"I saw a friend the other day, and we bought, hmm, butter, rice, milk, and apples.",
         "I saw a friend the other day, and we bought butter, rice, milk, and apples."},
        {"My manager finished the second, hmm, draft. Sarah needs two hundred more, hmm, chairs.",
         "My manager finished the second draft. Sarah needs 200 more chairs."},
        {"They wrote down, mhm, eighteen and twelve on the board. The new intern visited, er, Oslo, Berlin, and London.",
         "They wrote down eighteen and twelve on the board. The new intern visited Oslo, Berlin, and London."},
        {"Can we move, uh, the call to May second?", "Can we move the call to May 2nd?"},
        {"He makes, um, the best coffee by using, er, a knife.", "He makes the best coffee by using a knife."},
        {"Do not underestimate, er, the value of print statements.", "Do not underestimate the value of print statements."},
        {"If you keep, um, your mind open, people will fill it. Save gas, don't use, ah, the shell.",
         "If you keep your mind open, people will fill it. Save gas, don't use the shell."},
        {"I know, um, that you tried. It is a fact, er, that nobody came.",
         "I know that you tried. It is a fact that nobody came."},
        // The writer's comma, which stays.
        {"So, um, you better watch out! If so, uh, welcome.", "So, you better watch out! If so, welcome."},
        {"One end is moo, the other, mhm, milk.", "One end is moo, the other, milk."},
        {"What borrowers pay, er, lenders receive, stockholders own.", "What borrowers pay, lenders receive, stockholders own."},
        {"They're madly in love, er, drunk, or running for office.", "They're madly in love, drunk, or running for office."},
        {"The second, uh, a trick. Get out, uh, you old Wight!", "The second, a trick. Get out, you old Wight!"},
        {"One's lead, uh, the rest bourbon. Whom the mad would destroy, um, first they make Gods.",
         "One's lead, the rest bourbon. Whom the mad would destroy, first they make Gods."},
        {"We choose, uh, ourselves, to be hurt or not to be hurt, no matter what.",
         "We choose, ourselves, to be hurt or not to be hurt, no matter what."},
        {"Murphy's Law, uh, that brash restatement of a theorem. We can foresee it, and even prove, uh, that it works.",
         "Murphy's Law, that brash restatement of a theorem. We can foresee it, and even prove, that it works."},
        {"If I had done everything I'm credited with, mhm, I'd be speaking to you from a laboratory jar.",
         "If I had done everything I'm credited with, I'd be speaking to you from a laboratory jar."},
        {"Why my thoughts are my own, when they are in, ah, but when they are out they are another's.",
         "Why my thoughts are my own, when they are in, but when they are out they are another's."},
        {"Weiner was, ah, in fact, very absent minded.", "Weiner was, in fact, very absent minded."},
        {"Come on, mhm, Virginia, don't make me wait!", "Come on, Virginia, don't make me wait!"},
        {"Justice has been served, and shortly you and your friends will be, mhm, too.",
         "Justice has been served, and shortly you and your friends will be, too."},
        {"I think not, hmm, my friend, I think not.", "I think not, my friend, I think not."},
        {"If you have to ask what jazz is, mhm, you'll never know.", "If you have to ask what jazz is, you'll never know."},
        {"Look at that, hmm, isn't it neat?", "Look at that, isn't it neat?"},
        {"Make sure you get your children exactly what they ask for, um, even if you disapprove of their choices.",
         "Make sure you get your children exactly what they ask for, even if you disapprove of their choices."},
        {"It's the thought, if any, er, that counts.", "It's the thought, if any, that counts."},
        {"Do you, mhm, my poppet, feel infirm?", "Do you, my poppet, feel infirm?"},
        {"Give me your tired, uh, your poor, your huddled masses.", "Give me your tired, your poor, your huddled masses."},
        {"Don't get even, ah, get jewelry.", "Don't get even, get jewelry."},
        {"Actually, um, we left early.", "Actually, we left early."},
        {"Then the bird mounts on the wind and, uh, with the blue sky at its back, returns home.",
         "Then the bird mounts on the wind and, with the blue sky at its back, returns home."},
        {"But, hmm, there they are.", "But, there they are."},
        {"All in all, hmm, it was all just bricks in the wall.", "All in all, it was all just bricks in the wall."},
        {"No justice, please, er, curse ye!", "No justice, please, curse ye!"},
        {"Carob works on the principle that, uh, when mixed with the right combination of fats and sugar, it can "
         "duplicate chocolate.",
         "Carob works on the principle that, when mixed with the right combination of fats and sugar, it can "
         "duplicate chocolate."},
    };
    for (const auto& [spoken, clean] : cases) expectReadsAsClean(spoken, clean);
}

// A filler set off by commas before a word that goes on with what was said before it
// leaves no comma: "of", "than", a form of be or have after its subject, an object
// pronoun after its verb, "again". A comma closing an aside or a series an earlier
// comma opened, "of course", a name spoken to before a question and a tag question
// keep the writer's comma.
TEST_F(DictationPass, AFillerSetOffByCommasBeforeAWordThatGoesOnLeavesNoComma) {
    const std::string cases[][2] = {
        {"Cold fury gripped, hmm, him.", "Cold fury gripped him."},
        {"They looked at the numbers, uh, again.", "They looked at the numbers again."},
        {"The landlord told, um, me about the problem.", "The landlord told me about the problem."},
        {"Mark my words, er, this is the best pizza, ah, of the year.",
         "Mark my words, this is the best pizza of the year."},
        {"The new server, um, is faster than the old one.", "The new server is faster than the old one."},
        {"It took longer, uh, than we thought.", "It took longer than we thought."},
        {"I was clever enough, er, to understand them.", "I was clever enough to understand them."},
        {"The people, uh, came early. There, hmm, is only one solution.",
         "The people came early. There is only one solution."},
        {"Is the meeting, um, around eleven fifteen?", "Is the meeting around eleven fifteen?"},
        {"We went back, um, to the office. They left, er, at noon.", "We went back to the office. They left at noon."},
        {"For every vengeance there, mhm, is an equal and opposite revengeance.",
         "For every vengeance there is an equal and opposite revengeance."},
        {"There, hmm, are still too many people and too many stares, always taunting, always smirking.",
         "There are still too many people and too many stares, always taunting, always smirking."},
        {"It is not designed for people, hmm, who walk on their hands. He, um, who hesitates is lost.",
         "It is not designed for people who walk on their hands. He who hesitates is lost."},
        {"The painter attempts, mhm, to follow. We are each entitled, uh, to our own opinion.",
         "The painter attempts to follow. We are each entitled to our own opinion."},
        {"We are each entitled, uh, to our own opinion, but no one is entitled to his own facts.",
         "We are each entitled to our own opinion, but no one is entitled to his own facts."},
        {"So, we looked, mhm, at the numbers again. Anyway, is the meeting, er, at quarter past four?",
         "So, we looked at the numbers again. Anyway, is the meeting at 4:15?"},
        {"What did John, er, say about the budget? How much did the repair, ah, cost?",
         "What did John say about the budget? How much did the repair cost?"},
        {"It comes, uh, and goes. Now we had runners at second, uh, and third. Frank has built, hmm, and lost his creature.",
         "It comes and goes. Now we had runners at second and third. Frank has built and lost his creature."},
        {"I'll call you, um, when I'm back. We waited, uh, until the rain stopped. It failed, er, because nobody came.",
         "I'll call you when I'm back. We waited until the rain stopped. It failed because nobody came."},
        {"Machines take me by surprise, um, with great frequency. Hackers have a tropism, er, for computers.",
         "Machines take me by surprise with great frequency. Hackers have a tropism for computers."},
        {"Proper treatment will cure a cold, mhm, in seven days.", "Proper treatment will cure a cold in seven days."},
        {"The Tao gave birth, ah, to machine language. It's easy, uh, to get burned.",
         "The Tao gave birth to machine language. It's easy to get burned."},
        {"The problem with engineers, ah, is that they cheat. If you cannot enjoy it again, there, uh, is no use in it.",
         "The problem with engineers is that they cheat. If you cannot enjoy it again, there is no use in it."},
        {"Never put off until tomorrow what you can do the day, um, after.",
         "Never put off until tomorrow what you can do the day after."},
        {"They moved the call, er, on Monday.", "They moved the call on Monday."},
        // The writer's comma, which stays.
        {"Sarah, um, is the meeting at noon?", "Sarah, is the meeting at noon?"},
        {"Stupidity, like virtue, um, is its own reward.", "Stupidity, like virtue, is its own reward."},
        {"Rudolph Block, mhm, of New York, found himself seated at dinner.",
         "Rudolph Block, of New York, found himself seated at dinner."},
        {"It is, uh, of course, written in Perl.", "It is, of course, written in Perl."},
        {"There is a sort of rough justice, hmm, is there not?", "There is a sort of rough justice, is there not?"},
        {"I have no right, ah, by anything I do or say, to demean a human being.",
         "I have no right, by anything I do or say, to demean a human being."},
        {"To err is human, ah, to forgive divine.", "To err is human, to forgive divine."},
        {"They're made from whole wheat, hmm, to give shy persons strength.",
         "They're made from whole wheat, to give shy persons strength."},
        {"Stop me, ah, before I kill again!", "Stop me, before I kill again!"},
        {"He who speaks, er, does not know.", "He who speaks, does not know."},
        {"I told them, er, in no uncertain terms, to see it.", "I told them, in no uncertain terms, to see it."},
        {"War is like love, mhm, it always finds a way.", "War is like love, it always finds a way."},
        {"When they got there, er, took their backpacks off.", "When they got there, took their backpacks off."},
        {"Unlike human beings, um, who enjoy them.", "Unlike human beings, who enjoy them."},
        {"This is, ah, to be sure, a more difficult task.", "This is, to be sure, a more difficult task."},
        {"Suddenly, he reached into the folds of his robes, hmm, drew out a cigar.",
         "Suddenly, he reached into the folds of his robes, drew out a cigar."},
        {"In my experience, um, when the door sticks the lock is broken. That's what it's paid to do, mhm, after all.",
         "In my experience, when the door sticks the lock is broken. That's what it's paid to do, after all."},
        {"Do not wrap the cable around the ballasts, hmm, for example. Lassie looked brilliant, er, in part because "
         "her family was made up of idiots.",
         "Do not wrap the cable around the ballasts, for example. Lassie looked brilliant, in part because her family "
         "was made up of idiots."},
        {"Born under one law, uh, to another bound.", "Born under one law, to another bound."},
        {"According to the obituary notices, er, a mean and unimportant person never dies.",
         "According to the obituary notices, a mean and unimportant person never dies."},
        {"Arguments are extremely vulgar, ah, for everyone in good society holds exactly the same opinion.",
         "Arguments are extremely vulgar, for everyone in good society holds exactly the same opinion."},
        {"Sweet Springtime, er, when a young man turns his fancy over! He wrote it, uh, while I waited.",
         "Sweet Springtime, when a young man turns his fancy over! He wrote it, while I waited."},
        {"Teach a man to fish, um, and he'll invite himself over. Politics makes strange bedfellows, uh, and journalism "
         "makes strange politics.",
         "Teach a man to fish, and he'll invite himself over. Politics makes strange bedfellows, and journalism makes "
         "strange politics."},
        {"The archetype is a clown with red hair and nose, mhm, and pale skin. But someone does win the lottery, uh, and "
         "doing a language at least teaches you something.",
         "The archetype is a clown with red hair and nose, and pale skin. But someone does win the lottery, and doing a "
         "language at least teaches you something."},
        {"Nature, in her infinite wisdom, er, is working on it.", "Nature, in her infinite wisdom, is working on it."},
        {"Corinth was a commercial city, um, interested in purely materialistic things.",
         "Corinth was a commercial city, interested in purely materialistic things."},
        {"When a cow laughs, mhm, does milk come out of its nose?", "When a cow laughs, does milk come out of its nose?"},
        {"I would much rather have men ask why I have no statue, ah, than why I have one.",
         "I would much rather have men ask why I have no statue, than why I have one."},
    };
    for (const auto& [spoken, clean] : cases) expectReadsAsClean(spoken, clean);
}

// A dropped filler, repeated word or phrase, or cut-off start takes no punctuation
// of the text with it and leaves none of its own: the comma before a filler goes with
// it where the words on both sides read on as one phrase without it, not after a
// word that opens a sentence with a comma ("So,"); a
// full stop on a dropped word ends the word before; a dropped word that opened a
// sentence hands on its capital, also where no later step capitalises ("code").
TEST_F(DictationPass, DroppedDisfluenciesLeaveNoPunctuation) {
    expectCases({
        everyContext("I think, uh, we should go.", "I think we should go."),
        everyContext("We should, um, go.", "We should go."),
        everyContext("I think we should go, uh.", "I think we should go."),
        everyContext("So, um, I think we should go, uh.", "So, I think we should go."),
        everyContext("We left early, hmm.", "We left early."),
        everyContext("Are you coming, mm?", "Are you coming?"),
        everyContext("We left. Uh, then we came back.", "We left. Then we came back."),
        everyContext("Um, we should go.", "We should go."),
        everyContext("Well, uh... we left.", "Well, we left."),
        everyContext("We, we should leave.", "We should leave."),
        everyContext("I went to the, the store.", "I went to the store."),
        everyContext("I want to, to leave. And, and then?", "I want to leave. And then?"),
        everyContext("I think, I think we should go.", "I think we should go."),
        everyContext("We finished the, finished the draft.", "We finished the draft."),
        everyContext("Th- the store is closed.", "The store is closed."),
        everyContext("I went to the st- store.", "I went to the store."),
        everyContext("I b bought it yesterday.", "I bought it yesterday."),
        everyContext("I have a I have a meeting.", "I have a meeting."),
        // A word or a pair said again after the end of a sentence begins the next one.
        everyContext("He gave in. In the end, we won.", "He gave in. In the end, we won."),
        everyContext("Who did you go with? With my sister.", "Who did you go with? With my sister."),
        everyContext("It was the end. The end was near.", "It was the end. The end was near."),
        // A comma that is no filler's stays, and a capital name is no cut-off start.
        everyContext("Jo joined us, and we left.", "Jo joined us, and we left."),
    });
}

// The comma before a dropped filler goes with it only where the words on both sides
// read on as one phrase; between two items of a list, two numbers or two clauses it
// stays, so that the items stay apart.
TEST_F(DictationPass, ADroppedFillerLeavesTheCommaBetweenItems) {
    expectCases({
        everyContext("Call John, um, Mary, and Sue.", "Call John, Mary, and Sue."),
        everyContext("We need eggs, um, milk, and bread.", "We need eggs, milk, and bread."),
        everyContext("Send it to Mary, uh, John, or Sue.", "Send it to Mary, John, or Sue."),
        everyContext("We flew to Paris, um, Rome and Berlin.", "We flew to Paris, Rome and Berlin."),
        everyContext("Apples, um, pears, and plums are ripe.", "Apples, pears, and plums are ripe."),
        everyContext("Wait, um, what?", "Wait, what?"),
        everyContext("We painted the red, um, blue and green flags.", "We painted the red, blue and green flags."),
        everyContext("Sarah, um, take the keys.", "Sarah, take the keys."),
        everyContext("Yet, er, added he, none of you knew.", "Yet, added he, none of you knew."),
        // Where the two sides read on without it, the comma went with the filler.
        everyContext("We should, um, go.", "We should go."),
        everyContext("I, uh, think so.", "I think so."),
        everyContext("Give it to the, um, neighbours.", "Give it to the neighbours."),
        everyContext("The new, ah, intern left early.", "The new intern left early."),
        everyContext("The landlord, uh, told me about it.", "The landlord told me about it."),
        everyContext("David, ah, looked at the numbers.", "David looked at the numbers."),
        everyContext("We need, um, to leave before, er, the meeting.", "We need to leave before the meeting."),
        everyContext("Invite Peter and, um, Anna.", "Invite Peter and Anna."),
        everyContext("Where, uh, did you put it?", "Where did you put it?"),
        everyContext("She wrote, hmm, down the numbers.", "She wrote down the numbers."),
    });
    // Two numbers said apart stay two numbers.
    EXPECT_EQ(fullPass(*processor_, "The scores were three, um, seven, and nine.", C::prose),
              fullPass(*processor_, "The scores were three, seven, and nine.", C::prose));
    EXPECT_EQ(fullPass(*processor_, "It was five, uh, six hundred people.", C::prose), "It was five, 600 people.");
}

// A letter said as a word stays: after "at" in an address, and where a word around it
// comes again later in the sentence. Only a plain restart drops it: a letter that the
// next word begins with, the word before it said again right after it, or a stutter.
TEST_F(DictationPass, LettersSaidAsWordsStay) {
    // In the recogniser's own style, and in lower case, where code keeps the first
    // letter small.
    expectCases({
        lowerCaseInput("write to me at j doe at example dot org", "Write to me at j doe at example dot org."),
        everyContext("Write to me at j doe at example dot org.", "Write to me at j doe at example dot org."),
        everyContext("The letter c and the letter d.", "The letter c and the letter d."),
        lowerCaseInput("the letter c and the letter d", "The letter c and the letter d."),
        lowerCaseInput("the program is written in c and in java", "The program is written in c and in java."),
        everyContext("The program is written in C and in Java.", "The program is written in C and in Java."),
        lowerCaseInput("he x went home now", "He x went home now."),
        lowerCaseInput("press q to quit the game", "Press q to quit the game."),
        // Restarts still go.
        lowerCaseInput("at t the bottom of the page", "At the bottom of the page."),
        lowerCaseInput("he w went home now", "He went home now."),
        lowerCaseInput("the c the cat sat down", "The cat sat down."),
        lowerCaseInput("p p p please sign here", "Please sign here."),
    });
}

}  // namespace
}  // namespace vocalet
