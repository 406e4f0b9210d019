#pragma once
// Known names (contacts, custom-word replacements, learned words, people on
// screen) filed under a phonetic key. Answers which known name a misheard
// capitalised word stands for, which name two adjacent words form, and whether a
// word is an ordinary dictionary word. A value: copies are cheap and independent.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vocalet {

class PhoneticMatcher {
public:
    // The phonetic code of a word: upper-case letters, at most 13 characters, empty
    // for a word without any of the coded letters.
    static std::string phoneticKey(std::string_view word);

    // Files each name (trimmed of spaces and tabs) under its key; names already known
    // (ignoring case) and empty ones are skipped.
    void addNames(const std::vector<std::string>& names);

    // The known name a lower-cased word sounds like, if any.
    std::optional<std::string> match(std::string_view lowerWord) const;
    // The candidate closest to the word by edit distance, when within the word limit.
    static std::optional<std::string> closestCandidate(std::string_view lowerWord,
                                                       const std::vector<std::string>& candidates);
    // The known name a capitalised, misspelled word of the transcript stands for.
    std::optional<std::string> correctedName(std::string_view word) const;
    // The known name two adjacent words written together stand for.
    std::optional<std::string> matchJoined(std::string_view first, std::string_view second) const;

    // True for an ordinary dictionary word of at least 5 characters (system word list,
    // then the spell checker and its completions).
    static bool isDictionaryWord(std::string_view word);

    // Phonetic key → names filed under it, in the order they were added.
    const std::unordered_map<std::string, std::vector<std::string>>& knownNames() const;
    // Lower-cased form of every name ever accepted.
    const std::unordered_set<std::string>& canonicalSet() const;

private:
    struct State {
        std::unordered_map<std::string, std::vector<std::string>> knownNames;
        std::unordered_set<std::string> canonicalSet;
    };
    std::shared_ptr<const State> state_;
};

}  // namespace vocalet
