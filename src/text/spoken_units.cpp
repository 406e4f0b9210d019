// Number words before units, percentages, decimal points, fractions and unit
// abbreviations.
#include <fmt/format.h>

#include <algorithm>

#include "base/regex.h"
#include "base/unicode.h"
#include "text/spoken_common.h"
#include "text/spoken_forms.h"
#include "text/spoken_patterns.h"

namespace vocalet::spoken {

using detail::PatternReplacement;
using detail::Word;

namespace {

// Built once, on the first call, from the shared number-word table and the unit list below. Group
// 1 is the number word and group 2 the unit; convertUnitNumberWords reads both by index, so a new
// group must not be put in front of them.
const Regex& unitNumberRegex() {
    static const Regex regex = [] {
        std::vector<std::string> numbers;
        for (const auto& [word, value] : detail::numberWords())
            if (word != "oh") numbers.push_back(word);
        // Sorting gives the alternation the same order on each run, whatever order the table is
        // walked in. A word that begins another may come first: the whitespace demanded after the
        // group makes the match go on to the longer word.
        std::sort(numbers.begin(), numbers.end());
        // The order matters little here, as the matched unit is copied back unchanged. "five
        // meters per second" may match on "meters" alone and still gives "5 meters per second",
        // since the rest of the text is left in place.
        static const char* const units[] = {
            "percent", "seconds", "minutes", "hours", "milliseconds", "millisecond", "megabytes", "gigabytes",
            "kilobytes", "bytes", "pixels", "dollars", "bucks", "PM", "AM", "px", "MB", "GB", "KB", "ms",
            "kilograms", "kilogram", "grams", "gram", "meters", "meter", "kilometres", "kilometers", "kilometer",
            "centimeters", "centimeter", "millimeters", "millimeter", "miles", "mile", "feet", "foot", "inches",
            "inch", "yards", "yard", "pounds", "pound", "ounces", "ounce", "liters", "liter", "litres", "litre",
            "milliliters", "milliliter", "gallons", "gallon", "watts", "watt", "kilowatts", "kilowatt",
            "megawatts", "megawatt", "hertz", "megahertz", "gigahertz", "kilohertz", "terabytes", "terabyte",
            "pascals", "pascal", "joules", "joule", "newtons", "newton", "volts", "volt", "amperes", "ampere",
            "ohms", "ohm", "decibels", "decibel", "calories", "calorie", "kilocalories", "kilocalorie",
            "hectares", "hectare", "acres", "acre", "knots", "knot", "horsepower", "atmospheres", "atmosphere",
            "rupees", "euros", "yen", "cents", "paise", "square meters", "square feet", "square kilometres",
            "square kilometers", "square yards", "cubic meters", "cubic feet", "kilometers per hour",
            "kilometres per hour", "miles per hour", "meters per second", "metres per second",
            "revolutions per minute", "beats per minute", "degrees celsius", "degrees fahrenheit",
        };
        std::string unitAlternation;
        // Entries go into the pattern as they are, without escaping, so a unit with a regex sign
        // such as a dot would change its meaning.
        for (const char* u : units) {
            if (!unitAlternation.empty()) unitAlternation.push_back('|');
            unitAlternation += u;
        }
        std::string numberAlternation;
        for (const auto& w : numbers) {
            if (!numberAlternation.empty()) numberAlternation.push_back('|');
            numberAlternation += w;
        }
        return Regex("\\b(" + numberAlternation + ")\\s+(" + unitAlternation + ")\\b", Regex::CaseInsensitive);
    }();
    return regex;
}

// The first word after byte offset `pos`, lower-cased and without trailing
// punctuation, when only spaces stand between.
std::string nextBareLower(const std::string& text, size_t pos) {
    size_t b = pos;
    while (b < text.size() && text[b] == ' ') ++b;
    if (b == pos || b >= text.size()) return {};
    size_t e = text.find(' ', b);
    return detail::makeWord(std::string_view(text).substr(b, e == std::string::npos ? std::string::npos : e - b)).lower;
}

// Accepts ASCII digits and nothing else: "3.5", "-3" and the empty string are all refused.
bool isDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

const Regex& percentRegex() {
    static const Regex regex("(\\d+(?:\\.\\d+)?)\\s+percent\\b", Regex::CaseInsensitive);
    return regex;
}

const Regex& pointRegex() {
    static const Regex regex("(\\d+)\\s+point\\s+(\\d+)", Regex::CaseInsensitive);
    return regex;
}

}  // namespace

// Works in three passes. The first turns number words before units into digits, which the other
// two need because their patterns look for digits. "3 point five percent" goes to "3 point 5
// percent", then "3 point 5%", then "3.5%".
std::string convertUnitNumberWords(const std::string& text) {
    std::string result = unitNumberRegex().replaceEach(text, [&](const RegexMatch& m) -> std::string {
        const std::string& numberWord = m.texts[1];
        auto value = detail::numberWordValue(toLower(numberWord));
        if (!value) return m.text();
        if (m.begin() > 0) {
            if (text[m.begin() - 1] == '-') return m.text();  // the end of "twenty-five minutes"
            // The last word of a longer number run that the number step kept in words
            // ("ten forty five minutes", "point five o six dollars", "a few hundred and
            // five dollars"): the run stays in words whole rather than losing its last
            // word to the unit. A word with trailing punctuation of its own ends any run.
            if (detail::runGoesOnBefore(text, m.begin())) return m.text();
            // from carries the position from one wordBefore call to the next, so the second call
            // reads the word in front of "point" and not "point" again.
            size_t from = m.begin();
            const Word last = detail::wordBefore(text, from);
            // "point five percent" has no whole part: it stays in words as a
            // whole, while "3 point five percent" becomes "3.5%".
            if (last.clean() && last.lower == "point") {
                const Word whole = detail::wordBefore(text, from);
                // The whole part must already be in digits and free of punctuation, or the number
                // word is left alone and the decimal is not torn apart.
                if (!whole.clean() || !isDigits(whole.bare)) return m.text();
            }
        }
        // "which one am I" is a question, not a time.
        if (toLower(m.texts[2]) == "am" && nextBareLower(text, m.end()) == "i") return m.text();
        // The unit keeps its spoken spelling here; abbreviateUnits shortens it in a later step.
        // Whitespace between the two shrinks to one space.
        return fmt::format("{} {}", *value, m.texts[2]);
    });
    result = detail::replaceAllWhere(result, "percent", percentRegex(), "$1%");
    return detail::replaceAllWhere(result, "point", pointRegex(), "$1.$2");
}

// Walks the words once from left to right and rebuilds the text from out. At each numerator it
// tries the four-word mixed number, then the two-word fraction; if neither fits, it copies that
// one word, so the next word gets its own chance.
std::string convertFractions(const std::string& text) {
    static const std::unordered_map<std::string, int> numerators = {
        {"a", 1},    {"one", 1},   {"two", 2},   {"three", 3}, {"four", 4},    {"five", 5},    {"six", 6},
        {"seven", 7}, {"eight", 8}, {"nine", 9}, {"ten", 10},  {"eleven", 11}, {"twelve", 12},
    };
    // "second" has no entry, so "two seconds" stays a length of time.
    static const std::unordered_map<std::string, int> denominators = {
        {"half", 2},        {"halves", 2},       {"third", 3},       {"thirds", 3},          {"quarter", 4},
        {"quarters", 4},    {"fourth", 4},       {"fourths", 4},     {"fifth", 5},           {"fifths", 5},
        {"sixth", 6},       {"sixths", 6},       {"seventh", 7},     {"sevenths", 7},        {"eighth", 8},
        {"eighths", 8},     {"ninth", 9},        {"ninths", 9},      {"tenth", 10},          {"tenths", 10},
        {"twelfth", 12},    {"twelfths", 12},    {"sixteenth", 16},  {"sixteenths", 16},     {"twentieth", 20},
        {"twentieths", 20}, {"hundredth", 100},  {"hundredths", 100},
    };
    // After one of these the number counts things and is no fraction: "the first two quarters"
    // must not become "the first 2/4".
    static const std::unordered_set<std::string> determiners = {"the",   "this", "that", "each",  "every",
                                                                "last",  "next", "first", "second"};
    // A fraction followed by one of these stays in words: "a quarter to five" belongs to a clock
    // time, and "two thirds of them" reads as a phrase.
    static const std::unordered_set<std::string> relations = {"to", "till", "past", "of"};

    const std::vector<Word> words = detail::splitWords(text);
    const std::vector<size_t> zerosStart = detail::zerosBefore(words);
    const size_t n = words.size();
    // A fraction needs two words. Shorter text goes back exactly as it came, while longer text is
    // rebuilt by joinWords even when nothing was converted.
    if (n < 2) return text;
    auto lookup = [](const std::unordered_map<std::string, int>& table, const Word& w) -> std::optional<int> {
        auto it = table.find(w.lower);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };

    std::vector<std::string> out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const Word& w = words[i];
        auto num = lookup(numerators, w);
        // A numerator that ends a run of number words or a decimal left in words
        // ("one two three four thirds", "point five thirds", "a few hundred and two
        // thirds") would leave the rest of the run in words: the run stays whole.
        const size_t k = zerosStart[i];
        // Either the word in front is a number word or "point", or the two in front are a
        // multiplier and "and", as in "hundred and two". The second case excludes "a", and i > 1
        // must hold before words[i - 2] is read.
        const bool endsARun =
            (k > 0 && words[k - 1].clean() &&
             (detail::isRunWord(words[k - 1].lower) || words[k - 1].lower == "point")) ||
            (w.lower != "a" && i > 1 && words[i - 1].clean() && words[i - 1].lower == "and" && words[i - 2].clean() &&
             detail::multiplierValue(words[i - 2].lower));
        if (!num || endsARun || detail::lastWordIsIn(out, determiners)) {
            out.push_back(w.text);
            ++i;
            continue;
        }
        // Mixed number: "two and three quarters". The words inside the phrase
        // carry no punctuation, so none is lost.
        if (i + 3 < n && words[i + 1].lower == "and" && w.clean() && words[i + 1].clean() && words[i + 2].clean()) {
            // Both parts must be in the tables: "two and three quarters," gives 2, 3 and 4 and is
            // written as "2 3/4,", with the comma of the last word put back. Without this branch
            // "two" would be copied alone, apart from its fraction.
            auto m = lookup(numerators, words[i + 2]);
            auto d = lookup(denominators, words[i + 3]);
            if (m && d) {
                out.push_back(fmt::format("{} {}/{}{}", *num, *m, *d, words[i + 3].punct));
                i += 4;
                continue;
            }
        }
        if (i + 1 < n) {
            if (auto d = lookup(denominators, words[i + 1])) {
                const bool related = i + 2 < n && relations.count(words[i + 2].lower);
                // "a" before an ordinal that goes on to a word of its own is the
                // article of the ordinal: "a fifth theory", "for a third time".
                const std::string& denominator = words[i + 1].lower;
                // A denominator with punctuation or at the end of the text has no word to belong
                // to, so "a third." still becomes "1/3.". "half" and "quarter" are no ordinals and
                // are exempt, as are plurals.
                const bool ordinal = w.lower == "a" && denominator != "half" && denominator != "quarter" &&
                                     !denominator.ends_with('s') && words[i + 1].clean() && i + 2 < n;
                if (!related && !ordinal && w.clean()) {
                    out.push_back(fmt::format("{}/{}{}", *num, *d, words[i + 1].punct));
                    i += 2;
                    continue;
                }
            }
        }
        out.push_back(w.text);
        ++i;
    }
    return detail::joinWords(out);
}

// The patterns are compiled once, on the first call, and kept in table order. Each one replaces an
// amount and its unit by the amount, a space and the abbreviation.
std::string abbreviateUnits(const std::string& text) {
    static const std::vector<PatternReplacement> patterns = [] {
        // Compound units first, so "5 square meters" is never seen as "5 ... meters".
        const std::vector<std::pair<std::vector<const char*>, const char*>> compound = {
            {{"square meters", "square metres", "square meter"}, "m²"},
            {{"square feet", "square foot"}, "ft²"},
            {{"square kilometers", "square kilometres"}, "km²"},
            {{"square yards", "square yard"}, "sq yd"},
            {{"square miles", "square mile"}, "sq mi"},
            {{"cubic meters", "cubic metres", "cubic meter"}, "m³"},
            {{"cubic centimeters", "cubic centimetres"}, "cm³"},
            {{"cubic feet", "cubic foot"}, "ft³"},
            {{"kilometers per hour", "kilometres per hour"}, "km/h"},
            {{"miles per hour"}, "mph"},
            {{"meters per second", "metres per second"}, "m/s"},
            {{"feet per second"}, "ft/s"},
            {{"revolutions per minute"}, "RPM"},
            {{"beats per minute"}, "BPM"},
            {{"liters per minute", "litres per minute"}, "L/min"},
            {{"degrees celsius"}, "°C"},
            {{"degrees fahrenheit"}, "°F"},
        };
        // Plural before singular. A singular unit keeps a singular
        // abbreviation ("1 pound" -> "1 lb").
        const std::vector<std::pair<std::vector<const char*>, const char*>> simple = {
            {{"kilometers", "kilometer"}, "km"},
            {{"centimeters", "centimeter"}, "cm"},
            {{"millimeters", "millimeter"}, "mm"},
            {{"meters", "meter"}, "m"},
            {{"miles", "mile"}, "mi"},
            {{"inches", "inch"}, "in"},
            {{"feet", "foot"}, "ft"},
            {{"kilograms", "kilogram"}, "kg"},
            {{"milligrams", "milligram"}, "mg"},
            {{"grams", "gram"}, "g"},
            {{"pounds"}, "lbs"},
            {{"pound"}, "lb"},
            {{"ounces", "ounce"}, "oz"},
            {{"liters", "liter", "litres", "litre"}, "L"},
            {{"milliliters", "milliliter", "millilitres", "millilitre"}, "mL"},
            {{"gallons", "gallon"}, "gal"},
            {{"kilowatts", "kilowatt"}, "kW"},
            {{"megawatts", "megawatt"}, "MW"},
            {{"gigawatts", "gigawatt"}, "GW"},
            {{"watts", "watt"}, "W"},
            {{"horsepower"}, "HP"},
            {{"megahertz"}, "MHz"},
            {{"gigahertz"}, "GHz"},
            {{"kilohertz"}, "kHz"},
            {{"hertz"}, "Hz"},
            {{"terabytes", "terabyte"}, "TB"},
            {{"gigabytes", "gigabyte"}, "GB"},
            {{"megabytes", "megabyte"}, "MB"},
            {{"kilobytes", "kilobyte"}, "KB"},
            {{"atmospheres", "atmosphere"}, "atm"},
            {{"yards", "yard"}, "yd"},
            {{"nautical miles", "nautical mile"}, "nmi"},
            {{"knots", "knot"}, "kn"},
            {{"acres", "acre"}, "ac"},
            {{"hectares", "hectare"}, "ha"},
            {{"pascals", "pascal"}, "Pa"},
            {{"joules", "joule"}, "J"},
            {{"newtons", "newton"}, "N"},
            {{"volts", "volt"}, "V"},
            {{"amperes", "ampere"}, "A"},
            {{"ohms", "ohm"}, "Ω"},
            {{"decibels", "decibel"}, "dB"},
            {{"calories", "calorie"}, "cal"},
            {{"kilocalories", "kilocalorie"}, "kcal"},
            {{"milliseconds", "millisecond"}, "ms"},
        };
        // A phrase for which amountPattern gives no pattern is skipped. The abbreviation is
        // escaped so that it enters the replacement as plain text, while $1 stays a reference to
        // the amount.
        std::vector<PatternReplacement> list;
        // Compound goes into the list first. If a simple pattern ran earlier, "5 kilometers per
        // hour" would turn into "5 km per hour" and the "km/h" pattern would find nothing.
        for (const auto* table : {&compound, &simple})
            for (const auto& [phrases, abbreviation] : *table)
                for (const char* phrase : phrases)
                    if (auto p = detail::amountPattern(phrase, "$1 " + Regex::escapeTemplate(abbreviation)))
                        list.push_back(std::move(*p));
        return list;
    }();
    return detail::applyPatterns(text, patterns);
}

}  // namespace vocalet::spoken
