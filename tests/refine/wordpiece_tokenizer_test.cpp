// WordPiece tokenizer: vocabulary reading (line breaks, blank lines, repeats, defaults)
// and greedy longest matching over grapheme clusters.
#include <gtest/gtest.h>

#include "base/error.h"
#include "refine/wordpiece_tokenizer.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

// ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, hello 4, ##, 5, H 6, ##ello 7, ##e 8, e 9,
// ##l 10, ##o 11, un 12, ##believ 13, ##able 14, ##ab 15, ##le 16, 😀x 17
const char* kVocab =
    "[PAD]\n[UNK]\n[CLS]\n[SEP]\nhello\n##,\nH\n##ello\n##e\ne\n##l\n##o\nun\n##believ\n##able\n##ab\n##le\n\xF0\x9F\x98\x80x\n";

TEST(WordPieceTokenizerTest, WordPiecesFollowGreedyLongestMatch) {
    auto t = WordPieceTokenizer::fromText(kVocab);
    struct Case {
        const char* word;
        std::vector<int32_t> ids;
    } cases[] = {
        {"hello", {4}},                  // whole word
        {"Hello", {6, 7}},               // never folded to lower case: H then ##ello
        {"hello,", {4, 5}},              // punctuation stays in the word
        {"unbelievable", {12, 13, 14}},  // longest piece first: ##able beats ##ab + ##le
        {"hello\xF0\x9F\x98\x81", {1}},  // an unmatched emoji discards the earlier pieces
        {"", {1}},                       // empty word
        {"e\xCC\x81", {1}},              // e + combining acute is one character: never split to e
        {"\xF0\x9F\x98\x80x", {17}},     // a multi-byte token matched whole
    };
    for (const auto& c : cases) EXPECT_EQ(t.wordPieces(c.word), c.ids) << c.word;
}

TEST(WordPieceTokenizerTest, EncodeFramesTheWordsAndMarksTheirStarts) {
    auto t = WordPieceTokenizer::fromText(kVocab);
    auto e = t.encode({"hello,", "unbelievable", "hello"});
    EXPECT_EQ(e.ids, (std::vector<int32_t>{2, 4, 5, 12, 13, 14, 4, 3}));
    EXPECT_EQ(e.wordStarts, (std::vector<size_t>{1, 3, 6}));
    auto empty = t.encode({});
    EXPECT_EQ(empty.ids, (std::vector<int32_t>{2, 3}));
    EXPECT_TRUE(empty.wordStarts.empty());
}

TEST(WordPieceTokenizerTest, VocabularyLinesAndSpecialTokenDefaults) {
    struct Case {
        const char* name;
        std::string text;
        std::string token;
        int32_t id;
    } cases[] = {
        {"blank line lowers later ids", "a\nb\n\nc\n", "c", 2},
        {"CR LF is one break", "a\r\nb\r\nc", "c", 2},
        {"U+2028 and U+0085 break lines", "a\xE2\x80\xA8" "b\xC2\x85" "c", "c", 2},
        {"spaces belong to the token", "a\n b \nc", " b ", 1},
        {"a repeated token keeps its later id", "x\ny\nx\n", "x", 2},
    };
    for (const auto& c : cases) {
        auto t = WordPieceTokenizer::fromText(c.text);
        auto it = t.vocab().find(c.token);
        ASSERT_NE(it, t.vocab().end()) << c.name;
        EXPECT_EQ(it->second, c.id) << c.name;
    }
    auto repeated = WordPieceTokenizer::fromText("x\ny\nx\n");
    EXPECT_EQ(repeated.idToToken().at(0), "x");
    EXPECT_EQ(repeated.idToToken().at(2), "x");

    // Without special tokens: [UNK] 100, [CLS] 101, [SEP] 102, [PAD] 0, whatever holds those ids.
    auto bare = WordPieceTokenizer::fromText("a\nb\n");
    EXPECT_EQ(bare.unkTokenId(), 100);
    EXPECT_EQ(bare.clsTokenId(), 101);
    EXPECT_EQ(bare.sepTokenId(), 102);
    EXPECT_EQ(bare.padTokenId(), 0);
    EXPECT_EQ(bare.encode({"a"}).ids, (std::vector<int32_t>{101, 0, 102}));
    EXPECT_EQ(bare.largestEmittedId(), 102);
    auto special = WordPieceTokenizer::fromText(kVocab);
    EXPECT_EQ(special.clsTokenId(), 2);
    EXPECT_EQ(special.largestEmittedId(), 17);
}

TEST(WordPieceTokenizerTest, UnreadableFilesFail) {
    TempDir dir;
    EXPECT_THROW(WordPieceTokenizer(dir / "missing.txt"), Error);
    dir.write("bad.txt", "ok\n\xC3\x28\n");  // an invalid two-byte sequence
    EXPECT_THROW(WordPieceTokenizer(dir / "bad.txt"), Error);
    dir.write("overlong.txt", "\xC0\xAF\n");
    EXPECT_THROW(WordPieceTokenizer(dir / "overlong.txt"), Error);
    dir.write("good.txt", "[CLS]\nok\n");
    EXPECT_EQ(WordPieceTokenizer(dir / "good.txt").vocab().at("ok"), 1);
}

TEST(WordPieceTokenizerTest, VeryLongWordMatchesPieceByPiece) {
    auto t = WordPieceTokenizer::fromText("[UNK]\na\n##a\n##aa\n");
    std::string word(10000, 'a');
    auto pieces = t.wordPieces(word);
    ASSERT_EQ(pieces.size(), 1u + 9999u / 2u + 1u);  // a, then ##aa pairs, then one ##a
    EXPECT_EQ(pieces.front(), 1);
    EXPECT_EQ(pieces.back(), 2);
}

}  // namespace
}  // namespace vocalet
