/*
 * Checks the text layer: splitting and case mapping of UTF-8 strings, regular expressions over
 * them, and the capture of log lines. Strings go in and come out as UTF-8, and regex positions are
 * byte offsets into it. Input with invalid bytes is first cleaned with U+FFFD, so offsets then
 * belong to the cleaned text and not to the input. Log captures nest, with the innermost one
 * receiving the lines.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/unicode.h"

namespace vocalet {
namespace {

TEST(Unicode, GraphemeClustersCountUserPerceivedCharacters) {
    struct Case {
        std::string text;
        size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"e\xCC\x81t\xC3\xA9", 3},  // e + combining acute, t, é
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family (ZWJ)
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 2},          // two flags
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!", 2},                        // thumbs up with skin tone
        {"日本語", 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
        auto g = graphemes(c.text);
        EXPECT_EQ(g.size(), c.count) << c.text;
        // Joining the pieces must give the input byte for byte, which a correct count alone would
        // not show: a splitter could drop or repeat bytes and still return the right number of
        // pieces.
        std::string joined;
        for (const auto& piece : g) joined += piece;
        EXPECT_EQ(joined, c.text);
    }
}

TEST(Unicode, CaseMappingAndCharacterClasses) {
    EXPECT_EQ(toLower("ÄÖÜ Straße IST"), "äöü straße ist");
    // Upper-casing can lengthen a string: the single letter ß becomes two, so the mapping cannot
    // work one character at a time in place.
    EXPECT_EQ(toUpper("straße"), "STRASSE");
    EXPECT_EQ(toLower("TITLE"), "title");
    EXPECT_EQ(capitalizeFirst("élan vital"), "Élan vital");
    EXPECT_EQ(capitalizeFirst("hello"), "Hello");
    EXPECT_EQ(capitalizeFirst(""), "");
    EXPECT_EQ(lowercaseFirst("Über"), "über");
    // Only the first character changes; the rest of an acronym stays in capitals.
    EXPECT_EQ(lowercaseFirst("API"), "aPI");
    EXPECT_TRUE(hasInnerUppercase("iPhone"));
    EXPECT_TRUE(hasInnerUppercase("McDonald"));
    EXPECT_FALSE(hasInnerUppercase("Hello"));
    // A capital counts only after the first character, and É is a single character although it
    // takes two bytes.
    EXPECT_FALSE(hasInnerUppercase("É"));
    EXPECT_EQ(firstCodePoint("élan"), U'é');
    EXPECT_EQ(lastCodePoint("naïve"), U'e');
    // An empty string has no first character, and 0 stands for that.
    EXPECT_EQ(firstCodePoint(""), 0u);
    // The digit here is the Arabic-Indic three, so isDigit covers more than ASCII 0 to 9.
    EXPECT_TRUE(isLetter(U'ß') && isUpper(U'Ä') && isLower(U'ä') && isDigit(U'٣'));
    EXPECT_TRUE(isPunctuation(U'¿') && isWhitespace(U'\u00A0') && !isAlphanumeric(U'-'));
    // Invalid bytes become U+FFFD and round-trip as such.
    EXPECT_EQ(toCodePoints("a\xFF" "b"), (std::u32string{U'a', U'\uFFFD', U'b'}));
    EXPECT_EQ(fromCodePoints(U"añ😀"), "añ😀");
}

TEST(Regex, MatchesReportByteOffsetsOfUtf8Text) {
    Regex r("(\\w+)@(\\w+)?");
    auto all = r.allMatches("größe@x und añob@");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text(), "größe@x");
    EXPECT_EQ(all[0].begin(), 0u);
    EXPECT_EQ(all[0].texts[1], "größe");
    EXPECT_EQ(all[1].text(), "añob@");
    // The offset is 14 bytes, although the prefix has only 12 characters, because ö and ß take two
    // bytes each.
    EXPECT_EQ(all[1].begin(), std::string("größe@x und ").size());
    // The second group is optional and nothing follows the @ in the last word, so callers must
    // test for npos before using a group's offset.
    EXPECT_EQ(all[1].groups[2].begin, std::string::npos);  // group that did not take part
    EXPECT_EQ(r.countMatches("a@b c@d"), 2u);

    // Offset 3 is the c inside the first match. From there "c" has no @ after it, so the search
    // moves on to de@f.
    auto second = r.firstMatch("ab@c de@f", 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text(), "de@f");
}

TEST(Regex, InvalidUtf8IsMatchedInItsCleanedForm) {
    // C3 opens a two-byte sequence that the space breaks off, and FF is never valid in UTF-8. The
    // literal is split after FF because c and a are hex digits and would be read as part of the
    // escape.
    const std::string bad = "caf\xC3 \xFF" "cat emoji \xF0\x9F\x98\x80 cat";
    Regex cat("\\bcat\\b");
    auto all = cat.allMatches(bad);
    ASSERT_EQ(all.size(), 2u);
    const std::string cleaned = Regex::sanitize(bad);
    // Each invalid byte grows from one byte to the three of U+FFFD, so the second cat moves from
    // byte 21 in bad to byte 25 in cleaned. Using the offset on bad would cut the wrong text.
    EXPECT_EQ(cleaned.substr(all[1].begin(), 3), "cat");
    // Replacing keeps every other character, invalid bytes as U+FFFD.
    EXPECT_EQ(cat.replaceEach(bad, [](const RegexMatch&) { return std::string("dog"); }),
              "caf\uFFFD \uFFFDdog emoji \U0001F600 dog");
    EXPECT_EQ(Regex::sanitize("plain"), "plain");
}

TEST(Regex, ReplacementTemplatesFlagsAndEscapes) {
    EXPECT_EQ(Regex("(\\d+) (apples)").replaceAll("3 apples and 4 apples", "$2=$1"), "apples=3 and apples=4");
    // In a template $1 names a group and a backslash escapes, so literal replacement text has to
    // go through escapeTemplate first.
    EXPECT_EQ(Regex("dollar").replaceAll("one dollar", Regex::escapeTemplate("$1 \\ ok")), "one $1 \\ ok");
    EXPECT_TRUE(Regex("HELLO", Regex::CaseInsensitive).search("say hello"));
    // Without the flag, ^ and $ would not match at the inner line breaks and the b in the middle
    // would be missed.
    EXPECT_TRUE(Regex("^b$", Regex::Multiline).search("a\nb\nc"));
    const std::string literal = "a.b*(c)+[d]?{e}^$|/\\";
    Regex exact(Regex::escapePattern(literal));
    EXPECT_TRUE(exact.search("x" + literal + "y"));
    // The subject differs only in having X for the first dot; an unescaped dot would accept it.
    EXPECT_FALSE(exact.search("aXb*(c)+[d]?{e}^$|/\\"));
    // The cat in concat has a letter before it, so there is no word boundary and it stays as it
    // is.
    EXPECT_EQ(Regex("\\bcat\\b").replaceEach("cat concat cat", [](const RegexMatch& m) { return "[" + m.text() + "]"; }),
              "[cat] concat [cat]");
    // A bad pattern throws from the constructor, while tryCompile reports it through a false
    // result; the range z-a is invalid because it runs backwards.
    EXPECT_THROW(Regex("(unclosed"), Error);
    EXPECT_FALSE(Regex::tryCompile("[z-a]"));
    EXPECT_TRUE(Regex::tryCompile("ok"));
}

TEST(Log, LinesHaveThePrefixFormatAndReachTheInstalledSink) {
    LogCapture log;
    logLine("SilenceChunker", "no VAD model — falling back to energy-based detection");
    logRaw("Input method: keyboard");
    // A line that already ends in a newline does not get a second one, as the expected list shows.
    logRaw("already ended\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"SilenceChunker: no VAD model — falling back to energy-based detection\n",
                                                     "Input method: keyboard\n", "already ended\n"}));
    {
        LogCapture inner;  // the innermost capture takes the lines, then hands back
        logLine("A", "b");
        EXPECT_EQ(inner.text(), "A: b\n");
    }
    logLine("C", "d");
    EXPECT_EQ(log.count("C: d"), 1u);
    // The line logged while inner existed went to inner alone; the outer capture gets no copy
    // afterwards.
    EXPECT_EQ(log.count("A: b"), 0u);
}

}  // namespace
}  // namespace vocalet
