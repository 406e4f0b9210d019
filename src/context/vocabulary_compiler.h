#pragma once
// The compiled matcher of a screen vocabulary: a token map of single words and
// case-insensitive multi-word expressions with the on-screen form as literal
// template, and the process-wide known words that split joined words.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/compiled_dictionary.h"

namespace vocalet::AXTreeWalker {

// File names, people, identifiers and branches into a token map and at most 300
// multi-word entries (more words first, then longer templates). Logs one or two lines.
CompiledDictionary compileMultiWord(const std::set<std::string>& filenames, const std::set<std::string>& people,
                                    const std::set<std::string>& identifiers, const std::set<std::string>& branches);

// The pattern text matching a word as spoken: "(?:2|two)", "(?:two|2)", the two
// halves of a known compound spoken apart or together, else the escaped word.
std::string wordPattern(std::string_view word);
// "getUserName" -> get, User, Name; "JSONParser" -> JSON, Parser; "iOSApp" -> i, OS, App.
std::vector<std::string> splitCamelCase(std::string_view word);
// Two known words that make up the lower-cased word, the longest first half
// first; none for words of 5 characters or fewer.
std::optional<std::pair<std::string, std::string>> splitCompound(std::string_view word);

// The lower-cased words of 3 or more characters of the keys and values of
// vocabulary.json and tech_terms.json in the folder (a missing or malformed file
// is skipped).
std::unordered_set<std::string> readKnownWords(const std::filesystem::path& folder);
// Replaces the process-wide known words with those of the folder, then logs.
void loadKnownWords(const std::filesystem::path& folder);
// Replaces the process-wide known words.
void setKnownWords(std::unordered_set<std::string> words);

}  // namespace vocalet::AXTreeWalker
