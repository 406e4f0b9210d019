// Spoken path and code punctuation joined to its words: "slash usr slash local"
// becomes "/usr/local", "main dot py" becomes "main.py".
#include "base/regex.h"
#include "base/unicode.h"
#include "text/text_processor.h"
#include "text/word_steps.h"

namespace vocalet {
namespace {

struct PathPatterns {
    // A leading word group starts at a word start and never gives characters back
    // (a look-behind for a word character, then a possessive group): the same
    // matches as a plain group, in time linear in a long word.
    Regex tildeSlash{"\\btilde\\s+slash\\s+(\\w+)", Regex::CaseInsensitive};
    Regex slash{"\\bslash\\s+(\\w+)", Regex::CaseInsensitive};
    Regex underscoreDigits{"(?<!\\w)(\\w++)\\s+underscore(\\d\\w*)", Regex::CaseInsensitive};
    Regex underscore{"(?<!\\w)(\\w++)\\s+underscore\\s+(\\w+)", Regex::CaseInsensitive};
    Regex hyphen{"(?<!\\w)(\\w++)\\s+(?:hyphen|dash)\\s+(\\w+)", Regex::CaseInsensitive};
    Regex colon{"\\b(\\w++)\\s+colon\\s+(\\d+)\\b", Regex::CaseInsensitive};
    Regex hash{"\\bhash\\s+(\\w+)\\b", Regex::CaseInsensitive};
    Regex backslash{"\\bbackslash\\s+(\\w+)\\b", Regex::CaseInsensitive};
    Regex dot{"(?<!\\w)(\\w++)\\s+dot\\s+(\\w+)", Regex::CaseInsensitive};
};

const PathPatterns& patterns() {
    static const PathPatterns p;
    return p;
}

// Ordinary words that are never glued into a path after "slash" or "dot".
const WordSet& commonWords() {
    static const WordSet words = {
        "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "am", "it", "he", "she", "we",
        "they", "i", "me", "my", "his", "her", "our", "you", "your", "in", "on", "at", "to", "of", "for", "by",
        "up", "so", "no", "or", "as", "and", "but", "not", "if", "do", "did", "does", "has", "had", "have", "can",
        "may", "will", "would", "could", "should", "might", "shall", "must", "all", "that", "this", "what", "who",
        "how", "when", "then", "than", "there", "just", "also", "very", "too", "much", "more", "most", "some",
        "any", "each", "from", "with", "into", "about", "over", "after", "before", "between", "really",
        "actually", "basically", "probably", "definitely", "certainly", "dot", "been", "being", "going",
        "getting", "having", "doing", "saying", "only", "still", "already", "even", "yet", "never", "always",
        "often",
    };
    return words;
}

// When the text ends in a path in progress ("/usr", "~/Documents") and white space,
// drops that white space so that the next segment joins the path.
void joinToPathInProgress(std::string& out) {
    size_t end = out.find_last_not_of(" \t");
    if (end == std::string::npos || end + 1 == out.size()) return;
    size_t start = out.find_last_of(" \t\n\r", end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view token = std::string_view(out).substr(start, end + 1 - start);
    if (!token.starts_with("/") && !token.starts_with("~/")) return;
    char32_t last = lastCodePoint(token);
    if (!isAlphanumeric(last) && last != U'_') return;
    out.resize(end + 1);
}

// "slash <word>" becomes "/word" (lower-cased) unless the word is common or longer
// than 12 characters. A segment that directly follows a path in progress joins it,
// so "slash usr slash local" gives "/usr/local".
std::string assembleSlashes(const std::string& text) {
    const auto matches = patterns().slash.allMatches(text);
    if (matches.empty()) return text;
    std::string out;
    size_t last = 0;
    for (const auto& m : matches) {
        std::string word = toLower(m.texts[1]);
        std::string_view gap = std::string_view(text).substr(last, m.begin() - last);
        out.append(gap);
        if (commonWords().count(word) || graphemeCount(word) > 12) {
            out.append(m.text());
        } else {
            joinToPathInProgress(out);
            out.append("/").append(word);
        }
        last = m.end();
    }
    out.append(text, last, std::string::npos);
    return out;
}

std::string replaceUntilStable(std::string text, const std::vector<std::pair<const Regex*, const char*>>& steps) {
    while (true) {
        std::string before = text;
        for (const auto& [regex, templ] : steps) text = regex->replaceAll(text, templ);
        if (text == before) return text;
    }
}

std::string assembleDots(std::string text) {
    while (true) {
        const auto matches = patterns().dot.allMatches(text);
        std::string out;
        size_t last = 0;
        bool changed = false;
        for (const auto& m : matches) {
            std::string extension = toLower(m.texts[2]);
            if (commonWords().count(extension)) continue;
            out.append(text, last, m.begin() - last).append(m.texts[1]).append(".").append(extension);
            last = m.end();
            changed = true;
        }
        if (!changed) return text;
        out.append(text, last, std::string::npos);
        text = std::move(out);
    }
}

}  // namespace

std::string TextProcessor::assemblePaths(std::string_view input) {
    const PathPatterns& p = patterns();
    std::string text = p.tildeSlash.replaceAll(sanitizeUtf8(input), "~/$1");
    text = assembleSlashes(text);
    if (!text.empty()) {
        text = replaceUntilStable(text, {{&p.underscoreDigits, "$1_$2"}, {&p.underscore, "$1_$2"}});
        text = replaceUntilStable(text, {{&p.hyphen, "$1-$2"}});
    }
    text = p.colon.replaceAll(text, "$1:$2");
    text = p.hash.replaceAll(text, "#$1");
    text = p.backslash.replaceAll(text, "\\\\$1");
    if (!text.empty()) text = assembleDots(std::move(text));
    return text;
}

}  // namespace vocalet
