/*
 * Tests matching of heard words to known names by sound, and the word list and spell checker that
 * decide which words may be corrected. PhoneticMatcher files each name under a sound key; match
 * looks a word up by key and then by near key, and correctedName and matchJoined add conditions of
 * their own. The spell checker and word list are shared by the whole process, so a test that
 * replaces one has to put it back before it ends.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fake/fake_spell_checker.h"
#include "platform/word_list.h"
#include "text/phonetic_matcher.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

TEST(PhoneticKey, CodesNamesBySound) {
    // A doubled consonant writes one letter, as in "Phillip", but "Aaron" keeps both vowels. C
    // becomes S in "Cecily" and K in "control". Digits, apostrophes and non-ASCII letters write
    // nothing, so a word made of them alone has an empty key. The hyphenated name shows the cut at
    // twelve, with a V from the W on each side of the hyphen.
    const std::pair<const char*, const char*> cases[] = {
        {"Phillip", "FILIP"},       {"Philip", "FILIP"},       {"Katherine", "KATERINE"}, {"Catherine", "KATERINE"},
        {"Thomas", "TOMAS"},        {"Schmidt", "SXMIDT"},     {"Xavier", "KSAVIER"},     {"Quinn", "KUIN"},
        {"Wright", "VRIGT"},        {"Zoe", "SOE"},            {"Aaron", "AARON"},        {"Mississippi", "MISISIPI"},
        {"Cecily", "SESILY"},       {"O'Brien", "OBRIEN"},     {"Jos\u00e9", "JOS"},      {"Chiara", "XIARA"},
        {"Bartholomew-Washington", "BARTOLOMEVVA"},
        {"", ""},                   {"1234", ""},              {"\u00e9\u00e9", ""},       {"kontrol", "KONTROL"},
        {"control", "KONTROL"},     {"cube", "KUBE"},          {"Jose\u0301", "JOS"},
    };
    for (const auto& [word, key] : cases) EXPECT_EQ(PhoneticMatcher::phoneticKey(word), key) << word;
}

TEST(PhoneticKey, StopsAtTwelveUnlessAnXWritesTwo) {
    // Eleven characters written, then X writes two: thirteen.
    EXPECT_EQ(PhoneticMatcher::phoneticKey("abcdefgijklx"), "ABKDEFGIJKLKS");
    // Fifteen letters that write one character each stop at exactly twelve.
    EXPECT_EQ(PhoneticMatcher::phoneticKey("abcdefgijklmnop").size(), 12u);
}

TEST(PhoneticMatcherTest, AddNamesTrimsAndSkipsKnownNames) {
    PhoneticMatcher m;
    // "anne" is skipped because the trimmed "Anne" is already known, and blank entries are
    // dropped. "1234" has no key, so it enters the canonical set but not the names filed by key.
    m.addNames({"  Anne\t", "anne", "", "   ", "1234"});
    ASSERT_EQ(m.knownNames().size(), 1u);
    EXPECT_EQ(m.knownNames().at("ANE"), std::vector<std::string>{"Anne"});
    EXPECT_EQ(m.canonicalSet(), (std::unordered_set<std::string>{"anne", "1234"}));
    // Copies are independent values.
    PhoneticMatcher copy = m;
    copy.addNames({"Jonathan"});
    EXPECT_EQ(m.knownNames().size(), 1u);
    EXPECT_EQ(copy.knownNames().size(), 2u);
}

TEST(PhoneticMatcherTest, MatchesByKeyThenByNearKey) {
    PhoneticMatcher m;
    m.addNames({"Katherine", "Jonathan", "Anne"});
    // "jonathon" has the key JONATON, one edit from JONATAN, and the word itself is one edit from
    // the name, so the near-key scan accepts it.
    const std::pair<const char*, const char*> cases[] = {
        {"catherine", ""},          // exact key, but the name begins with k; the scan skips it too
        {"katherin", "Katherine"},  // key distance 1, word distance 1
        {"kathryn", ""},            // key distance 3 over the limit 2
        {"jonathon", "Jonathan"},
        {"anna", "Anne"},
        {"katherine", "Katherine"},
        {"zzz", ""},
        {"", ""},
    };
    for (const auto& [word, name] : cases) EXPECT_EQ(m.match(word).value_or(""), name) << word;
}

TEST(PhoneticMatcherTest, ClosestCandidateKeepsTheFirstOfEqualDistance) {
    // All three candidates are one edit from "jon", so list order decides.
    EXPECT_EQ(PhoneticMatcher::closestCandidate("jon", {"Jan", "Jin", "John"}).value_or(""), "Jan");
    EXPECT_EQ(PhoneticMatcher::closestCandidate("jon", {"Jan", "John"}).value_or(""), "Jan");
    // An exact match wins although a candidate at distance 1 comes before it.
    EXPECT_EQ(PhoneticMatcher::closestCandidate("jonathan", {"Jonathon", "Jonathan"}).value_or(""), "Jonathan");
    // Three edits apart is too far for so short a word, so even a sole candidate is refused.
    EXPECT_FALSE(PhoneticMatcher::closestCandidate("ab", {"abcde"}));
    EXPECT_FALSE(PhoneticMatcher::closestCandidate("ab", {}));
}

TEST(PhoneticMatcherTest, CorrectsOnlyCapitalisedMisspelledWordsOfFiveCharacters) {
    PhoneticMatcher m;
    m.addNames({"Katherine", "Siobhan", "Anne"});
    EXPECT_EQ(m.correctedName("Katherin").value_or(""), "Katherine");
    EXPECT_FALSE(m.correctedName("katherin"));   // lower-case first character
    EXPECT_FALSE(m.correctedName("Katherine"));  // already a known name
    EXPECT_FALSE(m.correctedName("Anna"));       // four characters
    // A word the spell checker accepts is never corrected.
    auto checker = std::make_shared<FakeSpellChecker>();
    SpellChecker::setShared(checker);
    EXPECT_FALSE(m.correctedName("Katherin"));
    // The fake accepts a word until it is marked. Marking the lower-case form is enough to make
    // the capitalised "Katherin" count as misspelled.
    checker->markMisspelled("katherin");
    EXPECT_EQ(m.correctedName("Katherin").value_or(""), "Katherine");
    // Without this the fake would stay shared, and later tests that expect the real checker would
    // ask it instead.
    SpellChecker::setShared(nullptr);
}

TEST(PhoneticMatcherTest, MatchesJoinedWords) {
    PhoneticMatcher none;
    EXPECT_FALSE(none.matchJoined("Mc", "Donald"));
    EXPECT_FALSE(none.matchJoined("Kathe", "rin"));

    PhoneticMatcher m;
    // The digits-only name has an empty key, so it can be found only through the canonical set.
    m.addNames({"McDonald", "Katherine", "1234567"});
    EXPECT_EQ(m.matchJoined("Mc", "Donald").value_or(""), "McDonald");
    EXPECT_EQ(m.matchJoined("mc", "donald").value_or(""), "McDonald");
    EXPECT_EQ(m.matchJoined("Kathe", "rin").value_or(""), "Katherine");  // near key
    EXPECT_FALSE(m.matchJoined("Mc", "D"));                              // under 5 characters
    // Known, but without any key letter: the capitalised joined form.
    EXPECT_EQ(m.matchJoined("123", "4567").value_or(""), "1234567");
}

TEST(PhoneticMatcherTest, AJoinedNameNeedsBothWords) {
    PhoneticMatcher m;
    m.addNames({"Christopher", "Jennifer", "Jordan"});
    // The joined form must fit better than the first word alone or with just part of the second.
    // "jen" + "ifer" is one edit from Jennifer while "jen" is five away, so it matches. "jordand"
    // is also one edit from Jordan, but "jordan" without the final d is an exact fit, so the pair
    // is refused.
    const struct {
        const char* first;
        const char* second;
        const char* name;  // empty: no name
    } cases[] = {
        {"Christopher", "and", ""},  // the first word alone is the name
        {"Jenifer", "the", ""},      // the first word alone is as close
        {"jen", "ifer", "Jennifer"},
        {"Christo", "pher", "Christopher"},
        {"jord", "and", ""},         // "jord" + "an" is closer than the whole of "and"
        {"jor", "dan", "Jordan"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.matchJoined(c.first, c.second).value_or(""), c.name) << c.first << " " << c.second;
}

TEST(PhoneticMatcherTest, TellsDictionaryWords) {
    // Replaces the shared list with three words, so the results below that depend on the list do
    // not vary with the machine. The spell checker is still the default one until the fake is set
    // further down.
    WordList::setShared(std::make_shared<const WordList>(WordList::fromWords({"notebook", "cat", "serendipitously"})));
    EXPECT_FALSE(PhoneticMatcher::isDictionaryWord("cat"));  // too short, even in the list
    EXPECT_TRUE(PhoneticMatcher::isDictionaryWord("Notebook"));
    EXPECT_TRUE(PhoneticMatcher::isDictionaryWord("serendipitously"));  // in the list, any length
    EXPECT_FALSE(PhoneticMatcher::isDictionaryWord("extraordinary"));   // 13 characters, not in the list
    EXPECT_TRUE(PhoneticMatcher::isDictionaryWord("garden"));           // spell checker and its completions
    EXPECT_FALSE(PhoneticMatcher::isDictionaryWord("gardenx"));         // misspelled
    EXPECT_FALSE(PhoneticMatcher::isDictionaryWord("warmup"));

    // In the list: true whatever the spell checker says.
    auto checker = std::make_shared<FakeSpellChecker>();
    checker->markMisspelled("notebook");
    checker->addCompletion("abcd", "abcdef");
    SpellChecker::setShared(checker);
    EXPECT_TRUE(PhoneticMatcher::isDictionaryWord("notebook"));
    EXPECT_TRUE(PhoneticMatcher::isDictionaryWord("abcdef"));   // a completion of its 4-character prefix
    EXPECT_FALSE(PhoneticMatcher::isDictionaryWord("abcdeg"));  // accepted, but no completion equals it
    SpellChecker::setShared(nullptr);
    WordList::setShared(nullptr);
}

TEST(WordListTest, ReadsLowerCasedLinesAndFailsQuietly) {
    testing::TempDir dir;
    // Covers a Windows line ending, a non-ASCII capital and a last line without a newline.
    auto list = WordList::load(dir.write("words", "Alpha\nbeta\r\nGAMMA\n\u00c9cole"));
    EXPECT_TRUE(list.contains("alpha"));
    EXPECT_TRUE(list.contains("beta"));
    EXPECT_TRUE(list.contains("gamma"));
    EXPECT_TRUE(list.contains("\u00e9cole"));
    // The lookup is exact, so callers must lower-case the word first.
    EXPECT_FALSE(list.contains("Alpha"));
    EXPECT_TRUE(WordList::load(dir / "missing").empty());
    // A lone 0xE9 byte is not valid UTF-8; the whole list then comes back empty, without an
    // exception.
    EXPECT_TRUE(WordList::load(dir.write("latin1", "caf\xe9\n")).empty());

    WordList::setSharedPath(dir / "words");
    EXPECT_TRUE(WordList::shared()->contains("gamma"));
    // Restores the default path, so later tests do not read this test's temporary file.
    WordList::setSharedPath(WordList::defaultPath);
}

TEST(HunspellSpellChecker, FindsTheFirstMisspelledWord) {
    auto checker = SpellChecker::shared();
    EXPECT_FALSE(checker->firstMisspelling("the cat sat on the mat"));
    // The result is the offset where the word starts, 4 after "the "; 99 stands for no misspelling
    // and lies beyond the end of the text.
    EXPECT_EQ(checker->firstMisspelling("the wrld sat").value_or(99), 4u);
    // The dash takes three bytes in UTF-8: 5 for "well ", 3 for the dash and 1 for the space make
    // 9, where counting characters would give 7.
    EXPECT_EQ(checker->firstMisspelling("well \u2014 kontrol").value_or(99), 9u);  // byte offset
    EXPECT_FALSE(checker->firstMisspelling("call 555 1234, now!"));
    EXPECT_FALSE(checker->firstMisspelling(""));
    EXPECT_TRUE(checker->isMisspelled("recog"));
    EXPECT_FALSE(checker->isMisspelled("patrol"));
    EXPECT_FALSE(checker->isMisspelled("develop"));
    auto completions = checker->completions("gard", "en");
    EXPECT_NE(std::find(completions.begin(), completions.end(), "garden"), completions.end());
    // Missing dictionary files raise an error here, unlike a missing word list, which just loads
    // empty.
    EXPECT_THROW(makeHunspellSpellChecker("/nonexistent.aff", "/nonexistent.dic"), Error);
}

}  // namespace
}  // namespace vocalet
