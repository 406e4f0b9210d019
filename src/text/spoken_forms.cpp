#include "text/spoken_forms.h"

namespace vocalet::spoken {

// Placeholders until the spoken-form steps are written: each returns its input.
std::string convertPhoneNumbers(const std::string& text) { return text; }
std::string convertNumberWords(const std::string& text) { return text; }
std::string convertTimes(const std::string& text) { return text; }
std::string convertUnitNumberWords(const std::string& text) { return text; }
std::string convertFractions(const std::string& text) { return text; }
std::string convertCurrency(const std::string& text) { return text; }
std::string abbreviateUnits(const std::string& text) { return text; }
std::string convertOrdinals(const std::string& text) { return text; }
std::string addDaySuffixes(const std::string& text) { return text; }
std::string formatDates(const std::string& text) { return text; }

std::string applyAll(const std::string& text) {
    std::string t = convertPhoneNumbers(text);
    t = convertNumberWords(t);
    t = convertTimes(t);
    t = convertUnitNumberWords(t);
    t = convertFractions(t);
    t = convertCurrency(t);
    t = abbreviateUnits(t);
    t = convertOrdinals(t);
    t = addDaySuffixes(t);
    return formatDates(t);
}

}  // namespace vocalet::spoken
