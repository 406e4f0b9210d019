/*
 * Builds number-and-phrase patterns and runs them over text. Each pattern carries a needle folded
 * by foldForSearch(), and the text is folded the same way before the two are compared, so the
 * substring test ignores case as the regex does. Replacement itself works on the unfolded text,
 * which keeps its case.
 */
#include "text/spoken_patterns.h"

#include "base/unicode.h"

namespace vocalet::spoken::detail {

std::optional<PatternReplacement> amountPattern(std::string_view phrase, std::string replacement,
                                                std::string_view symbol) {
    // The group does not capture, so the number stays $1 with or without a symbol.
    std::string lead = symbol.empty() ? std::string() : "(?:" + Regex::escapePattern(symbol) + ")?";
    auto regex = Regex::tryCompile(lead + "(\\d+(?:\\.\\d+)?)\\s+" + Regex::escapePattern(phrase) + "\\b",
                                   Regex::CaseInsensitive);
    if (!regex) return std::nullopt;
    return PatternReplacement{std::move(*regex), std::move(replacement), foldForSearch(phrase)};
}

std::string foldForSearch(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return toLower(text);
    // Case-insensitive matching compares full case foldings (ß ~ ss, K ~ k).
    icu::UnicodeString u = toUnicode(text);
    u.foldCase();
    return toUtf8(u);
}

// Order matters, since a later pattern can match what an earlier one wrote; the folded copy is
// therefore renewed after a change.
std::string applyPatterns(std::string text, const std::vector<PatternReplacement>& patterns) {
    std::string folded = foldForSearch(text);
    for (const auto& p : patterns) {
        if (folded.find(p.needle) == std::string::npos) continue;
        std::string next = p.regex.replaceAll(text, p.replacement);
        if (next != text) {
            text = std::move(next);
            folded = foldForSearch(text);
        }
    }
    return text;
}

// The needle is compared as given, so the caller must pass it already folded.
std::string replaceAllWhere(const std::string& text, std::string_view needle, const Regex& regex,
                            std::string_view replacement) {
    if (foldForSearch(text).find(needle) == std::string::npos) return text;
    return regex.replaceAll(text, replacement);
}

}  // namespace vocalet::spoken::detail
