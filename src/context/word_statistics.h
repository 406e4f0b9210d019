#pragma once
// Word statistics of the texts an accessibility walk collected, and their
// classification into the file names, people and identifiers of the screen
// vocabulary.
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/spell_checker.h"

namespace vocalet::AXTreeWalker {

// A text of the walk and the "AXRole" of the element it came from.
struct TextEntry {
    std::string text;
    std::string role;
};

// The statistics of one distinct word, keyed by its lower-cased form.
struct WordData {
    int count = 0;
    std::string bestForm;
    bool onlyCapped = false;
    bool inHeading = false;
    bool inLink = false;
    int capitalizedCount = 0;
    int sentenceInitialCount = 0;
};

// Words in the order first seen, with a look-up by key. Entries never move once
// inserted (the look-up keys point into them), so the table is moved, never copied.
class WordTable {
public:
    using Entry = std::pair<std::string, WordData>;

    WordTable() = default;
    WordTable(WordTable&&) noexcept = default;
    WordTable& operator=(WordTable&&) noexcept = default;
    WordTable(const WordTable&) = delete;
    WordTable& operator=(const WordTable&) = delete;

    WordData* find(std::string_view key);
    const WordData* find(std::string_view key) const;
    std::optional<size_t> indexOf(std::string_view key) const;
    // Room for this many keys without rehashing.
    void reserve(size_t words);
    // Adds a key that is not in the table yet.
    WordData& insert(std::string key);
    const std::deque<Entry>& entries() const { return entries_; }
    std::deque<Entry>& entries() { return entries_; }
    size_t size() const { return entries_.size(); }

private:
    std::deque<Entry> entries_;
    std::unordered_map<std::string_view, size_t> index_;
};

const std::unordered_set<std::string>& stopWords();       // 169 words
const std::unordered_set<std::string>& fileExtensions();  // 59 extensions, without the dot

// Trailing . , ; : off, then one "'s", then brackets and quotes off both ends.
std::string cleanWord(std::string_view raw);
bool isCamelCase(std::string_view word);
bool isPascalCase(std::string_view word);
bool isIdentifierLike(std::string_view word);

// Steps 1 to 4: the statistics of the entries' words.
WordTable countWords(const std::vector<TextEntry>& entries);

// The keys the spell checker accepts as a whole (no misspelling from offset 0).
// Keys whose score the answer cannot change are not asked about.
std::unordered_set<std::string> dictionaryWords(const WordTable& table, const SpellChecker& checker);

// The score of one entry; none when it is not scored at all (a stop word, or
// fewer than 3 characters). An entry with a score of 8 or more is kept.
std::optional<int> scoreWord(const WordData& word, const std::unordered_set<std::string>& dictionary);

struct Classification {
    std::set<std::string> filenames;
    std::set<std::string> people;
    std::set<std::string> identifiers;
    int scored = 0;  // items taken, 0 to 30
};

// Counting, dictionary words, scoring, the 30 best, and their classes, added to
// the walk's own file names and people.
Classification classifyWords(const std::vector<TextEntry>& entries, std::set<std::string> filenames,
                             std::set<std::string> people, const SpellChecker& checker);

}  // namespace vocalet::AXTreeWalker
