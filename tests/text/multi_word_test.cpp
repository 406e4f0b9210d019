#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_spell_checker.h"
#include "text/text_processor.h"
#include "base/regex.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;
using C = TranscriptionContext;

TEST(MultiWord, OnlyPhrasesWhoseFirstWordStandsAloneAreTried) {
    testing::useFixtureWordList();
    TempDir dir;
    LogCapture quiet;
    TextProcessor p(testing::configWith(dir, {{"custom_words.json", R"({"vo ca let":"Vocalet","big query":"BigQuery"})"}}));
    EXPECT_EQ(p.process("try vo ca let", C::prose), "try Vocalet");
    EXPECT_EQ(p.process("try vo, ca let", C::prose), "try vo, ca let");  // no match anyway
    // "vo," opens nothing even though the phrase itself stands in the text.
    EXPECT_EQ(p.process("vo, and vo ca let", C::prose), "vo, and Vocalet");
    EXPECT_EQ(p.process("said vo, ca let", C::prose), "said vo, ca let");

    const auto& d = p.compiledCustomWords();
    WordSet withComma = {"vo,", "ca", "let"};
    EXPECT_EQ(TextProcessor::applyMultiWord("vo ca let", d.multiWordRegex, d.firstWordIndex, withComma), "vo ca let");
    EXPECT_EQ(TextProcessor::applyMultiWord("vo ca let", d.multiWordRegex, d.firstWordIndex, WordSet{}), "vo ca let");
    // Without a first-word index every entry is applied.
    EXPECT_EQ(TextProcessor::applyMultiWord("vo ca let", d.multiWordRegex, FirstWordIndex{}, WordSet{}), "Vocalet");
}

TEST(MultiWord, ReplacementsDoNotEnterTheWordSet) {
    testing::useFixtureWordList();
    TempDir dir;
    LogCapture quiet;
    // The custom word writes "open", which would open the vocabulary's "open ai".
    TextProcessor p(testing::configWith(dir, {{"custom_words.json", R"({"oh pen":"open"})"}}));
    EXPECT_EQ(p.process("oh pen ai", C::prose), "open ai");
    EXPECT_EQ(p.process("open ai", C::prose), "OpenAI");
}

class DynamicMultiWord : public ::testing::Test {
protected:
    void SetUp() override { testing::useFixtureWordList(); }
    std::shared_ptr<const CompiledDictionary> screen_ = testing::screenDictionary(
        {{"getusername", "getUserName"}, {"invoice", "Invoice"}, {"ledger", "Ledger"}, {"ann lee", "Ann Lee"}},
        {{"get user name", "getUserName"}, {"release notes", "ReleaseNotes"}, {"ann lee", "Ann Lee"},
         {"kube ctl", "kubectl"}});

    // A term with a number word, as the walk writes it: "step (?:two|2)".
    std::shared_ptr<const CompiledDictionary> withNumber() const {
        auto d = std::make_shared<CompiledDictionary>(*screen_);
        d->multiWordRegex.push_back({Regex("\\bstep\\s+(?:two|2)\\b", Regex::CaseInsensitive), "stepTwo"});
        return d;
    }
};

TEST_F(DynamicMultiWord, ReplacesLongTermsAndMisspelledOnes) {
    const auto& list = screen_->multiWordRegex;
    const auto& tokens = screen_->tokenMap;
    const std::pair<const char*, const char*> cases[] = {
        {"call get user name now", "call getUserName now"},        // three words: always
        {"then Get  User Name.", "then getUserName."},
        {"run kube ctl apply", "run kubectl apply"},                // a word the spell checker rejects
        {"we wrote the release notes for the team", "we wrote the release notes for the team"},
        {"release notes for the invoice ledger", "ReleaseNotes for the invoice ledger"},  // 2 of 3 tokens on screen
        {"release notes", "release notes"},                         // no other word of three characters
        {"release notes to me", "release notes to me"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(TextProcessor::applyDynamicMultiWord(in, tokens, list), out) << in;
}

TEST_F(DynamicMultiWord, RatioOfScreenTermsAmongTheOtherWords) {
    const auto& list = screen_->multiWordRegex;
    const auto& tokens = screen_->tokenMap;
    // One screen word among ten others of more than two characters: 0.1 is enough.
    EXPECT_EQ(TextProcessor::applyDynamicMultiWord(
                  "release notes alpha bravo charlie delta foxtrot hotel india juliet kilo invoice", tokens, list),
              "ReleaseNotes alpha bravo charlie delta foxtrot hotel india juliet kilo invoice");
    // One among eleven is not.
    EXPECT_EQ(TextProcessor::applyDynamicMultiWord(
                  "release notes alpha bravo charlie delta foxtrot hotel india juliet kilo lima invoice", tokens, list),
              "release notes alpha bravo charlie delta foxtrot hotel india juliet kilo lima invoice");
}

TEST_F(DynamicMultiWord, RunsInTheCleanupPassOnlyWhenSwitchedOn) {
    ContextRules rules;
    rules.dynamicVocabEnabled = true;
    TempDir dir;
    LogCapture quiet;
    TextProcessor p(testing::configWith(dir, {{"context_rules.json", testing::rulesFile(rules)}}));
    p.setCompiledDynamicVocab(withNumber());
    EXPECT_EQ(p.process("call get user name now", C::prose), "call getUserName now");
    EXPECT_EQ(p.process("call getusername now", C::prose), "call getUserName now");  // the token map
    // Two correctly spelled words ("two|2" holds no misspelled word): one screen word in four suffices.
    EXPECT_EQ(p.process("call step 2 now for getusername", C::prose), "call stepTwo now for getUserName");

    TextProcessor off = testing::shippedProcessor();
    off.setCompiledDynamicVocab(screen_);
    EXPECT_EQ(off.process("call get user name now", C::prose), "call get user name now");
}

}  // namespace
}  // namespace vocalet
