/*
 * Turns text into words with their punctuation set apart, looks those words up in fixed English
 * tables, and reads backwards from an offset to tell whether a number run reaches it. Forward
 * splitting and backward reading both build their words through makeWord, so a word has the same
 * fields whichever way it was found. The tables are function-local statics that are only read once
 * built, so no state passes between calls. Most look-ups compare exactly and rely on the caller to
 * pass the bare, lower-cased form.
 */
#include "text/spoken_common.h"

#include "base/unicode.h"
#include "text/word_functions.h"

namespace vocalet::spoken::detail {

Word makeWord(std::string_view text) {
    Word w;
    w.text = std::string(text);
    auto [bare, punct] = stripTrailingPunctuation(text);
    // Must come before the move below, which leaves bare unspecified.
    w.lower = toLower(bare);
    w.bare = std::move(bare);
    w.punct = std::move(punct);
    return w;
}

std::vector<Word> splitWords(std::string_view text) {
    std::vector<Word> words;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        // Two spaces in a row give end == pos, so no empty word is stored.
        if (end > pos) words.push_back(makeWord(text.substr(pos, end - pos)));
        pos = end + 1;
    }
    return words;
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

// Joins the text fields, so case and punctuation come back as written; only the spacing is
// normalised.
std::string joinWords(const std::vector<Word>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out.push_back(' ');
        out.append(w.text);
    }
    return out;
}

const std::unordered_map<std::string, int>& numberWords() {
    static const std::unordered_map<std::string, int> table = {
        {"zero", 0},      {"oh", 0},        {"one", 1},        {"two", 2},       {"three", 3},
        {"four", 4},      {"five", 5},      {"six", 6},        {"seven", 7},     {"eight", 8},
        {"nine", 9},      {"ten", 10},      {"eleven", 11},    {"twelve", 12},   {"thirteen", 13},
        {"fourteen", 14}, {"fifteen", 15},  {"sixteen", 16},   {"seventeen", 17}, {"eighteen", 18},
        {"nineteen", 19}, {"twenty", 20},   {"thirty", 30},    {"forty", 40},    {"fourty", 40},
        {"fifty", 50},    {"sixty", 60},    {"seventy", 70},   {"eighty", 80},   {"ninety", 90},
    };
    return table;
}

std::optional<int> numberWordValue(const std::string& lower) {
    const auto& table = numberWords();
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<int64_t> multiplierValue(const std::string& lower) {
    // The largest value, 10^18, still fits a signed 64-bit integer, but a product of two entries
    // may not.
    static const std::unordered_map<std::string, int64_t> table = {
        {"hundred", 100},         {"thousand", 1000},         {"lakh", 100000},
        {"lakhs", 100000},        {"lac", 100000},            {"million", 1000000},
        {"crore", 10000000},      {"crores", 10000000},       {"billion", 1000000000},
        {"trillion", 1000000000000}, {"quadrillion", 1000000000000000}, {"quintillion", 1000000000000000000},
    };
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<int> compoundNumberValue(std::string_view word) {
    if (word.find('-') == std::string_view::npos) return std::nullopt;
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos <= word.size()) {
        size_t end = word.find('-', pos);
        if (end == std::string_view::npos) end = word.size();
        if (end > pos) pieces.push_back(toLower(word.substr(pos, end - pos)));
        // A third piece settles the answer, so "twenty-five-six" stops here.
        if (pieces.size() > 2) return std::nullopt;
        pos = end + 1;
    }
    if (pieces.size() != 2) return std::nullopt;
    auto tens = numberWordValue(pieces[0]);
    auto unit = numberWordValue(pieces[1]);
    // "twenty-five" gives 20 + 5 = 25. "five-six" fails on the tens and "twenty-ten" on the unit.
    // Table values from 20 up are all round tens, so the sum is at most 99.
    if (!tens || !unit || *tens < 20 || *unit < 1 || *unit > 9) return std::nullopt;
    return *tens + *unit;
}

bool isPluralScaleWord(const std::string& lower) {
    static const std::unordered_set<std::string> words = {"hundreds",  "thousands",    "millions",    "billions",
                                                          "trillions", "quadrillions", "quintillions"};
    return words.count(lower) > 0;
}

std::vector<size_t> zerosBefore(const std::vector<Word>& words) {
    std::vector<size_t> start(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        const bool zero = i > 0 && words[i - 1].clean() && (words[i - 1].lower == "o" || words[i - 1].lower == "oh");
        // Inherits the start found for the previous word, which avoids walking back again: "five o
        // oh six" gives 0, 1, 1, 1. A zero with punctuation after it breaks the chain.
        start[i] = zero ? start[i - 1] : i;
    }
    return start;
}

bool isNumberRunWord(const std::string& lower) {
    // Has to come first, because the number table knows "oh" as 0 and would accept it. The tests
    // below ask whether a value exists, so "zero" still counts.
    if (lower == "oh") return false;
    return numberWordValue(lower) || multiplierValue(lower) || compoundNumberValue(lower) || isPluralScaleWord(lower);
}

bool isQuantityWord(const std::string& lower) {
    static const std::unordered_set<std::string> words = {
        "few",     "couple",   "several", "many",     "some",     "dozen",
        "dozens",  "countless", "umpteen", "multiple", "numerous",
    };
    return words.count(lower) > 0;
}

bool isRunWord(const std::string& lower) {
    return isNumberRunWord(lower) || lower == "o" || lower == "oh" || lower == "double" || lower == "triple";
}

// Requires pos to be at most text.size(). Repeated calls with the same pos walk back word by word;
// at the start they keep returning an empty word, which is clean and matches no table entry.
Word wordBefore(std::string_view text, size_t& pos) {
    size_t end = pos;
    while (end > 0 && text[end - 1] == ' ') --end;
    size_t begin = end;
    while (begin > 0 && text[begin - 1] != ' ') --begin;
    pos = begin;
    return makeWord(text.substr(begin, end - begin));
}

// Takes pos by value, so the walk back leaves the caller's offset alone.
bool runGoesOnBefore(std::string_view text, size_t pos) {
    Word last = wordBefore(text, pos);
    // Punctuation closes a run: after "nine one," a new amount may start.
    if (!last.clean()) return false;
    if (isNumberRunWord(last.lower) || last.lower == "double" || last.lower == "triple") return true;
    if (last.lower == "and") {
        // "and" joins a number only after a multiplier: "hundred and five" is one run.
        const Word before = wordBefore(text, pos);
        return before.clean() && multiplierValue(before.lower).has_value();
    }
    bool zeros = false;
    // Steps over the zeros to the word that decides. For "point five o" before the offset, it
    // passes "o" and stops at "five", which is a run word. Zeros at the very start of the text end
    // on the empty word, giving false.
    while (last.clean() && (last.lower == "o" || last.lower == "oh")) {
        last = wordBefore(text, pos);
        zeros = true;
    }
    // Without a zero in between, a "point" directly before the offset gives false here; a caller
    // that cares about that case must test for it separately.
    return zeros && last.clean() && (isNumberRunWord(last.lower) || last.lower == "point");
}

namespace {
const std::unordered_set<std::string>& monthNameSet() {
    static const std::unordered_set<std::string> names = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december",
    };
    return names;
}
}  // namespace

bool isMonthName(const std::string& lower) { return monthNameSet().count(lower) > 0; }

bool isMonthNameOrAbbreviation(const std::string& lower) {
    static const std::unordered_set<std::string> abbreviations = {
        "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
    };
    return isMonthName(lower) || abbreviations.count(lower) > 0;
}

std::optional<int> parseDecimalInteger(std::string_view text) {
    // Nine digits reach at most 999999999, so the sum below cannot overflow a 32-bit int.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool lastWordIsIn(const std::vector<std::string>& output, const std::unordered_set<std::string>& set) {
    if (output.empty()) return false;
    auto [bare, punct] = stripTrailingPunctuation(output.back());
    // The set must hold lower-case entries without trailing punctuation, since "March," is looked
    // up as "march".
    return set.count(toLower(bare)) > 0;
}

}  // namespace vocalet::spoken::detail
