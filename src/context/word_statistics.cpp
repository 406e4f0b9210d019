/*
 * Turns the texts of a screen walk into file names, people and identifiers worth keeping.
 * classifyWords drives the stages: countWords splits and cleans the texts into one WordData per
 * lower-cased word, dictionaryWords asks the spell checker about the words where its answer
 * matters, and scoreWord rates each entry from both. Entries with at least 8 points are sorted,
 * cut to 30 and put into the three sets by extension, capitalisation and shape. The order is
 * fixed: onlyCapped is final only after Counter::finish, and both later stages read it. Nothing is
 * kept between calls except the constant word lists.
 */
#include "context/word_statistics.h"

#include <algorithm>

#include "base/unicode.h"
#include "context/text_shape.h"

namespace vocalet::AXTreeWalker {

// Compares the key as given, so callers pass the lower-cased form. The pointer stays valid across
// later inserts, because appending to a deque does not move its elements.
WordData* WordTable::find(std::string_view key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// Only the index is reserved; a deque has no reserve and does not need one for stable references.
void WordTable::reserve(size_t words) { index_.reserve(words); }

std::optional<size_t> WordTable::indexOf(std::string_view key) const {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

const WordData* WordTable::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// The key must be new: for a known one the index would keep pointing at the old entry, and the
// second one could not be found by key.
WordData& WordTable::insert(std::string key) {
    Entry& entry = entries_.emplace_back(std::move(key), WordData{});
    // The view is taken from the stored string, not from the parameter, which has been moved from
    // and dies with the call. Short strings keep their characters inside the object, so moving an
    // entry would leave its view dangling.
    index_.emplace(std::string_view(entry.first), entries_.size() - 1);
    return entry.second;
}

const std::unordered_set<std::string>& stopWords() {
    static const std::unordered_set<std::string> words = {
        "the", "and", "for", "with", "from", "that", "this", "are", "was", "has", "have", "can", "will", "not",
        "but", "all", "its", "you", "how", "new", "get", "use", "out", "about", "into", "over", "just", "than",
        "more", "been", "also", "your", "our", "they", "them", "their", "some", "each", "only", "very", "still",
        "after", "before", "while", "since", "then", "now", "here", "there", "back", "well", "like", "make",
        "made", "take", "give", "come", "going", "want", "need", "used", "using", "see", "look", "find", "know",
        "think", "say", "said", "would", "could", "should", "does", "did", "had", "may", "might", "most", "many",
        "much", "such", "both", "other", "another", "any", "every", "own", "same", "first", "last", "next",
        "right", "left", "good", "best", "free", "full", "long", "old", "mail", "email", "inbox", "sent", "draft",
        "spam", "search", "compose", "reply", "forward", "delete", "archive", "label", "star", "read", "unread",
        "view", "show", "hide", "open", "close", "click", "select", "add", "remove", "save", "edit", "update",
        "create", "cancel", "done", "skip", "content", "page", "home", "site", "web", "app", "window", "tab",
        "button", "link", "text", "image", "file", "menu", "list", "item", "row", "cell", "group", "section",
        "header", "footer", "main", "nav", "form", "input", "scroll", "bar", "panel", "primary", "social",
        "promotions", "updates", "forums", "important", "starred", "snoozed", "trash"};
    return words;
}

const std::unordered_set<std::string>& fileExtensions() {
    static const std::unordered_set<std::string> extensions = {
        "swift", "py", "js", "ts", "tsx", "jsx", "rs", "go", "java", "kt", "rb", "css", "html", "json", "yaml",
        "yml", "toml", "md", "txt", "xml", "sql", "sh", "zsh", "bash", "c", "cpp", "h", "hpp", "cs", "php",
        "vue", "svelte", "r", "m", "mm", "pl", "lua", "zig", "ex", "exs", "erl", "hs", "ml", "tf", "proto",
        "graphql", "prisma", "env", "cfg", "ini", "conf", "lock", "pdf", "png", "jpg", "jpeg", "gif", "svg", "ico"};
    return extensions;
}

namespace {

// Takes one whole character. The colon and the em dash count too, so the capital in "Note: Anna"
// says nothing about Anna being a name.
bool isSentenceEnder(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == ":" || character == "\u2014";
}

bool isTrimmed(char c) {
    switch (c) {
        case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>': case '"': case '\'':
            return true;
        default:
            return false;
    }
}

// The pieces of a text between whitespace characters.
std::vector<std::string_view> splitAtWhitespace(std::string_view text) {
    // The pieces are views into the text, which must outlive them. Runs of whitespace give no
    // empty pieces.
    std::vector<std::string_view> pieces;
    size_t i = 0, start = 0;
    auto flush = [&](size_t end) {
        if (end > start) pieces.push_back(text.substr(start, end - start));
    };
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Tab to carriage return covers the line breaks as well; 0x1c to 0x1f are the ASCII
            // separator characters.
            if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f) {
                flush(i);
                start = i + 1;
            }
            ++i;
            continue;
        }
        // The lead byte gives the length of the UTF-8 sequence. A stray continuation byte advances
        // by 1, so the loop makes progress on malformed text too.
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A sequence cut off at the end of the text must not carry i past the end.
        length = std::min(length, text.size() - i);
        auto scalar = firstUnicodeScalar(text.substr(i, length));
        if (scalar && isWhitespace(*scalar)) {
            flush(i);
            // The next piece starts after all bytes of the whitespace character, or its tail would
            // stick to the word.
            start = i + length;
        }
        i += length;
    }
    flush(text.size());
    return pieces;
}

// Builds a WordTable one occurrence at a time. lowerSeen_[i] belongs to entry i, so the two must
// grow together. finish() moves the table out, which makes a Counter good for one run.
class Counter {
public:
    void countWhole(const std::string& word, bool sentenceStart, bool heading, bool link) {
        count(word, sentenceStart, heading, link, false);
    }
    // A piece of a path or dotted name is never sentence-initial, and on an entry that already
    // exists it raises count but not capitalizedCount.
    void countPart(const std::string& part, bool heading, bool link) { count(part, false, heading, link, true); }

    // Withdraws onlyCapped where the capital proves nothing: a lower-case occurrence exists, or
    // the capitals all stood at sentence starts. "Hello" opening two sentences has 2 of 2 and
    // loses it; "Anna" once at a start and once inside has 1 of 2 and keeps it.
    WordTable finish() {
        auto& entries = table_.entries();
        for (size_t i = 0; i < entries.size(); ++i) {
            WordData& data = entries[i].second;
            if (lowerSeen_[i]) data.onlyCapped = false;
            if (data.onlyCapped && data.capitalizedCount >= 1 && data.sentenceInitialCount >= data.capitalizedCount)
                data.onlyCapped = false;
        }
        // A member is not moved implicitly on return, and WordTable cannot be copied.
        return std::move(table_);
    }

    void reserve(size_t words) {
        table_.reserve(words);
        lowerSeen_.reserve(words);
    }

private:
    void count(const std::string& word, bool sentenceStart, bool heading, bool link, bool part) {
        std::string key = lowerCased(word);
        std::string_view first = firstCharacter(word);
        bool upper = isUpperCharacter(first);
        bool lower = isLowerCharacter(first);
        bool sentenceInitial = upper && sentenceStart && !part;
        // The index is needed rather than a pointer, since it also addresses lowerSeen_.
        if (auto index = table_.indexOf(key)) {
            WordData& data = table_.entries()[*index].second;
            if (lower) lowerSeen_[*index] = true;
            ++data.count;
            if (upper) {
                // The latest form with a leading capital wins, and lower-case ones never replace
                // it: "parser", "Parser", "parser" leaves "Parser". Its lower-cased form is still
                // the key.
                data.bestForm = word;
                if (!part) {
                    ++data.capitalizedCount;
                    if (sentenceInitial) ++data.sentenceInitialCount;
                }
            }
            data.inHeading = data.inHeading || heading;
            data.inLink = data.inLink || link;
            return;
        }
        WordData& data = table_.insert(std::move(key));
        // Must follow each insert, or the flags of later entries would shift.
        lowerSeen_.push_back(lower);
        data.count = 1;
        data.bestForm = word;
        // Provisional: finish() may clear it, but nothing sets it later. A word first seen without
        // a leading capital therefore stays false.
        data.onlyCapped = upper;
        data.inHeading = heading;
        data.inLink = link;
        data.capitalizedCount = upper ? 1 : 0;
        data.sentenceInitialCount = sentenceInitial ? 1 : 0;
    }

    WordTable table_;
    // Per entry of the table: some occurrence began with a lower-case letter.
    std::vector<bool> lowerSeen_;
};

}  // namespace

// Each step runs once, in this order, so what a later step uncovers stays: "(Anna's)," becomes
// "Anna's" because the bracket still hid the ending, while "Anna's," becomes "Anna". The result
// may be empty.
std::string cleanWord(std::string_view raw) {
    std::string_view word = raw;
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == ';' || word.back() == ':'))
        word.remove_suffix(1);
    if (word.size() >= 2 && word.substr(word.size() - 2) == "'s") word.remove_suffix(2);
    while (!word.empty() && isTrimmed(word.front())) word.remove_prefix(1);
    while (!word.empty() && isTrimmed(word.back())) word.remove_suffix(1);
    return std::string(word);
}

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// A lower-case start and a capital anywhere after it, in at least 3 characters: "iPhone" passes,
// "iP" does not. ASCII words skip the costlier split into graphemes.
bool isCamelCase(std::string_view word) {
    if (characterCount(word) <= 2 || !startsLower(word)) return false;
    if (isAscii(word)) return std::any_of(word.begin(), word.end(), isAsciiUpper);
    for (const auto& c : graphemes(word))
        if (isUpperCharacter(c)) return true;
    return false;
}

// Needs a lower-case letter directly followed by a capital. "UserName" passes at "rN"; "Parser",
// "JSON" and "JSONParser" do not, as no capital in them follows a lower-case letter.
bool isPascalCase(std::string_view word) {
    if (characterCount(word) <= 2 || !startsUpper(word)) return false;
    if (isAscii(word)) {
        for (size_t i = 0; i + 1 < word.size(); ++i)
            if (isAsciiLower(word[i]) && isAsciiUpper(word[i + 1])) return true;
        return false;
    }
    auto characters = graphemes(word);
    for (size_t i = 0; i + 1 < characters.size(); ++i)
        if (isLowerCharacter(characters[i]) && isUpperCharacter(characters[i + 1])) return true;
    return false;
}

bool isIdentifierLike(std::string_view word) {
    if (isCamelCase(word) || isPascalCase(word)) return true;
    // Snake case counts only in lower case: "user_id" passes, "MAX_SIZE" does not.
    return characterCount(word) > 3 && word.find('_') != std::string_view::npos && lowerCased(word) == word;
}

WordTable countWords(const std::vector<TextEntry>& entries) {
    Counter counter;
    counter.reserve(entries.size());
    for (const auto& entry : entries) {
        bool heading = entry.role == "AXHeading";
        bool link = entry.role == "AXLink";
        // Each text starts a new sentence, whatever the one before it ended with.
        bool sentenceStart = true;
        for (std::string_view raw : splitAtWhitespace(entry.text)) {
            std::string word = cleanWord(raw);
            std::string_view first = firstCharacter(word);
            if (characterCount(word) >= 3 && (isLetterCharacter(first) || first == "@")) {
                // A path or dotted name is counted in pieces and then as a whole: "src/main.cpp"
                // adds "src", "main", "cpp" and itself. Words with an "@" stay in one piece, so
                // the parts of a mail address do not become words.
                if ((word.find('.') != std::string::npos || word.find('/') != std::string::npos) &&
                    word.find('@') == std::string::npos) {
                    size_t start = 0;
                    while (start <= word.size()) {
                        size_t end = word.find_first_of("./", start);
                        if (end == std::string::npos) end = word.size();
                        if (end > start) {
                            std::string part = word.substr(start, end - start);
                            if (characterCount(part) >= 3) counter.countPart(part, heading, link);
                        }
                        start = end + 1;
                    }
                }
                counter.countWhole(word, sentenceStart, heading, link);
            }
            // Looks at the raw piece, because cleanWord has already taken the full stop off
            // "done.". It also runs for skipped pieces, so "12." ends a sentence and a lone "-"
            // makes the next word not sentence-initial.
            sentenceStart = isSentenceEnder(lastCharacter(raw));
        }
    }
    return counter.finish();
}

namespace {

// Whether the lower-cased best form is scored at all.
bool scorable(const std::string& lower) { return !stopWords().count(lower) && characterCount(lower) >= 3; }

// Whether being a dictionary word can change the entry's score: every rule that
// looks at it also needs one of these.
bool dictionaryMatters(const WordData& word) {
    // scoreWord returns 9 for these before it looks at the dictionary.
    if (word.bestForm.starts_with("@") && characterCount(word.bestForm) >= 4) return false;
    // Mirrors the dictionary rules in scoreWord: onlyCapped for +8 and -2, three occurrences for
    // +5, all capitals for +6. A new rule there that reads the dictionary needs its condition
    // here, or words never asked about would pass as unknown.
    return word.onlyCapped || word.count >= 3 || upperCased(word.bestForm) == word.bestForm;
}

}  // namespace

std::unordered_set<std::string> dictionaryWords(const WordTable& table, const SpellChecker& checker) {
    std::unordered_set<std::string> accepted;
    for (const auto& entry : table.entries()) {
        const WordData& data = entry.second;
        std::string lower = lowerCased(data.bestForm);
        if (!scorable(lower) || !dictionaryMatters(data)) continue;
        // Asked and stored in lower case, the form scoreWord looks up.
        if (!checker.firstMisspelling(lower)) accepted.insert(lower);
    }
    return accepted;
}

// Adds up independent hints. An unknown "Anna" seen once inside a sentence gets 8 and is just
// kept; a link adds 2. An accepted word with the same statistics ends at -2.
std::optional<int> scoreWord(const WordData& word, const std::unordered_set<std::string>& dictionary) {
    std::string lower = lowerCased(word.bestForm);
    if (!scorable(lower)) return std::nullopt;
    bool isDictionary = dictionary.count(lower) > 0;
    size_t length = characterCount(word.bestForm);
    // A handle passes the threshold of 8 on its own; no other rule adds to it.
    if (word.bestForm.starts_with("@") && length >= 4) return 9;
    int score = 0;
    if (isIdentifierLike(word.bestForm)) score += 10;
    if (!isDictionary && word.onlyCapped && length >= 4) score += 8;
    // A mail address reaches 8 alone, while a dotted name gets 7 and needs one more hint:
    // "main.cpp" seen once in a link has 7 + 2 = 9.
    if (lower.find('.') != std::string::npos && characterCount(lower) > 4)
        score += lower.find('@') != std::string::npos ? 8 : 7;
    if (upperCased(word.bestForm) == word.bestForm && length >= 3 && length <= 8 && !isDictionary) score += 6;
    if (!isDictionary && word.count >= 3 && length >= 4) score += 5;
    if (word.inHeading) score += 4;
    if (word.inLink) score += 2;
    // Frequency only strengthens a word that has points already, so a common dictionary word
    // without other hints stays at 0.
    if (score != 0) score += word.count >= 5 ? 2 : word.count >= 3 ? 1 : 0;
    if (isDictionary && word.onlyCapped && !word.inHeading) score -= 2;
    return score;
}

// The two sets come in by value and are extended, so names the walk found itself skip the scoring
// and the limit of 30.
Classification classifyWords(const std::vector<TextEntry>& entries, std::set<std::string> filenames,
                             std::set<std::string> people, const SpellChecker& checker) {
    WordTable table = countWords(entries);
    auto dictionary = dictionaryWords(table, checker);
    struct Item {
        std::string form;
        int score;
        int count;
        size_t length;
    };
    std::vector<Item> items;
    for (const auto& entry : table.entries()) {
        const WordData& data = entry.second;
        auto score = scoreWord(data, dictionary);
        if (!score || *score < 8) continue;
        const WordData* stats = table.find(lowerCased(data.bestForm));
        items.push_back({data.bestForm, *score, stats ? stats->count : 0, characterCount(data.bestForm)});
    }
    // Stable, so full ties keep the order in which the words were first seen and the cut below is
    // repeatable.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.count != b.count) return a.count > b.count;
        return a.length > b.length;
    });
    if (items.size() > 30) items.resize(30);
    Classification result;
    result.scored = static_cast<int>(items.size());
    for (const auto& item : items) {
        std::string lower = lowerCased(item.form);
        std::string extension;
        if (lower.find('.') != std::string::npos) {
            size_t end = lower.size();
            // Finds the last non-empty piece between dots, stepping over trailing dots: in
            // "main.cpp." the first round finds nothing after the dot at 8, the second takes "cpp"
            // from 5 to 8.
            while (end > 0) {
                size_t dot = lower.rfind('.', end - 1);
                size_t start = dot == std::string::npos ? 0 : dot + 1;
                if (end > start) {
                    extension = lower.substr(start, end - start);
                    break;
                }
                if (dot == std::string::npos) break;
                end = dot;
            }
        }
        // The extension is tested first, or "Readme.md" would land among the people for its
        // capital.
        if (!extension.empty() && fileExtensions().count(extension)) {
            filenames.insert(item.form);
        } else if (startsUpper(item.form) && !isIdentifierLike(item.form) && item.length > 3) {
            // Capitalised words of 4 or more characters, all-capital ones included. Shorter ones
            // such as "API" fall through to the identifiers.
            people.insert(item.form);
        } else {
            // Takes the rest, including handles, mail addresses and dotted names without a listed
            // extension.
            result.identifiers.insert(item.form);
        }
    }
    result.filenames = std::move(filenames);
    result.people = std::move(people);
    return result;
}

}  // namespace vocalet::AXTreeWalker
