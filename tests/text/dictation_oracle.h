#pragma once
// A property check of the text pipeline: generated clean dictations (names,
// acronyms, two-letter words, number words, digit runs with "double", "triple"
// and "o", times, money, units, amounts counted by a word of quantity) with disfluencies put in at known places
// (fillers, cut-off starts of a word, a phrase said twice). After the pipeline
// every word of the clean dictation must still be there, in order, up to case,
// punctuation and a number written in digits, and no digit may come out twice
// or out of its place. Shared by the seeded test and the text fuzz target; it
// needs nothing but the text library.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "text/text_processor.h"
#include "text/word_steps.h"

namespace vocalet::oracle {

// The choices of the generator: a seeded engine in the test, the fuzz input in the fuzz target.
class Dice {
public:
    explicit Dice(std::function<uint32_t()> draw) : draw_(std::move(draw)) {}
    size_t below(size_t n) { return n == 0 ? 0 : draw_() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <class T>
    const T& pick(const std::vector<T>& list) {
        return list[below(list.size())];
    }

private:
    std::function<uint32_t()> draw_;
};

// One piece of a clean dictation: its words as spoken and the forms the pipeline may
// write for it, each as normalised output tokens (the spoken words are always one).
struct Piece {
    std::vector<std::string> words;
    std::vector<std::vector<std::string>> written;
    bool numeric = false;
    // For a run of spoken digits, its digits: the run may also come out as one
    // written group of them ("555-1234", "9:08" after "before").
    std::string digits;
};

struct Dictation {
    std::vector<Piece> pieces;
    std::string clean;   // the pieces' words
    std::string spoken;  // with the disfluencies
};

namespace detail {

inline std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// An output word lower-cased without the punctuation around it ("Smith." -> "smith",
// "3:00" stays, "$5" stays).
inline std::string normalise(const std::string& word) {
    static const std::string around = ".,!?;:\"'()";
    std::string s = lowerAscii(word);
    size_t b = 0, e = s.size();
    while (b < e && around.find(s[b]) != std::string::npos) ++b;
    while (e > b && around.find(s[e - 1]) != std::string::npos) --e;
    return s.substr(b, e - b);
}

inline const std::vector<std::string>& units() {
    static const std::vector<std::string> w = {"zero", "one", "two", "three", "four",
                                               "five", "six", "seven", "eight", "nine"};
    return w;
}

inline std::string below100(int v) {
    static const std::vector<std::string> teens = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                   "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    static const std::vector<std::string> tens = {"", "", "twenty", "thirty", "forty", "fifty",
                                                  "sixty", "seventy", "eighty", "ninety"};
    if (v < 10) return units()[static_cast<size_t>(v)];
    if (v < 20) return teens[static_cast<size_t>(v - 10)];
    return tens[static_cast<size_t>(v / 10)] + (v % 10 ? " " + units()[static_cast<size_t>(v % 10)] : "");
}

// A word that says a number or a digit: a written token with a digit in it
// included. No such word may appear in the output where the clean dictation had none.
inline bool isNumeric(const std::string& token) {
    static const std::unordered_set<std::string> words = {
        "zero",     "oh",      "o",        "one",      "two",       "three",    "four",    "five",   "six",
        "seven",    "eight",   "nine",     "ten",      "eleven",    "twelve",   "thirteen", "fourteen",
        "fifteen",  "sixteen", "seventeen", "eighteen", "nineteen", "twenty",   "thirty",  "forty",  "fifty",
        "sixty",    "seventy", "eighty",   "ninety",   "hundred",   "thousand", "million", "double", "triple",
    };
    for (char c : token)
        if (c >= '0' && c <= '9') return true;
    return words.count(token) > 0;
}

// Ordinary words, none of which a spoken-form step reads, set between the numbers.
// A phrase of `joining` may begin or end with a word that reads into a number
// beside it ("and", "a"), so it never stands next to one.
struct Phrase {
    const char* text;
    bool joining;
};

inline const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> list = {
        {"move the", false},     {"to the other room", true}, {"I sent it to", false},  {"and to legal", true},
        {"the", false},          {"team and the", false},    {"team met", false},      {"my", false},
        {"and my badge", true},  {"scan and a", true},       {"I talked to", false},   {"to ask about it", true},
        {"call me at", false},   {"my number is", false},    {"the code is", false},   {"we moved", false},
        {"please check", false}, {"so we can", false},       {"we walked", false},     {"near the house", false},
        {"on the list", false},  {"they paid", false},       {"the year", false},      {"room", false},
        {"it was", false},       {"we need", false},         {"before", false},        {"around", false},
        {"I think we should", false}, {"tell", false},       {"with", false},          {"for the", false},
        {"after lunch", false},  {"the other day", false},   {"is ready", false},      {"we left", false},
        {"people came", false},  {"later", false},           {"and then", true},       {"at the office", false},
    };
    return list;
}

inline Piece plainPiece(const std::string& text) {
    Piece p;
    p.words = splitWords(text);
    return p;
}

// Words written as they are: names, acronyms and two-letter words.
inline Piece wordPiece(Dice& dice) {
    static const std::vector<std::string> words = {
        // names
        "Smith", "Kate", "Jo", "Ed", "Al", "Li", "Dr. Smith", "Mr. Lee", "Ms. Ng", "Anna", "Bo",
        // acronyms
        "TV", "HR", "QA", "PR", "ID", "CT", "MRI", "AI", "UI", "IT", "PC", "VP", "CEO", "USB", "DJ", "ER",
        // two-letter words in lower case
        "ad", "ax", "ex", "pi", "ma", "pa", "id", "ox", "tv", "hr", "qa", "pr", "to", "my", "be", "go", "us",
    };
    return plainPiece(dice.pick(words));
}

inline Piece numberPiece(std::vector<std::string> words, const std::string& digits) {
    Piece p;
    p.words = std::move(words);
    p.written.push_back({digits});
    p.numeric = true;
    return p;
}

// A cardinal of one or more number words; its value in digits goes to `digits`.
inline std::vector<std::string> cardinal(Dice& dice, std::string& digits) {
    const int x = 1 + static_cast<int>(dice.below(9));
    const int d = 1 + static_cast<int>(dice.below(9));
    const int y = 1 + static_cast<int>(dice.below(99));
    int value = 0;
    std::string text;
    switch (dice.below(12)) {
        case 0: value = 21 + static_cast<int>(dice.below(79)); text = below100(value); break;
        case 1: value = x * 100; text = below100(x) + " hundred"; break;
        case 2: value = x * 100 + y; text = below100(x) + " hundred and " + below100(y); break;
        case 3: value = x * 100 + y; text = below100(x) + " hundred " + below100(y); break;
        case 4: value = x * 100 + d; text = below100(x) + " hundred " + (dice.chance(70) ? "o " : "oh ") + below100(d); break;
        case 5: value = x * 1000; text = below100(x) + " thousand"; break;
        case 6: value = x * 1000 + d; text = below100(x) + " thousand " + (dice.chance(70) ? "o " : "oh ") + below100(d); break;
        case 7: value = x * 1000 + y; text = below100(x) + " thousand and " + below100(y); break;
        case 8: value = x * 1000 + d * 100; text = below100(x) + " thousand " + below100(d) + " hundred"; break;
        case 9: value = 1 + static_cast<int>(dice.below(19)); text = below100(value); break;
        case 10: value = x * 1000000; text = below100(x) + " million"; break;
        default: value = 1001; text = "one thousand o one"; break;
    }
    digits = std::to_string(value);
    return splitWords(text);
}

// Digit words with "double", "triple" and "o"/"oh" for zero.
inline Piece digitRun(Dice& dice) {
    const size_t length = 3 + dice.below(9);
    std::vector<std::string> words;
    std::string digits;
    while (digits.size() < length) {
        const size_t d = dice.below(10);
        std::string word = units()[d];
        if (d == 0 && !digits.empty()) word = dice.pick(std::vector<std::string>{"zero", "o", "oh"});
        if (d == 0 && digits.empty()) word = "zero";
        const size_t times = digits.size() + 3 <= length && dice.chance(25) ? 2 + dice.below(2) : 1;
        if (times > 1) words.push_back(times == 2 ? "double" : "triple");
        words.push_back(word);
        digits.append(times, static_cast<char>('0' + d));
    }
    Piece p;
    p.words = words;
    p.numeric = true;
    p.digits = digits;
    return p;
}

inline Piece timePiece(Dice& dice) {
    static const std::vector<std::string> hours = {"one", "two",   "three", "four",   "five",  "six",
                                                   "seven", "eight", "nine", "ten", "eleven", "twelve"};
    const int h = 1 + static_cast<int>(dice.below(12));
    const std::string hour = hours[static_cast<size_t>(h - 1)];
    auto hm = [](int hh, int mm) {
        std::string m = std::to_string(mm);
        return std::to_string(hh) + ":" + (mm < 10 ? "0" + m : m);
    };
    Piece p;
    p.numeric = true;
    switch (dice.below(8)) {
        case 0: {
            static const std::vector<int> minutes = {15, 30, 45, 20, 10, 50, 25, 12};
            const int m = dice.pick(minutes);
            p.words = splitWords("at " + hour + " " + below100(m));
            p.written.push_back({"at", hm(h, m)});
            break;
        }
        case 1: {
            const int d = 1 + static_cast<int>(dice.below(9));
            p.words = splitWords("at " + hour + " oh " + below100(d));
            p.written.push_back({"at", hm(h, d)});
            break;
        }
        case 2: {
            const int m = 10 + static_cast<int>(dice.below(50));
            p.words = splitWords(hour + " " + below100(m) + " pm");
            p.written.push_back({hm(h, m), "pm"});
            break;
        }
        case 3: p.words = {hour, "o'clock"}; p.written.push_back({hm(h, 0)}); break;
        case 4: p.words = {"quarter", "past", hour}; p.written.push_back({hm(h, 15)}); break;
        case 5: p.words = {"half", "past", hour}; p.written.push_back({hm(h, 30)}); break;
        case 6: p.words = {hour, "am"}; p.written.push_back({hm(h, 0), "am"}); break;
        default: p.words = {"at", "noon"}; p.written.push_back({"at", "12:00", "pm"}); break;
    }
    return p;
}

// The number of an amount: two to ninety-nine, or a cardinal of several words.
inline std::vector<std::string> amount(Dice& dice, std::string& digits) {
    if (!dice.chance(50)) return cardinal(dice, digits);
    const int v = 2 + static_cast<int>(dice.below(98));
    digits = std::to_string(v);
    return splitWords(below100(v));
}

inline Piece moneyPiece(Dice& dice) {
    std::string digits;
    std::vector<std::string> words = amount(dice, digits);
    static const std::vector<std::pair<std::string, std::string>> currencies = {
        {"dollars", "$"}, {"euros", "€"}};
    const auto& [name, sign] = dice.pick(currencies);
    words.push_back(name);
    Piece p;
    p.numeric = true;
    if (dice.chance(30)) {
        const int cents = 1 + static_cast<int>(dice.below(99));
        for (const auto& w : splitWords("and " + below100(cents) + " cents")) words.push_back(w);
        const std::string c = std::to_string(cents);
        p.written.push_back({sign + digits + "." + (cents < 10 ? "0" + c : c)});
    } else {
        p.written.push_back({sign + digits});
        p.written.push_back({digits, name});
    }
    p.words = std::move(words);
    return p;
}

inline Piece unitPiece(Dice& dice) {
    std::string digits;
    std::vector<std::string> words = amount(dice, digits);
    static const std::vector<std::pair<std::string, std::string>> unitWords = {
        {"kilometers", "km"}, {"kilograms", "kg"}, {"centimeters", "cm"}, {"percent", "%"}};
    const auto& [name, symbol] = dice.pick(unitWords);
    words.push_back(name);
    Piece p;
    p.numeric = true;
    p.words = std::move(words);
    if (symbol == "%") {
        p.written.push_back({digits + "%"});
    } else {
        p.written.push_back({digits, symbol});
    }
    p.written.push_back({digits, name});
    return p;
}

// An amount a word of quantity counts ("a few hundred dollars", "several thousand
// people"): no number is said, so the words stay as they are, unit and all.
inline Piece approximatePiece(Dice& dice) {
    static const std::vector<std::string> quantities = {
        "a few",   "a couple",   "a couple of", "couple",   "several",  "many",        "some",      "a few dozen",
        "countless", "umpteen", "multiple",    "quite a few", "a good few", "every few", "few",
    };
    static const std::vector<std::string> scales = {"hundred", "thousand", "hundred thousand"};
    static const std::vector<std::string> counted = {"",      "dollars", "euros",   "people",
                                                     "steps", "kilometers", "km", "percent"};
    std::string text = dice.pick(quantities) + " " + dice.pick(scales);
    const std::string& what = dice.pick(counted);
    if (!what.empty()) text += " " + what;
    Piece p = plainPiece(text);
    p.numeric = true;
    return p;
}

inline Piece contentPiece(Dice& dice) {
    switch (dice.below(8)) {
        case 0:
        case 1: return wordPiece(dice);
        case 2: {
            std::string digits;
            auto words = cardinal(dice, digits);
            return numberPiece(std::move(words), digits);
        }
        case 3: return digitRun(dice);
        case 4: return timePiece(dice);
        case 5: return moneyPiece(dice);
        case 6: return unitPiece(dice);
        default: return approximatePiece(dice);
    }
}

// A clean dictation a speaker could mean word for word: no word said twice in a
// row and no phrase said twice over a piece's border (that is what a restart
// looks like), and no short word that the next word begins with.
inline bool plausible(const std::vector<Piece>& pieces) {
    std::vector<std::string> w;
    std::vector<size_t> owner;
    for (size_t k = 0; k < pieces.size(); ++k)
        for (const auto& word : pieces[k].words) {
            w.push_back(normalise(word));
            owner.push_back(k);
        }
    const size_t n = w.size();
    auto onePiece = [&](size_t from, size_t count) { return owner[from] == owner[from + count - 1]; };
    for (size_t i = 0; i + 1 < n; ++i) {
        if (w[i] == w[i + 1] && !onePiece(i, 2)) return false;
        if (w[i].size() <= 2 && w[i] != "a" && w[i] != "i" && w[i] != "o" && w[i + 1].size() > w[i].size() &&
            w[i + 1].starts_with(w[i]))
            return false;
    }
    for (size_t i = 0; i + 3 < n; ++i)
        if (w[i] == w[i + 2] && w[i + 1] == w[i + 3] && !onePiece(i, 4)) return false;
    for (size_t i = 0; i + 5 < n; ++i)
        if (w[i] == w[i + 3] && w[i + 1] == w[i + 4] && w[i + 2] == w[i + 5] && !onePiece(i, 6)) return false;
    return true;
}

}  // namespace detail

// A clean dictation with disfluencies, or none when the choices gave no plausible one.
inline std::optional<Dictation> makeDictation(Dice& dice) {
    using namespace detail;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<Piece> pieces;
        const size_t contents = 1 + dice.below(4);
        bool lastNumeric = false;
        auto addPhrase = [&](bool beforeNumeric) {
            for (int tries = 0; tries < 8; ++tries) {
                const Phrase& phrase = dice.pick(phrases());
                if (phrase.joining && (lastNumeric || beforeNumeric)) continue;
                pieces.push_back(plainPiece(phrase.text));
                lastNumeric = false;
                return;
            }
            pieces.push_back(plainPiece("we left"));
            lastNumeric = false;
        };
        Piece next = contentPiece(dice);
        if (dice.chance(70)) addPhrase(next.numeric);
        for (size_t k = 0; k < contents; ++k) {
            lastNumeric = next.numeric;
            pieces.push_back(std::move(next));
            next = contentPiece(dice);
            const bool more = k + 1 < contents;
            if (more || dice.chance(70)) addPhrase(more && next.numeric);
        }
        if (!plausible(pieces)) continue;

        // The spoken words: the clean ones with fillers between pieces, a cut-off start
        // before an ordinary word, and a part of a phrase said twice.
        static const std::vector<std::string> fillers = {"um", "uh", "er", "hmm", "ah"};
        std::vector<std::string> clean, spoken;
        for (size_t k = 0; k < pieces.size(); ++k) {
            const Piece& piece = pieces[k];
            if (k > 0 && dice.chance(20)) spoken.push_back(dice.pick(fillers));
            const bool plain = !piece.numeric && piece.words.size() > 1;
            const size_t repeatEnd = plain && dice.chance(25) ? 2 + dice.below(piece.words.size() - 1) : 0;
            const size_t repeatLength = repeatEnd ? std::min<size_t>(repeatEnd, 2 + dice.below(2)) : 0;
            for (size_t j = 0; j < piece.words.size(); ++j) {
                const std::string& word = piece.words[j];
                clean.push_back(word);
                const bool ordinary = !piece.numeric && word.size() >= 3 &&
                                      word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
                if (ordinary && dice.chance(10)) {
                    const std::string fragment = word.substr(0, 1 + dice.below(2));
                    if (fragment != "a" && fragment != "i" && fragment != "o") spoken.push_back(fragment);
                }
                spoken.push_back(word);
                if (j + 1 == repeatEnd)
                    for (size_t r = repeatEnd - repeatLength; r < repeatEnd; ++r) spoken.push_back(piece.words[r]);
            }
        }
        Dictation d;
        d.pieces = std::move(pieces);
        d.clean = joinWords(clean);
        d.spoken = joinWords(spoken);
        return d;
    }
    return std::nullopt;
}

// What went missing or came out twice in `output`, the pipeline's text for `d.spoken`;
// none when every piece of the clean dictation is there, in order, and no number
// stands anywhere else.
inline std::optional<std::string> findLoss(const Dictation& d, const std::string& output) {
    using namespace detail;
    std::vector<std::string> tokens;
    for (const auto& w : splitWords(output)) {
        std::string t = normalise(w);
        if (!t.empty()) tokens.push_back(std::move(t));
    }
    size_t cursor = 0;
    auto strayNumbers = [&](size_t from, size_t to) -> std::optional<std::string> {
        for (size_t k = from; k < to; ++k)
            if (isNumeric(tokens[k])) return "a number that was not said there: \"" + tokens[k] + "\"";
        return std::nullopt;
    };
    // What must be found in order: each word of an ordinary piece on its own (a
    // disfluency left in may stand between them), a number piece as a whole.
    struct Unit {
        std::string said;
        std::vector<std::vector<std::string>> forms;
        std::string digits;
    };
    // A token of digits with "-" or ":" between them, read as its digits alone.
    auto digitGroup = [](const std::string& token) {
        std::string digits;
        for (char c : token) {
            if (c >= '0' && c <= '9') {
                digits += c;
            } else if (c != '-' && c != ':') {
                return std::string();
            }
        }
        return digits;
    };
    std::vector<Unit> units;
    for (const Piece& piece : d.pieces) {
        if (!piece.numeric) {
            for (const auto& w : piece.words) units.push_back({w, {{normalise(w)}}, {}});
            continue;
        }
        Unit u{joinWords(piece.words), piece.written, piece.digits};
        std::vector<std::string> said;
        for (const auto& w : piece.words) said.push_back(normalise(w));
        u.forms.insert(u.forms.begin(), said);
        units.push_back(std::move(u));
    }
    for (const Unit& unit : units) {
        bool found = false;
        for (size_t at = cursor; at < tokens.size() && !found; ++at) {
            if (!unit.digits.empty() && digitGroup(tokens[at]) == unit.digits) {
                if (auto stray = strayNumbers(cursor, at)) return stray;
                cursor = at + 1;
                found = true;
                break;
            }
            for (const auto& form : unit.forms) {
                if (at + form.size() > tokens.size()) continue;
                bool same = true;
                for (size_t k = 0; k < form.size() && same; ++k) same = tokens[at + k] == form[k];
                if (!same) continue;
                if (auto stray = strayNumbers(cursor, at)) return stray;
                cursor = at + form.size();
                found = true;
                break;
            }
        }
        if (!found) return "lost \"" + unit.said + "\"";
    }
    return strayNumbers(cursor, tokens.size());
}

// The text a dictation gives in a context: the three passes as a dictation runs them.
inline std::string runPipeline(TextProcessor& p, const std::string& spoken, TranscriptionContext context) {
    return p.applyFormatting(p.applyVocabulary(p.process(spoken, context), context), context);
}

}  // namespace vocalet::oracle
