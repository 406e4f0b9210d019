// Spoken ordinals written as digits and suffix where the context is numeric.
#include <fmt/format.h>

#include "text/spoken_common.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {

using detail::Word;

namespace {

// The suffix points at a string literal, so an Ordinal can be copied freely and nothing has to
// free it.
struct Ordinal {
    int value;
    const char* suffix;
};

const std::unordered_map<std::string, Ordinal>& ordinalWords() {
    static const std::unordered_map<std::string, Ordinal> table = {
        {"first", {1, "st"}},        {"second", {2, "nd"}},       {"third", {3, "rd"}},
        {"fourth", {4, "th"}},       {"fifth", {5, "th"}},        {"sixth", {6, "th"}},
        {"seventh", {7, "th"}},      {"eighth", {8, "th"}},       {"ninth", {9, "th"}},
        {"tenth", {10, "th"}},       {"eleventh", {11, "th"}},    {"twelfth", {12, "th"}},
        {"thirteenth", {13, "th"}},  {"fourteenth", {14, "th"}},  {"fifteenth", {15, "th"}},
        {"sixteenth", {16, "th"}},   {"seventeenth", {17, "th"}}, {"eighteenth", {18, "th"}},
        {"nineteenth", {19, "th"}},  {"twentieth", {20, "th"}},   {"thirtieth", {30, "th"}},
        {"fortieth", {40, "th"}},    {"fiftieth", {50, "th"}},    {"sixtieth", {60, "th"}},
        {"seventieth", {70, "th"}},  {"eightieth", {80, "th"}},   {"ninetieth", {90, "th"}},
    };
    return table;
}

// Both tensValue() and compoundOrdinals() read this list, so a word added here changes the spaced
// and the hyphenated forms together.
const std::vector<std::pair<std::string, int>>& tensWords() {
    static const std::vector<std::pair<std::string, int>> tens = {
        {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
        {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
    };
    return tens;
}

std::optional<int> tensValue(const std::string& lower) {
    for (const auto& [word, value] : tensWords())
        if (word == lower) return value;
    return std::nullopt;
}

// Limited to 1 through 9 so that a tens word joins only a unit: "twenty first" gives 21, while
// "twenty tenth" is not added up to 30.
std::optional<Ordinal> unitOrdinal(const std::string& lower) {
    auto it = ordinalWords().find(lower);
    if (it == ordinalWords().end() || it->second.value > 9) return std::nullopt;
    return it->second;
}

// Built once, on first use, by pairing the 8 tens words with the 9 units: 72 entries from
// "twenty-first" to "ninety-ninth". The unit's suffix carries over (20 + 1 keeps "st") because no
// sum here ends in 11, 12 or 13.
const std::unordered_map<std::string, Ordinal>& compoundOrdinals() {
    static const std::unordered_map<std::string, Ordinal> table = [] {
        std::unordered_map<std::string, Ordinal> t;
        static const char* const units[] = {"first", "second", "third",   "fourth", "fifth",
                                            "sixth", "seventh", "eighth", "ninth"};
        for (const auto& [tens, value] : tensWords())
            for (const char* unit : units) {
                // at() throws on a missing key, so a word listed in units must also be in
                // ordinalWords().
                const Ordinal u = ordinalWords().at(unit);
                t.emplace(tens + "-" + unit, Ordinal{value + u.value, u.suffix});
            }
        return t;
    }();
    return table;
}

// A month name next to an ordinal. "may" written in lower case is the verb
// ("you may first want to", "the first may be"), not the month.
bool isMonthNeighbour(const Word& w) { return detail::isMonthName(w.lower) && w.bare != "may"; }

}  // namespace

namespace detail {

// Takes one lower-case word, hyphenated or not, from 1 to 99. convertNumberWords() adds the result
// to the cardinal before it, so "one hundred twenty first" asks only for "first" here and sums 120
// + 1 itself.
std::optional<OrdinalValue> ordinalWordValue(const std::string& lower) {
    if (auto it = ordinalWords().find(lower); it != ordinalWords().end())
        return OrdinalValue{it->second.value, it->second.suffix};
    if (auto it = compoundOrdinals().find(lower); it != compoundOrdinals().end())
        return OrdinalValue{it->second.value, it->second.suffix};
    return std::nullopt;
}

// The last two digits are tested first because 11, 12 and 13 take "th" whatever their last digit:
// 111 gives "th", while 121 reaches the switch and gives "st".
const char* ordinalSuffix(int64_t value) {
    const int64_t lastTwo = value % 100;
    if (lastTwo >= 11 && lastTwo <= 13) return "th";
    switch (value % 10) {
        case 1: return "st";
        case 2: return "nd";
        case 3: return "rd";
        default: return "th";
    }
}

}  // namespace detail

// Looks for an ordinal of one or two words at each position and scores its neighbours; it is
// rewritten only when the score is above 5. "third floor" scores 8 and becomes "3rd floor", while
// "third option" scores 0 and stays. The word list is edited in place, so later positions see the
// words already rewritten.
std::string convertOrdinals(const std::string& text) {
    static const std::unordered_set<std::string> nouns = {
        "place",      "floor",    "century", "chapter",  "grade",   "edition", "version",
        "round",      "seed",     "amendment", "birthday", "anniversary", "attempt", "generation",
        "quarter",    "inning",   "semester", "week",    "day",     "story",   "storey",
    };
    static const std::unordered_set<std::string> idioms = {
        "first time",     "first thing",   "first class",   "first aid",    "first hand",  "second thought",
        "second hand",    "second nature", "second wind",   "third party",  "third world", "third person",
    };

    std::vector<Word> words = detail::splitWords(text);
    if (words.size() < 2) return text;

    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& b = words[i].lower;
        std::optional<Ordinal> ordinal;
        // Number of words the ordinal takes: 2 for "twenty first", 1 for "first" or
        // "twenty-first".
        size_t k = 1;
        if (auto it = compoundOrdinals().find(b); it != compoundOrdinals().end()) {
            ordinal = it->second;
        } else if (auto tens = tensValue(b); tens && i + 1 < words.size() && words[i].clean()) {
            // "twenty first": only when no punctuation parts the two words.
            if (auto unit = unitOrdinal(words[i + 1].lower)) {
                ordinal = Ordinal{*tens + unit->value, unit->suffix};
                k = 2;
            }
        }
        // A tens word with no unit after it also gets here; "twenty" is no ordinal, so the lookup
        // skips it.
        if (!ordinal) {
            auto it = ordinalWords().find(b);
            if (it == ordinalWords().end()) continue;
            ordinal = it->second;
        }

        // Score in tenths; the threshold is 0.5.
        int score = 0;
        const size_t j = i + k;
        if (i > 0 && isMonthNeighbour(words[i - 1])) score += 10;
        if (j < words.size()) {
            const std::string& after = words[j].lower;
            if (isMonthNeighbour(words[j])) score += 10;
            if (after == "of" && j + 1 < words.size() && isMonthNeighbour(words[j + 1])) score += 10;
            if (nouns.count(after)) score += 8;
            // Cancels a month before the ordinal: "March first class" scores 10 - 10 = 0 and keeps
            // "first".
            if (k == 1 && idioms.count(b + " " + after)) score -= 10;
            // A comma right after the opening phrase outweighs a noun: "First day, we ..." scores
            // 8 - 8 = 0 and stays in words.
            if (i == 0 && !words[j].text.empty() && words[j].text.back() == ',') score -= 8;
        }
        if (score <= 5) continue;

        // Copied before words[i] is overwritten, which also changes what b refers to. With two
        // words the second one's punctuation is kept; the first is known to have none.
        const std::string punct = words[i + k - 1].punct;
        words[i] = detail::makeWord(fmt::format("{}{}{}", ordinal->value, ordinal->suffix, punct));
        // The unit is now part of words[i]; left in, "twenty first floor" would become "21st first
        // floor".
        if (k == 2) words.erase(words.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    return detail::joinWords(words);
}

}  // namespace vocalet::spoken
