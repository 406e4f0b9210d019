#pragma once
// WordPiece tokenizer of the grammar model: a vocabulary file with one token per line,
// in which a piece that continues a word carries the prefix "##". Words are matched
// case-sensitively, with no normalisation and no splitting at punctuation, by greedy
// longest match over grapheme clusters. Immutable once built.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vocalet {

class WordPieceTokenizer {
public:
    struct Encoding {
        std::vector<int32_t> ids;        // [CLS], the pieces of every word, [SEP]
        std::vector<size_t> wordStarts;  // per word, the index in ids of its first piece
    };

    // Reads and indexes the vocabulary file; throws vocalet::Error when it cannot be
    // read or is not valid UTF-8.
    explicit WordPieceTokenizer(const std::filesystem::path& vocabURL);
    // The same from the file's text.
    static WordPieceTokenizer fromText(std::string_view text);

    // The token ids of one word; never empty ([UNK] when the word cannot be matched).
    std::vector<int32_t> wordPieces(std::string_view word) const;
    Encoding encode(const std::vector<std::string>& words) const;

    const std::unordered_map<std::string, int32_t>& vocab() const { return vocab_; }
    const std::unordered_map<int32_t, std::string>& idToToken() const { return idToToken_; }
    int32_t clsTokenId() const { return clsTokenId_; }
    int32_t sepTokenId() const { return sepTokenId_; }
    int32_t unkTokenId() const { return unkTokenId_; }
    int32_t padTokenId() const { return padTokenId_; }
    // The largest id encode can put out: any vocabulary id, [CLS], [SEP] or [UNK].
    int32_t largestEmittedId() const;

private:
    WordPieceTokenizer() = default;
    void index(std::string_view text);

    std::unordered_map<std::string, int32_t> vocab_;
    std::unordered_map<int32_t, std::string> idToToken_;
    int32_t clsTokenId_ = 101;
    int32_t sepTokenId_ = 102;
    int32_t unkTokenId_ = 100;
    int32_t padTokenId_ = 0;
    size_t longestKeyBytes_ = 0;  // no candidate longer than this can match
};

}  // namespace vocalet
