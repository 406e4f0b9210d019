/*
 * Splits closing punctuation off words and counts the single-character edits between two texts.
 * Plain ASCII is compared byte by byte; other text is first NFC-normalized and cut into grapheme
 * clusters, and both routes end in the same table computation.
 */
#include "text/word_functions.h"

#include <unicode/normalizer2.h>

#include <algorithm>
#include <vector>

#include "base/unicode.h"

namespace vocalet {

std::pair<std::string, std::string> stripTrailingPunctuation(std::string_view word) {
    // Scanning bytes cannot cut a UTF-8 character, since its multi-byte sequences contain no ASCII
    // bytes. A word of marks alone, such as "...", gives an empty first part.
    size_t end = word.size();
    while (end > 0) {
        char c = word[end - 1];
        if (c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':') {
            --end;
        } else {
            break;
        }
    }
    return {std::string(word.substr(0, end)), std::string(word.substr(end))};
}

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::vector<std::string> normalizedGraphemes(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // Without normalization, composed and decomposed forms of one character count as different.
    if (U_FAILURE(status) || !nfc) return graphemes(text);
    icu::UnicodeString normalized = nfc->normalize(toUnicode(text), status);
    if (U_FAILURE(status)) return graphemes(text);
    return graphemes(toUtf8(normalized));
}

template <class Seq>
int distance(const Seq& a, const Seq& b) {
    const size_t m = a.size(), n = b.size();
    if (m == 0) return static_cast<int>(n);
    if (n == 0) return static_cast<int>(m);
    // Two rows are enough: each cell needs only its left, upper and diagonal neighbours. "cat" to
    // "cut" costs one substitution, giving 1.
    std::vector<int> prev(n + 1), cur(n + 1);
    for (size_t j = 0; j <= n; ++j) prev[j] = static_cast<int>(j);
    for (size_t i = 1; i <= m; ++i) {
        cur[0] = static_cast<int>(i);
        for (size_t j = 1; j <= n; ++j) {
            int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost});
        }
        std::swap(prev, cur);
    }
    // The last swap moved the finished row into prev.
    return prev[n];
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        // CR LF is a single cluster; everything else in ASCII is one byte one character.
        if (a.find("\r\n") == std::string_view::npos && b.find("\r\n") == std::string_view::npos)
            return distance(a, b);
    }
    return distance(normalizedGraphemes(a), normalizedGraphemes(b));
}

}  // namespace vocalet
