#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_spell_checker.h"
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

    TempDir dir_;
};

TEST_F(VocabularyPass, MergesSplitDictionaryWords) {
    auto p = testing::shippedProcessor();
    const std::pair<const char*, const char*> cases[] = {
        {"note book", "notebook"},
        {"Note book", "Notebook"},
        {"NOTE BOOK", "Notebook"},
        {"note book.", "notebook."},
        {"note, book", "note, book"},       // punctuation after the first word
        {"in to", "in to"},                 // words of two characters
        {"note book case", "notebook case"},
        {"my note book", "my notebook"},
        {"  single  ", "  single  "},       // one word: unchanged, spaces included
        {"  two   words ", "two words"},    // otherwise single spaces
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(p.applyVocabulary(in, C::prose), out) << in;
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
