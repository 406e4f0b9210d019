/*
 * Checks how on-screen text turns into ranked words. countWords gathers TextEntry texts into a
 * WordTable under lower-cased keys, dictionaryWords picks the keys a spell checker knows, and
 * scoreWord rates one word from its counts and that set. classifyWords runs on the same entries
 * and sorts the best words into file names, people and identifiers. A fake checker with a fixed
 * word list keeps the scores predictable; the last test uses the shared Hunspell checker instead.
 */
#include <gtest/gtest.h>

#include "context/text_shape.h"
#include "context/word_statistics.h"
#include "platform/fake/fake_spell_checker.h"

namespace vocalet::AXTreeWalker {
namespace {

// A checker that knows a few ordinary words, "paris" among them.
const FakeSpellChecker& dictionary() {
    // Words outside this list count as misspelled, so adding one here can change the expected
    // scores below.
    static const FakeSpellChecker checker({"paris", "meeting", "deploy", "today", "config", "notes", "report",
                                           "main", "weather", "the", "in", "we", "met", "went", "to", "see"});
    return checker;
}

// The default role is neither a link nor a heading, so scores of these entries come from the words
// alone.
std::vector<TextEntry> plain(const std::vector<std::string>& texts, const std::string& role = "AXStaticText") {
    std::vector<TextEntry> entries;
    for (const auto& t : texts) entries.push_back({t, role});
    return entries;
}

// No value means that countWords left the word out of the table, which differs from a counted word
// that scores 0.
std::optional<int> scoreOf(const std::vector<TextEntry>& entries, const std::string& key) {
    WordTable table = countWords(entries);
    auto words = dictionaryWords(table, dictionary());
    const WordData* data = table.find(key);
    if (!data) return std::nullopt;
    return scoreWord(*data, words);
}

// The inputs end in, or consist of, bytes that form no complete character. The result must still
// be a non-empty tail of the text, so that a caller can compare it without a special case.
TEST(WordStatistics, TheLastCharacterOfInvalidUtf8IsAPartOfTheText) {
    for (std::string_view text : {std::string_view("\xe2\x80"), std::string_view("ab\xe2\x80"),
                                  std::string_view("\xff\xfe"), std::string_view("x\xc3")}) {
        std::string_view last;
        ASSERT_NO_THROW(last = lastCharacter(text));
        EXPECT_FALSE(last.empty());
        EXPECT_TRUE(text.ends_with(last));
    }
}

// The cases depend on the order of the steps. Trailing punctuation goes before a final 's is
// looked for, so "it's." becomes "it"; brackets come off later, so "[it's]" keeps its 's. An
// exclamation mark stays.
TEST(WordStatistics, CleanWord) {
    const std::pair<std::string, std::string> cases[] = {
        {"config.yaml,", "config.yaml"}, {"John's", "John"},  {"(note)", "note"},     {"\"quoted\"", "quoted"},
        {"done.;:", "done"},             {"wow!", "wow!"},     {"[it's]", "it's"},     {"<Tag>.", "Tag"},
        {"it's.", "it"},                 {"", ""},
    };
    for (const auto& [raw, clean] : cases) EXPECT_EQ(cleanWord(raw), clean) << raw;
}

// "aB" and "a_b" have the right shape but are refused as too short. Pascal case needs a second
// capital as well as lower-case letters, which rules out "Paris" and "USER". With an underscore,
// capitals are refused: "Max_Retry" fails where "max_retry" passes.
TEST(WordStatistics, IdentifierShapes) {
    EXPECT_TRUE(isCamelCase("fooBar"));
    EXPECT_FALSE(isCamelCase("foobar"));
    EXPECT_FALSE(isCamelCase("aB"));
    EXPECT_TRUE(isPascalCase("UserProfile"));
    EXPECT_FALSE(isPascalCase("USER"));
    EXPECT_FALSE(isPascalCase("Paris"));
    EXPECT_TRUE(isIdentifierLike("max_retry"));
    EXPECT_FALSE(isIdentifierLike("a_b"));
    EXPECT_FALSE(isIdentifierLike("Max_Retry"));
    EXPECT_TRUE(isIdentifierLike("getUserName"));
}

TEST(WordStatistics, CountingTracksFormsCapitalsAndSentenceStarts) {
    // "Deploy" twice and "deploy" once share one key, hence a count of 3 with 2 capitalised. The
    // roles of the other two entries set inLink and inHeading.
    WordTable table = countWords({{"Deploy the thing. Deploy again. we deploy", "AXStaticText"},
                                  {"Release notes: see main.ts and src/App.tsx", "AXLink"},
                                  {"Quarterly Report", "AXHeading"}});
    const WordData* deploy = table.find("deploy");
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->count, 3);
    EXPECT_EQ(deploy->capitalizedCount, 2);
    EXPECT_EQ(deploy->sentenceInitialCount, 2);  // the entry's start, and after "thing."
    EXPECT_FALSE(deploy->onlyCapped);            // also seen in lower case
    EXPECT_EQ(deploy->bestForm, "Deploy");
    // A dotted or slashed word counts as its parts of 3+ characters and as a whole.
    ASSERT_TRUE(table.find("main.ts"));
    ASSERT_TRUE(table.find("main"));
    EXPECT_FALSE(table.find("ts"));
    ASSERT_TRUE(table.find("app"));
    EXPECT_EQ(table.find("app")->bestForm, "App");
    EXPECT_EQ(table.find("app")->capitalizedCount, 1);
    EXPECT_TRUE(table.find("src/app.tsx")->inLink);
    EXPECT_TRUE(table.find("report")->inHeading);
    // "Release" opens the entry: a sentence start, so not only capitalised.
    EXPECT_FALSE(table.find("release")->onlyCapped);
    // Pieces under 3 characters, or not beginning with a letter or "@", are skipped.
    EXPECT_FALSE(table.find("we"));
    WordTable digits = countWords(plain({"123abc #tag @sam"}));
    EXPECT_FALSE(digits.find("123abc"));
    EXPECT_FALSE(digits.find("#tag"));
    EXPECT_TRUE(digits.find("@sam"));
}

// Each score is the sum of separate signals. Lower-case "kubernetes" keeps the 5 + 1 but loses the
// 8 for capitals, giving 6. "Weather" and "Meeting" are both dictionary words capitalised only at
// a start, yet the heading lifts "Weather" to 4. "the" is never counted, so it has no score at
// all.
TEST(WordStatistics, ScoresOfThePartsCases) {
    struct Case {
        std::vector<TextEntry> entries;
        std::string key;
        std::optional<int> score;
    };
    const std::vector<Case> cases = {
        // Capitalised three times mid-sentence, not a dictionary word: 8 + 5 + 1.
        {plain({"we use Kubernetes daily", "run Kubernetes here", "and Kubernetes there"}), "kubernetes", 14},
        {plain({"we use kubernetes daily", "run kubernetes here", "and kubernetes there"}), "kubernetes", 6},
        // Capitalised only at sentence starts: neither +8 nor the dictionary -2.
        {plain({"Zorblat is here. Zorblat again"}), "zorblat", 0},
        {plain({"Meeting at noon. Meeting again"}), "meeting", 0},
        {plain({"call fooBar now"}), "foobar", 10},
        // A dictionary word capitalised mid-sentence: -2.
        {plain({"we went to Paris today"}), "paris", -2},
        {plain({"write to jane.doe@example.com now"}), "jane.doe@example.com", 8},
        {plain({"ping @sammy now"}), "@sammy", 9},
        {plain({"ping @ab now"}), "@ab", 0},
        {plain({"the API and the API"}), "api", 6},
        {plain({"see QZXV and QZXV"}), "qzxv", 14},
        {{{"open main.ts", "AXLink"}}, "main.ts", 9},
        {plain({"the and for"}), "the", std::nullopt},
        {{{"Weather", "AXHeading"}}, "weather", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(scoreOf(c.entries, c.key), c.score) << c.key;
}

TEST(WordStatistics, ClassificationKeepsTheThirtyBestIntoTheirSets) {
    std::vector<TextEntry> entries = plain({
        "open user_profile.py and main.ts",  // file names
        "ask Kubernetes about Kubernetes and Kubernetes",
        "call fooBar and parseJSON",
        "see QZXV QZXV",
        "we went to Paris today",
    });
    // The second and third arguments are names the walk has already found; they pass straight into
    // the result without being scored.
    auto classes = classifyWords(entries, {"walk.md"}, {"Ann Lee"}, dictionary());
    EXPECT_EQ(classes.filenames, (std::set<std::string>{"walk.md", "user_profile.py"}));
    EXPECT_EQ(classes.people, (std::set<std::string>{"Ann Lee", "Kubernetes", "QZXV"}));
    // "user_profile", a part of the file name, has an identifier's shape of its own.
    EXPECT_EQ(classes.identifiers, (std::set<std::string>{"fooBar", "parseJSON", "user_profile"}));
    // The six are "user_profile.py", "Kubernetes", "QZXV" and the three identifiers. "main.ts" and
    // "Paris" do not make it, and the names passed in are not counted.
    EXPECT_EQ(classes.scored, 6);

    std::string many;
    // The running number makes all 40 words distinct, "ida0Name" to "idn39Name", and each has a
    // camel-case shape, so only the limit of 30 can hold any back.
    for (int i = 0; i < 40; ++i) many += "id" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + "Name ";
    auto top = classifyWords(plain({many}), {}, {}, dictionary());
    EXPECT_EQ(top.scored, 30);
    EXPECT_EQ(top.identifiers.size(), 30u);
}

// With nothing to count, the names passed in must still come back unchanged.
TEST(WordStatistics, EmptyTextsKeepTheWalksOwnSets) {
    auto classes = classifyWords({}, {"a.ts"}, {"Jo"}, dictionary());
    EXPECT_EQ(classes.filenames, (std::set<std::string>{"a.ts"}));
    EXPECT_EQ(classes.people, (std::set<std::string>{"Jo"}));
    EXPECT_TRUE(classes.identifiers.empty());
    EXPECT_EQ(classes.scored, 0);
}

TEST(WordStatistics, HunspellRejectsLowerCaseNamesSoParisScoresAsAName) {
    // Hunspell knows "Paris" only capitalised: the lower-cased key is misspelled,
    // so the word is not a dictionary word and scores 8 as a name.
    auto checker = SpellChecker::shared();
    // The rest depends on this: with a checker that accepts "paris", the same sentence scores -2,
    // as in the cases above, and the name is not kept.
    ASSERT_TRUE(checker->isMisspelled("paris"));
    WordTable table = countWords(plain({"we went to Paris today"}));
    EXPECT_EQ(scoreWord(*table.find("paris"), dictionaryWords(table, *checker)), 8);
    auto classes = classifyWords(plain({"we went to Paris today"}), {}, {}, *checker);
    EXPECT_EQ(classes.people, (std::set<std::string>{"Paris"}));
}

}  // namespace
}  // namespace vocalet::AXTreeWalker
