/*
 * Chains the ten conversions, each reading the previous one's result, so convertCurrency finds
 * digits where convertNumberWords has already written them.
 */
#include "text/spoken_forms.h"

namespace vocalet::spoken {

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
