#pragma once
// Small helpers shared by the word steps of the text pipeline: splitting at the
// space character, rejoining with single spaces, and the two word normalisations.
#include <string>
#include <string_view>
#include <vector>

namespace vocalet {

// The text itself when it is valid UTF-8, else with every invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// Pieces of the text between space characters, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);
// Pieces between space characters, empty pieces kept.
std::vector<std::string> splitKeepingEmpty(std::string_view text);
std::string joinWords(const std::vector<std::string>& words);

// The word without its trailing run of . , ! ? ; : , lower-cased.
std::string bareLower(std::string_view word);
// Whether some letter of the word is upper-case.
bool hasCapital(std::string_view word);
// Whether the word has at least two letters and all of them are upper-case ("TV",
// "MRI", "Q&A"): an acronym as the recogniser wrote it.
bool writtenInCapitals(std::string_view word);
// Whether two words, the same in lower case, are written otherwise where one of them
// is in capitals ("ER" and "er"): an acronym and another word, never one said twice.
bool differInCapitals(std::string_view a, std::string_view b);
// The text with every character of the Unicode punctuation class removed from both ends.
std::string trimPunctuation(std::string_view text);
// trimPunctuation of the lower-cased word.
std::string trimmedLower(std::string_view word);
// Trims the space, the tab and the other space separators (not line breaks) at both ends.
std::string trimSpaces(std::string_view text);

}  // namespace vocalet

namespace vocalet {

// For each word (given in its lower-cased bare form), whether it carries content
// that the repetition and fragment rules must never remove: a number word or
// multiplier ("five", "ten", "hundred", "twenty-five"), "oh" or "o" inside a run of
// spoken digits, a word holding a digit, and a single letter standing in a run of
// single letters that spells something ("k a t e", "w w w"; "I I" spells nothing),
// "double" or "triple" before a spoken digit, "o" or "oh" beside a number word,
// and a word between two spoken dots of an address ("example dot co dot uk").
std::vector<bool> spokenContentWords(const std::vector<std::string>& lowerBares);

}  // namespace vocalet
