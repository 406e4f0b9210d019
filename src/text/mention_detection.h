#pragma once
// "@" mentions of the people on screen, next to words that address or talk about
// them, and, in an IDE's chat field, of the files on screen. Runs on the final text
// of a dictation when the focused field's rules ask for it.
#include <set>
#include <string>
#include <string_view>

#include "text/context_rules.h"
#include "text/dynamic_vocabulary.h"
#include "text/sub_context.h"

namespace vocalet {

// Chooses the rules of the sub-context from the map; without a vocabulary, or with
// mentions off, the text comes back unchanged.
std::string applyMentionDetection(std::string_view text, SubContext subContext, const DynamicVocabulary* vocabulary,
                                  const RulesMap& rules);

// A one-word name of the set becomes "@Name" after an addressing word ("ask sarah")
// or before a following word ("sarah said").
std::string applyPersonMentions(std::string_view text, const std::set<std::string>& people);

// A word naming one of the files (with its dot) becomes "@file".
std::string applyFileMentions(std::string_view text, const std::set<std::string>& filenames);

}  // namespace vocalet
