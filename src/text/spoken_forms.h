#pragma once
// The ten spoken-form steps of the cleanup pass. Each is a pure function from
// text to text; the cleanup pass runs them in this order whatever the rules:
//   convertPhoneNumbers, convertNumberWords, convertTimes, convertUnitNumberWords,
//   convertFractions, convertCurrency, abbreviateUnits, convertOrdinals,
//   addDaySuffixes, formatDates.
#include <string>

namespace vocalet::spoken {

std::string convertPhoneNumbers(const std::string& text);
std::string convertNumberWords(const std::string& text);
std::string convertTimes(const std::string& text);
std::string convertUnitNumberWords(const std::string& text);
std::string convertFractions(const std::string& text);
std::string convertCurrency(const std::string& text);
std::string abbreviateUnits(const std::string& text);
std::string convertOrdinals(const std::string& text);
std::string addDaySuffixes(const std::string& text);
std::string formatDates(const std::string& text);

// All ten, in order.
std::string applyAll(const std::string& text);

}  // namespace vocalet::spoken
