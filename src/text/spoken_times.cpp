// Spoken clock times, day suffixes and dates.
#include <fmt/format.h>

#include "base/regex.h"
#include "base/unicode.h"
#include "text/spoken_common.h"
#include "text/spoken_forms.h"

namespace vocalet::spoken {

using detail::Word;

namespace {

std::optional<int> hourValue(const std::string& lower) {
    static const std::unordered_map<std::string, int> table = {
        {"one", 1}, {"two", 2},   {"three", 3}, {"four", 4},    {"five", 5},    {"six", 6},
        {"seven", 7}, {"eight", 8}, {"nine", 9}, {"ten", 10},   {"eleven", 11}, {"twelve", 12},
    };
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

std::optional<int> minuteValue(const std::string& lower) {
    static const std::unordered_map<std::string, int> table = {
        {"oh", 0},        {"o", 0},          {"one", 1},       {"two", 2},        {"three", 3},
        {"four", 4},      {"five", 5},       {"six", 6},       {"seven", 7},      {"eight", 8},
        {"nine", 9},      {"ten", 10},       {"eleven", 11},   {"twelve", 12},    {"thirteen", 13},
        {"fourteen", 14}, {"fifteen", 15},   {"sixteen", 16},  {"seventeen", 17}, {"eighteen", 18},
        {"nineteen", 19}, {"twenty", 20},    {"thirty", 30},   {"forty", 40},     {"fifty", 50},
    };
    auto it = table.find(lower);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool isMinuteTensWord(const std::string& lower) {
    return lower == "twenty" || lower == "thirty" || lower == "forty" || lower == "fifty";
}

const std::unordered_set<std::string>& timePrepositions() {
    static const std::unordered_set<std::string> set = {"at",   "by",    "until",  "before", "after",
                                                         "from", "since", "around", "about"};
    return set;
}

std::string formatTime(int hour, int minute) { return fmt::format("{}:{:02d}", hour, minute); }

int hourBefore(int hour) { return hour == 1 ? 12 : hour - 1; }

std::string trimHorizontal(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

std::vector<std::string> textsOf(const std::vector<Word>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

// One converted time: the words it used (from the phrase's first word) and the
// text written in their place.
struct TimeMatch {
    size_t wordCount;
    std::string text;
};

}  // namespace

namespace detail {

std::optional<AmPm> parseAmPmAt(const std::vector<Word>& words, size_t index) {
    if (index >= words.size()) return std::nullopt;
    const Word& w = words[index];
    static const std::unordered_map<std::string, std::string> markers = {
        {"am", "AM"}, {"a.m.", "AM"}, {"a.m", "AM"}, {"pm", "PM"}, {"p.m.", "PM"}, {"p.m", "PM"},
    };
    if (auto it = markers.find(w.lower); it != markers.end()) {
        // "which one am I": the verb of a question, not a time of day.
        if (w.lower == "am" && w.clean() && index + 1 < words.size() && words[index + 1].lower == "i")
            return std::nullopt;
        return AmPm{it->second, 1};
    }
    if ((w.lower == "a" || w.lower == "p") && w.clean() && index + 1 < words.size() &&
        words[index + 1].lower == "m")
        return AmPm{w.lower == "a" ? "AM" : "PM", 2};
    return std::nullopt;
}

}  // namespace detail

std::optional<AmPm> parseAmPm(const std::vector<std::string>& words, size_t index) {
    if (index >= words.size()) return std::nullopt;
    std::vector<Word> parsed;
    for (size_t i = index; i < words.size() && i < index + 2; ++i) parsed.push_back(detail::makeWord(words[i]));
    return detail::parseAmPmAt(parsed, 0);
}

std::string convertTimes(const std::string& text) {
    const std::vector<Word> words = detail::splitWords(text);
    const size_t n = words.size();
    if (n < 2) {
        const std::string t = toLower(trimHorizontal(text));
        if (t == "noon") return "12:00 PM";
        if (t == "midnight") return "12:00 AM";
        return text;
    }

    std::vector<std::string> out;
    out.reserve(n);

    // Writes the time whose spoken words end at word `last`, with the AM/PM
    // marker that follows it when there is one. The trailing punctuation of the
    // last word used (the marker's, when it was taken) follows the time; a
    // marker is only looked for when no punctuation separates it from the time.
    // A time never takes the start of a longer run ("at nine one one", "at five
    // five five one two three four five"): when another digit or number word follows
    // its last word, the run stays whole in words.
    auto finish = [&](size_t first, size_t last, const std::string& time) -> std::optional<TimeMatch> {
        if (words[last].clean() && last + 1 < n && detail::isRunWord(words[last + 1].lower) &&
            detail::isRunWord(words[last].lower))
            return std::nullopt;
        std::optional<AmPm> marker;
        if (words[last].clean()) marker = detail::parseAmPmAt(words, last + 1);
        std::string written = time;
        if (marker) {
            written += " " + marker->marker;
            last += marker->wordCount;
        }
        written += words[last].punct;
        return TimeMatch{last + 1 - first, written};
    };
    // True when words first..last-1 carry no trailing punctuation, so that a
    // phrase over first..last loses none.
    auto joined = [&](size_t first, size_t last) {
        for (size_t k = first; k < last; ++k)
            if (!words[k].clean()) return false;
        return true;
    };

    // True when word i goes on a run of number words or a decimal left in words
    // before it ("one two three four five six seven eight pm", "point five o six
    // pm", "five oh six seven pm"): a time read from word i would take the end of
    // the run and leave the rest in words.
    const std::vector<size_t> zerosStart = detail::zerosBefore(words);
    auto continuesARun = [&](size_t i) {
        const size_t k = zerosStart[i];
        const bool zeros = k < i;
        if (k == 0 || !words[k - 1].clean()) return false;
        const std::string& before = words[k - 1].lower;
        return before == "point" || (detail::isRunWord(before) && (zeros || detail::isNumberRunWord(words[i].lower)));
    };

    size_t i = 0;
    while (i < n) {
        const Word& w = words[i];
        const std::string& b = w.lower;
        std::optional<TimeMatch> match;
        if (continuesARun(i)) {
            out.push_back(w.text);
            ++i;
            continue;
        }

        if (b == "noon" || b == "midnight") {
            match = TimeMatch{1, (b == "noon" ? "12:00 PM" : "12:00 AM") + w.punct};
        } else if ((b == "quarter" || b == "half") && i + 2 < n) {
            const std::string& rel = words[i + 1].lower;
            auto h = hourValue(words[i + 2].lower);
            if (h && joined(i, i + 2)) {
                if (rel == "past") {
                    match = finish(i, i + 2, formatTime(*h, b == "quarter" ? 15 : 30));
                } else if (b == "quarter" && (rel == "to" || rel == "till")) {
                    match = finish(i, i + 2, formatTime(hourBefore(*h), 45));
                }
            }
            // "a quarter past three": the article belongs to the phrase.
            if (match && b == "quarter" && !out.empty() && toLower(out.back()) == "a") out.pop_back();
        } else if (auto m = minuteValue(b); m && *m >= 1 && *m <= 30 && i + 3 < n) {
            static const std::unordered_set<std::string> minuteUnits = {"minutes", "minute", "mins", "min"};
            static const std::unordered_set<std::string> before = {"to", "till", "before"};
            auto h = hourValue(words[i + 3].lower);
            if (minuteUnits.count(words[i + 1].lower) && before.count(words[i + 2].lower) && h && joined(i, i + 3))
                match = finish(i, i + 3, formatTime(hourBefore(*h), 60 - *m));
        }

        // "ten to eleven pm": minutes before an hour, said the way "a quarter to
        // four" is. Only with a marker, so "from ten to eleven" stays a range.
        static const std::unordered_set<std::string> rangeWords = {"from", "between"};
        if (!match && (b == "five" || b == "ten" || b == "twenty") && i + 3 < n && joined(i, i + 2) &&
            (words[i + 1].lower == "to" || words[i + 1].lower == "till") &&
            !detail::lastWordIsIn(out, rangeWords)) {
            auto h = hourValue(words[i + 2].lower);
            if (h && words[i + 2].clean() && detail::parseAmPmAt(words, i + 3))
                match = finish(i, i + 2, formatTime(hourBefore(*h), 60 - *minuteValue(b)));
        }

        if (!match && i + 1 < n && w.clean()) {
            if (auto h = hourValue(b)) {
                const Word& next = words[i + 1];
                const std::string& nb = next.lower;
                const bool afterPreposition = detail::lastWordIsIn(out, timePrepositions());
                if (nb == "o'clock" || nb == "oclock") {
                    match = finish(i, i + 1, formatTime(*h, 0));
                } else if (nb == "o" && i + 2 < n && words[i + 2].lower == "clock" && next.clean()) {
                    match = finish(i, i + 2, formatTime(*h, 0));
                }
                if (!match && (nb == "oh" || nb == "o") && i + 2 < n && next.clean()) {
                    auto d = hourValue(words[i + 2].lower);
                    if (d && *d <= 9) {
                        const bool marker = words[i + 2].clean() && detail::parseAmPmAt(words, i + 3);
                        if (marker || afterPreposition) match = finish(i, i + 2, fmt::format("{}:0{}", *h, *d));
                    }
                }
                if (!match) {
                    if (auto m = minuteValue(nb)) {
                        int minutes = *m;
                        size_t last = i + 1;
                        if (isMinuteTensWord(nb) && i + 2 < n && next.clean()) {
                            auto unit = minuteValue(words[i + 2].lower);
                            if (unit && *unit >= 1 && *unit <= 9) {
                                minutes += *unit;
                                last = i + 2;
                            }
                        }
                        // The same digit said twice ("at one one point") is a word said
                        // again, not a time with a zero nobody said.
                        const bool saidAgain = last == i + 1 && minutes <= 9 && nb == b;
                        const bool marker = words[last].clean() && detail::parseAmPmAt(words, last + 1);
                        if ((marker || afterPreposition) && !saidAgain) match = finish(i, last, formatTime(*h, minutes));
                    }
                }
                if (!match) {
                    if (auto marker = detail::parseAmPmAt(words, i + 1)) {
                        const size_t last = i + marker->wordCount;
                        match = TimeMatch{1 + marker->wordCount,
                                          formatTime(*h, 0) + " " + marker->marker + words[last].punct};
                    }
                }
            }
        }

        if (match) {
            out.push_back(std::move(match->text));
            i += match->wordCount;
        } else {
            out.push_back(w.text);
            ++i;
        }
    }
    return detail::joinWords(out);
}

std::string addDaySuffixes(const std::string& text) {
    std::vector<Word> words = detail::splitWords(text);
    if (words.size() < 2) return text;
    std::vector<std::string> out = textsOf(words);
    for (size_t i = 0; i < words.size(); ++i) {
        auto day = detail::parseDecimalInteger(words[i].bare);
        if (!day || *day < 1 || *day > 31) continue;
        const bool monthBefore = i > 0 && detail::isMonthName(words[i - 1].lower);
        const bool monthAfter = i + 1 < words.size() && detail::isMonthName(words[i + 1].lower);
        if (!monthBefore && !monthAfter) continue;
        const int d = *day;
        const char* suffix = "th";
        if (d < 11 || d > 13) {
            if (d % 10 == 1) suffix = "st";
            else if (d % 10 == 2) suffix = "nd";
            else if (d % 10 == 3) suffix = "rd";
        }
        out[i] = fmt::format("{}{}{}", d, suffix, words[i].punct);
    }
    return detail::joinWords(out);
}

std::string formatDates(const std::string& text) {
    static const Regex dayOrdinal("^(\\d{1,2})(st|nd|rd|th)$", Regex::CaseInsensitive);
    std::vector<Word> words = detail::splitWords(text);
    if (words.size() < 2) return text;
    if (words.size() == 2) return detail::joinWords(words);

    auto isDayOrdinal = [&](const Word& w) { return dayOrdinal.search(w.bare); };
    auto isDay = [&](const Word& w) {
        if (isDayOrdinal(w)) return true;
        auto v = detail::parseDecimalInteger(w.bare);
        return v && *v >= 1 && *v <= 31;
    };

    // "on the 3rd of March" -> "on 3rd of March". A "the" with punctuation of
    // its own is not dropped, so no punctuation is lost.
    for (size_t i = 0; i + 2 < words.size();) {
        if (words[i].lower == "the" && words[i].clean() && isDayOrdinal(words[i + 1]) && words[i + 2].lower == "of" &&
            i + 3 < words.size() && detail::isMonthNameOrAbbreviation(words[i + 3].lower)) {
            words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }

    // "March 3rd 2024" -> "March 3rd, 2024". A middle word that already ends in
    // punctuation ("3rd." closing a sentence) is left as it is.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        const Word& w0 = words[i];
        Word& w1 = words[i + 1];
        const Word& w2 = words[i + 2];
        auto year = detail::parseDecimalInteger(w2.bare);
        if (!year || *year < 1900 || *year > 2099) continue;
        const bool monthFirst = detail::isMonthNameOrAbbreviation(w0.lower) && isDay(w1);
        const bool dayFirst = isDay(w0) && detail::isMonthNameOrAbbreviation(w1.lower);
        if ((monthFirst || dayFirst) && w1.clean()) {
            w1.punct.push_back(',');
            w1.text.push_back(',');
        }
    }
    return detail::joinWords(words);
}

}  // namespace vocalet::spoken
