#pragma once
// An in-memory spell checker for tests: words are whitespace-separated runs of
// letters and apostrophes; a word is misspelled when it is marked so, or, with a
// dictionary given, when the dictionary does not hold it (compared lower-cased).
#include <map>
#include <set>
#include <string>

#include "platform/spell_checker.h"

namespace vocalet {

class FakeSpellChecker final : public SpellChecker {
public:
    FakeSpellChecker() = default;
    // Only the given words (and their completions) are spelled correctly.
    explicit FakeSpellChecker(std::set<std::string> dictionary);

    void markMisspelled(const std::string& word);
    void addCompletion(const std::string& prefix, const std::string& word);

    std::optional<size_t> firstMisspelling(std::string_view text) const override;
    std::vector<std::string> completions(std::string_view partialWord, std::string_view language) const override;

private:
    bool restricted_ = false;
    std::set<std::string> dictionary_;
    std::set<std::string> misspelled_;
    std::map<std::string, std::vector<std::string>> completions_;
};

}  // namespace vocalet
