// The vocabulary pass: multi-word phrases that were misheard, matched by sound,
// and adjacent words that together form one dictionary word or known name.
#include <climits>
#include <optional>

#include "base/regex.h"
#include "base/unicode.h"
#include "platform/spell_checker.h"
#include "platform/word_list.h"
#include "text/text_processor.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet {

std::string TextProcessor::applyVocabulary(std::string_view input, TranscriptionContext context) const {
    if (input.empty()) return std::string(input);
    const ContextRules& rules = rulesForContext(context);
    std::string text = applyPhoneticMultiWord(sanitizeUtf8(input), compiledVocabulary_->phoneticFirstWordIndex);
    if (rules.techTermsEnabled) text = applyPhoneticMultiWord(text, compiledTechTerms_->phoneticFirstWordIndex);
    return mergePhoneticBigrams(text, rules);
}

namespace {

// A "dot" between two words of a spoken address ("example dot com", "w w w dot
// example"): joined to the word after it, it would leave the address half written
// ("example dotcom"). After an article or another function word ("the dot com
// era") it is an ordinary word.
bool separatesAddress(const std::vector<std::string>& words, size_t i) {
    if (i == 0 || bareLower(words[i]) != "dot") return false;
    auto [before, punctuation] = stripTrailingPunctuation(words[i - 1]);
    return punctuation.empty() && !TextProcessor::functionWords().count(toLower(before));
}

// A word that stands on its own: in the system word list or accepted by the spell checker.
bool isWordOnItsOwn(const std::string& lower) {
    return WordList::shared()->contains(lower) || !SpellChecker::shared()->isMisspelled(lower);
}

}  // namespace

// The written form of a word the user or the screen gave, looked up lower-cased: a
// custom word (its spoken form or its replacement) or, where the rules take the
// screen's words, a single word on screen.
std::optional<std::string> TextProcessor::givenWord(const std::string& lower, const ContextRules& rules) const {
    if (rules.dynamicVocabEnabled)
        if (auto it = compiledDynamicVocab_->tokenMap.find(lower); it != compiledDynamicVocab_->tokenMap.end())
            return it->second;
    if (auto it = customWords_->find(lower); it != customWords_->end()) return it->second;
    for (const auto& [spoken, written] : *customWords_)
        if (toLower(written) == lower) return written;
    return std::nullopt;
}

// Re-joins a word the recogniser split in two ("recog nition"). Two words that are
// each a word on their own ("for getting", "see the", "note book") are what was said
// far more often than a split, so they are joined only into a word the user or the
// screen gave, or a known name. A word written in capitals ("the IRS") is never
// joined to another.
std::string TextProcessor::mergePhoneticBigrams(std::string_view text, const ContextRules& rules) const {
    std::vector<std::string> words = splitWords(text);
    if (words.size() < 2) return std::string(text);
    std::vector<std::string> out;
    out.reserve(words.size());
    size_t i = 0;
    while (i < words.size()) {
        if (i + 1 == words.size()) {
            out.push_back(words[i]);
            break;
        }
        auto [b1, p1] = stripTrailingPunctuation(words[i]);
        auto [b2, p2] = stripTrailingPunctuation(words[i + 1]);
        if (!p1.empty() || graphemeCount(b1) <= 2 || graphemeCount(b2) <= 2 || separatesAddress(words, i) ||
            writtenInCapitals(b1) || writtenInCapitals(b2)) {
            out.push_back(words[i]);
            ++i;
            continue;
        }
        const std::string joined = b1 + b2;
        const std::string lower = toLower(joined);
        std::string merged;
        if (PhoneticMatcher::isDictionaryWord(lower)) {
            std::optional<std::string> given;
            if (isWordOnItsOwn(toLower(b1)) && isWordOnItsOwn(toLower(b2))) {
                given = givenWord(lower, rules);
                if (!given && phoneticMatcher_.canonicalSet().count(lower)) given = phoneticMatcher_.matchJoined(b1, b2);
                if (!given) {
                    out.push_back(words[i]);
                    ++i;
                    continue;
                }
            }
            // A given form in lower case follows the case of the first word, as a
            // joined dictionary word does; one with capitals is written as given.
            if (given && *given != toLower(*given)) {
                merged = *given;
            } else {
                merged = isUpper(firstCodePoint(b1)) ? capitalizeFirst(lower) : lower;
            }
        } else if (auto name = phoneticMatcher_.matchJoined(b1, b2)) {
            merged = *name;
        } else {
            out.push_back(words[i]);
            ++i;
            continue;
        }
        out.push_back(merged + p2);
        i += 2;
    }
    return joinWords(out);
}

std::string TextProcessor::applyPhoneticMultiWord(std::string_view input, const PhoneticIndex& index) {
    if (index.empty()) return std::string(input);
    const std::string text = sanitizeUtf8(input);
    static const Regex wordPattern("\\S+");

    struct WordInfo {
        std::string bare;  // lower-cased, without trailing punctuation
        size_t begin, end;
        std::string trailingPunct;
        std::string key;
        size_t length;
        std::optional<bool> accepted;  // asked of the spell checker when first needed
    };
    std::vector<WordInfo> words;
    for (const auto& m : wordPattern.allMatches(text)) {
        auto [bare, punct] = stripTrailingPunctuation(m.text());
        std::string lower = toLower(bare);
        std::string key = PhoneticMatcher::phoneticKey(lower);
        size_t length = graphemeCount(lower);
        words.push_back({std::move(lower), m.begin(), m.end(), std::move(punct), std::move(key), length, std::nullopt});
    }
    auto checker = SpellChecker::shared();
    auto accepted = [&](WordInfo& w) {
        if (!w.accepted) w.accepted = !checker->isMisspelled(w.bare);
        return *w.accepted;
    };

    struct Replacement {
        size_t startIdx, endIdx;
        std::string replacement;
    };
    std::vector<Replacement> replacements;
    std::vector<bool> consumed(words.size(), false);

    for (size_t k = 0; k < words.size(); ++k) {
        if (consumed[k] || words[k].key.size() < 2) continue;
        auto bucket = index.find(words[k].key.substr(0, 2));
        if (bucket == index.end()) continue;
        for (const auto& entry : bucket->second) {
            const size_t n = entry.keyWords.size();
            if (k + n > words.size()) continue;
            bool free = true;
            for (size_t s = k; s < k + n; ++s)
                if (consumed[s]) free = false;
            if (!free) continue;

            std::string spoken, keyPhrase;
            for (size_t s = 0; s < n; ++s) {
                if (s) {
                    spoken += ' ';
                    keyPhrase += ' ';
                }
                spoken += words[k + s].bare;
                keyPhrase += entry.keyWords[s];
            }
            if (spoken == keyPhrase || spoken == toLower(entry.replacement)) continue;

            bool anyRejected = false;
            for (size_t s = k; s < k + n; ++s)
                if (!accepted(words[s])) anyRejected = true;
            if (!anyRejected) continue;

            size_t exact = 0;
            bool ok = true;
            for (size_t s = 0; s < n && ok; ++s) {
                const WordInfo& w = words[k + s];
                const std::string& keyWord = entry.keyWords[s];
                if (w.bare == keyWord) {
                    ++exact;
                    continue;
                }
                const size_t keyWordLength = graphemeCount(keyWord);
                if (w.length < 3 || keyWordLength < 3) {
                    ok = false;
                    break;
                }
                const std::string& code = entry.keyCodes[s];
                size_t m = std::min(w.key.size(), code.size());
                int keyLimit = std::max(2, static_cast<int>(m / 3));
                if (levenshteinDistance(w.key, code) > keyLimit) {
                    ok = false;
                    break;
                }
                size_t longer = std::max(w.length, keyWordLength);
                int d = levenshteinDistance(w.bare, keyWord);
                int wordLimit = longer <= 4 ? 2 : static_cast<int>(4 * longer / 10);
                if (d > wordLimit) ok = false;
            }
            if (!ok || exact < (n + 1) / 2) continue;
            replacements.push_back({k, k + n - 1, entry.replacement});
            for (size_t s = k; s < k + n; ++s) consumed[s] = true;
            break;
        }
    }

    std::string result(text);
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        const WordInfo& first = words[it->startIdx];
        const WordInfo& last = words[it->endIdx];
        result.replace(first.begin, last.end - first.begin, it->replacement + last.trailingPunct);
    }
    return result;
}

}  // namespace vocalet
