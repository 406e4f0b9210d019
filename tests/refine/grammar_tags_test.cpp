// The grammar pass's text operations: tags, verb-form and number rules, chunking and
// spacing before punctuation.
#include <gtest/gtest.h>

#include "refine/grammar_corrector.h"

namespace vocalet {
namespace {

using G = GrammarCorrector;

// Builds numbered words joined by single spaces, so words(3) is "w0 w1 w2" and words(0) is empty.
// The numbers show which words ended up in which chunk.
std::string words(size_t count, const std::string& word = "w") {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += (i ? " " : "") + word + std::to_string(i);
    return out;
}

// Counts with the corrector's own splitter, so a mark attached to a word, as in "a59.", adds
// nothing to the count.
size_t wordCount(const std::string& text) { return G::splitWordsAtSpaces(text).size(); }

// Each row applies one tag to one word. A tag that applyTag does not handle, such as "<OOV>" or
// "$TRANSFORM_SPLIT_HYPHEN", leaves the word as it is and reports no edit. For "$APPEND_" and
// "$REPLACE_" the text after the underscore is the word to add or put in.
TEST(GrammarTagsTest, ApplyTagTable) {
    using Next = std::optional<std::string>;
    struct Case {
        const char* tag;
        // Words are UTF-8, and capitalising works on the first character, not the first byte: the
        // two-byte small e acute at the start of one row becomes its two-byte capital.
        const char* word;
        // The word that follows, or {} at the end of the text. The merge tags need it: with no
        // next word, "last" stays alone and no edit is reported.
        Next next;
        // The output words, whether this counts as an edit, and whether the next word was used up.
        // "$DELETE" gives no words but still an edit, while "note" with "book" gives the one word
        // "notebook" and sets the last flag so that "book" is not handled again.
        TagApplication expected;
    } cases[] = {
        {"$KEEP", "go", "home", {{"go"}, false, false}},
        {"$DELETE", "the", "cat", {{}, true, false}},
        {"$TRANSFORM_CASE_CAPITAL", "monday", {}, {{"Monday"}, true, false}},
        {"$TRANSFORM_CASE_CAPITAL", "Monday", {}, {{"Monday"}, false, false}},
        {"$TRANSFORM_CASE_CAPITAL", "\xC3\xA9t\xC3\xA9", {}, {{"\xC3\x89t\xC3\xA9"}, true, false}},
        {"$TRANSFORM_CASE_LOWER", "The", {}, {{"the"}, true, false}},
        {"$TRANSFORM_CASE_LOWER", "the", {}, {{"the"}, false, false}},
        {"$TRANSFORM_VERB_VB_VBZ", "go", {}, {{"goes"}, true, false}},
        {"$TRANSFORM_AGREEMENT_PLURAL", "cat", {}, {{"cats"}, true, false}},
        {"$TRANSFORM_VERB_VB_VBG", "run", {}, {{"running"}, true, false}},
        {"$TRANSFORM_VERB_VB_VBD", "Stop", {}, {{"Stopped"}, true, false}},
        {"$TRANSFORM_VERB_VB_VBN", "bake", {}, {{"baked"}, true, false}},
        {"$TRANSFORM_VERB_VBZ_VB", "goes", {}, {{"go"}, true, false}},
        {"$TRANSFORM_AGREEMENT_SINGULAR", "flies", {}, {{"fly"}, true, false}},
        {"$TRANSFORM_VERB_VBG_VB", "sing", {}, {{"sing"}, true, false}},  // unchanged, still an edit
        {"$TRANSFORM_VERB_VBD_VB", "tried", {}, {{"try"}, true, false}},
        {"$TRANSFORM_VERB_VBN_VB", "stopped", {}, {{"stop"}, true, false}},
        {"$MERGE_SPACE", "note", "book", {{"notebook"}, true, true}},
        {"$MERGE_HYPHEN", "well", "known", {{"well-known"}, true, true}},
        {"$MERGE_HYPHEN", "last", {}, {{"last"}, false, false}},
        {"$MERGE_SPACE", "last", {}, {{"last"}, false, false}},
        {"$APPEND_,", "however", "we", {{"however", ","}, true, false}},
        {"$APPEND_the", "to", "shop", {{"to", "the"}, true, false}},
        {"$REPLACE_an", "a", "apple", {{"an"}, true, false}},
        {"<OOV>", "word", {}, {{"word"}, false, false}},
        {"$TRANSFORM_SPLIT_HYPHEN", "a-b", {}, {{"a-b"}, false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(G::applyTag(c.tag, c.word, c.next), c.expected) << c.tag << " " << c.word;
}

// The rules add lower-case endings and leave the stem's letters alone, so "WATCH" gives "WATCHes"
// and "RUNNING" goes back to "RUN".
TEST(GrammarTagsTest, InflectionRulesKeepTheWordsCase) {
    using Rule = std::string (*)(const std::string&);
    struct Case {
        // All the rules share one signature, which lets a single table call them through a plain
        // function pointer.
        Rule rule;
        // A label for the failure message only, since a function pointer would print nothing
        // useful.
        const char* name;
        const char* word;
        const char* expected;
    } cases[] = {
        {G::thirdPersonSingular, "3s", "pass", "passes"},
        {G::thirdPersonSingular, "3s", "go", "goes"},
        {G::thirdPersonSingular, "3s", "WATCH", "WATCHes"},
        {G::thirdPersonSingular, "3s", "fly", "flies"},
        {G::thirdPersonSingular, "3s", "play", "plays"},
        {G::thirdPersonSingular, "3s", "y", "ys"},
        {G::thirdPersonSingular, "3s", "run", "runs"},
        {G::presentParticiple, "ing", "die", "dying"},
        {G::presentParticiple, "ing", "make", "making"},
        {G::presentParticiple, "ing", "see", "seeing"},
        {G::presentParticiple, "ing", "dye", "dyeing"},
        {G::presentParticiple, "ing", "run", "running"},
        {G::presentParticiple, "ing", "Stop", "Stopping"},
        {G::presentParticiple, "ing", "STOP", "STOPping"},
        {G::presentParticiple, "ing", "fix", "fixing"},
        {G::presentParticiple, "ing", "play", "playing"},
        {G::presentParticiple, "ing", "visit", "visiting"},
        {G::pastForm, "ed", "bake", "baked"},
        {G::pastForm, "ed", "try", "tried"},
        {G::pastForm, "ed", "play", "played"},
        {G::pastForm, "ed", "stop", "stopped"},
        {G::pastForm, "ed", "Stop", "Stopped"},
        {G::pastForm, "ed", "open", "openned"},
        {G::pastForm, "ed", "visit", "visited"},
        {G::pastForm, "ed", "happen", "happened"},
        {G::pastForm, "ed", "walk", "walked"},
        {G::baseFromThirdPerson, "vb", "flies", "fly"},
        {G::baseFromThirdPerson, "vb", "passes", "pass"},
        {G::baseFromThirdPerson, "vb", "goes", "go"},
        {G::baseFromThirdPerson, "vb", "makes", "make"},
        {G::baseFromThirdPerson, "vb", "runs", "run"},
        {G::baseFromThirdPerson, "vb", "pass", "pass"},
        {G::baseFromThirdPerson, "vb", "ies", "ie"},
        {G::baseFromParticiple, "vb", "running", "run"},
        {G::baseFromParticiple, "vb", "lying", "lie"},
        {G::baseFromParticiple, "vb", "making", "make"},
        {G::baseFromParticiple, "vb", "hoping", "hope"},
        {G::baseFromParticiple, "vb", "walking", "walk"},
        {G::baseFromParticiple, "vb", "falling", "fal"},
        {G::baseFromParticiple, "vb", "playing", "plaie"},
        {G::baseFromParticiple, "vb", "sing", "sing"},
        {G::baseFromParticiple, "vb", "RUNNING", "RUN"},
        {G::baseFromPast, "vb", "tried", "try"},
        {G::baseFromPast, "vb", "stopped", "stop"},
        {G::baseFromPast, "vb", "baked", "bake"},
        {G::baseFromPast, "vb", "hoped", "hope"},
        {G::baseFromPast, "vb", "walked", "walk"},
        {G::baseFromPast, "vb", "played", "playe"},
        {G::baseFromPast, "vb", "called", "cal"},
        {G::baseFromPast, "vb", "red", "red"},
        {G::baseFromPast, "vb", "bed", "bed"},
        {G::baseFromPast, "vb", "aped", "ape"},
    };
    // The short and lookalike words guard the edges. "fly" turns its y into "ies", but "play" has
    // a vowel before the y and "y" has nothing before it, so both just take an s. "sing", "red"
    // and "bed" end like inflected forms and must come back unchanged, while "aped", just as short
    // as "sing", does reduce to "ape".
    for (const auto& c : cases) EXPECT_EQ(c.rule(c.word), c.expected) << c.name << " " << c.word;

    // This predicate goes with the doubling of the last consonant: "run" is true and gives
    // "running", "fix" is false and gives "fixing". A final w, x or y does not count, which rules
    // out "row", "fix" and "play". "visit" is false although its last three letters fit the
    // pattern, and two-letter words are false too.
    struct Cvc {
        const char* word;
        bool expected;
    } cvc[] = {{"run", true}, {"stop", true}, {"open", true}, {"fix", false}, {"row", false},
               {"play", false}, {"visit", false}, {"see", false}, {"go", false}, {"an", false}};
    for (const auto& c : cvc) EXPECT_EQ(G::endsConsonantVowelConsonant(c.word), c.expected) << c.word;
}

// Pieces come back without the spaces between them, so the double space after "Three!" leaves no
// trace. The line break after "five.", the quote after "end." and the digit in "3.5" each keep the
// text in one piece.
TEST(GrammarTagsTest, SplitForCorrection) {
    // Sentences end at . ! ? followed by a space; anything else after the mark does not end one.
    EXPECT_EQ(G::splitForCorrection("One two. Three!  Four? five.\nsix \"end.\" 3.5 x"),
              (std::vector<std::string>{"One two.", "Three!", "Four?", "five.\nsix \"end.\" 3.5 x"}));
    // An abbreviation followed by a space ends a sentence too.
    EXPECT_EQ(G::splitForCorrection(words(20) + " Mr. Smith " + words(25)),
              (std::vector<std::string>{words(20) + " Mr.", "Smith " + words(25)}));

    // With no sentence end in it, the text is cut by word count into runs of 40, and the rest goes
    // in the last chunk: 40 + 40 + 15 = 95.
    auto chunks = G::splitForCorrection(words(95));  // one sentence of 95 words
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(wordCount(chunks[0]), 40u);
    EXPECT_EQ(wordCount(chunks[1]), 40u);
    EXPECT_EQ(wordCount(chunks[2]), 15u);
    // Two full chunks use up w0 to w79, so the third must begin at w80, with no word lost or
    // repeated at the cut.
    EXPECT_EQ(chunks[2], "w80 w81 w82 w83 w84 w85 w86 w87 w88 w89 w90 w91 w92 w93 w94");

    // Several long sentences are never cut further.
    std::string three = words(60, "a") + ". " + words(60, "b") + ". " + words(60, "c") + ".";
    // Each sentence here is longer than the 40 words at which a lone sentence is cut, so callers
    // can still receive chunks above 40 words when the text holds several sentences.
    chunks = G::splitForCorrection(three);
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& c : chunks) EXPECT_EQ(wordCount(c), 60u);

    // Blank text gives an empty list, not a list holding one empty string.
    EXPECT_EQ(G::splitForCorrection("  \t "), std::vector<std::string>{});
    // Spaces at the ends are trimmed, but the double spaces inside a text short enough to stay
    // whole are kept.
    EXPECT_EQ(G::splitForCorrection(" lone  words  here "), std::vector<std::string>{"lone  words  here"});
}

// One space before a mark is removed, and a run of marks shrinks to its first: "end . ." loses its
// spaces to become "end..", then "end.". Only a single space goes, so "a  ." keeps one of its two,
// and a line break before a mark is left alone. Nothing is inserted after a mark, as "a ,b" shows.
TEST(GrammarTagsTest, TidyPunctuationSpacing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"word , next", "word, next"},
        {"end . .", "end."},
        {"a  .", "a ."},
        {"wait...", "wait."},
        {"really ? yes ! ok ; go : now", "really? yes! ok; go: now"},
        {"no change here", "no change here"},
        {"line\n.", "line\n."},
        {"a ,b", "a,b"},
    };
    // The input is printed on failure, because the output alone may not tell which row it came
    // from.
    for (const auto& c : cases) EXPECT_EQ(G::tidyPunctuationSpacing(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vocalet
