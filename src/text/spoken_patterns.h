#pragma once
// Amount patterns shared by the money and unit steps: "<digits> <phrase>"
// replaced through a template, with a cheap substring test that skips the
// regular expression when the phrase cannot occur in the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace vocalet::spoken::detail {

struct PatternReplacement {
    Regex regex;
    std::string replacement;  // a template ($1 ...)
    std::string needle;       // case-folded text every match contains
};

// "(\d+(?:\.\d+)?)\s+" + the phrase as a literal + "\b", case-insensitive.
// None when the pattern does not compile.
// "(\d+(?:\.\d+)?)\s+" + the phrase + "\b". A non-empty `symbol` may also stand written
// before the number; it is then taken into the match, so it is not written twice.
std::optional<PatternReplacement> amountPattern(std::string_view phrase, std::string replacement,
                                                std::string_view symbol = {});

// The text case-folded for the needle test of a case-insensitive pattern.
std::string foldForSearch(std::string_view text);

// Applies each pattern in order to the text the previous one returned.
std::string applyPatterns(std::string text, const std::vector<PatternReplacement>& patterns);

// regex.replaceAll(text, replacement), skipped when the folded text lacks needle.
std::string replaceAllWhere(const std::string& text, std::string_view needle, const Regex& regex,
                            std::string_view replacement);

}  // namespace vocalet::spoken::detail
