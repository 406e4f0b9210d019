#pragma once
// Two small word functions shared by the text pipeline, mention detection and
// the correction tracker.
#include <string>
#include <string_view>
#include <utility>

namespace vocalet {

// Splits a word into its bare form and the run of . , ! ? ; : that ends it
// (in the order they stood). "word?!" -> ("word", "?!"), "(note)" -> ("(note)", "").
std::pair<std::string, std::string> stripTrailingPunctuation(std::string_view word);

// Edit distance over user-perceived characters (extended grapheme clusters);
// canonically equivalent characters compare equal, case matters.
int levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace vocalet
