/*
 * Checks the edit distance between two words and the splitting of trailing punctuation, using
 * literal cases whose non-ASCII characters are written as escapes to fix the exact code points.
 */
#include <gtest/gtest.h>

#include "text/word_functions.h"

namespace vocalet {
namespace {

// One edit is one visible character, however many code points it has: replacing a thumb with skin
// tone costs 1, not 2. "flaw" to "lawn" costs 2: drop the "f", append the "n".
TEST(LevenshteinDistance, CountsUserPerceivedCharacters) {
    struct Case {
        const char* a;
        const char* b;
        int distance;
    } cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"flaw", "lawn", 2},
        {"kitten", "sitting", 3},
        {"same", "same", 0},
        {"Case", "case", 1},                              // case matters
        {"caf\u00e9", "cafe\u0301", 0},                    // precomposed and decomposed é
        {"\U0001F44D\U0001F3FD", "\U0001F44E", 1},         // emoji with skin tone is one character
        {"a\U0001F44D\U0001F3FDb", "ab", 1},
        {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 1},  // flags: one character each
        {"\r\n", "\n", 1},                                 // CR LF is one character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(levenshteinDistance(c.b, c.a), c.distance) << "symmetric: " << c.a << " / " << c.b;
    }
}

// Only the run at the very end is split off, and bare plus trailing gives the word back. Closing
// brackets, quotes and the single ellipsis character stop the run, while three plain dots are all
// punctuation and leave an empty word.
TEST(StripTrailingPunctuation, SplitsOffTheTrailingRun) {
    struct Case {
        const char* word;
        const char* bare;
        const char* trailing;
    } cases[] = {
        {"word?!", "word", "?!"},  {"Hello,", "Hello", ","},  {"...", "", "..."},
        {"a.b", "a.b", ""},        {"(note)", "(note)", ""},  {"", "", ""},
        {"end;:", "end", ";:"},    {"\"quoted\".", "\"quoted\"", "."},
        {"caf\u00e9!", "caf\u00e9", "!"},  {"x\u2026", "x\u2026", ""},
    };
    for (const auto& c : cases) {
        auto [bare, trailing] = stripTrailingPunctuation(c.word);
        EXPECT_EQ(bare, c.bare) << c.word;
        EXPECT_EQ(trailing, c.trailing) << c.word;
    }
}

}  // namespace
}  // namespace vocalet
