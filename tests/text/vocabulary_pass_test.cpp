#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_spell_checker.h"
#include "platform/word_list.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;
using C = TranscriptionContext;

class VocabularyPass : public ::testing::Test {
protected:
    void SetUp() override { testing::useFixtureWordList(); }

    TextProcessor withVocabulary(const std::string& vocabularyJson) {
        LogCapture quiet;
        return TextProcessor(testing::configWith(dir_, {{"vocabulary.json", vocabularyJson}}));
    }

    TextProcessor withRules(const ContextRules& rules) {
        LogCapture quiet;
        return TextProcessor(testing::configWith(dir_, {{"context_rules.json", testing::rulesFile(rules)}}));
    }

    TempDir dir_;
};

// Two words that are each a word of their own are what was said: they are joined
// only into a word the user or the screen gave. A piece that is no word on its own
// is the recogniser's split of one word and is joined into a dictionary word.
TEST_F(VocabularyPass, MergesSplitDictionaryWords) {
    auto p = testing::shippedProcessor();
    const std::pair<const char*, const char*> cases[] = {
        {"note book", "note book"},         // two words on their own
        {"Note book.", "Note book."},
        {"keyb oard", "keyboard"},          // pieces that are no words
        {"Keyb oard", "Keyboard"},
        {"keyb oard.", "keyboard."},
        {"KEYB OARD", "KEYB OARD"},         // words in capitals are never joined
        {"keyb, oard", "keyb, oard"},       // punctuation after the first word
        {"in to", "in to"},                 // words of two characters
        {"keyb oard case", "keyboard case"},
        {"my keyb oard", "my keyboard"},
        {"  single  ", "  single  "},       // one word: unchanged, spaces included
        {"  two   words ", "two words"},    // otherwise single spaces
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(p.applyVocabulary(in, C::prose), out) << in;
}

// Everyday pairs of words whose join is another word stay as said; with the
// machine's word list, where every one of the joins is a word.
TEST_F(VocabularyPass, EverydayWordPairsStayAsSaid) {
    // The pairs are joins of the system word list; without it nothing would join them
    // anyway, and the test would show nothing.
    const auto list = WordList::load(WordList::defaultPath);
    if (list.empty())
        GTEST_SKIP() << "no word list at " << WordList::defaultPath
                     << " (the Debian package wamerican, from scripts/setup.sh)";
    for (const char* join : {"everyday", "anyway", "sometime", "homesick", "notebook", "useless", "workbook"})
        ASSERT_TRUE(list.contains(join)) << join << " is no word of " << WordList::defaultPath;
    WordList::setSharedPath(WordList::defaultPath);
    auto p = testing::shippedProcessor();
    const char* const sentences[] = {
        "Thanks for getting back to me.", "Did you see the email?", "Put the red dish on the table.",
        "It was her here.", "Please do not work too hard.", "Turn off the lights.", "use less water",
        "every day", "any way", "some time", "home sick", "Some are running from the IRS.",
        "I AM HOME now", "the note book is red",
    };
    for (const char* s : sentences) EXPECT_EQ(p.applyVocabulary(s, C::prose), s);
    WordList::setShared(nullptr);
}

// A join that the user or the screen gave is made, in the form given; the screen's
// words only where the rules take them.
TEST_F(VocabularyPass, JoinsIntoWordsTheUserOrTheScreenGave) {
    auto custom = testing::shippedProcessor();
    custom.setCustomWords({{"notebook", "notebook"}, {"workbook", "WorkBook"}});
    ContextRules screenOn;
    screenOn.dynamicVocabEnabled = true;
    auto screen = withRules(screenOn);
    screen.setCompiledDynamicVocab(testing::screenDictionary({{"notebook", "notebook"}}));
    for (TextProcessor* p : {&custom, &screen}) {
        EXPECT_EQ(p->applyVocabulary("note book", C::prose), "notebook");
        EXPECT_EQ(p->applyVocabulary("my Note book.", C::prose), "my Notebook.");
        EXPECT_EQ(p->applyVocabulary("NOTE BOOK", C::prose), "NOTE BOOK");
        EXPECT_EQ(p->applyVocabulary("note book case", C::prose), "notebook case");
    }
    EXPECT_EQ(custom.applyVocabulary("the work book", C::prose), "the WorkBook");
    EXPECT_EQ(screen.applyVocabulary("the work book", C::prose), "the work book");
    // With the screen's words switched off (as prose ships), a word on screen joins nothing.
    auto screenOff = testing::shippedProcessor();
    screenOff.setCompiledDynamicVocab(testing::screenDictionary({{"notebook", "notebook"}}));
    EXPECT_EQ(screenOff.applyVocabulary("note book", C::prose), "note book");
}

TEST_F(VocabularyPass, MergesSplitKnownNames) {
    auto p = testing::shippedProcessor();
    p.phoneticMatcher().addNames({"MacKenzie"});
    EXPECT_EQ(p.applyVocabulary("thanks mac kenzie.", C::prose), "thanks MacKenzie.");
    EXPECT_EQ(p.applyVocabulary("thanks Mac Kenzie", C::prose), "thanks MacKenzie");
}

// Names as contacts, custom words and the people on screen give them: a name is
// joined from two words only when it needs both of them.
TEST_F(VocabularyPass, AKnownNameTakesNoWordItDoesNotNeed) {
    auto p = testing::shippedProcessor();
    p.phoneticMatcher().addNames({"Christopher", "Jennifer", "Alexander", "Michael", "Elizabeth", "Jonathan",
                                  "Katherine", "Benjamin", "Jordan", "Annabel", "Joanna", "MacKenzie", "Susan"});
    const std::pair<const char*, const char*> cases[] = {
        // A name followed by a function word keeps the word.
        {"I met Christopher and John", "I met Christopher and John"},
        {"ask Jennifer the question", "ask Jennifer the question"},
        {"Alexander said yes", "Alexander said yes"},
        {"Michael is here", "Michael is here"},
        {"Elizabeth was late", "Elizabeth was late"},
        {"give Jonathan the keys", "give Jonathan the keys"},
        {"Katherine for now", "Katherine for now"},
        {"Benjamin has it", "Benjamin has it"},
        {"christopher and john", "christopher and john"},
        // A misheard name before a function word: the word still stays.
        {"ask Jenifer the question", "ask Jenifer the question"},
        {"Katherin and me", "Katherin and me"},
        // A name the recogniser split in two is joined.
        {"ask jen ifer the question", "ask Jennifer the question"},
        {"I met Christo pher and John", "I met Christopher and John"},
        {"Alex ander said yes", "Alexander said yes"},
        {"thanks mac kenzie.", "thanks MacKenzie."},
        {"Kathe rin, hi", "Katherine, hi"},
        // A name that ends the way the next word begins takes nothing of it.
        {"Jordan and Sue", "Jordan and Sue"},
        {"Jord and Sue", "Jord and Sue"},
        {"Anna belongs here", "Anna belongs here"},
        {"Joann and Mike", "Joann and Mike"},
        {"Susan and Mike", "Susan and Mike"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(p.applyVocabulary(in, C::prose), out) << in;
}

TEST_F(VocabularyPass, ReplacesMisheardPhrasesBySound) {
    auto p = testing::shippedProcessor();
    const std::pair<const char*, const char*> cases[] = {
        {"run cube kontrol get pods", "run kubectl get pods"},
        {"run cube patrol", "run cube patrol"},       // every word spelled correctly
        {"run cube control", "run cube control"},     // literal phrases are the cleanup pass's
        {"cube kontrol, then", "kubectl, then"},      // the last word's punctuation stays
        {"cube, kontrol.", "kubectl."},               // earlier punctuation goes
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(p.applyVocabulary(in, C::prose), out) << in;
}

TEST_F(VocabularyPass, TechnicalTermsOnlyWhereTheRulesAllowThem) {
    auto p = testing::shippedProcessor();
    EXPECT_EQ(p.applyVocabulary("write type skript", C::prose), "write type skript");
    EXPECT_EQ(p.applyVocabulary("write type skript", C::code), "write TypeScript");
}

TEST_F(VocabularyPass, RunsDoNotOverlapAndShortWordsMustMatch) {
    auto p = withVocabulary(R"({"alpha beta gamma":"ABG","beta gamma delta":"BGD","go kontrolla":"GoKontrolla"})");
    EXPECT_EQ(p.applyVocabulary("alpha bheta gamma delta", C::prose), "ABG delta");
    EXPECT_EQ(p.applyVocabulary("now bheta gamma delta", C::prose), "now BGD");
    EXPECT_EQ(p.applyVocabulary("go kontrollo", C::prose), "GoKontrolla");
    EXPECT_EQ(p.applyVocabulary("ga kontrolla", C::prose), "ga kontrolla");  // a 2-letter word that differs
    // A run already equal to the replacement is left alone.
    EXPECT_EQ(TextProcessor::applyPhoneticMultiWord("gokontrolla x", p.compiledVocabulary().phoneticFirstWordIndex),
              "gokontrolla x");
}

TEST_F(VocabularyPass, NeedsAWordTheSpellCheckerRejects) {
    auto p = testing::shippedProcessor();
    SpellChecker::setShared(std::make_shared<FakeSpellChecker>());  // accepts everything
    EXPECT_EQ(p.applyVocabulary("run cube kontrol", C::prose), "run cube kontrol");
    SpellChecker::setShared(nullptr);
}

}  // namespace
}  // namespace vocalet
