/*
 * Checks how words found on screen become a CompiledDictionary: tokenMap leads from a lower-cased
 * word to its on-screen form, and multiWordRegex pairs a pattern for the same name written as
 * separate words with the template that restores it. The splitting helpers are tested first, then
 * compileMultiWord, which takes file names, people, identifiers and branches in that order. Known
 * words are shared state that setKnownWords and loadKnownWords replace, and compound splitting
 * depends on them.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "context/vocabulary_compiler.h"
#include "support/temp_dir.h"

namespace vocalet::AXTreeWalker {
namespace {

using Tokens = std::unordered_map<std::string, std::string>;
using Entries = std::vector<std::pair<std::string, std::string>>;  // pattern, template

// Keeps the dictionary's order, so comparing with Entries checks the sorting as well as the
// patterns.
Entries entriesOf(const CompiledDictionary& d) {
    Entries out;
    for (const auto& r : d.multiWordRegex) out.emplace_back(r.regex.pattern(), r.templateText);
    return out;
}

// Known words outlive a single call, so they are cleared around each test; otherwise "data" and
// "base" set in one test would change how a later one splits "database".
class VocabularyCompiler : public ::testing::Test {
protected:
    void SetUp() override { setKnownWords({}); }
    void TearDown() override { setKnownWords({}); }
};

// A run of capitals ends before the capital that opens a lower-case word: "JSONParser" gives
// "JSON" and "Parser". A digit stays with the letter before it, as in "V2", and accented capitals
// split words too.
TEST_F(VocabularyCompiler, SplitCamelCase) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"getUserName", {"get", "User", "Name"}}, {"JSONParser", {"JSON", "Parser"}},
        {"parseV2Data", {"parse", "V2", "Data"}}, {"iOSApp", {"i", "OS", "App"}},
        {"readme", {"readme"}},                   {"", {}},
        {"ÉcoleNormale", {"École", "Normale"}},
    };
    for (const auto& [word, pieces] : cases) EXPECT_EQ(splitCamelCase(word), pieces) << word;
}

TEST_F(VocabularyCompiler, WordPatterns) {
    EXPECT_EQ(wordPattern("2"), "(?:2|two)");
    EXPECT_EQ(wordPattern("Two"), "(?:two|2)");
    EXPECT_EQ(wordPattern("10"), "(?:10|ten)");
    EXPECT_EQ(wordPattern("user"), "user");
    EXPECT_EQ(wordPattern("a.b"), "a\\.b");
    EXPECT_EQ(splitCompound("database"), std::nullopt);  // nothing known yet
    // Both halves must be known: "datab" is in the set, but "ase" is not, so "database" can only
    // split into "data" and "base".
    setKnownWords({"data", "base", "datab"});
    EXPECT_EQ(splitCompound("DataBase"), (std::pair<std::string, std::string>{"data", "base"}));
    EXPECT_EQ(wordPattern("database"), "(?:data\\s+base|database)");
    EXPECT_EQ(splitCompound("abase"), std::nullopt);  // 5 characters or fewer
}

// A file name gives tokens for the whole, the stem and each word of the stem, but none for "py".
// In the pattern the extension stays tied to the last word. "README" is a single word, so it adds
// a token and no pattern.
TEST_F(VocabularyCompiler, FileNames) {
    LogCapture log;
    auto d = compileMultiWord({"user_profile.py", "README"}, {}, {}, {});
    EXPECT_EQ(d.tokenMap, (Tokens{{"user_profile.py", "user_profile.py"},
                                  {"user_profile", "user_profile"},
                                  {"user", "user"},
                                  {"profile", "profile"},
                                  {"readme", "README"}}));
    EXPECT_EQ(entriesOf(d), (Entries{{"\\buser\\s+profile\\.py\\b", "user_profile.py"},
                                     {"\\buser\\s+profile\\b", "user_profile"}}));
    EXPECT_TRUE(d.firstWordIndex.empty());
    EXPECT_TRUE(d.phoneticFirstWordIndex.empty());
    EXPECT_TRUE(log.contains("AXTreeWalker: compiled 5 tokens + 2 multi-word (sorted, no index)\n"));
    // The pattern is in lower case, so this also shows that matching ignores case.
    EXPECT_EQ(d.multiWordRegex[0].regex.replaceAll("open User Profile.py now", d.multiWordRegex[0].templateText),
              "open user_profile.py now");
}

// Capitals already separate "DataBase" into two words, which gives patterns. "database" is one
// piece, so its known halves become tokens only.
TEST_F(VocabularyCompiler, CompoundsNeedKnownWords) {
    setKnownWords({"data", "base"});
    auto camel = compileMultiWord({"DataBase.ts"}, {}, {}, {});
    EXPECT_EQ(entriesOf(camel), (Entries{{"\\bdata\\s+base\\.ts\\b", "DataBase.ts"}, {"\\bdata\\s+base\\b", "DataBase"}}));
    auto joined = compileMultiWord({"database.ts"}, {}, {}, {});
    EXPECT_EQ(joined.tokenMap, (Tokens{{"database.ts", "database.ts"}, {"database", "database"}, {"data", "data"},
                                       {"base", "base"}}));
    EXPECT_TRUE(joined.multiWordRegex.empty());
}

// A person gives the full name and each part as tokens, and a pattern only when there are two
// parts. A branch stays whole: "feature" and "login" are not tokens.
TEST_F(VocabularyCompiler, PeopleAndBranches) {
    auto d = compileMultiWord({}, {"Ann Lee", "Bo"}, {}, {"feature/login"});
    EXPECT_EQ(d.tokenMap, (Tokens{{"ann lee", "Ann Lee"}, {"ann", "Ann"}, {"lee", "Lee"}, {"bo", "Bo"},
                                  {"feature/login", "feature/login"}}));
    EXPECT_EQ(entriesOf(d), (Entries{{"\\bann\\s+lee\\b", "Ann Lee"}}));
}

// Three-word patterns come before two-word ones. Were "view controller" applied first, "ui view
// controller" would turn into "ui UIViewController". That shorter pattern lets the UI prefix be
// left out; "NSString" gets none, as only one word would remain.
TEST_F(VocabularyCompiler, Identifiers) {
    auto d = compileMultiWord({}, {}, {"UIViewController", "NSString", "max_retry_count", "stepTwoDone"}, {});
    EXPECT_EQ(entriesOf(d), (Entries{
                                {"\\bui\\s+view\\s+controller\\b", "UIViewController"},
                                {"\\bmax\\s+retry\\s+count\\b", "max_retry_count"},
                                {"\\bstep\\s+(?:two|2)\\s+done\\b", "stepTwoDone"},
                                {"\\bview\\s+controller\\b", "UIViewController"},
                                {"\\bns\\s+string\\b", "NSString"},
                            }));
    EXPECT_EQ(d.tokenMap.size(), 4u);
    EXPECT_EQ(d.tokenMap.at("max_retry_count"), "max_retry_count");
    const auto& step = d.multiWordRegex[2];
    EXPECT_EQ(step.regex.replaceAll("then step 2 done", step.templateText), "then stepTwoDone");
}

// Unescaped, "c++" in a pattern is a quantifier and would match "ccc", so the second replacement
// must leave its text alone.
TEST_F(VocabularyCompiler, CompoundHalvesAreMatchedLiterally) {
    setKnownWords({"c++", "tools"});
    auto d = compileMultiWord({}, {}, {"c++tools_helper"}, {});
    ASSERT_EQ(d.multiWordRegex.size(), 1u);
    const auto& entry = d.multiWordRegex[0];
    EXPECT_EQ(entry.regex.replaceAll("use c++ tools helper", entry.templateText), "use c++tools_helper");
    EXPECT_EQ(entry.regex.replaceAll("use ccc tools helper", entry.templateText), "use ccc tools helper");
}

// In a replacement template "$5" or "\1" can refer to a group, so templateText must be escaped for
// these names to come out unchanged.
TEST_F(VocabularyCompiler, OnScreenFormsAreInsertedLiterally) {
    auto d = compileMultiWord({}, {}, {"price_$5_value", "a_\\1_b"}, {});
    for (const auto& e : d.multiWordRegex) {
        if (e.regex.pattern().find("price") != std::string::npos)
            EXPECT_EQ(e.regex.replaceAll("the price $5 value", e.templateText), "the price_$5_value");
        else
            EXPECT_EQ(e.regex.replaceAll("x a \\1 b", e.templateText), "x a_\\1_b");
    }
    EXPECT_EQ(d.multiWordRegex.size(), 2u);
}

// The limit applies to the patterns alone: all 301 identifiers keep their tokens, "xx_yy"
// included.
TEST_F(VocabularyCompiler, AtMostThreeHundredEntriesWithTheMostWords) {
    std::set<std::string> identifiers;
    for (int i = 0; i < 300; ++i) identifiers.insert("alpha_beta_gamma" + std::to_string(i));
    identifiers.insert("xx_yy");  // two words: the one dropped
    LogCapture log;
    auto d = compileMultiWord({}, {}, identifiers, {});
    EXPECT_EQ(log.count("AXTreeWalker: truncating 301 multi-word entries to 300\n"), 1u);
    ASSERT_EQ(d.multiWordRegex.size(), 300u);
    for (const auto& e : d.multiWordRegex) EXPECT_NE(e.templateText, "xx_yy");
    EXPECT_EQ(d.tokenMap.size(), 301u);
}

// Keys and values are both split into lower-cased words, and words under three characters, here
// "ab" and "cd", are dropped. A file that cannot be used does not cost the words of the other one.
TEST_F(VocabularyCompiler, KnownWordsFromTheConfigFolder) {
    testing::TempDir dir;
    dir.write("vocabulary.json", R"({"_comment":"kept too","kube ctl":"Kubectl","ab":"cd"})");
    dir.write("tech_terms.json", R"({"a": 1})");  // not text pairs: skipped
    EXPECT_EQ(readKnownWords(dir.path()), (std::unordered_set<std::string>{"_comment", "kept", "too", "kube", "ctl",
                                                                           "kubectl"}));
    // Nested far too deep: refused, and skipped like any malformed file.
    dir.write("tech_terms.json", "{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + "}");
    EXPECT_EQ(readKnownWords(dir.path()), (std::unordered_set<std::string>{"_comment", "kept", "too", "kube", "ctl",
                                                                           "kubectl"}));
    dir.write("tech_terms.json", R"({"Post Gres":"PostgreSQL"})");
    LogCapture log;
    // Six words from vocabulary.json plus "post", "gres" and "postgresql" make the nine in the
    // log.
    loadKnownWords(dir.path());
    EXPECT_TRUE(log.contains("AXTreeWalker: loaded 9 known words for compound splitting\n"));
    EXPECT_EQ(splitCompound("postgres"), (std::pair<std::string, std::string>{"post", "gres"}));
    // Loading replaces the earlier words instead of adding to them, so a folder without either
    // file leaves none.
    testing::TempDir empty;
    loadKnownWords(empty.path());
    EXPECT_EQ(splitCompound("postgres"), std::nullopt);
}

}  // namespace
}  // namespace vocalet::AXTreeWalker
