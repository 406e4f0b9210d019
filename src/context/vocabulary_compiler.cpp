/*
 * Turns names seen on screen into a CompiledDictionary: a map from lower-cased words to their
 * on-screen form, and a ranked list of regexes for names spoken as several words. compileMultiWord
 * feeds a Builder, whose finish step sorts, cuts and compiles the entries. Splitting run-together
 * words relies on a shared set of known words, so loadKnownWords or setKnownWords has to run
 * first; until then no compound is split. That set is replaced as a whole under a mutex.
 */
#include "context/vocabulary_compiler.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "context/text_shape.h"
#include "text/dynamic_vocabulary.h"

namespace vocalet::AXTreeWalker {

namespace {

constexpr std::string_view kLogPrefix = "AXTreeWalker";

constexpr std::pair<std::string_view, std::string_view> kNumberWords[] = {
    {"zero", "0"}, {"one", "1"}, {"two", "2"},   {"three", "3"},  {"four", "4"},   {"five", "5"},    {"six", "6"},
    {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"}, {"eleven", "11"}, {"twelve", "12"},
};

std::mutex& knownWordsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Starts as an empty set rather than null, so readers can dereference it without a check. Use the
// reference only while holding knownWordsMutex.
std::shared_ptr<const std::unordered_set<std::string>>& knownWordsSlot() {
    static std::shared_ptr<const std::unordered_set<std::string>> words =
        std::make_shared<const std::unordered_set<std::string>>();
    return words;
}

// Only the pointer is copied under the lock. Lookups then run unlocked on a set that cannot change
// and stays alive for its holder even after setKnownWords replaces it.
std::shared_ptr<const std::unordered_set<std::string>> knownWords() {
    std::lock_guard lock(knownWordsMutex());
    return knownWordsSlot();
}

// Empty pieces are dropped, so "_foo__bar" gives "foo" and "bar", and a text of separators alone
// gives nothing.
std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<std::string> characters(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return graphemes(text);
    std::vector<std::string> out;
    out.reserve(text.size());
    for (char c : text) out.emplace_back(1, c);
    return out;
}

std::string joinedPatterns(const std::vector<std::string>& words, size_t from = 0) {
    std::string pattern;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) pattern += "\\s+";
        pattern += wordPattern(words[i]);
    }
    return pattern;
}

struct Entry {
    std::string pattern;
    std::string templateText;  // the on-screen form, as it stands
    size_t pieces = 0;
    size_t templateLength = 0;
};

// Counts the separators in the pattern text, not the words passed in:
// "(?:screen\s+shot|screenshot)" counts as two pieces. Code that builds patterns must therefore
// write the gap exactly as "\s+", or the ranking in finish goes wrong.
size_t pieceCount(const std::string& pattern) {
    size_t n = 1;
    for (size_t at = pattern.find("\\s+"); at != std::string::npos; at = pattern.find("\\s+", at + 3)) ++n;
    return n;
}

class Builder {
public:
    // Room for about this many tokens and entries.
    void reserve(size_t tokens, size_t entries) {
        tokens_.reserve(tokens);
        entries_.reserve(entries);
    }
    // Overwrites an earlier value, while addWhenAbsent yields to one. Full names use this; the
    // words split out of file stems use the weaker form.
    void set(const std::string& key, const std::string& value) { tokens_[key] = value; }
    void addWhenAbsent(const std::string& key, const std::string& value) { tokens_.try_emplace(key, value); }
    void entry(std::string pattern, const std::string& templateText) {
        // Counted before the next line moves the pattern away.
        size_t pieces = pieceCount(pattern);
        entries_.push_back({std::move(pattern), templateText, pieces, characterCount(templateText)});
    }

    CompiledDictionary finish() {
        // Entries with more pieces come first, then those with the longer on-screen form.
        // "UserProfile.ts" and its stem have equally many pieces, so the 14-character file name is
        // placed ahead of the 11-character stem. The stable sort keeps the order of adding for
        // ties.
        std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (a.pieces != b.pieces) return a.pieces > b.pieces;
            return a.templateLength > b.templateLength;
        });
        // The cut comes after the sort, so it drops the entries with the fewest pieces and
        // shortest forms.
        if (entries_.size() > maxDynamicMultiWordEntries) {
            logLine(kLogPrefix, "truncating " + std::to_string(entries_.size()) + " multi-word entries to " +
                                    std::to_string(maxDynamicMultiWordEntries));
            entries_.resize(maxDynamicMultiWordEntries);
        }
        CompiledDictionary dictionary;
        dictionary.tokenMap = std::move(tokens_);
        dictionary.multiWordRegex.reserve(entries_.size());
        for (const auto& e : entries_) {
            auto regex = Regex::tryCompile(e.pattern, Regex::CaseInsensitive);
            // A pattern that does not compile costs only its own entry.
            if (!regex) continue;
            // The on-screen form goes in literally: "$" and "\" are template syntax.
            dictionary.multiWordRegex.push_back({std::move(*regex), Regex::escapeTemplate(e.templateText)});
        }
        logLine(kLogPrefix, "compiled " + std::to_string(dictionary.tokenMap.size()) + " tokens + " +
                                std::to_string(dictionary.multiWordRegex.size()) + " multi-word (sorted, no index)");
        return dictionary;
    }

private:
    std::unordered_map<std::string, std::string> tokens_;
    std::vector<Entry> entries_;
};

}  // namespace

// Cuts before a capital that follows a non-capital, or that starts a new word after a run of
// capitals. "parseHTTPResponse" gives "parse", "HTTP" and "Response": the "R" follows a capital
// but has a lower-case "e" after it. No character is dropped.
std::vector<std::string> splitCamelCase(std::string_view word) {
    auto chars = characters(word);
    std::vector<std::string> pieces;
    std::string current;
    for (size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (isUpperCharacter(c) && !current.empty()) {
            // Reading i - 1 is valid because a non-empty current means at least one character came
            // before.
            bool previousUpper = isUpperCharacter(chars[i - 1]);
            bool nextLower = i + 1 < chars.size() && isLowerCharacter(chars[i + 1]);
            if (!previousUpper || nextLower) {
                pieces.push_back(std::move(current));
                current = c;
                continue;
            }
        }
        current += c;
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// Finds two known words that together make up the whole word, each at least three characters long.
// The longest first half is tried first: for "screenshot", "screens" + "hot" comes before "screen"
// + "shot", and the first pair with both halves known is returned.
std::optional<std::pair<std::string, std::string>> splitCompound(std::string_view word) {
    auto known = knownWords();
    if (known->empty()) return std::nullopt;
    std::string lower = lowerCased(word);
    auto chars = characters(lower);
    // Six characters are the least that leave three for each half; the check also keeps the
    // unsigned subtraction below from wrapping.
    if (chars.size() <= 5) return std::nullopt;
    for (size_t k = chars.size() - 3; k >= 3; --k) {
        std::string first, second;
        for (size_t i = 0; i < chars.size(); ++i) (i < k ? first : second) += chars[i];
        if (known->count(first) && known->count(second)) return std::make_pair(first, second);
    }
    return std::nullopt;
}

// Builds the regex for one spoken word in lower case, relying on finish to compile without regard
// to case. Numbers match as digit or word in both directions: "3" and "three" each accept the
// other.
std::string wordPattern(std::string_view word) {
    std::string lower = lowerCased(word);
    for (const auto& [name, digits] : kNumberWords)
        if (lower == digits) return "(?:" + lower + "|" + std::string(name) + ")";
    for (const auto& [name, digits] : kNumberWords)
        if (lower == name) return "(?:" + lower + "|" + std::string(digits) + ")";
    if (auto halves = splitCompound(lower)) {
        // The halves are escaped like any literal: a known word may hold "+" or ".".
        std::string a = Regex::escapePattern(halves->first), b = Regex::escapePattern(halves->second);
        return "(?:" + a + "\\s+" + b + "|" + a + b + ")";
    }
    return Regex::escapePattern(lower);
}

// The sets are processed in a fixed order and full names overwrite, so when two share a
// lower-cased form, a branch wins over an identifier, an identifier over a person and a person
// over a file name.
CompiledDictionary compileMultiWord(const std::set<std::string>& filenames, const std::set<std::string>& people,
                                    const std::set<std::string>& identifiers, const std::set<std::string>& branches) {
    Builder builder;
    builder.reserve(4 * filenames.size() + 3 * people.size() + identifiers.size() + branches.size(),
                    2 * filenames.size() + people.size() + 2 * identifiers.size());
    for (const auto& f : filenames) {
        builder.set(lowerCased(f), f);
        // Only the last dot counts: "archive.tar.gz" has the stem "archive.tar" and the extension
        // "gz". A name like ".env" has an empty stem, so only the full name becomes a token.
        size_t dot = f.rfind('.');
        std::string stem = dot == std::string::npos ? f : f.substr(0, dot);
        std::string extension = dot == std::string::npos ? std::string() : f.substr(dot + 1);
        if (characterCount(stem) >= 2) builder.set(lowerCased(stem), stem);
        std::vector<std::string> words;
        // An underscore takes precedence over camel case: a stem that has one is split there and
        // nowhere else.
        if (stem.find('_') != std::string::npos) {
            words = splitAt(stem, '_');
        } else {
            words = splitCamelCase(stem);
            if (words.size() <= 1) words = {stem};
        }
        for (const auto& w : words) {
            if (characterCount(w) < 3) continue;
            std::string lower = lowerCased(w);
            builder.addWhenAbsent(lower, w);
            if (auto halves = splitCompound(lower)) {
                for (const auto& part : {halves->first, halves->second})
                    if (characterCount(part) >= 3) builder.addWhenAbsent(part, part);
            }
        }
        if (words.size() >= 2) {
            std::string p = joinedPatterns(words);
            // One entry serves the name without its extension and one with it: for
            // "main_window.py", "main window" becomes "main_window" and "main window.py" becomes
            // "main_window.py".
            builder.entry("\\b" + p + "\\b", stem);
            if (!extension.empty()) builder.entry("\\b" + p + "\\." + Regex::escapePattern(extension) + "\\b", f);
        }
    }
    for (const auto& n : people) {
        builder.set(lowerCased(n), n);
        for (const auto& piece : splitAt(n, ' '))
            if (characterCount(piece) >= 2) builder.set(lowerCased(piece), piece);
        if (n.find(' ') != std::string::npos) {
            std::string escaped = Regex::escapePattern(lowerCased(n));
            std::string pattern;
            // Spaces are replaced after escaping; done earlier, the "\s+" would itself be escaped
            // and match literally. Names bypass wordPattern, so they get no number or compound
            // alternatives.
            for (char c : escaped) {
                if (c == ' ')
                    pattern += "\\s+";
                else
                    pattern += c;
            }
            builder.entry("\\b" + pattern + "\\b", n);
        }
    }
    for (const auto& i : identifiers) {
        builder.set(lowerCased(i), i);
        std::vector<std::string> words = i.find('_') != std::string::npos ? splitAt(i, '_') : splitCamelCase(i);
        if (words.size() >= 2) {
            builder.entry("\\b" + joinedPatterns(words) + "\\b", i);
            // A short prefix in capitals may be left out in speech: "NSTextView" splits into "NS",
            // "Text" and "View", so "text view" also leads to it. At least two words must remain
            // after the prefix.
            if (words.size() >= 3 && characterCount(words[0]) <= 3 && upperCased(words[0]) == words[0])
                builder.entry("\\b" + joinedPatterns(words, 1) + "\\b", i);
        }
    }
    for (const auto& b : branches) builder.set(lowerCased(b), b);
    return builder.finish();
}

// Both files are optional. Texts are gathered first and split only once the whole file has been
// accepted, so a file with a non-string value contributes nothing. Keys and values both supply
// words, and pieces under three characters are skipped because splitCompound never looks up
// shorter halves.
std::unordered_set<std::string> readKnownWords(const std::filesystem::path& folder) {
    std::unordered_set<std::string> words;
    for (const char* name : {"vocabulary.json", "tech_terms.json"}) {
        auto bytes = readFile(folder / name);
        if (!bytes) continue;
        std::vector<std::string> texts;
        try {
            auto json = parseJson(*bytes);
            if (!json.is_object()) continue;
            for (const auto& [key, value] : json.items()) {
                if (!value.is_string()) throw std::runtime_error("not a string");
                texts.push_back(key);
                texts.push_back(value.get<std::string>());
            }
        } catch (const std::exception&) {
            continue;
        }
        for (const auto& text : texts)
            for (const auto& piece : splitAt(lowerCased(text), ' '))
                if (characterCount(piece) >= 3) words.insert(piece);
    }
    return words;
}

// The new set is built before the lock is taken, so readers wait only for the pointer swap.
void setKnownWords(std::unordered_set<std::string> words) {
    auto replacement = std::make_shared<const std::unordered_set<std::string>>(std::move(words));
    std::lock_guard lock(knownWordsMutex());
    knownWordsSlot() = std::move(replacement);
}

// Replaces the previous set rather than adding to it: a folder that yields no words leaves an
// empty set, which turns compound splitting off.
void loadKnownWords(const std::filesystem::path& folder) {
    auto words = readKnownWords(folder);
    size_t count = words.size();
    setKnownWords(std::move(words));
    logLine(kLogPrefix, "loaded " + std::to_string(count) + " known words for compound splitting");
}

}  // namespace vocalet::AXTreeWalker
