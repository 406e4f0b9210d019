#include "platform/fake/fake_spell_checker.h"

#include "base/unicode.h"

namespace vocalet {

FakeSpellChecker::FakeSpellChecker(std::set<std::string> dictionary)
    : restricted_(true), dictionary_(std::move(dictionary)) {}

void FakeSpellChecker::markMisspelled(const std::string& word) { misspelled_.insert(toLower(word)); }

void FakeSpellChecker::addCompletion(const std::string& prefix, const std::string& word) {
    completions_[toLower(prefix)].push_back(word);
}

std::optional<size_t> FakeSpellChecker::firstMisspelling(std::string_view text) const {
    auto isWordChar = [](char32_t c) { return isLetter(c) || c == U'\''; };
    size_t i = 0;
    while (i < text.size()) {
        // Find the next run of word characters.
        size_t start = i;
        std::u32string run;
        size_t end = start;
        while (end < text.size()) {
            char32_t c = firstCodePoint(text.substr(end));
            size_t len = fromCodePoints(std::u32string(1, c)).size();
            if (!isWordChar(c)) break;
            run.push_back(c);
            end += len;
        }
        if (run.empty()) {
            char32_t c = firstCodePoint(text.substr(i));
            i += std::max<size_t>(1, fromCodePoints(std::u32string(1, c)).size());
            continue;
        }
        std::string word = toLower(fromCodePoints(run));
        if (misspelled_.count(word) || (restricted_ && !dictionary_.count(word))) return start;
        i = end;
    }
    return std::nullopt;
}

std::vector<std::string> FakeSpellChecker::completions(std::string_view partialWord, std::string_view) const {
    std::vector<std::string> out;
    auto it = completions_.find(toLower(partialWord));
    if (it != completions_.end()) out = it->second;
    if (restricted_) {
        std::string prefix = toLower(partialWord);
        for (const auto& w : dictionary_)
            if (w.compare(0, prefix.size(), prefix) == 0) out.push_back(w);
    }
    return out;
}

}  // namespace vocalet
