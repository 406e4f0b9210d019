// Amounts of money written with currency symbols.
#include <fmt/format.h>

#include <cctype>
#include <unordered_set>

#include "base/regex.h"
#include "text/spoken_common.h"
#include "text/spoken_forms.h"
#include "text/spoken_patterns.h"

namespace vocalet::spoken {

namespace {

// A currency whose amounts have a hundredth part: its symbol, the words after an
// amount (plural) and after "one" (singular), spaces written as single spaces.
struct CentsCurrency {
    const char* symbol;
    std::vector<const char*> plural;
    std::vector<const char*> singular;
    const char* needle;  // in every match, lower-cased
};

const std::vector<CentsCurrency>& centsCurrencies() {
    static const std::vector<CentsCurrency> list = {
        {"$", {"dollars"}, {"dollar"}, "dollar"},
        {"€", {"euros"}, {"euro"}, "euro"},
        {"₹", {"rupees"}, {"rupee"}, "rupee"},
        {"£", {"pounds sterling", "british pounds"}, {"pound sterling", "british pound"}, "pound"},
    };
    return list;
}

// The phrase as a pattern: each space stands for a run of white space.
std::string phrasePattern(std::string_view phrase) {
    std::string out;
    size_t start = 0;
    while (start <= phrase.size()) {
        size_t end = phrase.find(' ', start);
        if (end == std::string_view::npos) end = phrase.size();
        if (!out.empty()) out += "\\s+";
        out += Regex::escapePattern(phrase.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string alternation(const std::vector<const char*>& phrases) {
    std::string out;
    for (const char* p : phrases) {
        if (!out.empty()) out.push_back('|');
        out += phrasePattern(p);
    }
    return out;
}

// Words that never name what a number after an amount counts, so that number is
// the hundredths of the amount: "7 dollars 25 for parking". Any other word after
// it may be counted ("5 dollars 10 people", "5 dollars ten years ago").
bool endsBareCents(const std::string& lower) {
    static const std::unordered_set<std::string> words = {
        "a",     "an",     "the",    "and",   "or",       "but",       "for",     "to",       "each",
        "apiece", "per",   "plus",   "in",    "on",       "at",        "with",    "without",  "from",
        "by",    "so",     "then",   "now",   "today",    "tonight",   "tomorrow", "yesterday", "please",
        "which", "that",   "this",   "is",    "was",      "are",       "were",    "will",     "would",
        "it",    "i",      "we",     "you",   "he",       "she",       "they",    "if",       "when",
        "because", "before", "after", "including", "excluding", "instead", "only", "altogether", "total",
    };
    return words.count(lower) > 0;
}

// The value of the hundredths after an amount: one or two digits, or a number
// word or compound number word of 1 to 99.
std::optional<int> centsValue(const std::string& word) {
    if (!word.empty() && word.size() <= 2 && std::isdigit(static_cast<unsigned char>(word[0])) &&
        std::isdigit(static_cast<unsigned char>(word.back())))
        return std::stoi(word);
    const detail::Word w = detail::makeWord(word);
    if (w.lower == "oh" || w.lower == "zero") return std::nullopt;
    if (auto v = detail::numberWordValue(w.lower)) return *v;
    return detail::compoundNumberValue(w.lower);
}

// "N dollars M" (M below 100 and counting nothing after it) -> "$N.MM";
// "one dollar" -> "$1", "one dollar five" -> "$1.05". Plural amounts without
// hundredths are left to the plain currency patterns.
struct CentsPattern {
    Regex regex;
    std::string symbol;
    std::string needle;
};

const std::vector<CentsPattern>& centsPatterns() {
    static const std::vector<CentsPattern> list = [] {
        std::vector<CentsPattern> out;
        for (const auto& c : centsCurrencies()) {
            const std::string symbol = Regex::escapePattern(c.symbol);
            // Groups: 1 the amount with its currency words, 2 a plural amount, 3 the
            // singular "1" or "one", 4 the number after the currency words.
            const std::string pattern = "(?<![\\w.,\\-])(?:" + symbol + ")?((?:(\\d+)\\s+(?:" + alternation(c.plural) +
                                        ")|(1|one)\\s+(?:" + alternation(c.singular) +
                                        "))\\b)(?:\\s+(\\d{1,2}|[a-z]+(?:-[a-z]+)?)(?=[.,!?;:]*(?:\\s|$)))?";
            if (auto regex = Regex::tryCompile(pattern, Regex::CaseInsensitive))
                out.push_back({std::move(*regex), c.symbol, c.needle});
        }
        return out;
    }();
    return list;
}

// The bare, lower-cased word that starts after the white space at `pos`, or
// empty when the text ends there.
std::string wordAfter(const std::string& text, size_t pos) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    return detail::makeWord(std::string_view(text).substr(pos, end - pos)).lower;
}

// True when the words before byte offset `pos` are a number run or a decimal that
// the number step left in words and the word at `pos` would end.
bool endsARunLeftInWords(const std::string& text, size_t pos) {
    if (detail::runGoesOnBefore(text, pos)) return true;
    const detail::Word last = detail::wordBefore(text, pos);
    return last.clean() && last.lower == "point";
}

std::string convertCents(const std::string& input) {
    std::string text = Regex::sanitize(input);
    for (const auto& p : centsPatterns()) {
        if (detail::foldForSearch(text).find(p.needle) == std::string::npos) continue;
        text = p.regex.replaceEach(text, [&](const RegexMatch& m) -> std::string {
            const bool singular = m.groups[3].begin != std::string::npos;
            // "one" as the last word of a number run or a decimal left in words ("a few
            // hundred and one dollar", "point one dollar"): the run stays in words
            // whole, currency and all.
            if (singular && std::isalpha(static_cast<unsigned char>(m.texts[3][0])) &&
                endsARunLeftInWords(text, m.groups[3].begin))
                return m.text();
            const std::string amount = singular ? "1" : m.texts[2];
            if (m.groups[4].begin != std::string::npos) {
                auto cents = centsValue(m.texts[4]);
                const size_t after = m.end();
                const bool punctuated = after < text.size() && !std::isspace(static_cast<unsigned char>(text[after]));
                const std::string next = punctuated ? std::string() : wordAfter(text, after);
                if (cents && (punctuated || next.empty() || endsBareCents(next)))
                    return fmt::format("{}{}.{:02d}", p.symbol, amount, *cents);
            }
            // Without hundredths a plural amount is left to the plain patterns; the
            // number after the currency words, if any, stays as it was.
            if (!singular) return m.text();
            return p.symbol + amount + text.substr(m.groups[1].end, m.end() - m.groups[1].end);
        });
    }
    return text;
}

}  // namespace

// An amount already written with its symbol ("$5 dollars") keeps a single symbol.
std::string convertCurrency(const std::string& text) {
    struct Subunit {
        Regex regex;
        std::string symbol;
        std::string needle;
    };
    static const std::vector<Subunit> subunits = {
        {Regex("\\$?(\\d+(?:\\.\\d+)?)\\s+dollars\\s+(?:and\\s+)?(\\d{1,2})\\s+cents", Regex::CaseInsensitive), "$", "cents"},
        {Regex("€?(\\d+(?:\\.\\d+)?)\\s+euros\\s+(?:and\\s+)?(\\d{1,2})\\s+cents", Regex::CaseInsensitive), "€", "cents"},
        {Regex("₹?(\\d+(?:\\.\\d+)?)\\s+rupees\\s+(?:and\\s+)?(\\d{1,2})\\s+paise", Regex::CaseInsensitive), "₹", "paise"},
    };
    static const std::pair<const char*, const char*> table[] = {
        {"dollars", "$"}, {"euros", "€"},  {"pounds sterling", "£"},
        {"british pounds", "£"}, {"rupees", "₹"}, {"yen", "¥"},
    };
    // An amount with a scale word keeps the scale as a word: "3.2 million dollars"
    // -> "$3.2 million".
    static const std::vector<detail::PatternReplacement> scaled = [] {
        std::vector<detail::PatternReplacement> list;
        for (const auto& [words, symbol] : table) {
            auto regex = Regex::tryCompile("(?<![\\w.])(?:" + Regex::escapePattern(symbol) +
                                               ")?(\\d+(?:\\.\\d+)?)\\s+(thousand|lakhs?|lac|million|crores?|billion|"
                                               "trillion)\\s+" + phrasePattern(words) + "\\b",
                                           Regex::CaseInsensitive);
            if (regex)
                list.push_back(
                    {std::move(*regex), Regex::escapeTemplate(symbol) + "$1 $2", detail::foldForSearch(words)});
        }
        return list;
    }();
    static const std::vector<detail::PatternReplacement> currencies = [] {
        std::vector<detail::PatternReplacement> list;
        for (const auto& [words, symbol] : table)
            if (auto p = detail::amountPattern(words, Regex::escapeTemplate(symbol) + "$1", symbol)) list.push_back(std::move(*p));
        return list;
    }();

    // Pounds and pence: "980 pounds 29 pence" -> "£980.29", "1 pound and fifty pence"
    // -> "£1.50". Pounds alone stay a weight.
    static const Regex pence("(?<![\\w.,])£?(\\d+)\\s+pounds?\\s+(?:and\\s+)?(\\d{1,2}|[a-z]+(?:-[a-z]+)?)\\s+pence\\b",
                             Regex::CaseInsensitive);
    std::string result = text;
    if (detail::foldForSearch(result).find("pence") != std::string::npos)
        result = pence.replaceEach(result, [&](const RegexMatch& m) -> std::string {
            auto value = centsValue(m.texts[2]);
            if (!value || *value < 1 || *value > 99) return m.text();
            return fmt::format("£{}.{:02d}", m.texts[1], *value);
        });
    for (const auto& s : subunits) {
        if (detail::foldForSearch(result).find(s.needle) == std::string::npos) continue;
        result = s.regex.replaceEach(result, [&](const RegexMatch& m) {
            const std::string& cents = m.texts[2];
            return s.symbol + m.texts[1] + "." + (cents.size() == 1 ? "0" + cents : cents);
        });
    }
    result = detail::applyPatterns(std::move(result), scaled);
    result = convertCents(result);
    return detail::applyPatterns(std::move(result), currencies);
}

}  // namespace vocalet::spoken
