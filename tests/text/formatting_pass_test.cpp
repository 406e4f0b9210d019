/*
 * Checks the last shaping of a dictation: capitals, the closing full stop, trailing interjections,
 * British spelling and spacing. The fixture writes a rules file, builds a processor from it and
 * compares what applyFormatting returns in the prose context. Tests turn the other rules to "none"
 * so that a difference points to one rule, and the last test runs the shipped rules in all three
 * contexts.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using testing::TempDir;
using C = TranscriptionContext;

struct Case {
    const char* input;
    const char* output;
};

class FormattingPass : public ::testing::Test {
protected:
    // The rules reach the processor through a context_rules.json in the fixture's folder, so
    // reading the file is tested along with the formatting.
    TextProcessor processor(const std::string& capitalization, const std::string& trailing, bool fillers = true) {
        ContextRules r;
        r.capitalization = capitalization;
        r.trailingPeriod = trailing;
        r.removeFillersEnabled = fillers;
        LogCapture quiet;
        return TextProcessor(testing::configWith(dir_, {{"context_rules.json", testing::rulesFile(r)}}));
    }
    void expectAll(const TextProcessor& p, std::initializer_list<Case> cases) {
        for (const auto& c : cases) EXPECT_EQ(p.applyFormatting(c.input, C::prose), c.output) << c.input;
    }
    TempDir dir_;
};

// Calls sentenceCase directly, so no rules file plays a part. A bare number does not use up the
// capital ("123 go" gives "123 Go"), but "21st" does, and a word with a capital inside, such as
// iPhone, keeps its form.
TEST_F(FormattingPass, SentenceCase) {
    const Case cases[] = {
        {"hello. how are you? fine", "Hello. How are you? Fine"},
        {"wow! great", "Wow! Great"},
        {"version 2.5 is out", "Version 2.5 is out"},  // a full stop between digits
        {"e.g. this", "E.g. this"},                    // a dotted abbreviation
        {"use it, i.e. now", "Use it, i.e. now"},
        {"iPhone is here. iPhone again", "iPhone is here. iPhone again"},
        {"we ship macOS. next week", "We ship macOS. Next week"},
        {"open main.py now. then run", "Open main.py now. Then run"},
        {"\"quoted. text\"", "\"Quoted. Text\""},
        {"ALREADY Capital", "ALREADY Capital"},          // never lower-cased
        {"123 go", "123 Go"},
        {"21st place. 3d print", "21st place. 3d print"},  // a word written in digits begins the sentence
        {"\u00e9t\u00e9. \u00e0 bient\u00f4t", "\u00c9t\u00e9. \u00c0 bient\u00f4t"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextProcessor::sentenceCase(c.input), c.output) << c.input;
}

// Under firstOnly a leading number ends the search for a letter, so "2 cats" stays as it is,
// unlike "123 go" under sentence case.
TEST_F(FormattingPass, CapitalizationRules) {
    expectAll(processor("firstOnly", "none"), {
        {"hello. how", "Hello. how"},
        {"2 cats", "2 cats"},
        {"iPhone rocks", "iPhone rocks"},
    });
    expectAll(processor("none", "none"), {{"hello. how", "hello. how"}});
    // Rule names are case-sensitive. An unknown one leaves the capitals alone and logs one line,
    // while the trailing rule beside it still adds its full stop.
    LogCapture log;
    auto p = processor("Sentence", "ensure");
    EXPECT_EQ(p.applyFormatting("hello there", C::prose), "hello there.");
    EXPECT_EQ(log.count("TextProcessor: unknown capitalization rule 'Sentence'\n"), 1u);
}

// Strip removes one unbroken run of marks at the end: "Done,." loses both, but in "Done, ." the
// space ends the run and the comma stays. Ensure trims first, so "Done " gives "Done." with no
// gap.
TEST_F(FormattingPass, TrailingPeriodRules) {
    expectAll(processor("none", "strip"), {
        {"Done..", "Done"},
        {"Done,.", "Done"},
        {"Done, .", "Done,"},
        {"  Done.  ", "Done"},
        {"...", ""},
    });
    expectAll(processor("none", "ensure"), {
        {"Done", "Done."},
        {"Done ", "Done."},
        {"Done?", "Done?"},
        {"Done!", "Done!"},
        {"Done.", "Done."},
        {"Done:", "Done:"},  // introduces what follows: no full stop
        {"Done;", "Done;"},
    });
    LogCapture log;
    auto p = processor("none", "Strip");
    // The full stop survives because the misspelt rule strips nothing; the outer space is trimmed
    // whatever the rule.
    EXPECT_EQ(p.applyFormatting("Done. ", C::prose), "Done.");
    EXPECT_EQ(log.count("TextProcessor: unknown trailingPeriod rule 'Strip'\n"), 1u);
}

// Interjections go from the end backwards, with the comma before them, until a real word is met:
// "ok mm, hm." drops two. One at the start stays unless it is the whole text.
TEST_F(FormattingPass, TrailingInterjections) {
    expectAll(processor("none", "none"), {
        {"that is it hmm", "that is it"},
        {"ok mm, hm.", "ok."},  // the full stop that ended the text ends it still
        {"that is it, hmm", "that is it"},
        {"hmm that is it", "hmm that is it"},
        {"hmm", ""},
    });
    // The full stop carried over to "ok" already satisfies ensure, so no second one is added.
    expectAll(processor("none", "ensure"), {{"ok mm, hm.", "ok."}});
    expectAll(processor("none", "none", false), {{"that is it hmm", "that is it hmm"}});
}

// A word is looked up whole once the plain punctuation around it is set aside, and the replacement
// takes over its capitals. That is why "(color)" changes and "color's" does not.
TEST_F(FormattingPass, BritishSpelling) {
    auto p = processor("none", "none");
    p.setSpellingVariant("british");
    expectAll(p, {
        {"color", "colour"},
        {"Color,", "Colour,"},
        {"COLOR", "COLOUR"},
        {"(color)", "(colour)"},
        {"color's colorful", "color's colorful"},
        {"my favorite color.", "my favourite colour."},
        {"\u201ccolor\u201d", "\u201ccolor\u201d"},  // curly quotes are not spelling punctuation
    });
    // A one-letter entry takes the first-letter rule, not the all-capitals rule.
    LogCapture quiet;
    TempDir dir;
    TextProcessor q(testing::configWith(dir, {{"spelling_variants.json", R"({"c":"see","_c":"x"})"},
                                              {"context_rules.json", testing::rulesFile([] {
                                                   ContextRules r;
                                                   // Needed for the check on "C": sentence case could
                                                   // turn "see" into "See" by itself and hide a wrong
                                                   // spelling rule.
                                                   r.capitalization = "none";
                                                   r.trailingPeriod = "none";
                                                   return r;
                                               }())}}));
    q.setSpellingVariant("british");
    EXPECT_EQ(q.applyFormatting("C", C::prose), "See");
    EXPECT_EQ(q.applyFormatting("_c", C::prose), "_c");

    auto american = processor("none", "none");
    EXPECT_EQ(american.applyFormatting("color", C::prose), "color");
    // A default-built processor returns the word unchanged even with the variant set.
    TextProcessor empty;
    empty.setSpellingVariant("british");
    EXPECT_EQ(empty.applyBritishSpelling("color"), "color");
}

// Runs of spaces shrink to one, but a tab or line break inside the text is kept; at the ends tabs
// and no-break spaces are trimmed too.
TEST_F(FormattingPass, Spacing) {
    expectAll(processor("none", "none"), {
        {"two  spaces   here", "two spaces here"},
        {"tab\there", "tab\there"},
        {"line\nbreak", "line\nbreak"},
        {"\t padded \u00a0", "padded"},
    });
}

// The same kind of ending differs by context: prose gains a full stop, while code and chat lose
// theirs. Chat capitalises the first word alone, so "see you" stays in lower case, and its strip
// takes a final comma as well.
TEST_F(FormattingPass, ShippedRulesPerContext) {
    auto p = testing::shippedProcessor();
    struct ContextCase {
        C context;
        const char* input;
        const char* output;
    } cases[] = {
        {C::prose, "hello world. this is it hmm", "Hello world. This is it."},
        {C::prose, "Done:", "Done:"},
        {C::code, "Hello World.", "Hello World"},
        {C::code, "git status hmm", "git status"},
        {C::chat, "hello there. see you.", "Hello there. see you"},
        {C::chat, "iPhone pics,", "iPhone pics"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.applyFormatting(c.input, c.context), c.output) << c.input;
}

}  // namespace
}  // namespace vocalet
