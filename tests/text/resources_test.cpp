/*
 * Checks how TextProcessor reads its JSON resource files and compiles phrase maps into lookup
 * structures. The loader tests write small files into a temporary folder, call one static loader
 * and compare the returned value, most often together with the exact log text. The processor tests
 * load through the constructor instead and then run text through process. The dictionary tests use
 * no files: they hand a map to compileDictionary and may pass the result on to applyMultiWord.
 * Messages are written while loading, so a LogCapture has to be alive before the load it observes.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;

// Lower-casing happens at load time, and an entry with a space stays one filler: "uh huh" is not
// split into two words.
TEST(Resources, FillersAreLowerCased) {
    TempDir dir;
    dir.write("fillers.json", R"(["Um", "uh huh"])");
    EXPECT_EQ(TextProcessor::loadFillers(dir / "fillers.json"), (WordSet{"um", "uh huh"}));
}

// A loader reports a bad file through one log line and an empty value, not an exception, so a
// caller can carry on with that feature switched off.
TEST(Resources, LoaderFailuresAreLoggedAndGiveEmptyValues) {
    TempDir dir;
    // One failing load. Parsing is strict and all-or-nothing: ["um", 3] gives no fillers at all
    // rather than just "um", and a trailing comma or a byte that is not valid UTF-8 rejects the
    // vocabulary.
    struct Case {
        const char* file;
        const char* content;  // nullptr: file missing
        // Compared with the whole captured text, final newline included, so an additional message
        // fails the case too.
        const char* logLine;
    } cases[] = {
        {"fillers.json", nullptr, "TextProcessor: missing fillers.json — filler removal disabled\n"},
        {"fillers.json", "{\"um\":1}", "TextProcessor: invalid JSON in fillers.json — filler removal disabled\n"},
        {"fillers.json", "[\"um\", 3]", "TextProcessor: invalid JSON in fillers.json — filler removal disabled\n"},
        {"vocabulary.json", nullptr, "TextProcessor: missing vocabulary.json\n"},
        {"vocabulary.json", "{\"a\": 1}", "TextProcessor: invalid JSON in vocabulary.json\n"},
        {"vocabulary.json", "[\"a\"]", "TextProcessor: invalid JSON in vocabulary.json\n"},
        {"vocabulary.json", "{\"a\": \"b\",}", "TextProcessor: invalid JSON in vocabulary.json\n"},
        {"vocabulary.json", "{\"a\": \"\xff\"}", "TextProcessor: invalid JSON in vocabulary.json\n"},
        {"context_rules.json", nullptr, "TextProcessor: missing context_rules.json — using defaults\n"},
        {"context_rules.json", "{\"code\": 1}", "TextProcessor: invalid JSON in context_rules.json — using defaults\n"},
        {"context_terms.json", nullptr, "TextProcessor: missing context_terms.json — context terms disabled\n"},
        {"context_terms.json", "[]", "TextProcessor: invalid JSON in context_terms.json — context terms disabled\n"},
    };
    for (const auto& c : cases) {
        // The cases share one folder and reuse file names. Removing the previous copy keeps a
        // "missing" case correct wherever it stands in the table; removing a file that is not
        // there is no error.
        std::filesystem::remove(dir / c.file);
        if (c.content) dir.write(c.file, c.content);
        // A new capture for each case, so its text holds nothing from earlier loads.
        LogCapture log;
        std::string file = c.file;
        // The file name picks the loader. A row with a name that matches none of these branches
        // would load nothing and then fail on the log comparison below.
        if (file == "fillers.json") {
            EXPECT_TRUE(TextProcessor::loadFillers(dir / c.file).empty());
        }
        if (file == "vocabulary.json") {
            EXPECT_TRUE(TextProcessor::loadStringMap(dir / c.file).empty());
        }
        if (file == "context_rules.json") {
            EXPECT_TRUE(TextProcessor::loadContextRules(dir / c.file).empty());
        }
        if (file == "context_terms.json") {
            EXPECT_TRUE(TextProcessor::loadContextTerms(dir / c.file).empty());
        }
        EXPECT_EQ(log.text(), c.logLine) << c.file << " " << (c.content ? c.content : "(missing)");
    }
}

// With no files at all the constructor still gives a usable processor, which runs on its built-in
// steps.
TEST(Resources, EmptyConfigFolderLogsTenMissingFilesInOrder) {
    testing::useFixtureWordList();
    TempDir dir;
    LogCapture log;
    TextProcessor p(dir.path());
    // Compared as an ordered list, so this fixes the order in which the constructor loads its
    // files as well as the wording. Moving a load means moving its line here.
    const std::vector<std::string> expected = {
        "TextProcessor: missing fillers.json — filler removal disabled\n",
        "TextProcessor: missing contractions.json\n",
        "TextProcessor: missing modal_fixes.json\n",
        "TextProcessor: missing tech_terms.json\n",
        "TextProcessor: missing code_symbols.json\n",
        "TextProcessor: missing vocabulary.json\n",
        "TextProcessor: missing custom_words.json\n",
        "TextProcessor: missing context_rules.json — using defaults\n",
        "TextProcessor: missing context_terms.json — context terms disabled\n",
        "TextProcessor: missing spelling_variants.json\n",
    };
    EXPECT_EQ(log.lines(), expected);
    // Only the built-in steps: doubled function words, capitals and the full stop by the defaults.
    std::string text = p.process("um to to gonna do it would of", TranscriptionContext::code);
    // Without a filler list "um" is an ordinary word, so it stays in the text and is not counted.
    // "gonna" and "would of" stay as well, because their replacements come from files, while "to
    // to" still shrinks to one "to".
    EXPECT_EQ(p.lastFillerCount(), 0);
    EXPECT_EQ(text, "um to gonna do it would of");
    // process leaves the capital and the full stop to applyFormatting, which runs after
    // applyVocabulary. The vocabulary is empty here, so only the formatting changes the text.
    EXPECT_EQ(p.applyFormatting(p.applyVocabulary(text, TranscriptionContext::code), TranscriptionContext::code),
              "Um to gonna do it would of.");
}

TEST(Resources, ShippedFilesLoadWithoutComplaint) {
    LogCapture log;
    auto p = testing::shippedProcessor();
    // The count of context terms is logged on success too. Comparing the full list means a single
    // "missing" or "invalid JSON" line from a shipped file fails the test.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"TextProcessor: loaded 3 context-aware terms\n"});
    // These sizes mirror the shipped files and have to change along with them.
    EXPECT_EQ(p.fillers().size(), 7u);
    EXPECT_EQ(p.contractions().size(), 15u);
    EXPECT_EQ(p.compiledModalFixes().size(), 5u);
    EXPECT_EQ(p.compiledCodeSymbols().multiWordRegex.size(), 11u);
    EXPECT_EQ(p.compiledCodeSymbols().tokenMap.at("underscore"), "_");
    EXPECT_TRUE(p.customWords().empty());
    // A key that starts with an underscore is a note inside the JSON file and must not turn into a
    // spelling rule.
    EXPECT_FALSE(p.spellingMap().count("_comment"));
    EXPECT_EQ(p.spellingMap().at("color"), "colour");
}

// Each key takes one of three ways: "_note" is dropped, the single word "GitHub" goes to tokenMap
// under its lower-case form, and the phrase "Open AI" gets a regex plus entries in both first-word
// indexes.
TEST(CompileDictionary, SplitsWordsPhrasesAndComments) {
    PhraseMap map = {{"_note", "ignored"}, {"GitHub", "GitHub"}, {"Open AI", "OpenAI"}};
    CompiledDictionary d = TextProcessor::compileDictionary(map);
    EXPECT_EQ(d.tokenMap, (std::unordered_map<std::string, std::string>{{"github", "GitHub"}}));
    // The size checks are ASSERTs because the lines below index into these containers, which would
    // be undefined on an empty vector.
    ASSERT_EQ(d.multiWordRegex.size(), 1u);
    ASSERT_EQ(d.firstWordIndex.size(), 1u);
    ASSERT_EQ(d.firstWordIndex.at("open").size(), 1u);
    // The pattern keeps the case of the key, so the match on "open ai" below shows that the regex
    // ignores case.
    EXPECT_EQ(d.multiWordRegex[0].regex.pattern(), "\\bOpen AI\\b");
    EXPECT_TRUE(d.multiWordRegex[0].regex.search("we use open ai today"));
    // phonetic index: OPEN → "OP"
    ASSERT_EQ(d.phoneticFirstWordIndex.count("OP"), 1u);
    // The bucket name is the first two letters of the first word's code, here "OP" from "OPEN".
    // The entry keeps a code for each word, so the later words can be compared as well.
    const auto& e = d.phoneticFirstWordIndex.at("OP")[0];
    EXPECT_EQ(e.keyWords, (std::vector<std::string>{"open", "ai"}));
    EXPECT_EQ(e.keyCodes, (std::vector<std::string>{"OPEN", "AI"}));
    EXPECT_EQ(e.replacement, "OpenAI");
}

// "new york" is the start of "new york city". If the shorter phrase were tried first, the text
// would become "NY city" and the longer one could no longer match.
TEST(CompileDictionary, LongerPhrasesComeFirst) {
    PhraseMap map = {{"New York", "NY"}, {"new york city", "NYC"}, {"zz top", "ZZ Top"}};
    CompiledDictionary d = TextProcessor::compileDictionary(map);
    ASSERT_EQ(d.multiWordRegex.size(), 3u);
    EXPECT_EQ(d.multiWordRegex[0].templateText, "NYC");
    // The list under one first word needs the same longest-first order as multiWordRegex.
    const auto& newList = d.firstWordIndex.at("new");
    ASSERT_EQ(newList.size(), 2u);
    EXPECT_EQ(newList[0].templateText, "NYC");
    EXPECT_EQ(newList[1].templateText, "NY");
    // Most words first in the phonetic bucket.
    const auto& bucket = d.phoneticFirstWordIndex.at("NE");
    ASSERT_EQ(bucket.size(), 2u);
    EXPECT_EQ(bucket[0].keyWords.size(), 3u);
    WordSet words = {"new", "york", "city"};
    // "new york city" is replaced first, and the "new york" left at the end then becomes "NY".
    EXPECT_EQ(TextProcessor::applyMultiWord("new york city and new york", d.multiWordRegex, d.firstWordIndex, words),
              "NYC and NY");
}

// The phrase still gets its regex, so exact matches work. Only the phonetic index skips it, since
// the code of "a" is too short for a two-letter bucket name.
TEST(CompileDictionary, ShortPhoneticKeyIsNotIndexed) {
    CompiledDictionary d = TextProcessor::compileDictionary({{"a b", "AB"}});
    EXPECT_EQ(d.multiWordRegex.size(), 1u);
    EXPECT_TRUE(d.phoneticFirstWordIndex.empty());
}

// Keys are escaped before they enter a regex and values are inserted as plain text, so "$1" is no
// group reference and "." matches nothing but a dot.
TEST(CompileDictionary, KeysAndValuesAreLiteral) {
    CompiledDictionary d = TextProcessor::compileDictionary(
        {{"price tag", "$1 \\o/"}, {"node.js app", "Node app"}, {"c++ (modern) rocks", "C++"}});
    // Holds the first word of each key, so every phrase stays reachable through firstWordIndex
    // whichever input is tried.
    WordSet words = {"price", "node.js", "nodexjs", "c++"};
    EXPECT_EQ(TextProcessor::applyMultiWord("a price tag here", d.multiWordRegex, d.firstWordIndex, words),
              "a $1 \\o/ here");
    EXPECT_EQ(TextProcessor::applyMultiWord("my node.js app", d.multiWordRegex, d.firstWordIndex, words),
              "my Node app");
    EXPECT_EQ(TextProcessor::applyMultiWord("my nodexjs app", d.multiWordRegex, d.firstWordIndex, words),
              "my nodexjs app");
    // The plus signs and brackets match themselves, and the "!" after the phrase is kept.
    EXPECT_EQ(TextProcessor::applyMultiWord("c++ (modern) rocks!", d.multiWordRegex, d.firstWordIndex, words), "C++!");
    // Still between word boundaries.
    WordSet priceWords = {"price"};
    // The "s" directly after "tag" leaves no word boundary there, so the phrase does not match.
    EXPECT_EQ(TextProcessor::applyMultiWord("price tags", d.multiWordRegex, d.firstWordIndex, priceWords), "price tags");
}

// "jason" has no block_before. The complete "cash" entry is lost with it, so a file is used either
// whole or not at all.
TEST(ContextTerms, AnIncompleteEntryRejectsTheWholeFile) {
    TempDir dir;
    dir.write("context_terms.json",
              R"({"cash":{"replacement":"cache","triggers_after":[],"triggers_before":["redis"],"block_before":[]},)"
              R"("jason":{"replacement":"JSON","triggers_after":["file"],"triggers_before":[]}})");
    LogCapture log;
    EXPECT_TRUE(TextProcessor::loadContextTerms(dir / "context_terms.json").empty());
    EXPECT_EQ(log.text(), "TextProcessor: invalid JSON in context_terms.json — context terms disabled\n");
}

// Keys are lower-cased on loading, so "Cash" and "cash" fall on the same key. Which of the two
// entries survives is left open here; only the key and the count are fixed.
TEST(ContextTerms, TermsDifferingOnlyInCaseKeepOne) {
    TempDir dir;
    dir.write("context_terms.json",
              R"({"Cash":{"replacement":"cache","triggers_after":["Miss"],"triggers_before":[],"block_before":[]},)"
              R"("cash":{"replacement":"cache","triggers_after":["hit"],"triggers_before":[],"block_before":[]}})");
    LogCapture log;
    auto terms = TextProcessor::loadContextTerms(dir / "context_terms.json");
    // The number logged counts the terms kept, one, not the two entries read.
    EXPECT_EQ(log.text(), "TextProcessor: loaded 1 context-aware terms\n");
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms.begin()->first, "cash");
}

// Covers both sources of custom words: the file read by the constructor and later calls to
// setCustomWords.
TEST(CustomWords, MergedWordsAreLowerCasedAndApplied) {
    testing::useFixtureWordList();
    TempDir dir;
    dir.write("custom_words.json", R"({"Vo Ca Let":"Vocalet","acme":"ACME"})");
    LogCapture log;
    TextProcessor p(dir.path());
    // Words from the file apply from the first dictation on.
    EXPECT_EQ(p.process("try vo ca let from acme", TranscriptionContext::prose), "try Vocalet from ACME");
    // The new words are merged into the loaded ones, not swapped for them. Their keys are
    // lower-cased first, so "ACME" lands on the loaded "acme" and replaces its value.
    p.setCustomWords({{"Big Query", "BigQuery"}, {"ACME", "Acme Inc"}});
    EXPECT_EQ(p.customWords().count("big query"), 1u);
    EXPECT_EQ(p.customWords().count("Vo Ca Let"), 1u);  // loaded keys stay as they were
    EXPECT_EQ(p.customWords().at("acme"), "Acme Inc");
    // Shows that setCustomWords also refreshes what process looks up, without building a new
    // processor.
    EXPECT_EQ(p.process("load BIG QUERY data", TranscriptionContext::prose), "load BigQuery data");
    EXPECT_EQ(p.process("acme", TranscriptionContext::prose), "Acme Inc");
}

// A copy must not share its words or its phonetic matcher with the source, or a change to one
// processor would alter the output of the other.
TEST(CustomWords, CopiesOfTheProcessorAreIndependent) {
    TextProcessor a;
    TextProcessor b = a;
    b.setCustomWords({{"foo", "Foo"}});
    b.phoneticMatcher().addNames({"Katherine"});
    EXPECT_TRUE(a.customWords().empty());
    EXPECT_TRUE(a.phoneticMatcher().knownNames().empty());
    // Looks at the behaviour as well as the maps, since the lookups derived from custom words have
    // to be separate too.
    EXPECT_EQ(b.process("foo", TranscriptionContext::prose), "Foo");
    EXPECT_EQ(a.process("foo", TranscriptionContext::prose), "foo");
}

}  // namespace
}  // namespace vocalet
