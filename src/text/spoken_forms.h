#pragma once
// The ten spoken-form steps of the cleanup pass. Each is a pure function from
// text to text; the cleanup pass runs them in this order whatever the rules:
//   convertPhoneNumbers, convertNumberWords, convertTimes, convertUnitNumberWords,
//   convertFractions, convertCurrency, abbreviateUnits, convertOrdinals,
//   addDaySuffixes, formatDates.
// Word steps split at the space character and rejoin with single spaces; the
// trailing . , ! ? ; : of a word always survives a conversion. All tables and
// patterns are built once and only read afterwards, so every function may run
// on several threads at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalet::spoken {

// "five five five one two three four" -> "555-1234"; ten digits give
// "ddd-ddd-dddd"; "plus" and up to three digit words give a country code.
std::string convertPhoneNumbers(const std::string& text);
// Spoken cardinals of two or more words -> digits ("two hundred and five" ->
// "205", "three point one four" -> "3.14"). A single number word stays a word,
// and a run of number words that does not form one number stays in words
// (which also keeps "ten forty five" for the time step).
std::string convertNumberWords(const std::string& text);
// Spoken clock times -> "h:mm" with an optional " AM"/" PM".
std::string convertTimes(const std::string& text);
// A lone number word before a unit word -> digits; "N percent" -> "N%";
// "N point M" -> "N.M".
std::string convertUnitNumberWords(const std::string& text);
// "two thirds" -> "2/3", "two and a half" -> "2 1/2".
std::string convertFractions(const std::string& text);
// "5 dollars and 25 cents" -> "$5.25", "10 euros" -> "€10".
std::string convertCurrency(const std::string& text);
// "5 kilometers" -> "5 km", "20 degrees celsius" -> "20 °C".
std::string abbreviateUnits(const std::string& text);
// "the twenty first century" -> "the 21st century" where the neighbours make a
// numeric reading likely.
std::string convertOrdinals(const std::string& text);
// "March 3" -> "March 3rd".
std::string addDaySuffixes(const std::string& text);
// "the 3rd of March" -> "3rd of March", "March 3rd 2024" -> "March 3rd, 2024".
std::string formatDates(const std::string& text);

// All ten, in order.
std::string applyAll(const std::string& text);

// --- Pieces of the number step, exposed for their own tests. ---

// One element of a spoken number: a number-word value or a multiplier.
struct NumberToken {
    int64_t value = 0;
    bool isMultiplier = false;
};

struct ParsedNumber {
    std::string text;                 // the number in digits
    size_t wordCount = 0;             // words consumed, at least 1
    std::string trailingPunctuation;  // of the last consumed word
};

// Parses a spoken number starting at words[start]. None when fewer than two
// tokens were taken (unless the only one is a multiplier: "hundred" -> 100) or
// when the value does not fit a signed 64-bit integer.
std::optional<ParsedNumber> parseNumber(const std::vector<std::string>& words, size_t start);
// "two hundred thousand" -> 200000. None on overflow.
std::optional<int64_t> evaluateNumberTokens(const std::vector<NumberToken>& tokens);
// "twenty-five", "fourty-two": tens of 20 or more, "-", a unit of 1 to 9.
bool isCompoundNumberWord(std::string_view word);

struct AmPm {
    std::string marker;  // "AM" or "PM"
    size_t wordCount = 0;
};

// The AM/PM marker at words[index]: "am", "a.m.", "p.m" ... (one word) or
// "a m" / "p m" (two words). "am" directly followed by "I" is the verb of a
// question ("which one am I"), not a marker.
std::optional<AmPm> parseAmPm(const std::vector<std::string>& words, size_t index);

}  // namespace vocalet::spoken
