// The formatting pass: trailing hesitation sounds, capitalisation and the final
// full stop by the context's rules, British spelling, and spacing.
#include <algorithm>

#include "base/log.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "text/text_processor.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet {
namespace {

bool isSpellingPunctuation(char32_t c) {
    switch (c) {
        case U'.': case U',': case U';': case U':': case U'!': case U'?': case U'"':
        case U'(': case U')': case U'[': case U']': case U'{': case U'}':
        case U'\u2026': case U'\u2013': case U'\u2014':
            return true;
        default:
            return false;
    }
}

// The remainder of the whitespace-separated word that starts at byte `from`.
std::string_view wordFrom(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    return text.substr(from, end - from);
}

// A word that already carries a capital after its first letter (iPhone, macOS)
// keeps its case.
bool keepsItsCase(std::string_view text, size_t from) { return hasInnerUppercase(wordFrom(text, from)); }

std::string collapseSpaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace

const WordSet& TextProcessor::interjections() {
    static const WordSet words = {"hmm", "hm", "mm", "mhm"};
    return words;
}

std::string TextProcessor::applyFormatting(std::string_view input, TranscriptionContext context) const {
    if (input.empty()) return std::string(input);
    const ContextRules& rules = rulesForContext(context);
    std::string text = sanitizeUtf8(input);

    if (rules.removeFillersEnabled) text = removeInterjections(text);

    if (rules.capitalization == "sentence") {
        text = sentenceCase(text);
    } else if (rules.capitalization == "firstOnly") {
        if (!text.empty() && !keepsItsCase(text, 0)) text = capitalizeFirst(text);
    } else if (rules.capitalization != "none") {
        logLine("TextProcessor", "unknown capitalization rule '" + rules.capitalization + "'");
    }

    if (rules.trailingPeriod == "strip") {
        text = trimSpaces(text);
        while (!text.empty() && (text.back() == '.' || text.back() == ',')) text.pop_back();
    } else if (rules.trailingPeriod == "ensure") {
        text = trimSpaces(text);
        // A text ending in a colon or semicolon introduces what follows; it takes no full stop.
        if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?' && text.back() != ':' &&
            text.back() != ';')
            text.push_back('.');
    } else {
        logLine("TextProcessor", "unknown trailingPeriod rule '" + rules.trailingPeriod + "'");
    }

    if (spellingVariant_ == "british" && !spellingMap_->empty()) text = applyBritishSpelling(text);
    if (text.find("  ") != std::string::npos) text = collapseSpaces(text);
    return trimSpaces(text);
}

std::string TextProcessor::removeInterjections(std::string_view text) {
    std::vector<std::string> words = splitWords(text);
    // "mm" right after a written number is the unit the unit step wrote ("10 mm",
    // "10-12 mm", "2x3 mm", "-5 mm", "±0.1 mm", "~5 mm"), not a hum; after an amount of
    // money or a clock time ("$65 mm", "5:00 mm") it is a hum.
    auto isUnit = [&](size_t last) {
        if (last == 0 || bareLower(words[last]) != "mm") return false;
        static const std::u32string numberMarks = U".,/-\u2013\u2212x\u00D7\u00B1~+";
        // A pause before it ("800-4219, mm") and a phone number make it a hum too.
        const std::string& before = words[last - 1];
        if (!stripTrailingPunctuation(before).second.empty()) return false;
        size_t digits = 0;
        for (char32_t c : toCodePoints(before)) {
            if (isDigit(c)) ++digits;
            else if (numberMarks.find(c) == std::u32string::npos) return false;
        }
        const bool phoneNumber = digits >= 7 && before.find('-') != std::string::npos;
        return digits > 0 && !phoneNumber;
    };
    // The punctuation that ended the text goes to the word that now ends it ("go, hmm." -> "go.").
    std::string last;
    while (!words.empty() && interjections().count(bareLower(words.back())) && !isUnit(words.size() - 1)) {
        if (last.empty()) last = words.back();
        words.pop_back();
    }
    if (!last.empty()) dropFiller(words, last);
    return joinWords(words);
}

std::string TextProcessor::sentenceCase(std::string_view input) {
    const std::string text = sanitizeUtf8(input);
    const std::vector<std::string> chars = graphemes(text);
    const size_t n = chars.size();
    std::vector<size_t> offsets(n);
    for (size_t k = 0, at = 0; k < n; ++k) {
        offsets[k] = at;
        at += chars[k].size();
    }

    // Full stops that end no sentence: one followed directly by a letter or digit
    // (2.5, e.g, main.py) and the last one of a dotted abbreviation (e.g., i.e.).
    std::vector<bool> quiet(n, false);
    for (size_t k = 0; k + 1 < n; ++k) {
        if (chars[k] != ".") continue;
        char32_t next = firstCodePoint(chars[k + 1]);
        if (isLetter(next) || isDigit(next)) quiet[k] = true;
    }
    static const Regex abbreviation("(?<![\\p{L}\\p{N}])(?:\\p{L}\\.){2,}");
    for (const auto& m : abbreviation.allMatches(text)) {
        auto first = std::lower_bound(offsets.begin(), offsets.end(), m.begin());
        for (size_t k = static_cast<size_t>(first - offsets.begin()); k < n && offsets[k] < m.end(); ++k)
            if (chars[k] == ".") quiet[k] = true;
    }

    std::string out;
    out.reserve(text.size());
    bool flag = true;
    for (size_t k = 0; k < n; ++k) {
        const std::string& c = chars[k];
        char32_t cp = firstCodePoint(c);
        // A letter that directly follows a digit ends a word written in digits
        // ("21st", "3D"): the sentence has begun, with that word, and keeps its case.
        if (flag && isLetter(cp) && k > 0 && isDigit(firstCodePoint(chars[k - 1]))) {
            flag = false;
            out += c;
            continue;
        }
        if (flag && isLetter(cp)) {
            flag = false;
            out += keepsItsCase(text, offsets[k]) ? c : toUpper(c);
            continue;
        }
        if ((c == "." && !quiet[k]) || c == "!" || c == "?") flag = true;
        out += c;
    }
    return out;
}

std::string TextProcessor::applyBritishSpelling(std::string_view text) const {
    std::vector<std::string> pieces = splitKeepingEmpty(text);
    bool replaced = false;
    for (auto& piece : pieces) {
        std::u32string cps = toCodePoints(piece);
        size_t begin = 0, end = cps.size();
        while (begin < end && isSpellingPunctuation(cps[begin])) ++begin;
        while (end > begin && isSpellingPunctuation(cps[end - 1])) --end;
        std::string core = fromCodePoints(cps.substr(begin, end - begin));
        auto it = spellingMap_->find(toLower(core));
        if (it == spellingMap_->end()) continue;
        const std::string& v = it->second;
        std::string word;
        if (core == toUpper(core) && graphemeCount(core) > 1) {
            word = toUpper(v);
        } else if (isUpper(firstCodePoint(core))) {
            word = capitalizeFirst(v);
        } else {
            word = v;
        }
        piece = fromCodePoints(cps.substr(0, begin)) + word + fromCodePoints(cps.substr(end));
        replaced = true;
    }
    return replaced ? joinWords(pieces) : std::string(text);
}

}  // namespace vocalet
