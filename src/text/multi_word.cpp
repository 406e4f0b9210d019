// Phrase replacement from the compiled dictionaries and the screen vocabulary.
#include "base/regex.h"
#include "base/unicode.h"
#include "platform/spell_checker.h"
#include "text/text_processor.h"
#include "text/word_steps.h"

#include <algorithm>

namespace vocalet {

// Rewrites phrases in two ways. For compiled dictionaries, an empty index means that the whole
// list runs in order; otherwise only lists whose first word is in the word set run, found by
// walking the smaller of the two containers. For screen terms, a matching phrase must also pass a
// test of its length, its spelling or the words around it. In both, a replacement works on the
// text the previous ones left, so order can matter.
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

namespace {

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not replaced again. The searched string must not be empty, or the loop would not end.
void replaceAllOccurrences(std::string& s, std::string_view what, std::string_view with) {
    size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        at += with.size();
    }
}

// The words of a screen term, read back from its pattern "\b" + words joined by "\s+" + "\b".
std::vector<std::string> termWords(const std::string& pattern) {
    // For example, "\bvisual\s+studio\b" loses its "\b" marks, is cut at "\s+", and gives "visual"
    // and "studio".
    std::string p = pattern;
    replaceAllOccurrences(p, "\\b", "");
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find("\\s+", start);
        if (end == std::string::npos) end = p.size();
        std::string piece = p.substr(start, end - start);
        // Drops the escapes left inside a word, so "node\.js" reads "node.js".
        replaceAllOccurrences(piece, "\\", "");
        piece = toLower(piece);
        if (!piece.empty()) words.push_back(std::move(piece));
        // Steps over the three characters of "\s+". After the last piece this lands beyond the end
        // and stops the loop.
        start = end + 3;
    }
    return words;
}

}  // namespace

std::string TextProcessor::applyDynamicMultiWord(std::string_view input, const StringMap& tokenMap,
                                                 const std::vector<CompiledReplacement>& multiWord) {
    std::string text(input);
    auto checker = SpellChecker::shared();
    for (const auto& entry : multiWord) {
        // Tested against the current text, so a phrase changed by an earlier entry may no longer
        // match here.
        if (!entry.regex.search(text)) continue;
        const std::vector<std::string> words = termWords(entry.regex.pattern());
        // Three or more words in a row are taken as the term without further checks.
        bool replace = words.size() > 2;
        if (!replace) {
            for (const auto& w : words) {
                std::string plain = w;
                // Group marks from the pattern would reach the spell checker as part of the word.
                // One misspelled word is enough to replace the phrase.
                replaceAllOccurrences(plain, "(?:", "");
                replaceAllOccurrences(plain, ")", "");
                if (checker->isMisspelled(plain)) replace = true;
            }
        }
        if (!replace) {
            // Two correctly spelled words: only when enough of the other words are screen terms too.
            size_t retained = 0, onScreen = 0;
            for (const auto& token : splitWords(toLower(text))) {
                if (graphemeCount(token) <= 2) continue;
                // The phrase's own words are left out, since they would count as evidence for
                // themselves.
                if (std::find(words.begin(), words.end(), token) != words.end()) continue;
                ++retained;
                if (tokenMap.count(token)) ++onScreen;
            }
            // One screen term among ten other words is enough (0.1), one among eleven is not. With
            // no other words the phrase stays as spoken, and the first test also prevents a
            // division by zero.
            replace = retained > 0 && static_cast<double>(onScreen) / static_cast<double>(retained) >= 0.1;
        }
        if (replace) text = entry.regex.replaceAll(text, entry.templateText);
    }
    return text;
}

}  // namespace vocalet
