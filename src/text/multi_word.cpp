// Phrase replacement from the compiled dictionaries and the screen vocabulary.
#include "base/regex.h"
#include "base/unicode.h"
#include "text/text_processor.h"

namespace vocalet {

std::string TextProcessor::applyMultiWord(std::string_view input, const std::vector<CompiledReplacement>& multiWord,
                                          const FirstWordIndex& firstWordIndex, const WordSet& wordSet) {
    std::string text(input);
    if (firstWordIndex.empty()) {
        for (const auto& r : multiWord) text = r.regex.replaceAll(text, r.templateText);
        return text;
    }
    if (wordSet.empty()) return text;
    // Only the phrases whose first word was spoken as a word of its own are tried.
    auto applyList = [&](const std::vector<CompiledReplacement>& list) {
        for (const auto& r : list) text = r.regex.replaceAll(text, r.templateText);
    };
    if (wordSet.size() < firstWordIndex.size()) {
        for (const auto& word : wordSet)
            if (auto it = firstWordIndex.find(word); it != firstWordIndex.end()) applyList(it->second);
    } else {
        for (const auto& [word, list] : firstWordIndex)
            if (wordSet.count(word)) applyList(list);
    }
    return text;
}

std::string TextProcessor::applyDynamicMultiWord(std::string_view text, const StringMap&,
                                                 const std::vector<CompiledReplacement>&) {
    return std::string(text);
}

}  // namespace vocalet
