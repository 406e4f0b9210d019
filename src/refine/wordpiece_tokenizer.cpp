/*
 * Turns words into vocabulary ids for a model by greedy longest match. Both ways of building a
 * tokenizer check the text as UTF-8 and then run index, which fills the two maps, the special ids
 * and the longest token length. Lookups afterwards only read that state. encode calls wordPieces
 * for each word, places the results between the [CLS] and [SEP] ids, and records where each word
 * begins.
 */
#include "refine/wordpiece_tokenizer.h"

#include <algorithm>

#include "base/error.h"
#include "base/file_util.h"
#include "base/unicode.h"

namespace vocalet {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 =
            // 233, which is U+00E9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses a code point that would fit a shorter form, such as C0 80, which decodes to 0 in
        // two bytes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Byte length of a newline character at s[i] (U+000A to U+000D, U+0085, U+2028, U+2029), or 0.
size_t newlineLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

// Byte offsets of the grapheme-cluster boundaries of a word, from 0 to its size.
std::vector<size_t> clusterBoundaries(std::string_view word) {
    std::vector<size_t> bounds{0};
    bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ASCII characters are one cluster each except CR LF, which forms a single cluster, so a word
    // with a carriage return takes the general path.
    if (ascii && word.find('\r') == std::string_view::npos) {
        bounds.reserve(word.size() + 1);
        for (size_t i = 1; i <= word.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    size_t at = 0;
    for (const auto& g : graphemes(word)) {
        at += g.size();
        bounds.push_back(at);
    }
    return bounds;
}

}  // namespace

WordPieceTokenizer::WordPieceTokenizer(const std::filesystem::path& vocabURL) {
    auto text = readFile(vocabURL);
    if (!text) throw Error("The file " + vocabURL.string() + " could not be read.");
    if (!isValidUtf8(*text)) throw Error("The file " + vocabURL.string() + " is not valid UTF-8 text.");
    index(*text);
}

WordPieceTokenizer WordPieceTokenizer::fromText(std::string_view text) {
    if (!isValidUtf8(text)) throw Error("The vocabulary is not valid UTF-8 text.");
    WordPieceTokenizer t;
    t.index(text);
    return t;
}

void WordPieceTokenizer::index(std::string_view text) {
    int32_t next = 0;
    auto add = [&](std::string_view token) {
        // Empty lines use up no id, so CR LF, seen as two newlines, does not shift the numbering:
        // "a", CR LF, "b" gives ids 0 and 1.
        if (token.empty()) return;
        std::string key(token);
        longestKeyBytes_ = std::max(longestKeyBytes_, key.size());
        // Stored before the key is moved from on the next line. For a repeated token this map
        // keeps both ids.
        idToToken_[next] = key;
        vocab_[std::move(key)] = next;  // a repeated token keeps its later id
        ++next;
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        size_t nl = newlineLength(text, i);
        if (nl == 0) {
            ++i;
            continue;
        }
        add(text.substr(start, i - start));
        i += nl;
        start = i;
    }
    // Adds a last line that has no newline after it; after a final newline this is empty and
    // ignored.
    add(text.substr(start));
    auto idOf = [&](const char* token, int32_t fallback) {
        auto it = vocab_.find(token);
        return it == vocab_.end() ? fallback : it->second;
    };
    clsTokenId_ = idOf("[CLS]", 101);
    sepTokenId_ = idOf("[SEP]", 102);
    unkTokenId_ = idOf("[UNK]", 100);
    padTokenId_ = idOf("[PAD]", 0);
}

std::vector<int32_t> WordPieceTokenizer::wordPieces(std::string_view word) const {
    if (word.empty()) return {unkTokenId_};
    if (auto it = vocab_.find(std::string(word)); it != vocab_.end()) return {it->second};

    const std::vector<size_t> bounds = clusterBoundaries(word);
    const size_t clusters = bounds.size() - 1;
    std::vector<int32_t> pieces;
    std::string candidate;
    size_t start = 0;  // cluster index
    while (start < clusters) {
        const size_t prefix = start == 0 ? 0 : 2;
        // Candidates longer than the longest token cannot match: begin below that length.
        size_t end = start;
        // Guards the unsigned subtraction below, which would wrap if no token were longer than the
        // prefix.
        if (longestKeyBytes_ > prefix) {
            size_t limit = bounds[start] + (longestKeyBytes_ - prefix);
            // Finds the last boundary within the limit. With a longest token of 5 bytes, "playing"
            // starts at "playi" and shrinks to "play"; from cluster 4 the limit is 4 + 3 = 7, so
            // "##ing" is tried first.
            end = static_cast<size_t>(std::upper_bound(bounds.begin() + static_cast<std::ptrdiff_t>(start), bounds.end(), limit) -
                                      bounds.begin()) - 1;
        }
        bool found = false;
        for (; end > start; --end) {
            candidate.clear();
            if (prefix) candidate = "##";
            candidate.append(word.substr(bounds[start], bounds[end] - bounds[start]));
            if (auto it = vocab_.find(candidate); it != vocab_.end()) {
                pieces.push_back(it->second);
                start = end;
                found = true;
                break;
            }
        }
        // One unmatched remainder discards the pieces found so far, so the whole word becomes a
        // single [UNK].
        if (!found) return {unkTokenId_};
    }
    return pieces;
}

WordPieceTokenizer::Encoding WordPieceTokenizer::encode(const std::vector<std::string>& words) const {
    Encoding e;
    e.ids.push_back(clsTokenId_);
    e.wordStarts.reserve(words.size());
    for (const auto& w : words) {
        // Taken before the pieces are added. Two words of 2 and 1 pieces start at 1 and 3, since
        // [CLS] holds index 0.
        e.wordStarts.push_back(e.ids.size());
        auto pieces = wordPieces(w);
        e.ids.insert(e.ids.end(), pieces.begin(), pieces.end());
    }
    e.ids.push_back(sepTokenId_);
    return e;
}

int32_t WordPieceTokenizer::largestEmittedId() const {
    // The special ids are included because their fallbacks may exceed the vocabulary: three
    // ordinary tokens alone give 102.
    int32_t largest = std::max({clsTokenId_, sepTokenId_, unkTokenId_});
    for (const auto& [token, id] : vocab_) largest = std::max(largest, id);
    return largest;
}

}  // namespace vocalet
