#pragma once
// The screen vocabulary of one application: the names, people and identifiers
// gathered from its front window, with their compiled matcher. The screen-context
// walk builds it; the text pipeline and mention detection read it. Each entry of
// compiled->multiWordRegex has the pattern "\b" + the term's words escaped for
// literal matching and joined by "\s+" + "\b" (case-insensitive) and the on-screen
// form as template; the pipeline reads the words back from that pattern text.
// compiled->tokenMap maps each lower-cased single-word term to its on-screen form;
// the two indexes stay empty.
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "text/compiled_dictionary.h"

namespace vocalet {

struct DynamicVocabulary {
    std::set<std::string> filenames;    // as shown, with extensions ("index.ts")
    std::set<std::string> people;       // person names
    std::set<std::string> identifiers;  // identifiers, acronyms and other scored words
    std::set<std::string> paths;        // always empty when built by the walk
    std::set<std::string> branches;     // branch names
    std::chrono::system_clock::time_point timestamp;  // when the walk finished
    std::string appBundleID;                          // the cache key
    std::string windowTitle;
    std::shared_ptr<const CompiledDictionary> compiled = CompiledDictionary::emptyDictionary();
};

// At most this many multi-word entries reach the pipeline.
constexpr size_t maxDynamicMultiWordEntries = 300;

}  // namespace vocalet
