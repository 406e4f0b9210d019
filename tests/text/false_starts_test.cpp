#include <gtest/gtest.h>

#include "text/text_processor.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

struct Case {
    const char* input;
    const char* output;
};

TEST(FalseStarts, DropsAFragmentTheNextWordBeginsWith) {
    const Case cases[] = {
        {"th the cat", "the cat"},
        {"I in", "I in"},  // "i" is kept
        {"a apple", "a apple"},
        {"w. went", "went"},
        {"he w. went", "he went"},  // a fragment takes its own punctuation with it
        // A start marked as cut off, of any length; its capital goes to the word after.
        {"the st- store", "the store"},
        {"Th- the cat. Wh- what now", "The cat. What now"},
        {"I- I think", "I think"},
        {"pre- and post-war", "pre- and post-war"},
        {"TV- TVs", "TV- TVs"},
        {"Jo joined", "Jo joined"},  // a capital word without a hyphen is no fragment
        {"... went", "went"},  // an empty bare form is a fragment of every word
        {"  single  ", "  single  "},
        {"ca  cat  sat", "cat sat"},
        {"e e\u0301t\u00e9", "e e\u0301t\u00e9"},  // "e" does not begin "é"
    };
    for (const auto& c : cases) EXPECT_EQ(TextProcessor::removeFalseStarts(c.input), c.output) << c.input;
}

TEST(RepeatedPhrases, KeepsTheFirstOccurrence) {
    const Case cases[] = {
        {"I think I think we should", "I think we should"},
        {"go to the go to the store", "go to the store"},
        {"the the the the end", "the the end"},
        {"had had had had", "had had had had"},
        {"is it is it", "is it"},
        {"I think, I think.", "I think."},  // the copy kept takes the punctuation the text goes on with
        {"So, I, so, I think", "So, I think"},
        {"the team finished the, team finished the draft", "the team finished the draft"},
        {"one  two  three", "one  two  three"},  // three words: unchanged, spacing included
        {"We (did) we did it", "We (did) it"},
        // A run said again after the end of a sentence opens the next one.
        {"I know. I know you", "I know. I know you"},
        {"go to the. Go to the store", "go to the. Go to the store"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextProcessor::removeRepeatedPhrases(c.input), c.output) << c.input;
}

TEST(TruncatedWords, DropsAWordTheNextOneCompletes) {
    const Case cases[] = {
        {"recog recognition", "recognition"},
        {"recog- recognition", "recognition"},
        {"develop development", "develop development"},
        {"pre prepare", "pre prepare"},
        {"the theory", "the theory"},
        {"recog recog recognition", "recog recognition"},
        {"we need to implem implementation now", "we need to implementation now"},
        {"single", "single"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextProcessor::removeTruncatedWords(c.input), c.output) << c.input;
}

}  // namespace
}  // namespace vocalet
