#pragma once
// Phrase maps compiled for matching: single words by look-up, phrases of several
// words as case-insensitive, word-bounded regular expressions with literal
// replacement templates, indexed by first word and by the sound of the first word.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/regex.h"

namespace vocalet {

struct CompiledReplacement {
    Regex regex;
    std::string templateText;  // a replacement template ($n refers to a group)
};

struct PhoneticMultiWordEntry {
    std::vector<std::string> keyWords;  // the key's words, lower-cased
    std::vector<std::string> keyCodes;  // phonetic key of each word
    std::string replacement;
};

struct CompiledDictionary {
    std::unordered_map<std::string, std::string> tokenMap;  // lower-cased single word → replacement
    std::vector<CompiledReplacement> multiWordRegex;        // longest key first
    std::unordered_map<std::string, std::vector<CompiledReplacement>> firstWordIndex;
    std::unordered_map<std::string, std::vector<PhoneticMultiWordEntry>> phoneticFirstWordIndex;

    bool empty() const {
        return tokenMap.empty() && multiWordRegex.empty() && firstWordIndex.empty() && phoneticFirstWordIndex.empty();
    }

    // The one process-wide dictionary with four empty fields.
    static const std::shared_ptr<const CompiledDictionary>& emptyDictionary();
};

// A phrase map as read from a resource file; enumeration order is the map's own.
using PhraseMap = std::map<std::string, std::string>;

struct CompiledPhrase {
    std::string key;
    Regex regex;
    std::string templateText;
};

// Compiles every key not beginning with "_", longest key first (stable), as
// "\b" + escaped key + "\b", case-insensitive with Unicode word boundaries, with the
// value escaped for literal use. Keys whose pattern does not compile are left out.
std::vector<CompiledPhrase> compileReplacements(const PhraseMap& map);

// Single-word keys into the token map, phrases into the regex list and both indexes.
CompiledDictionary compileDictionary(const PhraseMap& map);

}  // namespace vocalet
