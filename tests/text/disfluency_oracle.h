#pragma once
// A property check of the text pipeline: clean dictations written the way the
// recogniser writes them (capitals, commas, a final full stop; numbers, times,
// dates and amounts in words), each with one disfluency put in at a chosen place:
// a filler with its commas, a word or a phrase said twice, or the cut-off start of
// a word. The pipeline's text for the disfluent dictation must be its text for the
// clean one, punctuation and capitals included. Shared by the seeded test and the
// text fuzz target; it needs nothing but the text library.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dictation_oracle.h"
#include "text/spoken_common.h"
#include "text/text_processor.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet::disfluency {

using oracle::Dice;

struct Word {
    std::string text;      // as written in the clean dictation, with its punctuation
    bool proper = false;   // a capital of its own ("I", a name, a month): never lower-cased
    bool numeric = false;  // part of a spoken number, time, date, amount or phone number
    bool inList = false;   // an item of a list or the words between its items ("John, Mary, and Sue")
};

enum class Kind { filler, repeat, cutOff };

inline const char* kindName(Kind k) {
    switch (k) {
        case Kind::filler: return "filler";
        case Kind::repeat: return "repeat";
        default: return "cut-off";
    }
}

// One disfluent form of a dictation. `clean` holds the texts whose output it may
// give: the clean dictation and, where a filler put between commas stands where the
// clean text has none, the text with a comma there ("I think, um, we" may give "I
// think, we": the written forms cannot tell that comma from one that separates two
// items, "John, um, Mary"). A comma of the clean text at the filler's place must stay.
struct Variant {
    Kind kind;
    std::string form;  // which written form, for the report
    bool inNumber = false;
    std::string spoken;
    std::vector<std::string> clean;
};

namespace detail {

inline std::string bare(const std::string& w) { return std::string(stripTrailingPunctuation(w).first); }
inline std::string trailing(const std::string& w) { return std::string(stripTrailingPunctuation(w).second); }
inline bool endsSentence(const std::string& w) { return trailing(w).find_first_of(".!?") != std::string::npos; }

inline std::string upperFirst(std::string s) {
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}
inline std::string lowerFirst(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// A word that says a number ("five", "millions", "twenty-one", "5"): said twice, it is
// what was said.
inline bool isNumberWord(const std::string& word) {
    const std::string n = oracle::detail::normalise(word);
    return oracle::detail::isNumeric(n) || spoken::detail::isNumberRunWord(n);
}

inline const std::unordered_set<std::string>& properWords() {
    static const std::unordered_set<std::string> w = {"I",      "Sarah", "David", "John",    "Maria",  "Friday",
                                                      "Monday", "Tuesday", "March", "June",  "July",   "May",
                                                      "London", "Paris", "Anna",  "Peter", "Mary",   "Sue",
                                                      "Berlin", "Rome",  "Madrid", "Oslo"};
    return w;
}

// Appends the words of `text`; the first word of a sentence is capitalised later.
inline void add(std::vector<Word>& out, const std::string& text, bool numeric = false) {
    for (const auto& w : splitWords(text))
        out.push_back({w, properWords().count(bare(w)) > 0, numeric || isNumberWord(w)});
}

template <class T>
const T& pick(Dice& dice, const std::vector<T>& list) {
    return dice.pick(list);
}

using List = std::vector<std::string>;

inline std::string amount(Dice& dice) {
    static const List a = {"sixty five", "twenty",      "two hundred",   "two hundred and fifty",
                           "three thousand", "forty nine", "one hundred twenty", "seven",
                           "eighty", "twelve hundred", "ninety nine", "four hundred thirty"};
    return pick(dice, a);
}

inline std::string cardinal(Dice& dice) {
    static const List c = {"sixty five",
                           "two hundred",
                           "two hundred and fifty",
                           "seventy one thousand seven hundred twenty eight",
                           "three thousand",
                           "twelve hundred",
                           "two thousand eight",
                           "forty two",
                           "one million",
                           "five hundred and six",
                           "nine thousand four hundred",
                           "thirty three"};
    return pick(dice, c);
}

// A list of two to four names, places, things or numbers, joined by "and" or "or",
// with or without a comma before it: "John, Mary, and Sue", "three, seven or nine".
inline void list(std::vector<Word>& out, const std::string& kind, Dice& dice) {
    static const List names = {"John", "Mary", "Sue", "Sarah", "David", "Anna", "Peter", "Maria"};
    static const List places = {"Paris", "London", "Berlin", "Rome", "Madrid", "Oslo"};
    static const List things = {"eggs", "milk", "bread", "apples", "rice", "coffee", "butter", "cheese"};
    static const List numbers = {"three", "seven", "nine", "twelve", "five", "forty", "eighteen", "two"};
    const List& all = kind == "names" ? names : kind == "places" ? places : kind == "things" ? things : numbers;
    const size_t count = 2 + dice.below(3);
    // Each item drawn from those not drawn yet: a die that gives the same number every
    // time (the fuzz target's, once its input has run out) still ends the list.
    std::vector<std::string> pool(all.begin(), all.end()), items;
    while (items.size() < count) {
        const size_t at = dice.below(pool.size());
        items.push_back(pool[at]);
        pool.erase(pool.begin() + static_cast<long>(at));
    }
    const std::string joiner = dice.chance(70) ? "and" : "or";
    const bool serialComma = count > 2 && dice.chance(50);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) text += i + 1 == count ? (serialComma ? ", " : " ") + joiner + " " : ", ";
        text += items[i];
    }
    const size_t first = out.size();
    add(out, text, kind == "numbers");
    for (size_t k = first; k < out.size(); ++k) out[k].inList = true;
}

// A number slot: its words and whether they are numeric.
inline void slot(std::vector<Word>& out, const std::string& name, Dice& dice) {
    static const List names = {"Sarah", "David", "John", "Maria", "Anna", "Peter"};
    static const List days = {"on Friday", "tomorrow", "next Tuesday", "on Monday morning"};
    static const List currencies = {"dollars", "euros"};
    static const List units = {"kilometers", "miles", "kilograms", "liters", "minutes", "hours", "meters"};
    static const List times = {"at ten thirty",   "at three pm",       "at quarter past four",
                               "at noon",         "at nine oh five",   "at five o'clock",
                               "at seven forty five am", "around eleven fifteen", "by six pm",
                               "at half past two"};
    static const List dates = {"March third", "the fifth of June", "June twenty first", "July fourth",
                               "May second",  "the tenth of March"};
    static const List ordinals = {"second", "third", "twenty first", "fifth", "tenth"};
    static const List phones = {"five five five one two three four", "six five zero five five five one two three four",
                                "eight double oh four two one nine"};
    if (name == "name") return add(out, pick(dice, names));
    if (name == "day") return add(out, pick(dice, days));
    if (name == "money") {
        std::string m = amount(dice) + " " + pick(dice, currencies);
        if (dice.chance(25)) m += " and " + std::string(dice.chance(50) ? "fifty" : "twenty five") + " cents";
        return add(out, m, true);
    }
    if (name == "cardinal") return add(out, cardinal(dice), true);
    if (name == "unit") return add(out, amount(dice) + " " + pick(dice, units), true);
    if (name == "percent") return add(out, amount(dice) + " percent", true);
    if (name == "time") return add(out, pick(dice, times), true);
    if (name == "date") return add(out, pick(dice, dates), true);
    if (name == "ordinal") return add(out, pick(dice, ordinals), true);
    if (name == "phone") return add(out, pick(dice, phones), true);
    if (name == "names" || name == "places" || name == "things" || name == "numbers") return list(out, name, dice);
    add(out, name);
}

// Words of a template: "{slot}" for a slot, other words as they are.
inline void fill(std::vector<Word>& out, const std::string& text, Dice& dice) {
    for (const auto& w : splitWords(text)) {
        if (w.size() > 2 && w.front() == '{') {
            const size_t close = w.find('}');
            slot(out, w.substr(1, close - 1), dice);
            if (close + 1 < w.size()) out.back().text += w.substr(close + 1);
        } else {
            add(out, w);
        }
    }
}

inline std::vector<Word> sentence(Dice& dice) {
    static const List openers = {"So,", "Well,", "Okay,", "Yes,", "Actually,", "Honestly,", "Anyway,", "Now,",
                                 "Sarah,", "Also,"};
    static const List subjects = {"I",        "we",          "you",           "they",       "the team",
                                  "my manager", "our client", "Sarah",        "David",      "the new intern",
                                  "everyone", "my brother",  "the landlord",  "this company"};
    static const List verbs = {
        "should go to the store",          "went to the office",            "need to finish the report",
        "sent the email to {name}",        "will call you back",            "can meet {day}",
        "paid {money} for the tickets",    "ran {unit} this morning",       "have a meeting {time}",
        "booked the flight for {date}",    "ordered {cardinal} units",      "finished the {ordinal} draft",
        "can be reached at {phone}",       "spent {percent} of the budget", "moved the boxes into the garage",
        "forgot the keys at home",         "want to talk about the project", "looked at the numbers again",
        "need {cardinal} more chairs",     "lost {money} on the deal",      "walked {unit} to get there",
        "left the party {time}",           "started the new job on {date}", "came {ordinal} in the race",
        "think we should wait",            "have to pick up the kids",      "really liked the presentation",
        "bought {cardinal} tickets",       "will be there {time}",          "gave the keys to {name}",
        "asked about the contract",        "put the red dish on the table", "turned off the lights",
        "told me about the problem",       "read the whole book in one week", "cleaned the kitchen {day}",
        "invited {names} to the party",    "visited {places} last summer",  "bought {things} at the market",
        "wrote down {numbers} on the board", "will call {names} {day}",       "need {things} for the cake",
    };
    static const List tails = {", but it was closed", ", and then we left", " after lunch",
                               " before the meeting", " again",             " last week",
                               ", so we waited",      " because it was late", " with {name}",
                               ", which was great",   " {day}",             " for {money}"};
    static const List questions = {
        "can you send me the file?",           "did you see the email?",
        "could you call {name} {day}?",        "is the meeting {time}?",
        "do we need {cardinal} chairs?",       "what did {name} say about the budget?",
        "should we leave {time}?",             "where did you put the receipts?",
        "how much did the repair cost?",       "can we move the call to {date}?",
        "should we invite {names}?",           "did you get {things}?",
    };
    std::vector<Word> out;
    if (dice.chance(15)) {
        if (dice.chance(30)) add(out, pick(dice, openers));
        fill(out, pick(dice, questions), dice);
    } else {
        if (dice.chance(30)) add(out, pick(dice, openers));
        add(out, pick(dice, subjects));
        fill(out, pick(dice, verbs), dice);
        if (dice.chance(40)) fill(out, pick(dice, tails), dice);
        const std::string end = dice.chance(92) ? "." : "!";
        out.back().text += end;
    }
    if (!out.empty() && !out.front().proper) out.front().text = upperFirst(out.front().text);
    return out;
}

// No word said twice in a row and no phrase said twice in the clean dictation (a
// restart looks like that), and no short word that the next word begins with.
inline bool plausible(const std::vector<Word>& words) {
    std::vector<std::string> w;
    for (const auto& word : words) w.push_back(oracle::detail::normalise(word.text));
    const size_t n = w.size();
    for (size_t i = 0; i + 1 < n; ++i) {
        if (w[i] == w[i + 1]) return false;
        if (w[i].size() <= 2 && w[i + 1].size() > w[i].size() && w[i + 1].starts_with(w[i])) return false;
    }
    for (size_t i = 0; i + 3 < n; ++i)
        if (w[i] == w[i + 2] && w[i + 1] == w[i + 3]) return false;
    for (size_t i = 0; i + 5 < n; ++i)
        if (w[i] == w[i + 3] && w[i + 1] == w[i + 4] && w[i + 2] == w[i + 5]) return false;
    return true;
}

inline std::string join(const std::vector<Word>& words) {
    std::vector<std::string> t;
    for (const auto& w : words) t.push_back(w.text);
    return joinWords(t);
}

// The first word of a sentence, capitalised only for being first.
inline bool sentenceCapital(const std::vector<Word>& words, size_t k) {
    return !words[k].proper && (k == 0 || endsSentence(words[k - 1].text));
}

inline bool isFunctionWord(const std::string& w) {
    return TextProcessor::functionWords().count(oracle::detail::normalise(w)) > 0;
}

inline bool ordinaryWord(const std::string& b) {
    if (b.size() < 3) return false;
    for (char c : b)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

}  // namespace detail

// A clean dictation of one to three sentences.
inline std::optional<std::vector<Word>> makeDictation(Dice& dice) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<Word> words;
        const size_t sentences = 1 + (dice.chance(35) ? 1 + dice.below(2) : 0);
        for (size_t s = 0; s < sentences; ++s) {
            auto one = detail::sentence(dice);
            words.insert(words.end(), one.begin(), one.end());
        }
        if (detail::plausible(words)) return words;
    }
    return std::nullopt;
}

inline std::string cleanText(const std::vector<Word>& words) { return detail::join(words); }

// Whether `out` is the pipeline's text for the variant's clean dictation, or for one
// of its other clean texts where a comma left over is all that differs: a comma may
// stay, but no word, number or amount may read otherwise ("sixty, um, five units" is
// "65 units", never "sixty, five units").
template <class OutputOf>
bool givesCleanText(const std::string& out, const Variant& v, OutputOf&& outputOf) {
    const std::string clean = outputOf(v.clean.front());
    if (out == clean) return true;
    auto withoutCommas = [](std::string t) {
        std::erase(t, ',');
        return t;
    };
    for (size_t i = 1; i < v.clean.size(); ++i)
        if (out == outputOf(v.clean[i]) && withoutCommas(out) == withoutCommas(clean)) return true;
    return false;
}

// The dictation with a disfluency of `kind` put in before word k (k may be the number
// of words: at the end), or none when that kind has no place there.
inline std::optional<Variant> makeVariant(const std::vector<Word>& clean, size_t k, Kind kind, Dice& dice) {
    using namespace detail;
    const size_t n = clean.size();
    if (k > n) return std::nullopt;
    std::vector<Word> w = clean;
    Variant v{kind, "", false, "", {cleanText(clean)}};
    v.inNumber = k > 0 && k < n && clean[k - 1].numeric && clean[k].numeric;

    if (kind == Kind::filler) {
        static const List fillers = {"uh", "um", "er", "ah", "hmm", "mhm"};
        static const List lastFillers = {"uh", "um", "er", "ah", "hmm", "mhm", "hm", "mm"};
        const bool atStart = k == 0 || endsSentence(w[k - 1].text);
        const bool atEnd = k == n || (k > 0 && endsSentence(w[k - 1].text) && dice.chance(40));
        std::string filler = pick(dice, atEnd && k == n ? lastFillers : fillers);
        if (atEnd) {
            // At the end of a sentence: "... go, uh." (k == n or before the next sentence).
            Word& last = w[k - 1];
            const std::string end = trailing(last.text);
            last.text = bare(last.text) + ",";
            w.insert(w.begin() + static_cast<long>(k), Word{filler + end, false, false});
            v.form = "end";
        } else if (atStart) {
            // Opening a sentence: "Um, we should go."
            if (sentenceCapital(w, k)) w[k].text = lowerFirst(w[k].text);
            w.insert(w.begin() + static_cast<long>(k), Word{upperFirst(filler) + ",", false, false});
            v.form = "start";
        } else {
            const std::string before = trailing(w[k - 1].text);
            if (!before.empty() && before != ",") return std::nullopt;
            if (dice.chance(75)) {
                // Between commas: "I think, uh, we should go." Where the clean text has no
                // comma there, one left over is no harm.
                if (before.empty()) {
                    std::vector<Word> alt = clean;
                    alt[k - 1].text += ",";
                    v.clean.push_back(cleanText(alt));
                }
                w[k - 1].text = bare(w[k - 1].text) + ",";
                w.insert(w.begin() + static_cast<long>(k), Word{filler + ",", false, false});
                v.form = before == "," ? "on a comma" : "commas";
            } else {
                w.insert(w.begin() + static_cast<long>(k), Word{filler, false, false});
                v.form = before == "," ? "plain on a comma" : "plain";
            }
        }
    } else if (kind == Kind::repeat) {
        // The phrase that ends before word k said twice: "We, we should", "I think, I think we".
        const size_t length = 1 + dice.below(3);
        if (k < length || k == n) return std::nullopt;
        const size_t from = k - length;
        for (size_t j = from; j < k; ++j) {
            if (clean[j].numeric) return std::nullopt;
            if (endsSentence(clean[j].text)) return std::nullopt;
        }
        if (length == 1 && !isFunctionWord(clean[from].text)) return std::nullopt;
        std::vector<Word> copy(clean.begin() + static_cast<long>(from), clean.begin() + static_cast<long>(k));
        const bool comma = dice.chance(70);
        if (comma) copy.back().text = bare(copy.back().text) + ",";
        // The second copy is no longer the start of the sentence.
        if (sentenceCapital(clean, from)) w[from].text = lowerFirst(w[from].text);
        w.insert(w.begin() + static_cast<long>(from), copy.begin(), copy.end());
        v.form = std::to_string(length) + (comma ? " word(s), comma" : " word(s)");
    } else {
        if (k == n || clean[k].proper) return std::nullopt;
        const std::string b = bare(clean[k].text);
        if (!ordinaryWord(b)) return std::nullopt;
        std::string fragment = lowerFirst(b.substr(0, 1 + dice.below(2)));
        for (char& c : fragment) c = static_cast<char>(c | 0x20);
        if (TextProcessor::fragmentKeepWords().count(fragment) || TextProcessor::singleLetterWords().count(fragment))
            return std::nullopt;
        // A letter after a letter is spelled ("C w will"), unless after "a" or "I".
        if (fragment.size() == 1 && k > 0) {
            const std::string before = oracle::detail::normalise(clean[k - 1].text);
            if (before.size() == 1 && before != "a" && before != "i") return std::nullopt;
        }
        // At the start of a sentence a capital fragment without a hyphen could be a
        // name ("Jo joined"): the recogniser marks the cut there.
        const bool start = sentenceCapital(clean, k);
        if (start) {
            fragment = upperFirst(fragment);
            w[k].text = lowerFirst(w[k].text);
            v.form = "sentence start";
        } else {
            v.form = "inside";
        }
        if (start || dice.chance(30)) {
            fragment += "-";
            v.form += ", hyphen";
        }
        w.insert(w.begin() + static_cast<long>(k), Word{fragment, false, false});
    }
    v.spoken = cleanText(w);
    return v;
}

// The text a dictation gives in a context: the three passes as a dictation runs them.
inline std::string runPipeline(TextProcessor& p, const std::string& spoken, TranscriptionContext context) {
    return oracle::runPipeline(p, spoken, context);
}

}  // namespace vocalet::disfluency
