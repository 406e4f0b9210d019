#pragma once
// Shared pieces of the spoken-form steps: word splitting with each word's bare
// form and trailing punctuation, and the number, month and marker tables that
// more than one step reads. Internal to src/text/spoken_*.cpp and their tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/spoken_forms.h"

namespace vocalet::spoken::detail {

// One word of a text split at the space character.
struct Word {
    std::string text;   // as written
    std::string bare;   // without its trailing . , ! ? ; : run
    std::string punct;  // that run
    std::string lower;  // bare, lower-cased: the form every table look-up uses
    bool clean() const { return punct.empty(); }
};

// Splits at the space character only; empty pieces are dropped.
std::vector<Word> splitWords(std::string_view text);
Word makeWord(std::string_view text);
// Joins with single spaces.
std::string joinWords(const std::vector<std::string>& words);
std::string joinWords(const std::vector<Word>& words);

// "zero".."ninety" (30 words, "oh" and "fourty" included) to their values.
const std::unordered_map<std::string, int>& numberWords();
std::optional<int> numberWordValue(const std::string& lower);
// "hundred", "thousand", "lakh", ... to their values.
std::optional<int64_t> multiplierValue(const std::string& lower);
// "twenty-five" -> 25: two pieces at "-", tens of 20 or more, then 1 to 9.
std::optional<int> compoundNumberValue(std::string_view word);

// "hundreds", "millions", ...: never a multiplier, but a number run that runs
// into one ("three billion forty millions") stays in words.
bool isPluralScaleWord(const std::string& lower);

// A word that counts what the scale word after it multiplies without saying a
// number: "a few hundred", "several thousand", "a couple hundred", "countless
// thousand". Such an amount is approximate and stays in words.
bool isQuantityWord(const std::string& lower);

// A word that takes part in a spoken number run: a number word other than
// "oh" (far more often an interjection than a zero), a compound number word,
// a multiplier or a plural scale word. Runs whose words cannot all form one
// number stay in words.
bool isNumberRunWord(const std::string& lower);

// A word that belongs to a run of spoken digits or number words: a number run
// word, a spoken zero, "double" or "triple". A step that reads a number never takes
// part of such a run: it takes the run whole or leaves it.
bool isRunWord(const std::string& lower);

// For every word i, where the spoken zeros ("o" or "oh", no punctuation) right
// before it begin: i itself when word i − 1 is none. One pass, so that steps asking
// it of every word stay linear however long a run of zeros is.
std::vector<size_t> zerosBefore(const std::vector<Word>& words);

// The word of `text` that ends before byte offset `pos` (spaces between skipped),
// and `pos` moved to its start; an empty word at the start of the text.
Word wordBefore(std::string_view text, size_t& pos);

// True when the words of `text` before byte offset `pos` are a number run that the
// number step left in words and that goes on into the word at `pos`: a run word
// without punctuation ("nine one | one dollars"), spoken zeros after a run word or
// "point" ("point five o | six dollars"), or "and" after a multiplier ("a few
// hundred and | five dollars"). A number word at `pos` is then the last word of that
// run, and a unit or currency after it makes no amount of its own.
bool runGoesOnBefore(std::string_view text, size_t pos);

// The twelve lower-case month names.
bool isMonthName(const std::string& lower);
// Month names and the abbreviations "jan".."dec" (with "sept", without "may").
bool isMonthNameOrAbbreviation(const std::string& lower);

// A text of ASCII digits only, read as a decimal integer (no sign, at most 9 digits).
std::optional<int> parseDecimalInteger(std::string_view text);

// "first".."ninetieth" and "twenty-first".."ninety-ninth": the value and the
// suffix ("st", "nd", "rd", "th") of the ordinal.
struct OrdinalValue {
    int value;
    const char* suffix;
};
std::optional<OrdinalValue> ordinalWordValue(const std::string& lower);
// The suffix of an ordinal written in digits: 1st, 12th, 121st, 1230th.
const char* ordinalSuffix(int64_t value);

// The word-list forms of parseNumber and parseAmPm.
std::optional<ParsedNumber> parseNumberAt(const std::vector<Word>& words, size_t start);
std::optional<AmPm> parseAmPmAt(const std::vector<Word>& words, size_t index);

// True when the bare lower-cased form of the last output word is in the set.
bool lastWordIsIn(const std::vector<std::string>& output, const std::unordered_set<std::string>& set);

}  // namespace vocalet::spoken::detail
