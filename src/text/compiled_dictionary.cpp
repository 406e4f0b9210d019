/*
 * Turns a phrase map into lookup structures. compileDictionary sends keys without a space to the
 * token map and gathers the rest, which compileReplacements sorts and turns into regexes. The same
 * phrases are then indexed twice, by first word and by the phonetic code of that word.
 */
#include "text/compiled_dictionary.h"

#include <algorithm>

#include "base/unicode.h"
#include "text/phonetic_matcher.h"
#include "text/word_steps.h"

namespace vocalet {

const std::shared_ptr<const CompiledDictionary>& CompiledDictionary::emptyDictionary() {
    static const std::shared_ptr<const CompiledDictionary> empty = std::make_shared<const CompiledDictionary>();
    return empty;
}

std::vector<CompiledPhrase> compileReplacements(const PhraseMap& map) {
    struct Pair {
        size_t length;
        const std::string* key;
        const std::string* value;
    };
    std::vector<Pair> pairs;
    pairs.reserve(map.size());
    for (const auto& [key, value] : map) pairs.push_back({graphemeCount(key), &key, &value});
    // Longer keys come first so that "new york city" is met before "new york"; equal lengths keep
    // the map's key order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.length > b.length; });
    std::vector<CompiledPhrase> out;
    out.reserve(pairs.size());
    for (const auto& [length, keyPtr, valuePtr] : pairs) {
        const std::string& key = *keyPtr;
        const std::string& value = *valuePtr;
        if (key.starts_with("_")) continue;
        auto regex = Regex::tryCompile("\\b" + Regex::escapePattern(key) + "\\b",
                                       Regex::CaseInsensitive | Regex::UnicodeWordBoundaries);
        if (!regex) continue;
        out.push_back({key, std::move(*regex), Regex::escapeTemplate(value)});
    }
    return out;
}

CompiledDictionary compileDictionary(const PhraseMap& map) {
    CompiledDictionary dict;
    PhraseMap multiWord;
    for (const auto& [key, value] : map) {
        if (key.starts_with("_")) continue;
        if (key.find(' ') != std::string::npos) {
            multiWord.emplace(key, value);
        } else {
            // Keys differing only in case share one slot and the later one wins: "API" sorts
            // before "api", so the value of "api" stays.
            dict.tokenMap[toLower(key)] = value;
        }
    }
    for (auto& phrase : compileReplacements(multiWord)) {
        // Leading spaces are skipped, so " new york" has begin 1 and end 4 and is filed under
        // "new". A key of spaces alone is filed under the empty string.
        size_t begin = phrase.key.find_first_not_of(' ');
        size_t end = begin == std::string::npos ? begin : phrase.key.find(' ', begin);
        std::string first = begin == std::string::npos ? std::string() : toLower(phrase.key.substr(begin, end - begin));
        CompiledReplacement r{std::move(phrase.regex), std::move(phrase.templateText)};
        // The copy goes in before the move below empties r. Both lists inherit the longest-first
        // order of compileReplacements.
        dict.firstWordIndex[first].push_back(r);
        dict.multiWordRegex.push_back(std::move(r));
    }
    for (const auto& [key, value] : multiWord) {
        std::vector<std::string> words = splitWords(toLower(key));
        if (words.size() < 2) continue;
        std::vector<std::string> codes;
        codes.reserve(words.size());
        for (const auto& w : words) codes.push_back(PhoneticMatcher::phoneticKey(w));
        if (codes[0].size() < 2) continue;  // keys are ASCII: bytes are characters
        // The bucket is the first two characters of the first word's code. It is read before codes
        // is moved from, because the object expression of a call is evaluated before its
        // arguments.
        dict.phoneticFirstWordIndex[codes[0].substr(0, 2)].push_back({std::move(words), std::move(codes), value});
    }
    // Buckets were filled in key order, so they need their own sort: more words first, ties left
    // in key order.
    for (auto& [bucket, entries] : dict.phoneticFirstWordIndex)
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.keyWords.size() > b.keyWords.size(); });
    return dict;
}

}  // namespace vocalet
