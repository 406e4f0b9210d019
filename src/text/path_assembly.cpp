// Spoken path and code punctuation joined to its words: "slash usr slash local"
// becomes "/usr/local", "main dot py" becomes "main.py".
#include <cctype>
#include <optional>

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

// The single-letter word that ends at byte `end` of the text and starts at a word
// start no earlier than `floor`: its start, or none.
std::optional<size_t> singleLetterBefore(const std::string& text, size_t end, size_t floor) {
    if (end <= floor) return std::nullopt;
    size_t start = end - 1;
    while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!isLetter(firstCodePoint(std::string_view(text).substr(start, end - start)))) return std::nullopt;
    if (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) return std::nullopt;
    return start;
}

// Where a spelled run of single letters that ends with the letter at `letter`
// begins ("w w w dot example" is one host name, "www.example"), so that the whole
// run joins the dot and no letter is left standing before it. An "a" or "i" in
// front of one letter said again and again is the word ("a w w w dot ...").
size_t spelledRunStart(const std::string& text, size_t letter, size_t floor) {
    std::vector<size_t> starts = {letter};
    size_t at = letter;
    while (true) {
        size_t gapStart = at;
        while (gapStart > floor && std::isspace(static_cast<unsigned char>(text[gapStart - 1]))) --gapStart;
        if (gapStart == at) break;
        auto start = singleLetterBefore(text, gapStart, floor);
        if (!start) break;
        starts.push_back(*start);
        at = *start;
    }
    if (starts.size() < 3) return starts.back();
    auto letterAt = [&](size_t start) {
        size_t end = start + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        return toLower(std::string_view(text).substr(start, end - start));
    };
    const std::string first = letterAt(starts.back());
    if (first != "a" && first != "i") return starts.back();
    const std::string repeated = letterAt(starts.front());
    for (size_t k = 0; k + 1 < starts.size(); ++k)
        if (letterAt(starts[k]) != repeated) return starts.back();
    return starts[starts.size() - 2];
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
            std::string name = m.texts[1];
            size_t begin = m.begin();
            if (graphemeCount(name) == 1 && isLetter(firstCodePoint(name))) {
                begin = spelledRunStart(text, m.begin(), last);
                std::string letters;
                for (char c : std::string_view(text).substr(begin, m.begin() - begin))
                    if (!std::isspace(static_cast<unsigned char>(c))) letters.push_back(c);
                name = letters + name;
            }
            out.append(text, last, begin - last).append(name).append(".").append(extension);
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
