// Amounts of money written with currency symbols.
#include <fmt/format.h>

#include "base/regex.h"
#include "text/spoken_forms.h"
#include "text/spoken_patterns.h"

namespace vocalet::spoken {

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
    static const std::vector<detail::PatternReplacement> currencies = [] {
        const std::pair<const char*, const char*> table[] = {
            {"dollars", "$"}, {"euros", "€"},  {"pounds sterling", "£"},
            {"british pounds", "£"}, {"rupees", "₹"}, {"yen", "¥"},
        };
        std::vector<detail::PatternReplacement> list;
        for (const auto& [words, symbol] : table)
            if (auto p = detail::amountPattern(words, Regex::escapeTemplate(symbol) + "$1", symbol)) list.push_back(std::move(*p));
        return list;
    }();

    std::string result = text;
    for (const auto& s : subunits) {
        if (detail::foldForSearch(result).find(s.needle) == std::string::npos) continue;
        result = s.regex.replaceEach(result, [&](const RegexMatch& m) {
            const std::string& cents = m.texts[2];
            return s.symbol + m.texts[1] + "." + (cents.size() == 1 ? "0" + cents : cents);
        });
    }
    return detail::applyPatterns(std::move(result), currencies);
}

}  // namespace vocalet::spoken
