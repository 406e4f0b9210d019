// Spoken phone numbers and cardinal numbers.
#include <fmt/format.h>

#include "base/unicode.h"
#include "text/spoken_common.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {

using detail::Word;

namespace {

std::optional<char> phoneDigit(const std::string& lower) {
    static const std::unordered_map<std::string, char> table = {
        {"zero", '0'}, {"oh", '0'},   {"o", '0'},     {"one", '1'},  {"two", '2'},   {"three", '3'},
        {"four", '4'}, {"five", '5'}, {"six", '6'},   {"seven", '7'}, {"eight", '8'}, {"nine", '9'},
    };
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<int> singleDigitValue(const std::string& lower) {
    auto v = detail::numberWordValue(lower);
    if (v && *v >= 0 && *v <= 9) return v;
    return std::nullopt;
}

// A digit after "point": "three point o five" reads the "o" as zero, as the
// clock and phone steps do.
std::optional<int> decimalDigitValue(const std::string& lower) {
    if (lower == "o") return 0;
    return singleDigitValue(lower);
}

// "thousand", "million", "lakh", "crore", "billion" ...: a multiplier a decimal
// can stand before ("1.5 million"); "hundred" is none.
bool isScaleWord(const std::string& lower) {
    auto m = detail::multiplierValue(lower);
    return m && *m >= 1000;
}

// The run starting at word i is a scale word counted by a word of quantity before
// it: "few hundred", "several thousand", "couple of hundred".
bool countedByAWordOfQuantity(const std::vector<Word>& words, size_t i) {
    if (i == 0 || !detail::multiplierValue(words[i].lower)) return false;
    const Word& before = words[i - 1];
    if (!before.clean()) return false;
    if (detail::isQuantityWord(before.lower)) return true;
    return before.lower == "of" && i > 1 && words[i - 2].clean() && words[i - 2].lower == "couple";
}

bool isDigitGroup(const std::string& bare) {
    if (bare.empty()) return false;
    for (char c : bare)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string convertPhoneNumbers(const std::string& text) {
    const std::vector<Word> words = detail::splitWords(text);
    const size_t n = words.size();
    if (n < 7) return text;

    std::vector<std::string> out;
    out.reserve(n);
    // The digits of the run starting at word `start`, and the last word taken
    // (n when none): a digit word adds its digit, "double"/"triple" before a
    // digit word add it two or three times, and a word with trailing
    // punctuation ends the run after itself, so its punctuation is kept.
    auto digitRun = [&](size_t start) {
        std::string digits;
        size_t last = n;
        size_t j = start;
        while (j < n) {
            const Word& w = words[j];
            if (auto d = phoneDigit(w.lower)) {
                digits.push_back(*d);
                last = j++;
                if (!w.clean()) break;
                continue;
            }
            if ((w.lower == "double" || w.lower == "triple") && w.clean() && j + 1 < n) {
                if (auto d = phoneDigit(words[j + 1].lower)) {
                    digits.append(w.lower == "double" ? 2 : 3, *d);
                    last = j + 1;
                    j += 2;
                    if (!words[last].clean()) break;
                    continue;
                }
            }
            break;
        }
        return std::pair{digits, last};
    };
    auto isPhoneLength = [](const std::string& digits) { return digits.size() == 7 || digits.size() == 10; };
    auto format = [](const std::string& digits) {
        return digits.size() == 10 ? digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6)
                                   : digits.substr(0, 3) + "-" + digits.substr(3);
    };

    // A run is grouped only as a whole: a run of any other length than a phone
    // number's (eight digits, twelve, a number with a digit too many) stays in
    // words as spoken, rather than some of its digits becoming a phone number and
    // the rest staying words.
    size_t i = 0;
    while (i < n) {
        if (toLower(words[i].text) == "plus" && i + 1 < n) {
            // A country code of one to three digit words, chosen so that the
            // digits after it form a phone number ("plus one" + ten digits is
            // +1). A digit word with punctuation is never part of the code.
            std::string code;
            bool written = false;
            for (size_t j = i + 1; j < n && code.size() < 3 && words[j].clean(); ++j) {
                auto d = phoneDigit(words[j].lower);
                if (!d) break;
                code.push_back(*d);
                auto [digits, last] = digitRun(j + 1);
                if (last != n && isPhoneLength(digits)) {
                    out.push_back("+" + code + " " + format(digits) + words[last].punct);
                    i = last + 1;
                    written = true;
                    break;
                }
            }
            if (written) continue;
            // No code length leaves a phone number: "plus" stays, and the digits
            // after it are a run of their own.
            out.push_back(words[i].text);
            ++i;
            continue;
        }
        auto [digits, last] = digitRun(i);
        if (last == n) {
            out.push_back(words[i].text);
            ++i;
        } else if (isPhoneLength(digits)) {
            out.push_back(format(digits) + words[last].punct);
            i = last + 1;
        } else {
            for (; i <= last; ++i) out.push_back(words[i].text);
        }
    }
    return detail::joinWords(out);
}

std::optional<int64_t> evaluateNumberTokens(const std::vector<NumberToken>& tokens) {
    int64_t total = 0, group = 0, lastMultiplier = 0;
    for (const auto& t : tokens) {
        if (!t.isMultiplier) {
            if (__builtin_add_overflow(group, t.value, &group)) return std::nullopt;
            continue;
        }
        const int64_t m = t.value;
        if (group == 0 && total == 0 && lastMultiplier == 0) {
            total = m;
            lastMultiplier = m;
        } else if (m > lastMultiplier) {
            int64_t sum = 0;
            if (__builtin_add_overflow(total, group, &sum) || __builtin_mul_overflow(sum, m, &total))
                return std::nullopt;
            group = 0;
            lastMultiplier = m;
        } else {
            if (__builtin_mul_overflow(group, m, &group)) return std::nullopt;
            if (m >= 1000) {
                if (__builtin_add_overflow(total, group, &total)) return std::nullopt;
                group = 0;
            }
        }
    }
    int64_t value = 0;
    if (__builtin_add_overflow(total, group, &value)) return std::nullopt;
    return value;
}

bool isCompoundNumberWord(std::string_view word) { return detail::compoundNumberValue(word).has_value(); }

namespace detail {

std::optional<ParsedNumber> parseNumberAt(const std::vector<Word>& words, size_t start) {
    const size_t n = words.size();
    std::vector<NumberToken> tokens;
    bool andAllowed = false;
    std::string lastPunct;
    size_t end = start;  // one past the last word taken into a token
    size_t i = start;
    auto previousIsMultiplier = [&] { return !tokens.empty() && tokens.back().isMultiplier; };
    bool hundredInGroup = false;       // "hundred" taken since the last larger scale word
    std::optional<int64_t> lastScale;  // the last scale word of a thousand or more

    while (i < n) {
        const Word& w = words[i];
        const std::string& b = w.lower;
        const bool isLast = i + 1 == n;

        if (b.find('-') != std::string::npos) {
            auto value = compoundNumberValue(b);
            if (!value || !(tokens.empty() || previousIsMultiplier())) break;
            tokens.push_back({*value, false});
            lastPunct = w.punct;
            end = ++i;
            if (!w.clean()) break;
            continue;
        }

        if (b == "and") {
            // "and" joins only after a multiplier, and only when a number part
            // follows that is then actually taken; otherwise it stays a word.
            if (!andAllowed || isLast || !w.clean()) break;
            const std::string& next = words[i + 1].lower;
            if (!numberWordValue(next) && !multiplierValue(next) && !compoundNumberValue(next)) break;
            ++i;
            continue;
        }

        // A zero said as "o" or "oh" after a multiplier, before the last digit:
        // "two hundred o five" is 205, "one thousand o one" 1001. Before anything else
        // the zero ends the number, and the words after it decide whether the whole
        // run stays in words.
        if ((b == "o" || b == "oh") && previousIsMultiplier()) {
            if (!w.clean() || isLast) break;
            const Word& digit = words[i + 1];
            auto v = numberWordValue(digit.lower);
            if (!v || *v < 1 || *v > 9) break;
            tokens.push_back({*v, false});
            lastPunct = digit.punct;
            i += 2;
            end = i;
            break;
        }

        if (b == "point") {
            if (!tokens.empty() && !isLast && w.clean() && decimalDigitValue(words[i + 1].lower)) {
                auto integer = evaluateNumberTokens(tokens);
                if (!integer) return std::nullopt;
                std::string digits;
                size_t j = i + 1;
                std::string punct;
                while (j < n) {
                    auto d = decimalDigitValue(words[j].lower);
                    if (!d) break;
                    digits.push_back(static_cast<char>('0' + *d));
                    punct = words[j].punct;
                    ++j;
                    if (!words[j - 1].clean()) break;
                    // Another "point" and digits: a version ("three point three point
                    // four" -> "3.3.4"). A "point" with no digit after it says the
                    // phrase again ("at one point one point we"): no number.
                    if (j < n && words[j].lower == "point") {
                        if (!words[j].clean() || j + 1 == n || !decimalDigitValue(words[j + 1].lower))
                            return std::nullopt;
                        digits.push_back('.');
                        ++j;
                    }
                }
                return ParsedNumber{fmt::format("{}.{}", *integer, digits), j - start, punct};
            }
            break;
        }

        if (auto v = numberWordValue(b)) {
            if (!tokens.empty() && !previousIsMultiplier()) {
                const int64_t prev = tokens.back().value;
                const bool tens = prev >= 20 && prev <= 90 && prev % 10 == 0;
                if (!(tens && *v >= 1 && *v <= 9)) break;
            }
            tokens.push_back({*v, false});
            lastPunct = w.punct;
            end = ++i;
            if (!w.clean()) break;
            continue;
        }

        if (auto m = multiplierValue(b)) {
            if (tokens.empty() && *m > 1000) break;
            // A second "hundred" in one group, or the same scale again ("two hundred two
            // hundred", "two thousand three thousand"), begins another number: one
            // number said twice is never summed.
            if (*m == 100 ? hundredInGroup : (lastScale && *m == *lastScale)) break;
            if (*m == 100) {
                hundredInGroup = true;
            } else {
                lastScale = *m;
                hundredInGroup = false;
            }
            tokens.push_back({*m, true});
            lastPunct = w.punct;
            end = ++i;
            if (!w.clean()) break;
            andAllowed = true;
            continue;
        }
        break;
    }

    const bool enough = tokens.size() >= 2 || (tokens.size() == 1 && tokens[0].isMultiplier);
    if (!enough) return std::nullopt;
    auto value = evaluateNumberTokens(tokens);
    if (!value) return std::nullopt;  // too large to write: the words stay
    return ParsedNumber{fmt::format("{}", *value), end - start, lastPunct};
}

}  // namespace detail

std::optional<ParsedNumber> parseNumber(const std::vector<std::string>& words, size_t start) {
    if (start >= words.size()) return std::nullopt;
    std::vector<Word> parsed;
    parsed.reserve(words.size() - start);
    // Only the words from start on matter; keep indices relative to start.
    for (size_t i = start; i < words.size(); ++i) parsed.push_back(detail::makeWord(words[i]));
    return detail::parseNumberAt(parsed, 0);
}

std::string convertNumberWords(const std::string& text) {
    const std::vector<Word> words = detail::splitWords(text);
    const size_t n = words.size();
    if (n == 0) return text;

    std::vector<std::string> out;
    out.reserve(n);
    // True when the word just before i was left as it was and belongs to a
    // number run (a number word, compound or multiplier without trailing
    // punctuation): a number parsed right after it would half-convert the run.
    bool afterRunWord = false;
    // After "point" and one or more zeros said as "o" or "oh": a decimal without its
    // whole part, which stays in words.
    bool afterPointZero = false;
    bool previousWasPoint = false;
    size_t i = 0;
    while (i < n) {
        if (auto r = detail::parseNumberAt(words, i)) {
            const bool pointZero = afterPointZero;
            afterPointZero = previousWasPoint = false;
            const size_t next = i + r->wordCount;
            const Word& lastTaken = words[next - 1];
            // The number stopped at a number word it could not take: the run
            // as a whole is no number ("twenty five six").
            // So does a number followed by a zero that goes on with more number words
            // ("two hundred o twenty five", "twenty five o six").
            const bool zeroGoesOn = next + 1 < n && words[next].clean() &&
                                    (words[next].lower == "o" || words[next].lower == "oh") &&
                                    detail::isNumberRunWord(words[next + 1].lower);
            const bool runGoesOn =
                lastTaken.clean() && next < n && (detail::isNumberRunWord(words[next].lower) || zeroGoesOn);
            // "point twenty five" without a whole part stays in words as a whole;
            // after digits ("3 point twenty five") the unit step joins the two.
            // "a few hundred", "several thousand": an amount no number says, which
            // stays in words whole.
            const bool approximate = countedByAWordOfQuantity(words, i);
            const bool afterPoint = pointZero ||
                                    (i > 0 && words[i - 1].lower == "point" && words[i - 1].clean() &&
                                     !(i > 1 && words[i - 2].clean() && isDigitGroup(words[i - 2].bare)));
            // A cardinal that runs into an ordinal word is one ordinal:
            // "one hundred twenty first" -> "121st", "two hundred fifth" -> "205th",
            // and after a multiplier also across "and": "one hundred and fifth" -> "105th".
            if (!afterRunWord && !afterPoint && !runGoesOn && !approximate && lastTaken.clean() && next < n &&
                r->text.find('.') == std::string::npos) {
                const auto multiplier = detail::multiplierValue(lastTaken.lower);
                size_t at = next;
                if (multiplier && words[next].lower == "and" && words[next].clean() && next + 1 < n) at = next + 1;
                if (auto ordinal = detail::ordinalWordValue(words[at].lower)) {
                    const auto tens = detail::numberWordValue(lastTaken.lower);
                    const bool fits = (multiplier && ordinal->value < *multiplier) ||
                                      (!multiplier && tens && *tens >= 20 && *tens % 10 == 0 && ordinal->value <= 9 &&
                                       words[at].lower.find('-') == std::string::npos);
                    int64_t value = 0;
                    if (fits && !__builtin_add_overflow(std::stoll(r->text), int64_t{ordinal->value}, &value)) {
                        out.push_back(fmt::format("{}{}{}", value, detail::ordinalSuffix(value), words[at].punct));
                        afterRunWord = false;
                        i = at + 1;
                        continue;
                    }
                }
            }
            // A decimal before a scale word keeps the scale as a word, as prose writes
            // it: "three point two million" -> "3.2 million". A number run that goes on
            // after the scale word ("one point five million two") forms no number.
            if (!afterRunWord && !afterPoint && !approximate && lastTaken.clean() && next < n &&
                r->text.find('.') != std::string::npos && isScaleWord(words[next].lower) &&
                !(words[next].clean() && next + 1 < n && detail::isNumberRunWord(words[next + 1].lower))) {
                out.push_back(r->text + " " + words[next].text);
                afterRunWord = false;
                i = next + 1;
                continue;
            }
            if (afterRunWord || runGoesOn || afterPoint || approximate) {
                for (size_t k = i; k < next; ++k) out.push_back(words[k].text);
                afterRunWord = lastTaken.clean() && detail::isNumberRunWord(lastTaken.lower);
            } else {
                out.push_back(r->text + r->trailingPunctuation);
                afterRunWord = false;
            }
            i = next;
            continue;
        }
        out.push_back(words[i].text);
        // A zero said as "o" or "oh" after a number word or a decimal point goes on
        // with the run ("one o twenty five", "point o twenty five"): what follows it is
        // part of the same run and is not written in digits on its own.
        const bool zero = words[i].clean() && (words[i].lower == "o" || words[i].lower == "oh");
        const bool point = words[i].clean() && words[i].lower == "point";
        if (!(zero && (afterRunWord || afterPointZero || previousWasPoint))) {
            afterRunWord = words[i].clean() && detail::isNumberRunWord(words[i].lower);
            afterPointZero = false;
        } else if (previousWasPoint) {
            afterPointZero = true;
        }
        previousWasPoint = point;
        ++i;
    }
    return detail::joinWords(out);
}

}  // namespace vocalet::spoken
