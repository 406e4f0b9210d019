#include "text/word_steps.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"
#include "text/spoken_common.h"
#include "text/word_functions.h"

namespace vocalet {

std::string sanitizeUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) ok = false;
        if (!ok) return fromCodePoints(toCodePoints(text));
        i += len;
    }
    return std::string(text);
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> splitKeepingEmpty(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    size_t total = 0;
    for (const auto& w : words) total += w.size() + 1;
    out.reserve(total);
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

std::string bareLower(std::string_view word) { return toLower(stripTrailingPunctuation(word).first); }

bool hasCapital(std::string_view word) {
    for (char32_t c : toCodePoints(word))
        if (isUpper(c)) return true;
    return false;
}

bool writtenInCapitals(std::string_view word) {
    size_t letters = 0;
    for (char32_t c : toCodePoints(word)) {
        if (!isLetter(c)) continue;
        if (!isUpper(c)) return false;
        ++letters;
    }
    return letters >= 2;
}

bool differInCapitals(std::string_view a, std::string_view b) {
    const std::string x = stripTrailingPunctuation(a).first, y = stripTrailingPunctuation(b).first;
    return x != y && (writtenInCapitals(x) || writtenInCapitals(y));
}

namespace {

// Byte length of the code point that starts at `i` and of the one that ends at `end`.
size_t nextLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return std::min(len, s.size() - i);
}

size_t previousStart(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

template <class Pred>
std::string trimWhere(std::string_view text, Pred pred) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        size_t len = nextLength(text, begin);
        if (!pred(firstCodePoint(text.substr(begin, len)))) break;
        begin += len;
    }
    while (end > begin) {
        size_t start = previousStart(text, end);
        if (!pred(firstCodePoint(text.substr(start, end - start)))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string trimPunctuation(std::string_view text) {
    return trimWhere(text, [](char32_t c) { return isPunctuation(c); });
}

std::string trimmedLower(std::string_view word) { return trimPunctuation(toLower(word)); }

std::string trimSpaces(std::string_view text) {
    return trimWhere(text, [](char32_t c) {
        return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    });
}

}  // namespace vocalet

namespace vocalet {

std::vector<bool> spokenContentWords(const std::vector<std::string>& lowerBares) {
    const size_t n = lowerBares.size();
    std::vector<bool> kept(n, false);
    auto isZeroWord = [](const std::string& w) { return w == "oh" || w == "o"; };
    auto isDigitWord = [&](const std::string& w) {
        auto v = spoken::detail::numberWordValue(w);
        return (v && *v <= 9) || w == "o";
    };
    auto isSingleLetter = [](const std::string& w) { return graphemeCount(w) == 1 && isLetter(firstCodePoint(w)); };

    for (size_t i = 0; i < n; ++i) {
        const std::string& w = lowerBares[i];
        if (isZeroWord(w)) continue;  // decided by its run below
        if (spoken::detail::isNumberRunWord(w)) {
            kept[i] = true;
            continue;
        }
        for (char c : w)
            if (c >= '0' && c <= '9') {
                kept[i] = true;
                break;
            }
    }
    // Runs of digit words, with "double" or "triple" before a digit among them ("six
    // triple oh oh oh"): "oh" and "o" count as zero when the run also holds a real
    // digit or a repeated one ("double oh double oh"). A repeated number is what was
    // said, never a stutter.
    auto inRun = [&](size_t k) {
        const std::string& w = lowerBares[k];
        return isDigitWord(w) || ((w == "double" || w == "triple") && k + 1 < n && isDigitWord(lowerBares[k + 1]));
    };
    for (size_t i = 0; i < n;) {
        if (!inRun(i)) {
            ++i;
            continue;
        }
        size_t end = i;
        bool realDigit = false;
        while (end < n && inRun(end)) realDigit |= !isZeroWord(lowerBares[end++]);
        if (realDigit)
            for (size_t k = i; k < end; ++k) kept[k] = true;
        i = end;
    }
    // A zero said as "o" or "oh" right beside a number word ("two hundred o five").
    for (size_t i = 0; i < n; ++i)
        if (isZeroWord(lowerBares[i]) && ((i > 0 && spoken::detail::isNumberRunWord(lowerBares[i - 1])) ||
                                          (i + 1 < n && spoken::detail::isNumberRunWord(lowerBares[i + 1]))))
            kept[i] = true;
    // A label between two spoken dots of an address ("example dot co dot uk").
    for (size_t i = 1; i + 1 < n; ++i)
        if (lowerBares[i - 1] == "dot" && lowerBares[i + 1] == "dot" && lowerBares[i] != "dot") kept[i] = true;
    // A single letter spelled beside the spoken punctuation of an address or a name
    // ("tom dot b at gmail dot com", "a underscore b", "x dash y", "me at j doe"):
    // after "dot", "underscore", "dash", "hyphen", a slash or "at", or before one of
    // them. A letter that begins the word after it is a cut-off start ("at t the
    // bottom", "d dot", "dot c com"); "a" and "I" are words of their own.
    auto joinsAfter = [](const std::string& w) {
        return w == "dot" || w == "underscore" || w == "dash" || w == "hyphen" || w == "slash" || w == "backslash";
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string& w = lowerBares[i];
        if (!isSingleLetter(w) || w == "a" || w == "i") continue;
        if (i + 1 < n && lowerBares[i + 1].size() > w.size() && lowerBares[i + 1].starts_with(w)) continue;
        const bool after = i > 0 && (joinsAfter(lowerBares[i - 1]) || lowerBares[i - 1] == "at");
        const bool before = i + 1 < n && (joinsAfter(lowerBares[i + 1]) || lowerBares[i + 1] == "at");
        if (after || before) kept[i] = true;
    }
    // Runs of single letters. A run of two different letters or more spells
    // something ("k a t e"), and so does one letter said again and again ("w w w",
    // "x x x"), except for the one-letter words "a" and "i", which a speaker
    // stutters ("I I think"), and a letter that only starts the word after the run
    // over again ("b b bus").
    for (size_t i = 0; i < n;) {
        if (!isSingleLetter(lowerBares[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        bool different = false;
        while (end < n && isSingleLetter(lowerBares[end])) different |= lowerBares[end++] != lowerBares[i];
        // The one-letter words said as words ("I have a I have a") spell nothing, nor
        // does one of them before a letter that only starts the next word over
        // again ("I b bought", "a m meeting").
        const auto isOneLetterWord = [](const std::string& w) { return w == "a" || w == "i"; };
        const bool onlyWords = std::all_of(lowerBares.begin() + static_cast<long>(i),
                                           lowerBares.begin() + static_cast<long>(end), isOneLetterWord);
        const bool wordThenStart = end - i == 2 && isOneLetterWord(lowerBares[i]) && end < n &&
                                   graphemeCount(lowerBares[end]) >= 2 &&
                                   lowerBares[end].starts_with(lowerBares[i + 1]);
        bool spelled = different && !onlyWords && !wordThenStart;
        if (!different && end - i >= 2) {
            const std::string& letter = lowerBares[i];
            const bool oneLetterWord = letter == "a" || letter == "i";
            const bool falseStart =
                end < n && graphemeCount(lowerBares[end]) >= 2 && lowerBares[end].starts_with(letter);
            spelled = !oneLetterWord && !falseStart;
        }
        if (spelled)
            for (size_t k = i; k < end; ++k) kept[k] = true;
        i = end;
    }
    return kept;
}

std::vector<bool> writtenBySteps(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    // How far apart the texts may be matched again: a step reads a long phrase ("seventy
    // one thousand seven hundred twenty eight dollars and twenty five cents") and
    // writes a few words in its place.
    constexpr size_t readReach = 32, writtenReach = 8;
    std::vector<bool> written(after.size(), false);
    const size_t n = before.size(), m = after.size();
    // The two texts go on alike from i and j: both end there, or the words there and
    // the words after them (where there are any) are the same.
    auto alike = [&](size_t i, size_t j) {
        if (i == n || j == m) return i == n && j == m;
        if (before[i] != after[j]) return false;
        return i + 1 == n || j + 1 == m || before[i + 1] == after[j + 1];
    };
    size_t i = 0, j = 0;
    while (j < m) {
        if (i < n && before[i] == after[j]) {
            ++i;
            ++j;
            continue;
        }
        bool found = false;
        for (size_t total = 1; total <= readReach + writtenReach && !found; ++total) {
            for (size_t dj = 0; dj <= std::min(total, writtenReach) && !found; ++dj) {
                const size_t di = total - dj;
                if (di > readReach || i + di > n || j + dj > m || !alike(i + di, j + dj)) continue;
                for (size_t k = j; k < j + dj; ++k) written[k] = true;
                i += di;
                j += dj;
                found = true;
            }
        }
        // No match near: this word is new; look again from the next one.
        if (!found) written[j++] = true;
    }
    return written;
}

}  // namespace vocalet

namespace vocalet {
namespace {

// Trailing punctuation that ends what stands before it: a sentence end, a semicolon
// or a colon; commas and an ellipsis are pauses.
bool endsClause(std::string_view punctuation) {
    if (punctuation.find_first_of("!?;:") != std::string_view::npos) return true;
    const size_t dots = static_cast<size_t>(std::count(punctuation.begin(), punctuation.end(), '.'));
    return dots == 1;
}

bool onlyCommas(std::string_view punctuation) {
    return !punctuation.empty() && punctuation.find_first_not_of(',') == std::string_view::npos;
}

// Words that open a sentence followed by a comma of their own ("So, I think"), and
// seldom by a word they belong with ("No one", "Now is", "Right now", "Look at" are
// left out: a comma kept there would change the sentence).
const std::unordered_set<std::string>& commaOpeners() {
    static const std::unordered_set<std::string> words = {
        "so",       "well",     "yes",      "yeah",    "yep",     "nope",    "okay",     "ok",
        "oh",       "anyway",   "anyhow",   "actually", "basically", "honestly", "seriously", "frankly",
        "alright",  "however",  "meanwhile", "hey",    "hi",      "hello",   "thanks",
    };
    return words;
}

// Whether the last kept word opens its sentence and takes a comma there.
bool lastOpensWithComma(const std::vector<std::string>& kept) {
    if (kept.size() >= 2 && !endsSentence(kept[kept.size() - 2])) return false;
    return commaOpeners().count(bareLower(kept.back())) > 0;
}

// The end of clause on a dropped word goes to the kept word before it, unless that
// word already ends a clause itself.
bool handOnClauseEnd(std::vector<std::string>& kept, const std::string& droppedPunctuation) {
    if (!endsClause(droppedPunctuation)) return false;
    auto [bare, punctuation] = stripTrailingPunctuation(kept.back());
    if (!endsClause(punctuation)) kept.back() = bare + droppedPunctuation;
    return true;
}

}  // namespace

bool endsSentence(std::string_view word) {
    const std::string punctuation = stripTrailingPunctuation(word).second;
    if (punctuation.find_first_of("!?") != std::string::npos) return true;
    return std::count(punctuation.begin(), punctuation.end(), '.') == 1;
}

bool opensSentence(const std::vector<std::string>& kept, std::string_view dropped) {
    if (dropped.empty() || !isUpper(firstCodePoint(dropped))) return false;
    return kept.empty() || endsSentence(kept.back());
}

std::string sentenceCapital(std::string_view word) {
    if (word.empty() || !isLower(firstCodePoint(word)) || hasInnerUppercase(word)) return std::string(word);
    return capitalizeFirst(word);
}

void dropFiller(std::vector<std::string>& kept, std::string_view dropped) {
    if (kept.empty()) return;
    const std::string droppedPunctuation = stripTrailingPunctuation(dropped).second;
    if (handOnClauseEnd(kept, droppedPunctuation)) return;
    auto [bare, punctuation] = stripTrailingPunctuation(kept.back());
    if (onlyCommas(punctuation) && !lastOpensWithComma(kept)) kept.back() = bare;
}

void dropRepeat(std::vector<std::string>& kept, std::string_view dropped) {
    if (kept.empty()) return;
    kept.back() = stripTrailingPunctuation(kept.back()).first + stripTrailingPunctuation(dropped).second;
}

}  // namespace vocalet
