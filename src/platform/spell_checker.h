#pragma once
// Spell checking of English text, shaped by what the text pipeline asks: where
// the first misspelled word of a text is, and which dictionary words complete a
// partial word. The process shares one checker (Hunspell en_US on Linux).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet {

class SpellChecker {
public:
    virtual ~SpellChecker() = default;

    // Byte offset of the first misspelled word of the text, searched from its start;
    // none when every word is spelled correctly. Numbers and punctuation are not words.
    virtual std::optional<size_t> firstMisspelling(std::string_view text) const = 0;

    // Dictionary words that begin with the partial word, in the dictionary's own case.
    virtual std::vector<std::string> completions(std::string_view partialWord, std::string_view language) const = 0;

    bool isMisspelled(std::string_view text) const { return firstMisspelling(text).has_value(); }

    // The process-wide checker. Created on first use: Hunspell with the en_US dictionary
    // of /usr/share/hunspell; when that cannot be loaded, a checker that accepts every
    // word (after one log line). Safe to use from any thread.
    static std::shared_ptr<const SpellChecker> shared();
    // Replaces the process-wide checker (tests); an empty pointer goes back to the default.
    static void setShared(std::shared_ptr<const SpellChecker> checker);
};

// Hunspell with the given affix and dictionary files. Throws Error when they cannot be read.
std::shared_ptr<SpellChecker> makeHunspellSpellChecker(const std::string& affixPath, const std::string& dictionaryPath);

}  // namespace vocalet
