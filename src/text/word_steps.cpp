#include "text/word_steps.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <unordered_set>

#include "base/unicode.h"
#include "text/spoken_common.h"
#include "text/spoken_forms.h"
#include "text/word_functions.h"

namespace vocalet {

std::string sanitizeUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len != 0 && i + len <= text.size();
        for (size_t k = 1; ok && k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) ok = false;
        if (!ok) return fromCodePoints(toCodePoints(text));
        i += len;
    }
    return std::string(text);
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> splitKeepingEmpty(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            return out;
        }
        out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string joinWords(const std::vector<std::string>& words) {
    std::string out;
    size_t total = 0;
    for (const auto& w : words) total += w.size() + 1;
    out.reserve(total);
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

std::string bareLower(std::string_view word) { return toLower(stripTrailingPunctuation(word).first); }

bool hasCapital(std::string_view word) {
    for (char32_t c : toCodePoints(word))
        if (isUpper(c)) return true;
    return false;
}

bool writtenInCapitals(std::string_view word) {
    size_t letters = 0;
    for (char32_t c : toCodePoints(word)) {
        if (!isLetter(c)) continue;
        if (!isUpper(c)) return false;
        ++letters;
    }
    return letters >= 2;
}

bool differInCapitals(std::string_view a, std::string_view b) {
    const std::string x = stripTrailingPunctuation(a).first, y = stripTrailingPunctuation(b).first;
    return x != y && (writtenInCapitals(x) || writtenInCapitals(y));
}

namespace {

// Byte length of the code point that starts at `i` and of the one that ends at `end`.
size_t nextLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return std::min(len, s.size() - i);
}

size_t previousStart(std::string_view s, size_t end) {
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

template <class Pred>
std::string trimWhere(std::string_view text, Pred pred) {
    size_t begin = 0, end = text.size();
    while (begin < end) {
        size_t len = nextLength(text, begin);
        if (!pred(firstCodePoint(text.substr(begin, len)))) break;
        begin += len;
    }
    while (end > begin) {
        size_t start = previousStart(text, end);
        if (!pred(firstCodePoint(text.substr(start, end - start)))) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string trimPunctuation(std::string_view text) {
    return trimWhere(text, [](char32_t c) { return isPunctuation(c); });
}

std::string trimmedLower(std::string_view word) { return trimPunctuation(toLower(word)); }

std::string trimSpaces(std::string_view text) {
    return trimWhere(text, [](char32_t c) {
        return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
    });
}

}  // namespace vocalet

namespace vocalet {

std::vector<bool> spokenContentWords(const std::vector<std::string>& lowerBares) {
    const size_t n = lowerBares.size();
    std::vector<bool> kept(n, false);
    auto isZeroWord = [](const std::string& w) { return w == "oh" || w == "o"; };
    auto isDigitWord = [&](const std::string& w) {
        auto v = spoken::detail::numberWordValue(w);
        return (v && *v <= 9) || w == "o";
    };
    auto isSingleLetter = [](const std::string& w) { return graphemeCount(w) == 1 && isLetter(firstCodePoint(w)); };

    for (size_t i = 0; i < n; ++i) {
        const std::string& w = lowerBares[i];
        if (isZeroWord(w)) continue;  // decided by its run below
        if (spoken::detail::isNumberRunWord(w)) {
            kept[i] = true;
            continue;
        }
        for (char c : w)
            if (c >= '0' && c <= '9') {
                kept[i] = true;
                break;
            }
    }
    // Runs of digit words, with "double" or "triple" before a digit among them ("six
    // triple oh oh oh"): "oh" and "o" count as zero when the run also holds a real
    // digit or a repeated one ("double oh double oh"). A repeated number is what was
    // said, never a stutter.
    auto inRun = [&](size_t k) {
        const std::string& w = lowerBares[k];
        return isDigitWord(w) || ((w == "double" || w == "triple") && k + 1 < n && isDigitWord(lowerBares[k + 1]));
    };
    for (size_t i = 0; i < n;) {
        if (!inRun(i)) {
            ++i;
            continue;
        }
        size_t end = i;
        bool realDigit = false;
        while (end < n && inRun(end)) realDigit |= !isZeroWord(lowerBares[end++]);
        if (realDigit)
            for (size_t k = i; k < end; ++k) kept[k] = true;
        i = end;
    }
    // A zero said as "o" or "oh" right beside a number word ("two hundred o five").
    for (size_t i = 0; i < n; ++i)
        if (isZeroWord(lowerBares[i]) && ((i > 0 && spoken::detail::isNumberRunWord(lowerBares[i - 1])) ||
                                          (i + 1 < n && spoken::detail::isNumberRunWord(lowerBares[i + 1]))))
            kept[i] = true;
    // A label between two spoken dots of an address ("example dot co dot uk").
    for (size_t i = 1; i + 1 < n; ++i)
        if (lowerBares[i - 1] == "dot" && lowerBares[i + 1] == "dot" && lowerBares[i] != "dot") kept[i] = true;
    // A single letter spelled beside the spoken punctuation of an address or a name
    // ("tom dot b at gmail dot com", "a underscore b", "x dash y", "me at j doe"):
    // after "dot", "underscore", "dash", "hyphen", a slash or "at", or before one of
    // them. A letter that begins the word after it is a cut-off start ("at t the
    // bottom", "d dot", "dot c com"); "a" and "I" are words of their own.
    auto joinsAfter = [](const std::string& w) {
        return w == "dot" || w == "underscore" || w == "dash" || w == "hyphen" || w == "slash" || w == "backslash";
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string& w = lowerBares[i];
        if (!isSingleLetter(w) || w == "a" || w == "i") continue;
        if (i + 1 < n && lowerBares[i + 1].size() > w.size() && lowerBares[i + 1].starts_with(w)) continue;
        const bool after = i > 0 && (joinsAfter(lowerBares[i - 1]) || lowerBares[i - 1] == "at");
        const bool before = i + 1 < n && (joinsAfter(lowerBares[i + 1]) || lowerBares[i + 1] == "at");
        if (after || before) kept[i] = true;
    }
    // Runs of single letters. A run of two different letters or more spells
    // something ("k a t e"), and so does one letter said again and again ("w w w",
    // "x x x"), except for the one-letter words "a" and "i", which a speaker
    // stutters ("I I think"), and a letter that only starts the word after the run
    // over again ("b b bus").
    for (size_t i = 0; i < n;) {
        if (!isSingleLetter(lowerBares[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        bool different = false;
        while (end < n && isSingleLetter(lowerBares[end])) different |= lowerBares[end++] != lowerBares[i];
        // The one-letter words said as words ("I have a I have a") spell nothing, nor
        // does one of them before a letter that only starts the next word over
        // again ("I b bought", "a m meeting").
        const auto isOneLetterWord = [](const std::string& w) { return w == "a" || w == "i"; };
        const bool onlyWords = std::all_of(lowerBares.begin() + static_cast<long>(i),
                                           lowerBares.begin() + static_cast<long>(end), isOneLetterWord);
        const bool wordThenStart = end - i == 2 && isOneLetterWord(lowerBares[i]) && end < n &&
                                   graphemeCount(lowerBares[end]) >= 2 &&
                                   lowerBares[end].starts_with(lowerBares[i + 1]);
        bool spelled = different && !onlyWords && !wordThenStart;
        if (!different && end - i >= 2) {
            const std::string& letter = lowerBares[i];
            const bool oneLetterWord = letter == "a" || letter == "i";
            const bool falseStart =
                end < n && graphemeCount(lowerBares[end]) >= 2 && lowerBares[end].starts_with(letter);
            spelled = !oneLetterWord && !falseStart;
        }
        if (spelled)
            for (size_t k = i; k < end; ++k) kept[k] = true;
        i = end;
    }
    return kept;
}

std::vector<bool> writtenBySteps(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    // How far apart the texts may be matched again: a step reads a long phrase ("seventy
    // one thousand seven hundred twenty eight dollars and twenty five cents") and
    // writes a few words in its place.
    constexpr size_t readReach = 32, writtenReach = 8;
    std::vector<bool> written(after.size(), false);
    const size_t n = before.size(), m = after.size();
    // The two texts go on alike from i and j: both end there, or the words there and
    // the words after them (where there are any) are the same.
    auto alike = [&](size_t i, size_t j) {
        if (i == n || j == m) return i == n && j == m;
        if (before[i] != after[j]) return false;
        return i + 1 == n || j + 1 == m || before[i + 1] == after[j + 1];
    };
    size_t i = 0, j = 0;
    while (j < m) {
        if (i < n && before[i] == after[j]) {
            ++i;
            ++j;
            continue;
        }
        bool found = false;
        for (size_t total = 1; total <= readReach + writtenReach && !found; ++total) {
            for (size_t dj = 0; dj <= std::min(total, writtenReach) && !found; ++dj) {
                const size_t di = total - dj;
                if (di > readReach || i + di > n || j + dj > m || !alike(i + di, j + dj)) continue;
                for (size_t k = j; k < j + dj; ++k) written[k] = true;
                i += di;
                j += dj;
                found = true;
            }
        }
        // No match near: this word is new; look again from the next one.
        if (!found) written[j++] = true;
    }
    return written;
}

}  // namespace vocalet

namespace vocalet {
namespace {

// Trailing punctuation that ends what stands before it: a sentence end, a semicolon
// or a colon; commas and an ellipsis are pauses.
bool endsClause(std::string_view punctuation) {
    if (punctuation.find_first_of("!?;:") != std::string_view::npos) return true;
    const size_t dots = static_cast<size_t>(std::count(punctuation.begin(), punctuation.end(), '.'));
    return dots == 1;
}

bool onlyCommas(std::string_view punctuation) {
    return !punctuation.empty() && punctuation.find_first_not_of(',') == std::string_view::npos;
}

// Whether a word ends in a comma (and nothing else), or in no punctuation at all.
bool endsInComma(std::string_view word) { return onlyCommas(stripTrailingPunctuation(word).second); }
bool endsBare(std::string_view word) { return stripTrailingPunctuation(word).second.empty(); }
bool punctuated(std::string_view word) { return !endsBare(word); }

using WordSet = std::unordered_set<std::string>;

// Words that lead into the word after them, so that the word before a dropped filler
// and the word after it read as one phrase without a comma. Words that also end a
// phrase or a clause ("in", "on", "up", "it", "you", "this", "do", "may") are left out.
const WordSet& determiners() {
    static const WordSet w = {"the", "a", "an", "my", "our", "your", "their", "its", "every", "each"};
    return w;
}
const WordSet& prepositions() {
    static const WordSet w = {"of",      "to",     "for",    "from",    "with",   "into", "onto",  "upon",
                              "at",      "by",     "between", "through", "during", "without", "within",
                              "about",   "among",  "towards", "toward",  "via"};
    return w;
}
const WordSet& conjunctions() {
    static const WordSet w = {"and", "or", "but", "nor", "because", "although", "unless", "if", "whether", "than", "as"};
    return w;
}
const WordSet& subjectPronouns() {
    static const WordSet w = {"i", "we", "he", "she", "they"};
    return w;
}
// Forms of be and have and the modals, before the verb or word they go with ("was,
// um, late").
const WordSet& auxiliaries() {
    static const WordSet w = {"am",    "is",     "are",    "was",   "were",  "has",  "have", "had",
                              "can",   "could",  "would",  "should", "shall", "must", "very"};
    return w;
}
const WordSet& closingAdverbs() {
    static const WordSet w = {"now", "then", "already", "soon", "later", "yet"};
    return w;
}
const WordSet& particles() {
    static const WordSet w = {"in", "on", "off", "out", "up", "down", "over", "under", "around", "away", "back"};
    return w;
}
const WordSet& comparatives() {
    static const WordSet w = {"more", "less", "fewer", "better", "worse", "sooner", "later", "bigger", "smaller",
                              "longer", "harder", "greater", "higher", "lower", "faster", "older", "richer"};
    return w;
}
const WordSet& pronounsAndQuantifiers() {
    static const WordSet w = {"me",   "him",     "her",    "us",         "them",       "none",
                              "no",   "nothing", "nobody", "everyone",   "everything", "someone",
                              "some", "all",     "both",   "everybody",  "this",       "these"};
    return w;
}
const WordSet& demonstratives() {
    static const WordSet w = {"this", "these", "those"};
    return w;
}
const WordSet& doForms() {
    static const WordSet w = {"do", "does", "did", "will"};
    return w;
}
// A spoken number word or a number written in digits.
bool isNumber(const std::string& lower) {
    return spoken::detail::isNumberRunWord(lower) ||
           (!lower.empty() && std::all_of(lower.begin(), lower.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }) &&
            lower.front() >= '0' && lower.front() <= '9');
}
// Verbs that take a clause: one phrase with the subject of that clause after them
// ("I think, um, we should go"). "I mean," and "you know," keep a comma of their own.
const WordSet& clauseVerbs() {
    static const WordSet w = {"think", "thought", "guess", "believe", "hope",     "suppose",  "said",    "feel",
                              "felt",  "bet",     "wish",  "figured", "realized", "realised", "noticed", "heard"};
    return w;
}
// Words that open an aside set off by commas of its own ("He was, however, late",
// "and, of course, it rained"): a comma before one of them is the writer's.
const WordSet& asideOpeners() {
    static const WordSet w = {"however", "therefore",     "perhaps",     "indeed",    "of",   "for",  "in",
                              "after",   "at",            "by",          "as",        "even", "given", "again",
                              "too",     "also",          "though",      "instead",   "well", "said", "please",
                              "like",    "unfortunately", "fortunately", "naturally", "yes",  "no",   "whatever"};
    return w;
}
// Words that open a clause of their own: after a preposition or a form of be or have
// they show that the phrase before has ended ("what I asked for, I got").
const WordSet& clauseOpeners() {
    static const WordSet w = {"when",  "while", "where", "how",   "what",  "why",   "which", "who",  "whom",
                              "whose", "that",  "and",   "but",   "or",    "nor",   "so",    "because", "if",
                              "although", "unless", "until", "before", "since", "once", "then", "now",
                              "not",   "i",     "we",    "he",    "she",   "they",  "you",   "it", "there"};
    return w;
}
// After a conjunction, the words of a clause that a comma often sets apart ("and,
// when we left").
const WordSet& clauseOpenersAfterConjunction() {
    static const WordSet w = {"when",   "while", "where", "which", "who",     "whose", "although", "unless",
                              "until",  "since", "once",  "so",    "because", "if",    "whenever"};
    return w;
}

// Words of time that a word before them opens a phrase with ("last week", "next
// Tuesday", "Monday morning").
const WordSet& timeWords() {
    static const WordSet w = {"week",    "month",    "year",     "summer",   "winter", "spring", "autumn",
                              "fall",    "night",    "time",     "weekend",  "morning", "afternoon", "evening",
                              "monday",  "tuesday",  "wednesday", "thursday", "friday", "saturday", "sunday"};
    return w;
}
const WordSet& partsOfDay() {
    static const WordSet w = {"morning", "afternoon", "evening", "night"};
    return w;
}
const WordSet& dayWords() {
    static const WordSet w = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
                              "today",  "tomorrow", "yesterday", "tonight"};
    return w;
}
// Verbs that take an object, none of them a noun of its own: what follows them is
// that object ("gave, um, the keys").
const WordSet& objectVerbs() {
    static const WordSet w = {"put",  "gave", "sent", "saw",   "took",  "made",    "got",    "bought", "told",
                              "found", "brought", "paid", "sold", "kept", "met",   "wrote",  "give",   "take",
                              "send", "bring", "buy",  "tell", "see",   "find",   "get",    "make",   "pay",
                              "sell", "leave", "like", "love", "want",  "need",   "wanted", "needed", "know",
                              "knew", "said",  "ask",  "asked", "show", "showed", "meet",  "hear",   "heard",
                              "finish", "read", "left", "forgot", "lost", "won",  "ate",    "visit",  "invite"};
    return w;
}
// Verbs that go on with "to" and a verb ("want, um, to talk", "have, er, to go").
const WordSet& verbsBeforeTo() {
    static const WordSet w = {"want",  "wants",  "wanted", "need",    "needs",  "needed",  "have",   "has",
                              "had",   "going",  "got",    "try",     "tries",  "tried",   "trying", "like",
                              "likes", "liked",  "love",   "loved",   "hope",   "hoped",   "plan",   "planned",
                              "decide", "decided", "able", "used",    "ought",  "supposed", "seem",  "seems",
                              "seemed", "agreed", "forgot", "remember", "remembered", "learn", "learned", "wish"};
    return w;
}
// Verbs that take a person as their object ("told, um, me", "call, er, you back").
const WordSet& personVerbs() {
    static const WordSet w = {"call", "ask", "thank", "help", "let", "remind", "tell", "told", "show",
                              "give", "gave", "send", "sent", "meet", "met",  "see",  "saw",  "email",
                              "invite", "invited", "called", "asked", "thanked", "helped", "reminded"};
    return w;
}
// A verb of either list above: it takes a thing or a person as its object.
bool isObjectVerb(const std::string& lower) { return objectVerbs().count(lower) || personVerbs().count(lower); }
const WordSet& objectPronouns() {
    static const WordSet w = {"me", "him", "her", "us", "them", "you"};
    return w;
}
// Words that end a phrase of time after a preposition of time ("after, um, lunch").
const WordSet& timesOfDay() {
    static const WordSet w = {"lunch", "dinner", "breakfast", "noon", "midnight", "work", "school", "class", "dark"};
    return w;
}
// Prepositions of place and time that may also close a phrase ("come in"), so that
// they go with what follows only where it plainly is their object.
const WordSet& prepositionsOfPlaceAndTime() {
    static const WordSet w = {"before", "after", "until", "since", "in", "on", "over", "under", "behind", "near", "around"};
    return w;
}
// Adverbs said before the verb they go with ("really, mhm, liked").
const WordSet& adverbsBeforeVerbs() {
    static const WordSet w = {"really", "just", "never", "always", "usually", "simply", "finally", "probably", "actually"};
    return w;
}
// Adjectives said before their noun after an article ("the whole, hmm, book", "the
// new, ah, intern").
const WordSet& adjectivesBeforeNouns() {
    static const WordSet w = {"whole", "entire", "same", "own", "only", "main", "new", "old", "red", "blue", "green",
                              "big", "small", "little", "large", "first", "final", "other", "real"};
    return w;
}
bool isArticle(const std::string& lower) { return lower == "the" || lower == "a" || lower == "an"; }
// A word that a noun follows: a determiner, or "his", "her", "this" or "that" (which
// may also end a phrase themselves).
bool leadsANoun(const std::string& lower) {
    return determiners().count(lower) || lower == "his" || lower == "her" || lower == "this" || lower == "that";
}
// A word with a job of its own in a phrase, never the noun an adjective or a
// comparative goes with ("the whole, hmm, book", "more, ah, chairs").
bool isFunctionWord(const std::string& lower) {
    return clauseOpeners().count(lower) || auxiliaries().count(lower) || doForms().count(lower) ||
           prepositions().count(lower) || conjunctions().count(lower) || determiners().count(lower) ||
           pronounsAndQuantifiers().count(lower) || particles().count(lower) || isNumber(lower);
}
// "I", "we", "he", "she", "they" or "you": a subject, also of a question.
bool personalSubject(const std::string& lower) { return subjectPronouns().count(lower) || lower == "you"; }
// Words that show a word is an object or a phrase's end: what follows a preposition
// of place or time as its object ("in, er, one week", "at, um, home").
bool plainObjectOf(const std::string& object) {
    return isArticle(object) || leadsANoun(object) || isNumber(object) || timeWords().count(object) ||
           dayWords().count(object) || timesOfDay().count(object) || object == "home" || object == "quarter" ||
           object == "half";
}

// Past forms that do not end in "-ed" ("the landlord, um, told me").
const WordSet& irregularPasts() {
    static const WordSet w = {"told", "gave", "came", "left", "sent", "saw",  "took",  "made",   "got",   "bought",
                              "found", "brought", "paid", "sold", "kept", "met", "wrote", "knew", "said", "heard",
                              "showed", "lost", "won",  "ate",  "forgot", "ran", "went", "spent", "began", "had"};
    return w;
}
// Verbs in the present that often follow their subject ("the team, um, need").
const WordSet& presentVerbs() {
    static const WordSet w = {"need", "needs", "have", "has", "want", "wants", "think", "thinks"};
    return w;
}
// Words that open a sentence with a comma of their own ("Honestly, I", "Well, the").
const WordSet& sentenceOpeners() {
    static const WordSet w = {"yes",  "no",   "well",  "so",      "now",     "okay",      "ok",     "anyway",
                              "also", "then", "sure",  "right",   "alright", "oh",        "hey",    "first",
                              "please", "still", "yet", "besides", "meanwhile", "later",   "today",  "here",
                              "there", "again", "instead", "otherwise", "thus", "hence", "indeed", "look",
                              "listen", "sorry", "thanks", "true", "sadly", "luckily", "once", "finally", "next"};
    return w;
}

// A past form of a verb by its ending ("liked", "moved", "started"): longer words in
// "-ed" but not "-eed" ("speed", "need"), in lower case.
bool pastForm(const std::string& lower) {
    return lower.size() >= 5 && lower.ends_with("ed") && !lower.ends_with("eed") &&
           std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A phone number as the phone-number step writes it ("555-1234", "650-555-1234.").
bool isPhoneNumber(const std::string& word) {
    const std::string bare = stripTrailingPunctuation(word).first;
    size_t digits = 0;
    for (char c : bare) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c != '-') return false;
    }
    return digits >= 7 && bare.find('-') != std::string::npos;
}

// A clock time as the time step writes it ("10:30", "9:05").
bool isClockTime(const std::string& word) {
    const std::string bare = stripTrailingPunctuation(word).first;
    const size_t colon = bare.find(':');
    if (colon == std::string::npos || colon == 0 || bare.size() - colon != 3) return false;
    return std::all_of(bare.begin(), bare.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
}

// Words of an amount that a word of quantity counts before its scale word: "a few
// hundred", "quite a few thousand", "a good few dozen hundred", "a couple of hundred".
bool countsAnAmount(const std::string& lower) {
    return spoken::detail::isQuantityWord(lower) || lower == "a" || lower == "quite" || lower == "good" ||
           lower == "every" || lower == "of";
}

// Whether the filler stands inside an amount a word of quantity counts: before the
// scale word ("a few, um, hundred dollars", "several, uh, thousand", "quite, um, a
// few hundred") or between two scale words it counts ("a few hundred, er,
// thousand"). The steps keep such an amount in words, whole.
bool countedAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using spoken::detail::isQuantityWord;
    using spoken::detail::multiplierValue;
    auto plain = [](const std::string& w) { return endsBare(w); };
    if (following.empty()) return false;
    const std::string before = bareLower(kept.back());
    // Two scale words are one amount ("a million, ah, billion times", "a couple of
    // hundred, er, thousand").
    if (multiplierValue(before) && multiplierValue(bareLower(following[0])) &&
        !endsInComma(following[0]))
        return true;
    bool quantity = isQuantityWord(before);
    if (multiplierValue(before)) {
        size_t k = kept.size() - 1;
        while (k > 0 && plain(kept[k - 1]) && multiplierValue(bareLower(kept[k - 1]))) --k;
        if (k == 0 || !plain(kept[k - 1]) || !isQuantityWord(bareLower(kept[k - 1]))) return false;
        quantity = true;
    } else if (!countsAnAmount(before)) {
        return false;
    }
    for (size_t k = 0; k < std::min<size_t>(following.size(), 3); ++k) {
        const std::string word = bareLower(following[k]);
        if (multiplierValue(word)) return quantity;
        if (!countsAnAmount(word) || !plain(following[k])) return false;
        quantity |= isQuantityWord(word);
    }
    return false;
}

// Whether the two sides of the filler are the two halves of a year said in pairs
// ("nineteen, um, ninety seven", "eighteen, uh, oh five", "twenty, er, twenty"): a
// number from ten to twenty that no other number word leads to, then the tens, a
// hundred or a zero and a digit. A list of numbers goes on after the second
// ("fifteen, um, twenty, and thirty") and keeps its comma.
bool yearInPairs(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using spoken::detail::isNumberRunWord;
    using spoken::detail::numberWordValue;
    const std::string before = bareLower(kept.back());
    const auto first = numberWordValue(before);
    if (!first || *first < 10 || *first > 20) return false;
    if (kept.size() > 1 && endsBare(kept[kept.size() - 2]) &&
        isNumberRunWord(bareLower(kept[kept.size() - 2])))
        return false;
    // A capital inside the sentence begins a line of its own ("years and ten, Twenty
    // will not come again").
    if (following.empty() || hasCapital(following[0])) return false;
    const std::string after = bareLower(following[0]);
    const auto second = numberWordValue(after);
    const bool tens = second && *second >= 20 && *second % 10 == 0 && after != "oh";
    const bool zeroAndDigit = (after == "oh" || after == "o") && following.size() > 1 &&
                              endsBare(following[0]) &&
                              numberWordValue(bareLower(following[1])).value_or(10) < 10;
    if (!tens && after != "hundred" && !zeroAndDigit) return false;
    if (endsInComma(following[0])) return false;
    const bool listGoesOn = following.size() > 1 && (bareLower(following[1]) == "and" || bareLower(following[1]) == "or");
    return !listGoesOn;
}

// Whether the two sides of the filler are digits of one run said one by one
// ("double, ah, two nine", "four nine, mhm, seven eight five"): a digit beside
// "double" or "triple", or a third digit said on either side without a pause. Digits
// set apart as a list ("three, um, seven, or nine", "nine, three, um, five and two")
// keep their commas.
bool digitRunAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    auto plain = [](const std::string& w) { return endsBare(w); };
    auto digit = [](const std::string& lower) {
        const auto v = spoken::detail::numberWordValue(lower);
        return (v && *v <= 9) || lower == "o";
    };
    auto runWord = [&](const std::string& lower) { return digit(lower) || lower == "double" || lower == "triple"; };
    if (following.empty()) return false;
    const std::string before = bareLower(kept.back());
    const std::string after = bareLower(following[0]);
    if (!runWord(before) || !runWord(after)) return false;
    if (endsInComma(following[0])) return false;
    if (following.size() > 1 && (bareLower(following[1]) == "and" || bareLower(following[1]) == "or")) return false;
    if (before == "double" || before == "triple") return true;
    const bool digitBefore = kept.size() > 1 && plain(kept[kept.size() - 2]) && runWord(bareLower(kept[kept.size() - 2]));
    const bool digitAfter = following.size() > 1 && runWord(bareLower(following[1]));
    return digitBefore || digitAfter;
}

// Whether a number and the time of day after it are one time ("ten, er, am", "six
// forty five, um, p m", "four, uh, o'clock").
bool timeOfDayAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    const std::string before = bareLower(kept.back());
    const bool number = spoken::detail::isNumberRunWord(before) || before == "o" || before == "oh" ||
                        (!before.empty() && std::all_of(before.begin(), before.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; }));
    if (!number) return false;
    const std::string after = bareLower(following[0]);
    if (after == "am" || after == "pm" || after == "a.m" || after == "p.m" || after == "o'clock") return true;
    return (after == "a" || after == "p") && endsBare(following[0]) &&
           following.size() > 1 && bareLower(following[1]) == "m";
}

// Whether the filler stands inside a range of numbers: "between ten, um, and twenty
// dollars", "between five, uh, and six".
bool rangeAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty() || bareLower(following[0]) != "and") return false;
    for (size_t k = kept.size(), seen = 0; k-- > 0 && seen < 4; ++seen) {
        if (seen > 0 && !endsBare(kept[k])) return false;
        const std::string word = bareLower(kept[k]);
        if (word == "between") return seen > 0;
        if (!spoken::detail::isRunWord(word) && !std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return false;
}

// Whether the filler stands between the two numbers of a pair joined by "and" or
// "or" ("wrote down five, um, and seven", "two, er, or twelve"): two numbers take no
// comma between them. A series that went on before them ("twelve, five, um, and
// two") may take one, and keeps it; so does "one", as often a word for a person or
// a thing as a number ("to become one, and one undertakes").
bool numberPairAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using spoken::detail::isNumberRunWord;
    auto plain = [](const std::string& w) { return endsBare(w); };
    if (following.size() < 2 || !plain(following[0])) return false;
    const std::string joiner = bareLower(following[0]);
    const std::string second = bareLower(following[1]);
    if ((joiner != "and" && joiner != "or") || !isNumberRunWord(second) || second == "one") return false;
    size_t k = kept.size();
    if (!isNumberRunWord(bareLower(kept[k - 1])) || bareLower(kept[k - 1]) == "one") return false;
    --k;
    while (k > 0 && plain(kept[k - 1]) && isNumberRunWord(bareLower(kept[k - 1]))) --k;
    return k == 0 || plain(kept[k - 1]) || endsSentence(kept[k - 1]);
}

// Whether the word before the filler always goes on into the noun it opens: no
// writer ends a phrase on an article ("Cry with the, um, saints", "A, er, concise,
// clever statement") or on "your", "our", "their", "its" or "every", which are never
// pronouns ("in your, um, own words"). A capital "A" inside a sentence may be the
// letter ("Type A, and B"), so it counts only opening the sentence or in words
// written all in capitals ("GAG ME WITH A, uh, SPOON"); "my" may be the exclamation
// ("My, um, what a day", "Oh my, uh, gosh"), so it counts only inside the sentence
// and not after "oh".
bool leadsIntoANoun(const std::vector<std::string>& kept) {
    const std::string bare = stripTrailingPunctuation(kept.back()).first;
    const std::string lower = toLower(bare);
    if (lower == "the" || lower == "an" || lower == "your" || lower == "our" || lower == "their" ||
        lower == "its" || lower == "every")
        return true;
    if (bare == "a") return true;
    const bool opensSentence = kept.size() == 1 || endsSentence(kept[kept.size() - 2]);
    if (lower == "my") return !opensSentence && bareLower(kept[kept.size() - 2]) != "oh";
    if (bare != "A") return false;
    if (opensSentence) return true;
    const std::string previous = stripTrailingPunctuation(kept[kept.size() - 2]).first;
    return !previous.empty() && std::all_of(previous.begin(), previous.end(), [](unsigned char c) {
        return std::isupper(c) || c == '\'';
    }) && std::any_of(previous.begin(), previous.end(), [](unsigned char c) { return std::isupper(c); });
}

// Where the sentence that `kept` ends in began.
size_t sentenceStart(const std::vector<std::string>& kept) {
    size_t start = kept.size() - 1;
    while (start > 0 && !endsSentence(kept[start - 1])) --start;
    return start;
}

// Whether a word of `kept` from `from` on passes `test`, its last word (the one before
// the filler) left out.
template <class Test>
bool anyBetween(const std::vector<std::string>& kept, size_t from, Test test) {
    for (size_t k = from; k + 1 < kept.size(); ++k)
        if (test(kept[k])) return true;
    return false;
}

// Where the words after the last comma of `kept` from `from` on begin (`from` without
// one), its last word left out.
size_t afterLastComma(const std::vector<std::string>& kept, size_t from) {
    size_t after = from;
    for (size_t k = from; k + 1 < kept.size(); ++k)
        if (endsInComma(kept[k])) after = k + 1;
    return after;
}

// Whether one of the first `reach` words said after a filler ends in a comma before any
// other punctuation: a series that goes on or an aside that closes there.
bool commaWithin(std::span<const std::string> following, size_t reach) {
    for (size_t k = 0; k < std::min(following.size(), reach); ++k) {
        const std::string punctuation = stripTrailingPunctuation(following[k]).second;
        if (onlyCommas(punctuation)) return true;
        if (!punctuation.empty()) return false;
    }
    return false;
}

// Whether the word before a dropped filler is one that takes what is said after it,
// so that a comma between them is none a writer would put: a preposition before its
// object ("in, um, any enterprise"), a form of be, have or do or a modal before its
// verb or complement ("should be, mhm, conciliatory", "is, er, over"), "not" and
// "to" before what they go with, and a word that opens a clause before that clause
// ("when, uh, we", "that, um, realm"). Such a word has a comma after it only where
// it ends what it belongs to, and then the words after the filler show it: a new
// clause begins ("everything I'm credited with, I'd be"; "what jazz is, you'll
// never know"; "they are in, but when"), an aside opens that a comma closes a few
// words on ("was, in fact, very"; "agreed to, among other things, keep"), a name is
// spoken to or a line of verse begins ("Come on, Virginia"; "Put another password
// in, Bomb it out"), or a word closes the sentence as a tag ("will be, too.").
bool takesWhatFollows(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    static const WordSet objectTakers = {"of", "to", "for", "from", "with", "into", "onto", "upon", "at", "by",
                                         "between", "through", "during", "without", "within", "about", "among",
                                         "towards", "toward", "via", "than", "like", "as", "against", "across",
                                         "in", "on", "over", "under", "after", "before", "behind", "around",
                                         "since", "until", "near", "beyond", "along"};
    // Words that may also be the end of a phrase with a particle ("came in", "go on",
    // "looked up"): a capital after them may be a name spoken to or a line of verse.
    static const WordSet particlesToo = {"in", "on", "over", "under", "after", "before", "behind", "around",
                                         "along", "off", "out", "up", "down", "by", "through", "since", "about"};
    static const WordSet verbTakers = {"be", "is", "are", "was", "were", "been", "am", "being", "have", "has",
                                       "had", "do", "does", "did", "can", "could", "will", "would", "shall",
                                       "should", "may", "might", "must", "don't", "doesn't", "didn't", "can't",
                                       "won't", "wouldn't", "couldn't", "shouldn't", "isn't", "aren't",
                                       "wasn't", "weren't", "haven't", "hasn't", "hadn't", "not"};
    static const WordSet clauseTakers = {"that", "if", "when", "because", "although", "though", "unless",
                                         "whether", "while", "whereas", "where", "which", "who", "whom", "whose",
                                         "what", "how", "why"};
    const std::string before = bareLower(kept.back());
    // A subject and a form of be, have or a modal said as one word never end a clause
    // ("it's, um, late", "you'll, uh, see"); nor does a word that leads into a noun
    // ("his, er, letters", "some, um, people").
    static const WordSet contractions = {"it's",   "you're", "i'm",    "we're",  "they're", "he's",   "she's",
                                         "that's", "there's", "i've",  "we've",  "you've",  "they've", "i'll",
                                         "you'll", "we'll",  "they'll", "it'll", "he'll",   "she'll", "i'd",
                                         "you'd",  "we'd",   "they'd", "he'd",   "she'd",   "what's", "here's",
                                         "let's",  "who's",  "where's", "how's"};
    static const WordSet nounTakers = {"his", "some", "any", "no", "whose"};
    const std::string beforeThatWord = kept.size() >= 2 ? bareLower(kept[kept.size() - 2]) : std::string();
    const bool opening = kept.size() == 1 || endsSentence(kept[kept.size() - 2]);
    const bool allOf = before == "all" && !opening && beforeThatWord != "at" && beforeThatWord != "after" &&
                       beforeThatWord != "above" && beforeThatWord != "of" && beforeThatWord != "and" && beforeThatWord != "in" &&
                       beforeThatWord != "them" && beforeThatWord != "us" && beforeThatWord != "you";
    // "the other" and the like before what they name ("the other, hmm, day"); "each
    // other," and "one or the other," end a phrase.
    static const WordSet otherLeads = {"the", "any", "every", "some", "no", "my", "your", "his", "her", "our", "their"};
    const bool other = before == "other" && otherLeads.count(beforeThatWord) && !bareLower(following[0]).ends_with("ly") &&
                       !(kept.size() >= 3 && bareLower(kept[kept.size() - 3]) == "or") &&
                       // "One end is moo, the other, milk": a clause without its verb.
                       !(endsSentence(following[0]) && anyBetween(kept, sentenceStart(kept), endsInComma));
    // An ordinal after what leads a noun names its place in a row ("the second, hmm,
    // draft", "the twenty first, uh, draft"), unless a row of them follows ("the first,
    // second, and third").
    const std::string twoBefore = kept.size() >= 3 ? bareLower(kept[kept.size() - 3]) : std::string();
    const bool ordinal = spoken::detail::ordinalWordValue(before).has_value() &&
                         (otherLeads.count(beforeThatWord) ||
                          (spoken::detail::isNumberRunWord(beforeThatWord) && otherLeads.count(twoBefore))) &&
                         endsBare(kept[kept.size() - 2]) &&
                         !spoken::detail::ordinalWordValue(bareLower(following[0])).has_value() &&
                         !commaWithin(following, 1) && !leadsANoun(bareLower(following[0]));
    // "more" after a number before what it counts ("two hundred more, hmm, chairs").
    const bool countedMore = (before == "more" || before == "fewer" || before == "extra") &&
                             (spoken::detail::isNumberRunWord(beforeThatWord) || isNumber(beforeThatWord)) &&
                             endsBare(kept[kept.size() - 2]) &&
                             !commaWithin(following, 1) && bareLower(following[0]) != "please" &&
                             !isFunctionWord(bareLower(following[0]));
    const bool noun = (nounTakers.count(before) > 0 && !(before == "no" && (opening || beforeThatWord == "oh"))) || allOf ||
                      other || ordinal || countedMore;
    // "you" and "it" as the subject: opening the sentence or a clause, or after a word
    // that a subject follows ("If you, um, proceed", "what you, er, tell it").
    static const WordSet subjectLeads = {"if",    "when",  "before", "after", "because", "that",   "what",
                                         "where", "how",   "why",    "who",   "which",   "unless", "until",
                                         "while", "although", "though", "and", "but",    "or",     "so",
                                         "as",    "than",  "once",   "whether", "do",    "does",   "did",
                                         "can",   "could", "will",   "would", "should",  "shall",  "may",
                                         "might", "must",  "don't",  "didn't", "doesn't", "can't", "won't",
                                         "aren't", "isn't", "wasn't", "weren't", "haven't", "hasn't", "are",
                                         "is",    "was",   "were",   "have",  "has",     "had",    "wouldn't",
                                         "couldn't", "shouldn't"};
    const bool subject = (before == "you" || before == "it") &&
                         (opening || endsInComma(kept[kept.size() - 2]) ||
                          subjectLeads.count(beforeThatWord));
    // An adverb inside a clause goes with what it says more of ("more than just, um,
    // a game", "most often, er, the effect"); opening the sentence or set off by a
    // comma before it, it may be an aside of its own ("Actually, he left"; "Or
    // rather, might work").
    static const WordSet adverbs = {"just",   "only",   "even",    "really",   "also",   "still",  "never",
                                    "always", "often",  "usually", "quite",    "rather", "almost", "nearly",
                                    "simply", "actually", "probably", "already", "ever", "worth"};
    const bool adverb = adverbs.count(before) > 0 && !opening && beforeThatWord != "well" && beforeThatWord != "or" &&
                        endsBare(kept[kept.size() - 2]);
    // "please" before what is asked ("please, ah, check the list").
    if (before == "please" && !isFunctionWord(bareLower(following[0])) &&
        following[0].find('\'') == std::string::npos &&
        (opening || endsBare(kept[kept.size() - 2])) &&
        !hasCapital(stripTrailingPunctuation(following[0]).first) && !commaWithin(following, 3) &&
        !endsSentence(following[0]))
        return true;
    const bool object = objectTakers.count(before) > 0 || noun;
    const bool verb = verbTakers.count(before) > 0 || contractions.count(before) > 0 || subject || adverb;
    // "and", "or", "but" and "nor" take what they join ("and, um, the Big Apple");
    // a comma after one sets off an aside that a comma a few words on closes ("And,
    // further, what if"; "and, even better, nobody").
    static const WordSet joinersBefore = {"and", "or", "but", "nor"};
    // Opening the sentence, one may have a comma of its own ("But, there they are").
    const bool joiner = joinersBefore.count(before) > 0 && !opening;
    if (joiner && commaWithin(following, 8)) return false;
    // "so" inside a sentence before the clause it leads or the word it says more of
    // ("so, er, we can all go home", "so, um, much"); "and so," "if so," "I think so,"
    // keep theirs.
    static const WordSet soLeads = {"we", "i", "you", "they", "he", "she", "it", "that", "much", "many", "long",
                                    "far", "little", "hard", "few", "fast", "well", "very", "good", "bad"};
    static const WordSet soCloses = {"and", "if", "even", "or", "think", "hope", "say", "said", "not", "do",
                                     "just", "is", "more", "so", "guess", "believe", "suppose", "thought", "why"};
    const bool so = before == "so" && soLeads.count(bareLower(following[0])) && !soCloses.count(beforeThatWord) &&
                    (!opening || !personalSubject(bareLower(following[0])));
    bool clause = clauseTakers.count(before) > 0 || joiner || so;
    if (!object && !verb && !clause) return false;
    auto lowerAt = [&](size_t k) { return k < following.size() ? bareLower(following[k]) : std::string(); };
    // "if any," closes an aside; a person spoken to or a group named after a subject
    // ("does it, you and your pouches"; "Do you, my poppet, feel"; "We're, all of
    // us, looking").
    if (noun && (beforeThatWord == "if" || beforeThatWord == "or")) return false;
    {
        const std::string after0 = lowerAt(0);
        if (subject && after0 == "you") return false;
        bool commaSoon = false;
        for (size_t k = 0; k < std::min<size_t>(following.size(), 3) && !commaSoon; ++k)
            commaSoon = endsInComma(following[k]);
        if (commaSoon && (after0 == "my" || after0 == "dear" || after0 == "o" ||
                          ((after0 == "all" || after0 == "both" || after0 == "each") && lowerAt(1) == "of")))
            return false;
    }
    const std::string after = lowerAt(0);
    const std::string first = stripTrailingPunctuation(following[0]).first;
    const size_t start = sentenceStart(kept);
    // "as is" ends a phrase of its own ("supplied as is, without guarantee").
    if (before == "is" && beforeThatWord == "as") return false;
    // An adverb set off by commas on both sides is an aside of its own ("Good
    // debuggers, though, know"; "tomorrow, why, it"), and so is "not" after "if" or
    // "or" ("If not, complain").
    const bool commaBefore = !opening && endsInComma(kept[kept.size() - 2]);
    if ((before == "though" || before == "why") && commaBefore) return false;
    if (before == "not" && (beforeThatWord == "if" || beforeThatWord == "or" || beforeThatWord == "whether")) return false;
    // "not" closing what a verb of thinking or hoping says ("I think not, my friend",
    // "Hope not, lest").
    if (before == "not" && (clauseVerbs().count(beforeThatWord) || beforeThatWord == "hope" || beforeThatWord == "say" ||
                            beforeThatWord == "certainly" || beforeThatWord == "probably" || beforeThatWord == "perhaps"))
        return false;
    // A verb said without what it takes after "as" or "than" ends its clause ("sees
    // things as they are, not as they ought to be"; "as so many young men do, in
    // searching").
    if (verb) {
        for (size_t k = kept.size() - 1, seen = 0; k-- > start && seen < 5; ++seen) {
            const std::string word = bareLower(kept[k]);
            if (!endsBare(kept[k]) || verbTakers.count(word)) break;
            if ((word == "as" || word == "than") && k + 2 < kept.size()) return false;
        }
    }
    // "failing that," and the like: an aside of two words that the comma closes.
    if (kept.size() - start >= 3 && endsInComma(kept[kept.size() - 3]) &&
        beforeThatWord.size() > 5 && beforeThatWord.ends_with("ing"))
        return false;
    // "that" after a verb or a preposition is what they take ("answer that", "After
    // that"), not a word that opens a clause; "a while" is a noun.
    const bool demonstrative = before == "that" && (opening || objectTakers.count(beforeThatWord) ||
                                                    beforeThatWord == "have" || beforeThatWord == "has" ||
                                                    beforeThatWord == "had" || beforeThatWord == "do" || beforeThatWord == "did" ||
                                                    beforeThatWord.ends_with("ing") || irregularPasts().count(beforeThatWord) ||
                                                    objectVerbs().count(beforeThatWord));
    if (clause && (isArticle(beforeThatWord) || determiners().count(beforeThatWord))) return false;
    if (demonstrative) clause = false;
    // A short opening phrase that ends on what its preposition takes ("After that,
    // any decrease").
    if (demonstrative && kept.size() - start == 2 && !opening) return false;
    // After a particle, a word set off by a comma of its own is the next of a series
    // ("sniff around, adapt, consider").
    static const WordSet adverbParticles = {"off", "out", "up", "down", "away", "back", "around"};
    if (adverbParticles.count(before) && endsInComma(following[0])) return false;
    // A clause that opens the sentence with "if", "when" and the like ends at a comma
    // before the main clause ("If you resist reading what you disagree with, how
    // will you"; "If He didn't, why"): after a verb or a particle there the comma may
    // be the writer's.
    {
        static const WordSet openings = {"if", "when", "although", "though", "because", "since", "unless",
                                         "while", "as", "once", "whenever", "whether", "until", "after", "before"};
        // The clause begins after the sentence's last comma before the filler, and
        // may open with "and", "but" or "so" before its own opening word.
        size_t opener = afterLastComma(kept, start);
        if (kept.size() - opener > 2 && (bareLower(kept[opener]) == "but" || bareLower(kept[opener]) == "and" ||
                                         bareLower(kept[opener]) == "so"))
            ++opener;
        const bool otherPunctuation = anyBetween(kept, opener, punctuated);
        static const WordSet clauseStarts = {"what", "where", "when", "why", "how", "who", "which", "you", "it",
                                             "this", "these", "those", "there", "i", "we", "they", "he", "she"};
        const bool inOrderTo = kept.size() - opener >= 3 && bareLower(kept[opener]) == "in" &&
                               bareLower(kept[opener + 1]) == "order";
        if (!otherPunctuation && kept.size() - opener >= 2 &&
            (openings.count(bareLower(kept[opener])) || inOrderTo) &&
            clauseStarts.count(after.substr(0, after.find('\''))))
            return false;
    }

    // A word that closes the sentence as a tag ("will be, too.", "on, eh?").
    static const WordSet tags = {"too", "either", "eh", "please", "again", "though", "then", "anyway", "indeed",
                                 "instead", "anymore", "now", "today", "yet", "still"};
    if (following.size() == 1 || endsSentence(following[0]))
        if (tags.count(after) && !clause) return false;
    // A new clause: a subject ("I'd", "they", "you'll") after a word that does not
    // take a clause; after a form of be or have or a modal, not where it opens a
    // question before its subject ("Should, um, we", "where are, uh, they").
    static const WordSet subjects = {"i", "we", "they", "he", "she"};
    const bool contracted = following[0].find('\'') != std::string::npos &&
                            (first.ends_with("'d") || first.ends_with("'m") || first.ends_with("'ll") ||
                             first.ends_with("'re") || first.ends_with("'ve") || toLower(first) == "it's" ||
                             toLower(first) == "that's" || toLower(first) == "there's" || toLower(first) == "let's" ||
                             toLower(first) == "he's" || toLower(first) == "she's");
    if (!clause) {
        // A question word opening the sentence or the clause puts the verb before its
        // subject ("where are, uh, they").
        static const WordSet questionWords = {"what", "where", "when", "why", "how", "who", "which", "whom"};
        const bool questionBefore = kept.size() >= 2 && questionWords.count(beforeThatWord) &&
                                    (kept.size() - 2 == start ||
                                     !endsBare(kept[kept.size() - 3]));
        const bool inverted = verb && (opening || questionBefore || beforeThatWord == "so" ||
                                       beforeThatWord == "nor" || beforeThatWord == "neither");
        if ((subjects.count(after) || contracted) && !inverted) return false;
        if (verb && !inverted && (after == "you" || after == "it") && following.size() > 1 &&
            (auxiliaries().count(lowerAt(1)) || doForms().count(lowerAt(1)) || pastForm(lowerAt(1))))
            return false;
        // "there is" opens a clause ("The trouble is, there is an endless supply").
        if (after == "there" && (auxiliaries().count(lowerAt(1)) || lowerAt(1) == "will")) return false;
        // A modal before "you" or a form in "-ing" ends there ("as we always will, you
        // pathetic creatures").
        static const WordSet modals = {"can", "could", "will", "would", "shall", "should", "may", "might", "must"};
        if (modals.count(before) && !inverted && (after == "you" || (after.size() > 4 && after.ends_with("ing"))))
            return false;
    }
    // A question after the end of a phrase ("than before, what's it supposed to do").
    if (first.find('\'') != std::string::npos &&
        (after.starts_with("what'") || after.starts_with("how'") || after.starts_with("where'") ||
         after.starts_with("who'") || after.starts_with("why'")))
        return false;
    // A verb after a preposition shows that its phrase had ended ("what you're
    // waiting for, is for something to occur").
    if (object && !particlesToo.count(before) && before != "to" && (auxiliaries().count(after) || doForms().count(after)) &&
        after != "very")
        return false;
    // A word said as an aside or to someone after an opening of two words ("Get out,
    // you old Wight!", "Hop along, my hearties!", "Go on, do not rest", "Up, down,
    // near or far").
    if (particlesToo.count(before) && kept.size() - start == 2 &&
        (after == "you" || after == "my" || after == "all" || after == "do" || after == "don't" ||
         after == "let's" || particlesToo.count(bareLower(kept[start]))))
        return false;
    static const WordSet saidAlone = {"oh",      "ah",     "well",      "yes",     "no",       "say",
                                      "please",  "sir",    "later",     "now",     "then",     "too",
                                      "somehow", "perhaps", "maybe",    "doubtless", "indeed", "however",
                                      "though",  "therefore", "instead", "y'know"};
    if (saidAlone.count(after) && endsInComma(following[0])) return false;
    // What a verb ended: another verb ("what isn't, is more important"), a phrase
    // that goes with the clause before ("where he was, on what he was doing"), or a
    // clause with "that" ("fools to begin with, that it's compounding").
    if (verb && (after == "is" || after == "are" || after == "was" || after == "were")) return false;
    if (verb && objectTakers.count(after) &&
        (lowerAt(1) == "what" || lowerAt(1) == "where" || lowerAt(1) == "how" || lowerAt(1) == "which"))
        return false;
    if (object && after == "that" && following.size() > 1 &&
        (subjects.count(lowerAt(1)) || lowerAt(1) == "it's" || lowerAt(1) == "there's" || lowerAt(1) == "you"))
        return false;
    // A word with a comma of its own before a clause of condition or time ("is,
    // that, when company arrives"), and "only to" ("started off, only to turn").
    if (endsInComma(following[0]) &&
        (lowerAt(1) == "when" || lowerAt(1) == "if" || lowerAt(1) == "while" || lowerAt(1) == "although" ||
         lowerAt(1) == "though" || lowerAt(1) == "unless" || lowerAt(1) == "once" || lowerAt(1) == "because"))
        return false;
    if (after == "only" && lowerAt(1) == "to") return false;
    // "nor" opening the clause that the comma closes ("I am not now, nor have I ever
    // been, a member").
    {
        const size_t opener = afterLastComma(kept, start);
        if (opener > start && opener + 1 < kept.size() && bareLower(kept[opener]) == "nor") return false;
    }
    // A verb in the past after a particle begins a clause or goes on with a series
    // ("She just came in, pounced around").
    if (particlesToo.count(before) && (pastForm(after) || irregularPasts().count(after))) return false;
    // A relative clause on what a particle ended ("to find out, which vitiated").
    if (adverbParticles.count(before) && (after == "which" || after == "who")) return false;
    // A series of doings after a particle ("kneeling down, pursing his lips").
    if ((adverbParticles.count(before) || before == "over" || before == "in" || before == "on") &&
        after.size() > 5 && after.ends_with("ing"))
        return false;
    // "at which point", "in which case": a relative clause of its own.
    if (prepositions().count(after) && (lowerAt(1) == "which" || lowerAt(1) == "whom")) return false;
    if (after == "et" || after == "except" || after == "including" || after == "especially" || after == "unlike" ||
        after == "lest")
        return false;
    // A clause of condition or time ("what they ask for, even if"; "what Congress
    // does, as long as they").
    const std::string next = lowerAt(1);
    if ((after == "even" || after == "just") && (next == "if" || next == "though" || next == "when" || next == "as"))
        return false;
    // A question or a clause with "that" or a question word as its subject ("The
    // question is, why are politicians"; "where it is, that is equivalent").
    static const WordSet questionWordsAfter = {"what", "where", "when", "why", "how", "who", "that"};
    if (questionWordsAfter.count(after) && !clause && (auxiliaries().count(next) || doForms().count(next)) &&
        !(object && after != "that"))
        return false;
    if (after == "as" && !auxiliaries().count(before) && (next == "if" || next == "though" || next == "long" ||
                                                          next == "soon"))
        return false;
    // A question after a clause ("Look at that, isn't it neat?", "fire them all off,
    // wouldn't you?").
    if ((auxiliaries().count(after) || doForms().count(after) || after.ends_with("n't")) &&
        (subjects.count(next) || next == "you" || next == "it" || next == "there" || next == "that" ||
         next == "this"))
        return false;
    // An aside said to the sentence's end ("That's what it's paid to do, after all.",
    // "How much patience you have, for instance.").
    if (following.size() == 2 && endsSentence(following[1])) {
        static const WordSet asidesToTheEnd = {"after all", "for instance", "for example", "of course", "in fact",
                                               "at least", "as well", "at all", "at once", "at last"};
        if (asidesToTheEnd.count(after + " " + next)) return false;
    }
    // After an adverb, another of its kind, "than", or a word said just before it
    // again ("wrong always, everywhere"; "Don't get even, get jewelry").
    if (adverb) {
        if (adverbs.count(after) || after == "than" || after == "everywhere" || after == "anywhere" ||
            after == "somewhere" || after.ends_with("ly"))
            return false;
        for (size_t k = kept.size() - 1, seen = 0; k-- > start && seen < 3; ++seen)
            if (bareLower(kept[k]) == after) return false;
    }
    // A conjunction that joins a new clause or phrase ("they are in, but when"; "hear
    // about, not strategic").
    static const WordSet joiners = {"and", "but", "or", "nor", "yet", "rather", "because", "although", "though",
                                    "unless", "whereas", "while", "not"};
    if (joiners.count(after) && !(verb && after == "not")) return false;
    if (!clause && (after == "if" || after == "when" || after == "then" || after == "so" || after == "until"))
        return false;
    // "The less a statesman amounts to, the more he loves the flag."
    if (after == "the" && following.size() > 1 && comparatives().count(lowerAt(1))) return false;
    // A capital inside the sentence: after a particle or a verb, a name spoken to or a
    // line of verse; after a preposition, its object ("to, um, John").
    if (after != "i" && hasCapital(first) && (verb || particlesToo.count(before))) return false;
    // An aside that a comma closes a few words on, opened by a preposition, an adverb
    // or a word said as an aside ("in fact,", "after all,", "however,").
    size_t commaAt = SIZE_MAX;
    for (size_t k = 0; k < std::min<size_t>(following.size(), 6); ++k) {
        const std::string punctuation = stripTrailingPunctuation(following[k]).second;
        if (onlyCommas(punctuation)) commaAt = k;
        if (!punctuation.empty()) break;
    }
    // After a word that opens a clause, a clause of condition or time inside it, set
    // off by commas ("principle that, when mixed with ..., it can").
    if (clause && (after == "when" || after == "if" || after == "while" || after == "although" ||
                   after == "though" || after == "unless" || after == "once"))
        for (size_t k = 1; k < following.size() && !endsSentence(following[k - 1]); ++k)
            if (endsInComma(following[k - 1])) return false;
    if (commaAt != SIZE_MAX && commaAt + 1 < following.size()) {
        static const WordSet subordinators = {"when", "if", "while", "although", "though", "unless", "since",
                                              "because", "once", "whenever", "wherever"};
        const bool asideWord = asideOpeners().count(after) || prepositions().count(after) ||
                               particles().count(after) || (after.size() > 4 && after.ends_with("ly")) ||
                               subordinators.count(after) || (after.size() > 5 && after.ends_with("ing")) ||
                               pastForm(after) || irregularPasts().count(after) || after == "taken" ||
                               ((after == "i" || after == "you" || after == "it" || after == "we") && commaAt == 1);
        if (asideWord) return false;
    }
    return true;
}

// Verbs that take an object, beside those the phrase rule knows.
const WordSet& moreObjectVerbs() {
    static const WordSet w = {"move",  "check", "cancel", "book",  "open",   "close",  "start",  "stop",
                              "fix",   "update", "change", "review", "sign", "print",  "clean",  "hold",
                              "carry", "push",  "pull",   "drop",  "pick",   "play",   "watch",  "write",
                              "eat",   "drink", "build",  "run",   "use",    "add",    "remove", "delete",
                              "save",  "load",  "order",  "plan",  "share",  "schedule", "finish", "came",
                              "ran",   "walked", "spent", "lost",  "won",    "took",   "wore"};
    return w;
}

// A verb that takes an object: one the phrase rule knows or one of the list above.
bool isKnownObjectVerb(const std::string& lower) { return isObjectVerb(lower) || moreObjectVerbs().count(lower); }

// Verbs said before what they take ("makes, um, the", "using, er, a").
const WordSet& takingVerbs() {
    static const WordSet w = {
        "make",     "become",  "keep",    "take",     "set",      "see",      "enjoy",    "use",     "kill",
        "understand", "spend", "hit",     "fill",     "get",      "feel",     "give",     "lose",    "trust",
        "win",      "consider", "bring",  "find",     "hold",     "show",     "tell",     "hate",    "know",
        "read",     "write",   "carry",   "build",    "break",    "buy",      "sell",     "pay",     "send",
        "meet",     "teach",   "learn",   "follow",   "lead",     "reach",    "cross",    "raise",   "create",
        "destroy",  "protect", "support", "accept",   "answer",   "avoid",    "beat",     "catch",   "choose",
        "cut",      "draw",    "drive",   "eat",      "fight",    "hide",     "join",     "kiss",    "lift",
        "miss",     "offer",   "own",     "pass",     "prefer",   "prove",    "save",     "serve",   "solve",
        "suffer",   "throw",   "touch",   "treat",    "visit",    "wear",     "wash",     "watch",   "hear",
        "seek",     "shake",   "steal",   "imagine",  "describe", "discover", "explain",  "express", "enter",
        "fear",     "forgive", "produce", "reduce",   "replace",  "reveal",   "cause",    "control", "do",
        "have",     "leave",   "need",    "want",    "like",      "love",     "call",     "ask",     "help",
        "preserve", "corrupt", "recall",  "teach",   "demand",    "underestimate", "undermine", "stuff", "drive",
        "light",    "lit",     "improve", "ignore",  "include",   "require",  "contain",  "provide", "deliver",
        "remove",   "prevent", "permit",  "obtain",  "attract",   "deserve",  "respect",  "admire",  "forget",
        "defeat",   "conquer", "master",  "invent",  "justify",   "measure",  "mention",  "notice",  "ruin",
        "steal",    "waste",   "wash",    "feed",      "dig",      "fold",     "grab",    "lock"};
    return w;
}

// A verb of `takingVerbs` or its form in "-s" or "-ing".
bool isTakingVerb(const std::string& w) {
    const WordSet& verbs = takingVerbs();
    if (verbs.count(w)) return true;
    if (w.size() > 3 && w.ends_with("es") && verbs.count(w.substr(0, w.size() - 2))) return true;
    if (w.size() > 2 && w.ends_with("s") && verbs.count(w.substr(0, w.size() - 1))) return true;
    if (w.size() >= 5 && w.ends_with("ing")) {
        const std::string stem = w.substr(0, w.size() - 3);
        if (verbs.count(stem) || verbs.count(stem + "e")) return true;
        if (stem.size() > 2 && stem[stem.size() - 1] == stem[stem.size() - 2] && verbs.count(stem.substr(0, stem.size() - 1)))
            return true;
    }
    return false;
}

// Whether the word after a dropped filler is one that goes on with what was said
// before it, so that a comma between them is none a writer would put: "of", "than",
// a form of be or have after its subject ("The file, uh, is too big"), an object
// pronoun after its verb ("told, um, me"), "again" or "around". A writer's comma
// before such a word closes an aside or a series that an earlier comma of the
// sentence opened ("Stupidity, like virtue, is its own reward"), or sets off "of
// course"; a capital begins a name or a line of verse, a name before a question is
// the person spoken to ("Jones, is your appearance"), and a question after a clause
// is a tag ("rough justice, is there not?").
bool goesOnWith(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    static const WordSet pronouns = {"me", "them", "him", "us"};
    static const WordSet verbs = {"is",    "are",   "was",  "were", "has",   "can",  "could",
                                  "will",  "would", "should", "must", "might", "does", "did"};
    const std::string after = bareLower(following[0]);
    const std::string next = following.size() > 1 ? bareLower(following[1]) : std::string();
    const bool pronoun = pronouns.count(after) > 0;
    // A verb in the past after its subject ("The team, um, met"; "people, uh, came"):
    // only forms that are no participle, which may begin an aside ("a commercial
    // city, interested in"), and "met" before what was met.
    static const WordSet pastsOnly = {"came", "went",  "ran",   "saw",  "took",  "gave", "knew", "wrote",
                                      "ate",  "began", "drew",  "grew", "threw", "flew", "spoke", "broke",
                                      "chose", "drove", "forgot", "did"};
    const bool verb = verbs.count(after) > 0 || pastsOnly.count(after) > 0 ||
                      (after == "met" && (leadsANoun(next) || objectPronouns().count(next) ||
                                          (following.size() > 1 && hasCapital(stripTrailingPunctuation(following[1]).first))));
    // In a question, the verb after the subject that a form of do put before it ("What
    // did John, er, say", "how much did the repair, ah, cost").
    {
        const size_t n = kept.size();
        const bool plainSubject =
            n >= 2 && doForms().count(bareLower(kept[n - 2])) && endsBare(kept[n - 2]) &&
            hasCapital(stripTrailingPunctuation(kept.back()).first) && bareLower(kept.back()) != "i";
        const bool namedSubject = n >= 3 && doForms().count(bareLower(kept[n - 3])) &&
                                  (determiners().count(bareLower(kept[n - 2])) || bareLower(kept[n - 2]) == "his" ||
                                   bareLower(kept[n - 2]) == "her" || bareLower(kept[n - 2]) == "this" ||
                                   bareLower(kept[n - 2]) == "that") &&
                                  endsBare(kept[n - 3]) &&
                                  endsBare(kept[n - 2]);
        if ((plainSubject || namedSubject) && !isFunctionWord(after) && !hasCapital(stripTrailingPunctuation(following[0]).first) &&
            !commaWithin(following, 1)) {
            for (const auto& word : following)
                if (endsSentence(word)) {
                    if (stripTrailingPunctuation(word).second.find('?') != std::string::npos) return true;
                    break;
                }
        }
    }
    // "that" after a verb that says, knows or shows, or after a word that a clause tells
    // more of ("know, um, that", "the fact, er, that", "things, hmm, that matter").
    static const WordSet thatTakers = {
        "know",    "knows",   "knew",    "say",      "says",    "remember", "find",     "found",   "realize",
        "realizes", "claim",  "claims",  "claimed",  "prove",   "proves",   "proved",   "mean",    "means",
        "meant",   "assume",  "assumes", "told",     "tell",    "tells",    "show",     "shows",   "showed",
        "suggest", "suggests", "ensure", "insist",   "insists", "agree",    "admit",    "discover", "learn",
        "learned", "decide",  "decided", "notice",   "thing",   "things",   "fact",     "something", "anything",
        "everything", "nothing", "idea", "belief",   "reason",  "theory",   "feeling",  "delusion", "problem",
        "sure",    "glad",    "aware",   "afraid",   "certain", "possible", "likely",   "true",    "evidence",
        "news",    "hope",    "notion",  "assumption", "rule", "law",      "principle"};
    // A name before it is what "that" sets off ("Murphy's Law, that brash restatement"),
    // and an aside an earlier comma opened ends there ("and even prove, that").
    if (after == "that" && (thatTakers.count(bareLower(kept.back())) || clauseVerbs().count(bareLower(kept.back()))) &&
        following.size() > 1 && !endsSentence(following[0]) && !endsInComma(following[0]) &&
        !auxiliaries().count(next) && !doForms().count(next) && next != "will" && next != "would" &&
        !hasCapital(stripTrailingPunctuation(kept.back()).first) && !anyBetween(kept, sentenceStart(kept) + 1, punctuated))
        return true;
    // "and" that joins two words or two verbs of one subject ("It comes, uh, and goes",
    // "runners at second, uh, and third"). The writer's comma before it closes a series
    // or an aside an earlier comma opened, or begins a clause of its own: a subject, a
    // question word or a verb of its own after "and" ("and you'll see", "and perfection
    // is no trifle", "and where is he"), or a line of verse ("And take my milk").
    if (after == "and" && following.size() > 1 && !hasCapital(stripTrailingPunctuation(following[0]).first) &&
        endsBare(following[0]) && !hasCapital(stripTrailingPunctuation(kept.back()).first)) {
        static const WordSet clauseLeads = {
            "i",     "we",    "you",   "he",     "she",    "it",     "they",   "there",  "here",   "the",
            "a",     "an",    "his",   "her",    "its",    "their",  "my",     "our",    "this",   "that",
            "these", "those", "one",   "some",   "no",     "every",  "each",   "all",    "both",   "many",
            "most",  "few",   "nothing", "none", "everyone", "everybody", "someone", "nobody", "where", "why",
            "how",   "what",  "when",  "who",    "which",  "now",    "then",   "so",     "yet",    "shortly",
            "likewise", "soon", "pretty", "eventually", "probably", "consequently", "often", "never", "only",
            "thus",  "therefore", "hence", "still", "also", "even",  "if",     "because", "since", "though",
            "although", "while", "unless", "once", "not",  "enough", "perhaps", "maybe", "finally", "instead"};
        const std::string first = stripTrailingPunctuation(following[1]).first;
        const bool clauseAfter = clauseLeads.count(next) || first.find('\'') != std::string::npos ||
                                 (hasCapital(first) && next != "i") || [&] {
                                     for (size_t k = 1; k < std::min<size_t>(following.size(), 5); ++k) {
                                         const std::string word = bareLower(following[k]);
                                         if (auxiliaries().count(word) || doForms().count(word) || word == "will" ||
                                             word == "would" || word == "can" || word == "could" || word == "may" ||
                                             word == "might" || word == "must" || word == "should" || word == "shall" ||
                                             word.ends_with("n't"))
                                             return true;
                                         if (!endsBare(following[k])) break;
                                     }
                                     return false;
                                 }();
        bool commaBefore = anyBetween(kept, sentenceStart(kept), punctuated);
        // Only where what "and" joins plainly goes with the words before: a second verb
        // of the same subject, a number or an ordinal, or a last word or two.
        // A form in "-ing" may be the subject of a clause ("and doing a language at least
        // teaches you"); an "and" a few words back makes it a series ("red hair and nose,
        // and pale skin").
        const bool verbAfter = (isTakingVerb(next) && !next.ends_with("ing")) || isKnownObjectVerb(next) || pastForm(next) ||
                               irregularPasts().count(next);
        for (size_t k = kept.size() - 1, seen = 0; k-- > sentenceStart(kept) && seen < 4; ++seen)
            if (bareLower(kept[k]) == "and" || bareLower(kept[k]) == "or") commaBefore = true;
        const bool shortEnd = endsSentence(following[1]) || (following.size() > 2 && endsSentence(following[2]));
        const bool numberAfter = isNumber(next) || spoken::detail::ordinalWordValue(next).has_value();
        if (!clauseAfter && !commaBefore && !commaWithin(following.subspan(1), 4) && (verbAfter || shortEnd || numberAfter))
            return true;
    }
    // A clause that says when, why or on what condition, after the clause it tells more
    // of ("I'll call you, um, when I'm back"). The writer's comma there follows an opening
    // word or closes an aside or a series an earlier comma opened; one the clause itself
    // closes sets it off ("and, when they got there, took").
    // ("if", "unless" and "while" set off a condition or a contrast far more often.)
    static const WordSet subordinators = {"when", "because", "until", "whenever", "before", "after", "once"};
    // A sentence that opens with a phrase or a clause of its own ends that at the comma
    // ("In my experience, if you have to").
    static const WordSet openingPhrase = {"in", "on", "at", "for", "with", "without", "after", "before", "during",
                                          "by", "from", "to", "since", "as", "if", "when", "because", "although",
                                          "though", "while", "unless", "until", "once", "whenever", "being"};
    if (subordinators.count(after) && kept.size() - sentenceStart(kept) >= 2 && !commaWithin(following, 12) &&
        !openingPhrase.count(bareLower(kept[sentenceStart(kept)])) && !conjunctions().count(bareLower(kept.back())) &&
        !prepositions().count(bareLower(kept.back())) && !isArticle(bareLower(kept.back())) &&
        !determiners().count(bareLower(kept.back())) && !sentenceOpeners().count(bareLower(kept.back())) &&
        !(after == "after" && next == "all") &&
        !(hasCapital(stripTrailingPunctuation(kept.back()).first) && kept.size() - sentenceStart(kept) <= 2) &&
        (kept.size() - sentenceStart(kept) >= 3 || !objectPronouns().count(bareLower(kept.back()))) &&
        !bareLower(kept.back()).ends_with("ly") && !hasCapital(stripTrailingPunctuation(following[0]).first) &&
        !anyBetween(kept, sentenceStart(kept), punctuated))
        return true;
    // "who" after a word that names people only by what the clause tells ("those, um,
    // who", "people, hmm, who walk on their hands"): the clause says which.
    static const WordSet namedByWho = {"those", "he", "she", "they", "anyone", "someone", "anybody", "somebody",
                                       "everyone", "everybody", "nobody", "one", "ones", "people", "person",
                                       "persons", "man", "men", "woman", "women", "guy", "fellow", "individual"};
    if ((after == "who" || after == "whom") && namedByWho.count(bareLower(kept.back())))
        return true;
    static const WordSet phraseOpeners = {"to", "before", "after", "about", "on", "by", "at", "from", "in", "for", "with", "into"};
    const bool phrase = phraseOpeners.count(after) > 0;
    if (!pronoun && !verb && !phrase && after != "of" && after != "than" && after != "again" && after != "around")
        return false;
    const std::string first = stripTrailingPunctuation(following[0]).first;
    if (hasCapital(first)) return false;
    auto lowerAt = [&](size_t k) { return k < following.size() ? bareLower(following[k]) : std::string(); };
    const size_t start = sentenceStart(kept);
    const std::string beforeBare = stripTrailingPunctuation(kept.back()).first;
    const std::string before = toLower(beforeBare);
    // A word that opens the sentence with a comma of its own ("So,", "However,",
    // "Actually,", "Sadly,").
    auto opensWithAComma = [](const std::string& word) {
        return sentenceOpeners().count(word) || asideOpeners().count(word) || word.ends_with("ly") || word == "actually";
    };
    // An opening word's own comma ("So, is the glass half empty", "However, of
    // course").
    // "There, um, is" is the verb after its subject, not an opening word's comma.
    if (start == kept.size() - 1 && opensWithAComma(before) && !(before == "there" && verbs.count(after)))
        return false;
    if (pronoun) return true;
    // "there" before its verb anywhere in the sentence ("before there, er, is change");
    // a place said after a verb of going or being ends there ("when they got there,
    // took").
    static const WordSet placeVerbs = {"get", "got", "go", "went", "gone", "be", "been", "here", "out", "over",
                                       "up", "down", "back", "in", "from", "stay", "stayed", "live", "lived",
                                       "sit", "sat", "stand", "stood", "put", "left", "and", "or"};
    // After the comma that ends an opening clause or phrase "there" opens the main clause
    // ("If one cannot enjoy it again, there, uh, is no use").
    if (before == "there" && (verbs.count(after) || after == "may") && kept.size() - start >= 2 &&
        !placeVerbs.count(bareLower(kept[kept.size() - 2])) &&
        (endsBare(kept[kept.size() - 2]) || endsInComma(kept[kept.size() - 2])))
        return true;
    if (after == "again" || after == "around") return !endsInComma(following[0]) || following.size() == 1;
    // An opening word's own comma ("So, we looked", "Anyway, is the meeting") is no
    // comma of the clause.
    size_t clauseStart = start;
    if (kept.size() - start > 2 && endsInComma(kept[start]) && opensWithAComma(bareLower(kept[start]))) ++clauseStart;
    const bool commaEarlier = anyBetween(kept, clauseStart, punctuated);
    // An aside that an earlier comma opened with a word of its kind ("The peculiar
    // habit, when searching for a snack, of constantly returning").
    static const WordSet asideStarts = {"when", "while", "if", "as", "which", "who", "like", "unlike", "including",
                                        "especially", "although", "though", "whose"};
    for (size_t k = start; k + 2 < kept.size(); ++k)
        if (endsInComma(kept[k]) && asideStarts.count(bareLower(kept[k + 1])))
            return false;
    // A name opening a question is the person it is asked ("Sarah, is the meeting at
    // noon?"), unless the sentence ends as a statement.
    if (verb && start == kept.size() - 1 && hasCapital(beforeBare) && before != "i" && before != "there") {
        for (const auto& word : following)
            if (endsSentence(word)) return stripTrailingPunctuation(word).second.find('?') == std::string::npos;
        return false;
    }
    if (phrase) {
        // A phrase with a preposition goes with what it follows ("went back, um, to the
        // office", "left, uh, before lunch"). A writer's comma before one ends an
        // opening phrase ("One day, about twenty years later"), closes an aside or
        // goes on with a series an earlier comma opened, sets off an aside that a
        // later comma closes ("to be sure,"), or repeats how the sentence began ("To
        // err is human, to forgive"); "at least", "after all" and "at which point" are
        // asides or clauses of their own, and a subject after "before" or "after"
        // opens a clause ("Stop me, before I kill again").
        // Two words before it are an opening of their own ("Nature, to be commanded"),
        // unless they are a subject and its verb said as one ("It's easy, uh, to get").
        static const WordSet saidAsOne = {"it's", "that's", "he's", "she's", "you're", "we're", "they're", "i'm",
                                          "there's"};
        const bool subjectAndVerb = kept.size() - start == 2 && saidAsOne.count(bareLower(kept[start]));
        if (commaEarlier || (kept.size() - start <= 2 && !subjectAndVerb) || bareLower(kept[start]) == after)
            return false;
        // "for" before a clause is a conjunction ("for everyone in good society holds");
        // "for example", "in part", "in case" and the like are asides of their own.
        static const WordSet asideNouns = {"example", "instance", "part", "case", "fact", "short", "general",
                                           "particular", "turn", "addition", "contrast", "sum", "brief", "truth",
                                           "effect", "theory", "practice", "moderation", "time"};
        if ((after == "in" || after == "for" || after == "with") && asideNouns.count(next)) return false;
        static const WordSet clauseAfterFor = {"i",    "we",  "you",  "he",    "she",  "it",   "they",    "there",
                                               "everyone", "everybody", "nobody", "even", "if", "why", "after",
                                               "this", "that", "who", "what", "all",  "each", "none",  "once",
                                               "though", "when", "as"};
        if (after == "for" && (clauseAfterFor.count(next) ||
                               (following.size() > 1 && hasCapital(stripTrailingPunctuation(following[1]).first)) ||
                               (following.size() > 2 && (lowerAt(2).ends_with("s") || auxiliaries().count(lowerAt(2))) &&
                                !isArticle(next) && !determiners().count(next))))
            return false;
        // The same preposition earlier in the sentence or just after ("leads by
        // emptying minds, by weakening"; "telling it, to yourself or to someone").
        if (after != "to")
            for (size_t k = start; k + 1 < kept.size(); ++k)
                if (bareLower(kept[k]) == after) return false;
        for (size_t k = 1; k + 1 < std::min<size_t>(following.size(), 6); ++k)
            if ((lowerAt(k) == "or" || lowerAt(k) == "and") && lowerAt(k + 1) == after) return false;
        // "to" and a verb after a word that takes them ("clever enough, to
        // understand"; "easier, to get"; "too dark, to read"; "no time, to lose").
        static const WordSet takeTo = {"enough", "able",     "unable", "ready",   "likely",   "hard",
                                       "easy",   "difficult", "possible", "impossible", "time", "way",
                                       "nothing", "something", "anything", "everything", "nice", "eager",
                                       // verbs
                                       "continue", "continues", "continued", "attempt", "attempts", "attempted",
                                       "serve", "serves", "served", "tend", "tends", "tended", "refuse", "refuses",
                                       "refused", "fail", "fails", "failed", "manage", "managed", "intend",
                                       "intends", "intended", "expect", "expects", "expected", "begin", "began",
                                       "begun", "start", "starts", "started", "listen", "listens", "listened",
                                       "belong", "belongs", "belonged", "return", "returned", "happen", "happens",
                                       "happened", "refer", "refers", "referred", "respond", "responded", "reply",
                                       "replied", "talk", "talks", "talked", "speak", "speaks", "spoke", "lie",
                                       "lied", "prefer", "prefers", "preferred", "afford", "deserve", "deserves",
                                       // words that say what may or must be done
                                       "subject", "entitled", "dedicated", "exposed", "due", "close", "similar",
                                       "equal", "according", "thanks", "related", "committed", "devoted",
                                       "addicted", "opposed", "prone", "sensitive", "important", "necessary",
                                       "sure", "willing", "glad", "happy", "sorry", "afraid", "free", "anxious",
                                       "determined", "allowed", "permitted", "forced", "meant", "about",
                                       // things that lead to something
                                       "effort", "advantage", "insult", "shock", "chance", "ability", "right",
                                       "attempt", "reason", "key", "answer", "solution", "threat", "tribute",
                                       "introduction", "access", "contribution", "damage", "harm", "desire",
                                       "opportunity", "tendency", "willingness", "refusal", "order", "urge",
                                       "power", "courage", "need"};
        const bool takesTo = after == "to" && (takeTo.count(before) || verbsBeforeTo().count(before));
        // A comma a few words on closes what "to" began unless the word before plainly
        // takes it ("In order, ah, to be a man, you have to").
        if (commaWithin(following, 8) && !(takesTo && next != "be")) return false;
        static const WordSet asides = {"least", "all", "which", "whom", "once", "last", "first", "any", "be",
                                       "what", "where", "how", "whatever"};
        if (asides.count(next) || subjectPronouns().count(next) || next == "you" || next == "it") return after == "to" && (next == "you" || next == "it");
        // "to" before a verb may begin a purpose of its own ("made from whole wheat,
        // to give shy persons the strength"): only "to" before what it plainly takes
        // goes on with the words before it.
        const std::string wordBefore = kept.size() >= 2 ? bareLower(kept[kept.size() - 2]) : std::string();
        if (takesTo || (after == "to" && (comparatives().count(before) || wordBefore == "too")))
            return true;
        // A word after "to" that no verb list knows and that is said as no verb is what
        // "to" takes ("gave birth, ah, to machine language", "looks forward, ah, to
        // marriage", "resemblance, ah, to ourselves").
        static const WordSet plainVerbs = {
            "be",    "have",   "do",     "go",    "get",    "make",   "die",    "live",   "stop",  "rise",
            "sleep", "work",   "come",   "stay",  "fly",    "run",    "sit",    "stand",  "talk",  "speak",
            "think", "wait",   "walk",   "win",   "fail",   "succeed", "survive", "leave", "begin", "end",
            "change", "grow",  "laugh",  "cry",   "eat",    "drink",  "play",   "read",   "write", "learn",
            "listen", "move",  "travel", "dance", "sing",   "swim",   "fight",  "pray",   "rest",  "return",
            "try",   "look",   "seem",   "become", "put",   "keep",   "tell",   "see",    "say",   "ask",
            "believe", "remember", "forget", "know", "understand", "marry", "die", "kill",  "vote",  "sell",
            "buy",   "pay",    "give",   "take",  "bring",  "hold",   "let",    "help",   "feel",  "find",
            "call",  "send",   "show",   "meet",  "use",    "open",   "close",  "set",    "turn",  "break",
            "cut",   "fall",   "hide",   "lie",   "lose",   "love",   "hate",   "need",   "want",  "like",
            "avoid", "escape", "accept", "admit", "allow",  "answer", "appear", "arrive", "build", "carry",
            "catch", "choose", "climb",  "create", "decide", "deny",  "destroy", "develop", "draw", "dream",
            "drive", "enjoy",  "enter",  "exist", "explain", "finish", "follow", "gain",  "happen", "hear",
            "hit",   "hurt",   "imagine", "improve", "join", "jump",  "kiss",   "lead",   "lift",  "mean",
            "mind",  "miss",   "offer",  "own",   "pass",   "pick",   "plan",   "prove",  "pull",  "push",
            "reach", "refuse", "relax",  "repeat", "save",  "serve",  "share",  "shoot",  "shut",  "sign",
            "smile", "solve",  "spend",  "start", "steal",  "study",  "suffer", "teach",  "throw", "touch",
            "trust", "visit",  "watch",  "wear",  "wish",   "wonder", "worry",  "agree",  "apply", "argue",
            "attack", "beat",  "cover",  "deal",  "defend", "describe", "discover", "eat", "fill", "fix",
            "fit",   "form",   "handle", "include", "invent", "judge", "keep",  "kick",   "knock", "last",
            "manage", "notice", "obey",  "order", "prepare", "produce", "protect", "provide", "raise", "receive",
            "reduce", "remain", "replace", "rule", "seek",  "settle", "shake",  "sink",   "sound", "spread",
            "stick", "strike", "suggest", "support", "swallow", "tear", "test", "thank", "treat", "wake",
            "wash",  "waste",  "win",    "yield", "cheat",  "lend",   "borrow", "swish",  "compile", "pick"};
        const bool plainNoun = !plainVerbs.count(next) && !isKnownObjectVerb(next) &&
                               !verbsBeforeTo().count(next) && !auxiliaries().count(next) && !doForms().count(next) &&
                               !isFunctionWord(next) && !next.ends_with("ly") && next != "another" && following.size() > 1 &&
                               endsBare(following[0]);
        if (after == "to" && following.size() > 1)
            return plainObjectOf(next) || next == "me" || next == "him" || next == "her" || next == "us" ||
                   next == "them" || next == "some" || next == "all" || next == "this" || next == "these" ||
                   next == "those" || next.ends_with("self") || next.ends_with("selves") || plainNoun ||
                   (hasCapital(stripTrailingPunctuation(following[1]).first) && next != "i");
        return true;
    }
    if (after == "of")
        return next != "course" && next != "all" && next != "which" && next != "whom" &&
               !(hasCapital(beforeBare) && following.size() > 1 && hasCapital(stripTrailingPunctuation(following[1]).first));
    if (after == "than") {
        for (size_t k = start; k < kept.size(); ++k)
            if (bareLower(kept[k]) == "rather" || bareLower(kept[k]) == "better") return false;
        return !commaEarlier;
    }
    // A form of be or have or a modal after its subject. A question or a condition
    // puts it before its subject ("When a cow laughs, does milk come out"; "should
    // the value of pi change"); a subject that a clause of "who" or "which" tells
    // more of may end with a comma ("He who speaks, does not know"); and an opening
    // clause or phrase ends at one ("In good speaking, should not the mind").
    if (commaEarlier) return false;
    // A subject clause that ends in a negative verb ("what isn't, is more important").
    if (before.ends_with("n't")) return false;
    // After an opening adverb's comma a verb in the past may go on with a series of
    // them ("Suddenly, he reached into the folds of his robes, drew out a cigar").
    if (pastsOnly.count(after) && clauseStart != start && bareLower(kept[start]).ends_with("ly")) return false;
    // A sentence seen to end as a statement asks nothing ("The problem with engineers,
    // ah, is that they cheat.").
    const bool statement = [&] {
        for (const auto& word : following)
            if (endsSentence(word)) return stripTrailingPunctuation(word).second.find('?') == std::string::npos;
        return false;
    }();
    const bool questionAfter = !(statement && (next == "that" || next == "this" || next == "not")) &&
                               (subjectPronouns().count(next) || next == "you" || next == "it" || next == "there" ||
                                next == "this" || next == "that" || next == "not" || determiners().count(next) ||
                                next == "these" || next == "those" || next == "his" || next == "her");
    // A form of be or "has" before a noun phrase may be the verb of its subject ("The
    // meeting, um, is the last"); before a pronoun it asks.
    const bool pronounAfter = subjectPronouns().count(next) || next == "you" || next == "it" || next == "there" ||
                              next == "this" || next == "that";
    const bool beOrHas = after == "has" || after == "is" || after == "are" || after == "was" || after == "were";
    if (questionAfter && (!beOrHas || pronounAfter)) return false;
    static const WordSet tellMore = {"who", "whom", "whoever", "whichever", "whatever", "which", "whose"};
    static const WordSet openings = {"if",     "when",  "whenever", "as",    "since",  "until", "after", "before",
                                     "while",  "once",  "because",  "although", "though", "unless", "in", "on",
                                     "at",     "for",   "during",   "with",  "without", "by",   "after", "upon"};
    for (size_t k = start; k + 1 < kept.size() && k <= start + 2; ++k)
        if (tellMore.count(bareLower(kept[k]))) return false;
    const std::string opener = bareLower(kept[start]);
    if (openings.count(opener) ||
        (opener == "every" && kept.size() - start > 1 && bareLower(kept[start + 1]) == "time"))
        return false;
    if (kept.size() - start == 2 && (opener == "or" || opener == "and" || opener == "but" || opener == "so"))
        return false;
    return true;
}

// Whether a verb before a dropped filler takes its object or "to" after it ("paid,
// um, forty dollars", "sent, uh, the file", "told, er, them", "want, ah, to go"): no
// comma stands between them. A writer's comma there ends an opening clause ("When he
// arrived, the Master was gone"; "If you must get married, it is advisable"), closes
// an aside or goes on with a series an earlier comma opened ("Give me your tired,
// your poor"), or begins a clause of its own ("Make a wish, it might come true"; "The
// chicken was involved, the pig was committed"); a short opening with a verb of
// knowing is an aside ("You know, the difference").
bool verbAndItsObject(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    const std::string before = bareLower(kept.back());
    // A verb's object pronoun and the particle or the phrase that goes with them
    // ("call you, um, back"; "sent it, uh, to Sarah").
    if (kept.size() >= 2 && (objectPronouns().count(before) || before == "it")) {
        const std::string verbBefore = bareLower(kept[kept.size() - 2]);
        const bool afterVerb = isObjectVerb(verbBefore) ||
                               irregularPasts().count(verbBefore) || (pastForm(verbBefore) && !isNumber(verbBefore));
        static const WordSet goWith = {"back", "up",   "down", "out",  "off",  "over", "away", "around",
                                       "to",   "into", "onto", "on",   "in",   "from", "for",  "with"};
        const std::string after = bareLower(following[0]);
        const std::string next = following.size() > 1 ? bareLower(following[1]) : std::string();
        if (afterVerb && goWith.count(after) && !hasCapital(stripTrailingPunctuation(following[0]).first) &&
            !subjectPronouns().count(next) && !commaWithin(following, 5) &&
            endsBare(kept[kept.size() - 2]))
            return true;
    }
    // After an article or a possessive the word is a noun ("One's lead, the rest bourbon").
    const std::string wordBeforeIt = kept.size() >= 2 ? bareLower(kept[kept.size() - 2]) : std::string();
    const bool afterNounLead = isArticle(wordBeforeIt) || determiners().count(wordBeforeIt) ||
                               wordBeforeIt.ends_with("'s") || wordBeforeIt == "his" || wordBeforeIt == "her";
    auto isKnownVerb = [&](const std::string& w) {
        return isKnownObjectVerb(w) || verbsBeforeTo().count(w) ||
               (isTakingVerb(w) && !afterNounLead);
    };
    // A verb and its particle take an object as the verb alone does ("wrote down, mhm,
    // eighteen and twelve", "pick up, um, the kids").
    static const WordSet verbParticles = {"down", "up", "out", "off", "back", "over"};
    const bool particleVerb = verbParticles.count(before) && kept.size() >= 2 &&
                              endsBare(kept[kept.size() - 2]) &&
                              (isKnownVerb(bareLower(kept[kept.size() - 2])) ||
                               irregularPasts().count(bareLower(kept[kept.size() - 2])) ||
                               bareLower(kept[kept.size() - 2]) == "wrote" || bareLower(kept[kept.size() - 2]) == "picked");
    const bool knownVerb = isKnownVerb(before) || particleVerb;
    const bool verb = knownVerb || irregularPasts().count(before) || (pastForm(before) && !isNumber(before));
    if (!verb) return false;
    auto lowerAt = [&](size_t k) { return k < following.size() ? bareLower(following[k]) : std::string(); };
    const std::string after = lowerAt(0);
    const std::string next = lowerAt(1);
    static const WordSet objectStarts = {"the",   "a",     "an",    "my",     "your",  "his",   "her",  "our",
                                         "their", "its",   "this",  "these",  "those", "some",  "any",  "every",
                                         "each",  "me",    "him",   "us",     "them",  "to",    "first", "second",
                                         "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
                                         "last"};
    // "it" or "you" as the object, not the subject of a clause after the comma
    // ("sent, hmm, it to"; not "remember, it didn't help").
    const bool pronounObject = (after == "it" || after == "you") && isKnownVerb(before) && !auxiliaries().count(next) &&
                               !doForms().count(next) && !next.ends_with("n't") && !pastForm(next) &&
                               !irregularPasts().count(next) && next != "may" && next != "might" &&
                               !adverbsBeforeVerbs().count(next) && next != "also" && next != "still" &&
                               next != "often" && next != "only" && next != "even";
    // A series of things a known verb takes, each a word or two ("bought, hmm, butter,
    // rice, milk, and apples"); a series of verbs is the writer's ("Eat, um, drink,
    // and be merry").
    const std::string verbBefore = kept.size() >= 2 ? bareLower(kept[kept.size() - 2]) : std::string();
    const bool seriesObject = (knownVerb || (kept.size() - sentenceStart(kept) >= 2 && !particleVerb)) &&
                              commaWithin(following, 1) && !after.ends_with("self") && !after.ends_with("selves") &&
                              !isTakingVerb(after) && !prepositions().count(verbBefore) &&
                              !prepositionsOfPlaceAndTime().count(verbBefore) && !determiners().count(verbBefore) &&
                              !isArticle(verbBefore) &&
                              !isKnownObjectVerb(after) &&
                              !verbsBeforeTo().count(after) && !pastForm(after) && !irregularPasts().count(after) &&
                              !after.ends_with("ing") && !isFunctionWord(after) && [&] {
                                  for (size_t k = 1; k < std::min<size_t>(following.size(), 10); ++k) {
                                      const std::string word = bareLower(following[k]);
                                      if (word == "and" || word == "or") return true;
                                      const std::string punctuation = stripTrailingPunctuation(following[k]).second;
                                      if (!punctuation.empty() && !onlyCommas(punctuation)) return false;
                                  }
                                  return false;
                              }();
    if (!objectStarts.count(after) && !isNumber(after) && !pronounObject && !seriesObject) return false;
    // A name after a verb may be the person spoken to ("Listen, John"), unless a
    // subject said before the verb makes the names what it takes ("The intern visited,
    // er, Oslo, Berlin, and London").
    if (hasCapital(stripTrailingPunctuation(following[0]).first) && !isArticle(after) &&
        !(seriesObject && kept.size() - sentenceStart(kept) >= 2))
        return false;
    // A comma after the sentence's first word is that word's own ("Okay, can we move",
    // "Sarah, can we"): the clause begins after it.
    // A verb that is never said without its object before a word that leads a noun takes
    // that noun, whatever opened the sentence or came before ("If you keep, um, your mind
    // open", "Save gas, don't use, ah, the shell").
    static const WordSet neverAlone = {"keep", "keeps", "use", "uses", "make", "makes", "take", "takes", "give",
                                       "gives", "put", "bring", "brings", "need", "needs", "want", "wants",
                                       "carry", "carries", "enjoy", "enjoys", "spend", "spends", "hold", "holds",
                                       "include", "includes", "require", "requires", "contain", "contains",
                                       "provide", "provides", "ignore", "prevent", "deserve", "deserves",
                                       "underestimate", "respect", "hate", "hates", "like", "likes", "love",
                                       "loves", "get", "gets", "lose", "loses", "find", "finds"};
    static const WordSet nounLeads = {"the", "a", "an", "your", "his", "her", "my", "our", "their", "its",
                                      "this", "these", "those", "every", "each", "some", "any"};
    const bool takesItsObject = neverAlone.count(before) && nounLeads.count(after) && !afterNounLead &&
                                !commaWithin(following, 2);
    size_t start = sentenceStart(kept);
    if (kept.size() - start > 2 && endsInComma(kept[start])) ++start;
    // A clause that "and", "but" or "so" opened after a comma begins there ("the other day,
    // and we bought, hmm, butter, rice").
    for (size_t k = start; k + 3 < kept.size(); ++k)
        if (endsInComma(kept[k]) && conjunctions().count(bareLower(kept[k + 1])) &&
            personalSubject(bareLower(kept[k + 2])))
            start = k + 2;
    if (!takesItsObject && anyBetween(kept, start, punctuated)) return false;
    size_t opener = start;
    const std::string first = bareLower(kept[start]);
    if (kept.size() - start > 2 && (first == "and" || first == "but" || first == "so" || first == "or")) ++opener;
    static const WordSet openings = {"if",    "when",  "whenever", "as",     "since",  "until",   "till",
                                     "after", "before", "while",   "once",   "because", "although", "though",
                                     "unless", "whether", "where", "wherever", "now",  "on",      "in",
                                     "at",    "during", "for",     "with",   "without", "to",      "according",
                                     "despite", "unlike", "besides"};
    if (openings.count(bareLower(kept[opener])) && !takesItsObject) return false;
    // "You know," "So you see," "remember,".
    static const WordSet knowing = {"know", "see", "remember", "mean", "say", "guess", "suppose", "think",
                                    "believe", "understand", "wish", "hope", "bet", "imagine"};
    if (kept.size() - opener <= 2 && knowing.count(before)) return false;
    // A clause of its own: a subject and its verb after the comma.
    auto verbLike = [&](const std::string& w) {
        return auxiliaries().count(w) || doForms().count(w) || pastForm(w) || irregularPasts().count(w) ||
               w == "might" || w == "may" || w == "will" || w == "won't" || w.ends_with("n't") || w == "gotta" ||
               w == "gonna" || w == "wanna";
    };
    if (leadsANoun(after) || after == "some" || after == "any" || after == "these" || after == "those")
        for (size_t k = 1; k < std::min<size_t>(following.size(), 4); ++k) {
            if (!endsBare(following[k - 1]) || lowerAt(k) == "and" ||
                lowerAt(k) == "or")
                break;
            // A month's name is no verb ("the call to May second").
            if (verbLike(lowerAt(k)) && !hasCapital(stripTrailingPunctuation(following[k]).first)) return false;
        }
    if (after == "to" && next == "be") return false;
    // "first" before a subject opens a clause of its own ("Whom the mad would destroy,
    // first they make Gods").
    if (spoken::detail::ordinalWordValue(after).has_value() && personalSubject(next)) return false;
    // "The less they have, the less they want"; a series that a comma goes on with
    // ("farsighted, a good planner, an ardent lover"); a word with a capital inside
    // the sentence opens a line of verse.
    if (after == "the" && comparatives().count(next)) return false;
    if (commaWithin(following, 4) && !seriesObject && !takesItsObject && !(knownVerb && (isNumber(after) || !leadsANoun(after)))) return false;
    if (kept.size() - start > 1 && hasCapital(stripTrailingPunctuation(kept.back()).first)) return false;
    return true;
}

// Whether the filler stands between the two items of a list of two joined by "and"
// or "or" ("bought coffee, um, and butter at the market", "invite Anna, er, or
// John?"): two names, places or nouns take no comma between them. The list is the
// object of the verb just before it, each item one word of the same kind (two names
// or two common nouns), and it ends where the sentence goes on: at the sentence's
// end or before a preposition or a word of time. What may open a clause (a subject
// and its verb after the "and": "speeded up, and God slowed down"), two phrases
// after a preposition ("into life, and ebb into death"), or what may close an aside
// or a series (a comma earlier in the clause, or after the second item) keeps the
// writer's comma.
bool pairOfItemsAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    auto plain = [](const std::string& w) { return endsBare(w); };
    // An "And" with a capital opens a line of its own.
    if (following.size() < 2 || !plain(following[0]) || hasCapital(following[0]) || kept.size() < 2) return false;
    const std::string joiner = bareLower(following[0]);
    if (joiner != "and" && joiner != "or") return false;
    // One word that names a thing, a person or a place: no function word, pronoun,
    // number, word of time, adverb or verb form.
    auto item = [](const std::string& word) {
        const std::string lower = bareLower(word);
        const std::string bare = stripTrailingPunctuation(word).first;
        if (lower.empty() || !std::all_of(bare.begin(), bare.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
            return false;
        if (lower == "i" || isFunctionWord(lower) || objectPronouns().count(lower) || closingAdverbs().count(lower) ||
            timeWords().count(lower) || dayWords().count(lower) || sentenceOpeners().count(lower) ||
            isObjectVerb(lower) || irregularPasts().count(lower))
            return false;
        return hasCapital(bare) || (!pastForm(lower) && !lower.ends_with("ly") && !lower.ends_with("ing"));
    };
    const std::string& first = kept.back();
    const std::string& second = following[1];
    if (!item(first) || !item(second)) return false;
    const bool firstName = hasCapital(stripTrailingPunctuation(first).first);
    if (firstName != hasCapital(stripTrailingPunctuation(second).first)) return false;
    // The word before the list takes it as its object.
    const std::string& taker = kept[kept.size() - 2];
    const std::string takerLower = bareLower(taker);
    if (!plain(taker) || endsSentence(taker) ||
        !(isObjectVerb(takerLower) || pastForm(takerLower)))
        return false;
    // No comma earlier in the clause, but the one after a word that opens the sentence
    // ("Well, should we invite Sarah, um, and David?").
    for (size_t k = kept.size() - 2; k-- > 0 && !endsSentence(kept[k]);) {
        if (plain(kept[k])) continue;
        if (!endsInComma(kept[k]) || !(k == 0 || endsSentence(kept[k - 1])))
            return false;
    }
    // The list ends there: the sentence ends, or a preposition or a word of time follows.
    const std::string secondPunctuation = stripTrailingPunctuation(second).second;
    if (!secondPunctuation.empty()) return endsSentence(second);
    if (following.size() < 3) return true;
    const std::string next = bareLower(following[2]);
    return prepositions().count(next) || next == "on" || next == "in" || next == "last" || next == "next" ||
           next == "this" || dayWords().count(next);
}

// Whether the words before a dropped filler end in an amount: a number the steps
// write of the last words said, with its unit or what it counts after it or not
// ("$900", "30 mi", "7.5 km", "1/2 cup"), or a number word and what it counts
// ("three times").
bool endsInAmount(const std::vector<std::string>& kept) {
    auto plain = [](const std::string& w) { return endsBare(w); };
    if (kept.size() > 1 && plain(kept[kept.size() - 2]) && spoken::detail::isNumberRunWord(bareLower(kept[kept.size() - 2])))
        return true;
    constexpr size_t reach = 8;
    std::vector<std::string> left(kept.end() - static_cast<long>(std::min(kept.size(), reach)), kept.end());
    left.back() = stripTrailingPunctuation(left.back()).first;
    const auto written = vocalet::splitWords(spoken::applyAll(vocalet::joinWords(left)));
    auto digits = [](const std::string& w) { return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    // The number is the last word written or the one before it, what it counts after
    // it ("1/2 cup").
    if (written.empty() || (written.back() == left.back() && isFunctionWord(bareLower(left.back())))) return false;
    return digits(written.back()) || (written.size() > 1 && digits(written[written.size() - 2]));
}

// Whether an amount and the rate after it are one ("nine hundred dollars, um, a
// month", "five dollars, uh, per hour", "sixty kilometers, er, an hour", "three
// times, mhm, a day"): a word of time or of measure follows "a", "an", "per" or
// "each".
bool rateAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    static const WordSet rate = {"a", "an", "per", "each"};
    static const WordSet measures = {"second", "minute", "hour",  "day",   "night",  "week",  "month", "year",
                                     "person", "head",   "piece", "unit",  "item",   "share", "ticket", "mile",
                                     "kilometer", "kilometre", "km", "gallon", "litre", "liter", "pound", "kilo",
                                     "kilogram", "kg",   "meter", "metre", "foot",   "dozen", "session", "visit"};
    if (following.size() < 2 || !rate.count(bareLower(following[0])) ||
        !endsBare(following[0]) || !measures.count(bareLower(following[1])))
        return false;
    return endsInAmount(kept);
}

// Whether a measure and the word of size after it are one ("seven point five
// kilometers, uh, long", "five years, um, old", "ten miles, er, away").
bool dimensionAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    static const WordSet sizes = {"long", "wide", "tall", "high", "deep", "old", "thick", "heavy", "away", "apart", "ago"};
    return !following.empty() && sizes.count(bareLower(following[0])) && endsInAmount(kept);
}

// Whether a measure and what it measures are one ("one half cup, hmm, of sugar",
// "two cups, um, of flour"); "of course" and "of which" open asides and clauses of
// their own.
bool measureOfAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.size() < 2 || bareLower(following[0]) != "of" ||
        !endsBare(following[0]))
        return false;
    const std::string what = bareLower(following[1]);
    if (what == "course" || what == "which" || what == "whom" || what == "whose") return false;
    return !spoken::detail::isQuantityWord(bareLower(kept.back())) && endsInAmount(kept);
}

// Whether a time of day and the day after it are one ("nine am, um, on Monday",
// "six forty five pm, uh, tomorrow").
bool timeAndDayAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    static const WordSet days = {"tomorrow", "today",    "tonight",  "yesterday", "monday", "tuesday",
                                 "wednesday", "thursday", "friday",  "saturday",  "sunday"};
    const std::string before = bareLower(kept.back());
    if (before != "am" && before != "pm" && before != "o'clock" &&
        !(before == "m" && kept.size() > 1 && (bareLower(kept[kept.size() - 2]) == "a" || bareLower(kept[kept.size() - 2]) == "p")))
        return false;
    if (following.empty()) return false;
    const std::string after = bareLower(following[0]);
    if (days.count(after)) return true;
    return after == "on" && following.size() > 1 && days.count(bareLower(following[1]));
}

// Whether a duration goes on after the filler ("two hours, uh, and ten minutes"):
// a unit of time after a number, then "and", a number and a unit of time.
bool durationAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    static const WordSet units = {"hour", "hours", "minute", "minutes", "second", "seconds", "day", "days",
                                  "week", "weeks", "month", "months", "year", "years"};
    auto plain = [](const std::string& w) { return endsBare(w); };
    if (kept.size() < 2 || !units.count(bareLower(kept.back())) || !plain(kept[kept.size() - 2]) ||
        !spoken::detail::isNumberRunWord(bareLower(kept[kept.size() - 2])))
        return false;
    if (following.size() < 3 || bareLower(following[0]) != "and" || !plain(following[0])) return false;
    size_t k = 1;
    while (k < following.size() && spoken::detail::isNumberRunWord(bareLower(following[k])) && plain(following[k])) ++k;
    return k > 1 && k < following.size() && units.count(bareLower(following[k]));
}

// Whether a sign and its number are one ("minus, hmm, five degrees").
bool signAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    const std::string before = bareLower(kept.back());
    return (before == "minus" || before == "negative") && !following.empty() &&
           spoken::detail::isNumberRunWord(bareLower(following[0]));
}

// Whether the filler stands inside the second half of a year said in pairs, between
// its tens and its unit ("nineteen ninety, um, seven", "twenty twenty, uh, four"),
// which the steps leave in words. A list goes on after the unit ("twenty, um, five
// or nine") and keeps its comma.
bool tensAndUnitAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using spoken::detail::numberWordValue;
    if (following.empty() || kept.size() < 2 || !endsBare(kept[kept.size() - 2]))
        return false;
    const auto firstHalf = numberWordValue(bareLower(kept[kept.size() - 2]));
    if (!firstHalf || *firstHalf < 10 || *firstHalf > 20) return false;
    const auto tens = numberWordValue(bareLower(kept.back()));
    const auto unit = numberWordValue(bareLower(following[0]));
    if (!tens || *tens < 20 || *tens % 10 != 0 || !unit || *unit < 1 || *unit > 9) return false;
    if (endsInComma(following[0])) return false;
    return !(following.size() > 1 && (bareLower(following[1]) == "and" || bareLower(following[1]) == "or"));
}

// Whether a date goes on into its year ("June fifth, mhm, twenty twenty four", "the
// fifth of June, um, nineteen ninety", "May, uh, two thousand ten"): a month, or a
// day after a month, then a year said in pairs or in thousands. Another number is no
// year ("By June, twenty two people had left").
bool dateAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using spoken::detail::isMonthName;
    using spoken::detail::isNumberRunWord;
    auto plain = [](const std::string& w) { return endsBare(w); };
    const std::string before = bareLower(kept.back());
    const bool day = (spoken::detail::ordinalWordValue(before) || isNumberRunWord(before)) && kept.size() > 1 &&
                     plain(kept[kept.size() - 2]) && isMonthName(bareLower(kept[kept.size() - 2]));
    if ((!isMonthName(before) && !day) || following.size() < 2 || !plain(following[0])) return false;
    const auto first = spoken::detail::numberWordValue(bareLower(following[0]));
    const std::string next = bareLower(following[1]);
    const auto second = spoken::detail::numberWordValue(next);
    const bool pairs = first && *first >= 10 && *first <= 20 &&
                       ((second && *second >= 10 && (*second < 20 || *second % 10 == 0)) || next == "oh" ||
                        next == "o" || next == "hundred");
    const bool thousands = first && *first >= 1 && *first <= 2 && next == "thousand";
    return pairs || thousands;
}

// Whether a fraction and what it counts are one amount ("one half, um, cup", "a
// quarter, uh, mile"): the steps write the words before the filler as a fraction,
// and a plain word follows, no word that opens a phrase or a clause of its own.
bool fractionAcross(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    const std::string after = bareLower(following[0]);
    if (isFunctionWord(after) || closingAdverbs().count(after) || hasCapital(stripTrailingPunctuation(following[0]).first))
        return false;
    constexpr size_t reach = 4;
    std::vector<std::string> left(kept.end() - static_cast<long>(std::min(kept.size(), reach)), kept.end());
    left.back() = stripTrailingPunctuation(left.back()).first;
    const auto written = vocalet::splitWords(spoken::applyAll(vocalet::joinWords(left)));
    if (written.empty() || written.back() == left.back()) return false;
    const std::string& fraction = written.back();
    const size_t slash = fraction.find('/');
    return slash != std::string::npos && slash > 0 && slash + 1 < fraction.size() &&
           std::all_of(fraction.begin(), fraction.end(), [](char c) { return (c >= '0' && c <= '9') || c == '/'; });
}

// A word made of symbols only ("}", "==", "->", ");"), as the code context writes
// them: no comma a filler leaves stands after one.
bool onlySymbols(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && std::ispunct(u) && c != '\'' && c != '"';
    });
}

// Whether the words around a dropped filler are read as one number, time, amount,
// phone number or date by the spoken-form steps ("sixty, uh, five dollars", "at
// eleven, um, fifteen", "eight, um, double oh four two one nine", "March, uh,
// third"): the steps write the two sides together otherwise than apart. Two numbers
// that make no one number ("five, uh, six hundred", "three, um, seven") are not.
bool readsAsOneAmount(const std::vector<std::string>& kept, std::span<const std::string> following) {
    using namespace spoken::detail;
    auto numeric = [](const std::string& lower) {
        return isRunWord(lower) || ordinalWordValue(lower) || isMonthName(lower) ||
               std::any_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // A number a word or two back reads on into what follows with its unit ("thirty
    // miles, uh, per hour", "sixty four degrees, um, fahrenheit", "six forty five p,
    // um, m").
    bool near = numeric(bareLower(following[0])) || (following.size() > 1 && numeric(bareLower(following[1])));
    for (size_t k = kept.size(), seen = 0; k-- > 0 && seen < 3 && !near; ++seen) {
        if (seen > 0 && endsSentence(kept[k])) break;
        near = numeric(bareLower(kept[k]));
    }
    if (!near) return false;
    constexpr size_t reach = 8;
    std::vector<std::string> left(kept.end() - static_cast<long>(std::min(kept.size(), reach)), kept.end());
    left.back() = stripTrailingPunctuation(left.back()).first;
    const std::vector<std::string> right(following.begin(), following.begin() + static_cast<long>(std::min(following.size(), reach)));
    const std::string leftAlone = spoken::applyAll(vocalet::joinWords(left));
    const std::string rightAlone = spoken::applyAll(vocalet::joinWords(right));
    const std::string apart = leftAlone + " " + rightAlone;
    const std::string joined = vocalet::joinWords(left) + " " + vocalet::joinWords(right);
    const std::string together = spoken::applyAll(joined);
    if (together == apart) return false;
    // The steps read across the filler's place when the two words beside it do not come
    // out side by side as they were said ("five six hundred" stays words when read
    // together, where "six hundred" alone is 600). The same two words said side by side
    // elsewhere in the words looked at ("o one my number is one thousand o, um, one")
    // do not count.
    // An approximate amount, a year said in pairs and a decimal without its whole part
    // stay in words too, but as one amount ("a few hundred dollars", "nineteen ninety
    // seven", "point eight megabytes").
    const std::string pair = " " + left.back() + " " + right.front() + " ";
    auto times = [&](const std::string& text) {
        const std::string padded = " " + text + " ";
        size_t n = 0;
        for (size_t at = padded.find(pair); at != std::string::npos; at = padded.find(pair, at + 1)) ++n;
        return n;
    };
    const bool sideBySide = times(together) > times(leftAlone) + times(rightAlone);
    const bool decimal = bareLower(left.back()) == "point" && spoken::detail::numberWordValue(bareLower(right.front()));
    if (sideBySide && !decimal && !countedAcross(kept, following) && !yearInPairs(kept, following))
        return false;
    // Two numbers read as one ("sixty, um, five units", "one hundred, uh, twenty") are
    // one, unless the second begins a list of numbers ("twenty, um, five or nine"):
    // there the two cannot be told apart, and the comma stays.
    const bool numbersBothSides = isNumberRunWord(bareLower(kept.back())) && isNumberRunWord(bareLower(following[0]));
    if (!numbersBothSides) return true;
    const bool listGoesOn = (following.size() > 2 && !multiplierValue(bareLower(following[0])) &&
                             (bareLower(following[1]) == "and" || bareLower(following[1]) == "or") &&
                             isNumberRunWord(bareLower(following[2]))) ||
                            endsInComma(following[0]);
    if (!listGoesOn) return true;
    // Only a phone number or a clock time that the two sides make together counts, not
    // one written elsewhere in the words looked at ("at noon. ... forty, um, three").
    auto phonesAndTimes = [](const std::string& text) {
        const auto written = vocalet::splitWords(text);
        return std::count_if(written.begin(), written.end(),
                             [](const std::string& w) { return isPhoneNumber(w) || isClockTime(w); });
    };
    return phonesAndTimes(together) > phonesAndTimes(apart);
}

// Whether the comma before a dropped filler stands inside one number, amount, unit,
// time or date, so that it goes with the filler: the spoken-form steps read the words
// on both sides as if the filler had not been said.
bool insideOneAmount(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return false;
    return countedAcross(kept, following) || yearInPairs(kept, following) || digitRunAcross(kept, following) ||
           rangeAcross(kept, following) || rateAcross(kept, following) || fractionAcross(kept, following) ||
           timeOfDayAcross(kept, following) || numberPairAcross(kept, following) ||
           dimensionAcross(kept, following) || durationAcross(kept, following) || signAcross(kept, following) ||
           tensAndUnitAcross(kept, following) || dateAcross(kept, following) || measureOfAcross(kept, following) ||
           timeAndDayAcross(kept, following) ||
           readsAsOneAmount(kept, following);
}

// Whether the words before and after a dropped filler read as one phrase without a
// comma between them, so that the comma before the filler went with it. Anything
// else may be two items of a list ("John, um, Mary", "three, um, seven", "Wait, um,
// what?"), and there the comma stays.
bool readsOnWithout(const std::vector<std::string>& kept, std::span<const std::string> following) {
    if (following.empty()) return true;  // nothing follows that the comma could set apart
    const std::string before = bareLower(kept.back());
    // A contraction opens what its first word opens ("you'll", "there's", "didn't").
    std::string after = bareLower(following[0]);
    if (after.ends_with("n't")) after.resize(after.size() - 3);
    if (const size_t apostrophe = after.find('\''); apostrophe != std::string::npos && apostrophe > 0)
        after.resize(apostrophe);
    // A word of time closing the sentence goes with what it follows ("draw the
    // diagram, um, now").
    if (following.size() == 1 || endsSentence(following[0]))
        if (closingAdverbs().count(after)) return true;
    if (after == before) return false;
    const bool firstOfSentence = kept.size() == 1 || endsSentence(kept[kept.size() - 2]);
    // A verb that goes on with "to" ("want, um, to talk").
    if (after == "to" && verbsBeforeTo().count(before) && !firstOfSentence) return true;
    // A preposition opens an aside where a comma closes it a few words on ("He was,
    // um, at best, late"); else it goes with the word before ("talk, um, about it",
    // "the keys, um, at the office"), unless the sentence has had it before, as in a
    // list of phrases ("to Paris, um, to Rome").
    if (prepositions().count(after) || after == "in" || after == "on") {
        // Only a preposition before what it plainly takes: an article, a name or a
        // pronoun ("at the office", "to John", "about it"); "to give", "at least" may
        // begin a clause or an aside.
        if (following.size() < 2) return false;
        // A common word with a capital inside a sentence opens a line or a clause of
        // its own ("sing, er, for The very first time").
        const std::string object = bareLower(following[1]);
        const bool capitalised = hasCapital(stripTrailingPunctuation(following[1]).first);
        const bool plainObject = plainObjectOf(object) ? !capitalised || isNumber(object)
                                                       : object == "it" || object == "me" || object == "him" ||
                                                             object == "us" || object == "them" ||
                                                             (object != "i" && capitalised);
        if (!plainObject || hasCapital(stripTrailingPunctuation(following[0]).first)) return false;
        // A comma a few words on closes an aside ("sees, er, on New Year's day, Mount
        // Fuji"); one a few words back opens one that this comma closes ("procedure,
        // cunningly devised, um, for").
        // A comma of a list before the filler ("forty, nine and three, uh, on the
        // board") opens no aside: an "and" or "or" comes after it.
        for (size_t k = 0; k < std::min<size_t>(following.size(), 5) && !endsSentence(following[k]); ++k)
            if (endsInComma(following[k])) return false;
        bool listBefore = false;
        for (size_t k = kept.size() - 1, seen = 0; k-- > 0 && seen < 3 && !endsSentence(kept[k]); ++seen) {
            const std::string word = bareLower(kept[k]);
            listBefore |= word == "and" || word == "or";
            if (endsInComma(kept[k]) && !listBefore) return false;
        }
        for (size_t k = kept.size(); k-- > 0 && !endsSentence(kept[k]);)
            if (bareLower(kept[k]) == after) return false;
        // A word that closes a phrase of time ("a few days ago, uh in a singular
        // manner") ends what the preposition does not belong to.
        return !firstOfSentence && !auxiliaries().count(before) && !doForms().count(before) &&
               !conjunctions().count(before) && !closingAdverbs().count(before) && before != "ago";
    }
    if (asideOpeners().count(after)) return false;
    // A word set off by a comma of its own after the filler ("is, um, essentially,
    // abnormal", "John, um, Mary, and Sue") is an aside or an item.
    if (endsInComma(following[0])) return false;
    // "The more you give, the more you get": a comparative "the" opens a clause.
    if (after == "the" && following.size() > 1 && comparatives().count(bareLower(following[1]))) return false;
    // Words of time said together ("last, um, week", "Monday, uh, morning").
    if ((before == "last" || before == "next" || before == "this") && timeWords().count(after)) return true;
    if (dayWords().count(before) && partsOfDay().count(after)) return true;
    // A preposition of place or time before its object ("before, er, the meeting",
    // "after, um, lunch", "in, er, one week").
    if (prepositionsOfPlaceAndTime().count(before) && plainObjectOf(after)) return true;
    // A question word and the verb or word it goes with ("where, uh, did", "how, um,
    // much", "how much, mhm, did").
    const std::string beforeThat = kept.size() >= 2 ? bareLower(kept[kept.size() - 2]) : std::string();
    const bool verbAfter = auxiliaries().count(after) || doForms().count(after);
    if ((before == "what" || before == "where" || before == "when" || before == "why" || before == "how" ||
         before == "who" || before == "which") && verbAfter)
        return true;
    if (before == "how" && (after == "much" || after == "many" || after == "long" || after == "far" ||
                            after == "often" || after == "old" || after == "soon"))
        return true;
    if ((before == "much" || before == "many") && beforeThat == "how" && verbAfter) return true;
    // A preposition before a name or a day ("to, um, John", "on, uh, Friday"); "in" and
    // "on" may close a phrase before a new clause ("put it in, mhm, Bomb it out"), so
    // only a day or a month follows them.
    if (prepositions().count(before) && after != "i" && hasCapital(stripTrailingPunctuation(following[0]).first))
        return true;
    if ((prepositions().count(before) || before == "on" || before == "in") &&
        (dayWords().count(after) || spoken::detail::isMonthName(after)))
        return true;
    // A name after "and" or "or" ("Peter and, um, Anna") or after a verb that takes a
    // person ("call, um, Maria").
    const bool nameFollows = after != "i" && hasCapital(stripTrailingPunctuation(following[0]).first);
    if (nameFollows && !firstOfSentence && (before == "and" || before == "or" || personVerbs().count(before)))
        return true;
    // A verb and the place it goes with ("get, um, there", "be, uh, here").
    if ((after == "there" || after == "here") &&
        (before == "be" || before == "been" || before == "get" || before == "got" || before == "go" ||
         before == "went" || before == "come" || before == "came" || before == "stay" || before == "stayed"))
        return true;
    // A subject and its verb: a noun after an article or a determiner ("the landlord,
    // uh, told", "the new intern, um, left"), a name or "everyone" opening the sentence
    // ("David, ah, looked"). A name may be the one spoken to ("Sarah, um, take it"):
    // there only a past form of the verb says it is the subject.
    {
        auto word = [&](size_t back) { return kept.size() > back ? bareLower(kept[kept.size() - 1 - back]) : std::string(); };
        const bool inPhrase = !endsInComma(kept.size() > 1 ? kept[kept.size() - 2] : "");
        // The phrase opens its clause: the sentence, a comma, "and" or "that" comes
        // before it, not a preposition or a verb whose object it is ("of the same
        // opinion, ah, is").
        auto opensClause = [&](size_t at) {
            if (kept.size() <= at) return true;
            const std::string& w = kept[kept.size() - 1 - at];
            const std::string lower = bareLower(w);
            return endsSentence(w) || endsInComma(w) || lower == "and" ||
                   lower == "but" || lower == "or" || lower == "that" || lower == "when" || lower == "while" ||
                   lower == "so" || lower == "then";
        };
        const bool nounPhrase =
            inPhrase && ((leadsANoun(word(1)) && opensClause(2)) ||
                         (kept.size() > 2 && leadsANoun(word(2)) && adjectivesBeforeNouns().count(word(1)) &&
                          opensClause(3)));
        const bool everyone = before == "everyone" || before == "everybody" || before == "someone" ||
                              before == "somebody" || before == "nobody";
        const bool startsWithIt =
            firstOfSentence && !sentenceOpeners().count(before) && !before.ends_with("ly") &&
            !auxiliaries().count(before) && !doForms().count(before) && !clauseOpeners().count(before) &&
            !conjunctions().count(before) && !prepositions().count(before) && !determiners().count(before);
        const bool pastVerb = pastForm(after) || irregularPasts().count(after);
        const bool questionAfter = following.size() > 1 && personalSubject(bareLower(following[1]));
        const bool verb = pastVerb || presentVerbs().count(after) || (verbAfter && after != "very" && !questionAfter);
        if (!isNumber(before) && ((nounPhrase && verb) || ((everyone || (startsWithIt && hasCapital(kept.back()))) &&
                                                           (everyone ? verb : pastVerb))))
            return true;
    }
    // A word of time after what it tells the time of ("ran twenty minutes, hmm, this
    // morning", "at the market, mhm, last week").
    if ((after == "last" || after == "next" || after == "this") && following.size() > 1 &&
        timeWords().count(bareLower(following[1])) && !timeWords().count(before) && !dayWords().count(before))
        return true;
    // A form of be, have or do and its subject in a question after an opening word
    // ("Now, should, hmm, we").
    if ((auxiliaries().count(before) || doForms().count(before)) && before != "very" && personalSubject(after) &&
        kept.size() > 1 &&
        endsInComma(kept[kept.size() - 2]))
        return true;
    // A word with a capital of its own inside a sentence is a name ("in May, um, June",
    // "this, uh, Linus").
    if (before != "i" && !firstOfSentence && hasCapital(stripTrailingPunctuation(kept.back()).first)) return false;
    if (determiners().count(before)) return true;
    // A word that ends the sentence or comes before "and" or "or" may be an item of a
    // list ("the red, um, blue and green flags").
    const bool itemAfter = endsSentence(following[0]) ||
                           (following.size() > 1 && (bareLower(following[1]) == "and" || bareLower(following[1]) == "or"));
    // A verb and the particle after it ("wrote, hmm, down", "turned, mhm, off").
    if (!nameFollows && !itemAfter && (after == "up" || after == "down" || after == "off" || after == "out" ||
                                     after == "away" || after == "back") &&
        !isNumber(before) && !conjunctions().count(before) && !firstOfSentence)
        return true;
    // An adverb and its verb ("really, mhm, liked").
    if (adverbsBeforeVerbs().count(before) && !firstOfSentence &&
        (pastForm(after) || objectVerbs().count(after) || verbsBeforeTo().count(after)))
        return true;
    // A verb and the person it takes ("told, um, me", "call, er, you"), and that person
    // and the thing after it ("send me, er, the file").
    const bool article = isArticle(after);
    if (objectPronouns().count(after) && !firstOfSentence && isObjectVerb(before))
        return true;
    if (objectPronouns().count(before) && article && isObjectVerb(beforeThat))
        return true;
    // A comparative and what it counts ("three thousand more, ah, chairs").
    if ((before == "more" || before == "fewer" || before == "less") && !nameFollows && !itemAfter &&
        !isFunctionWord(after) && !closingAdverbs().count(after))
        return true;
    // An adjective and its noun after an article ("the whole, hmm, book").
    if (adjectivesBeforeNouns().count(before) && !nameFollows && !itemAfter && leadsANoun(beforeThat) &&
        !isFunctionWord(after))
        return true;
    if (nameFollows) return false;
    // A form of be or have or a modal opening a question before its subject ("Should,
    // um, we leave?").
    if (firstOfSentence && auxiliaries().count(before)) return true;
    // A form of do and its subject after it, as in a question ("did, um, you"); a
    // subject and the verb after it ("it, um, was").
    const bool subjectAfter = personalSubject(after) || after == "it";
    if ((before == "do" || before == "does" || before == "did") && subjectAfter) return true;
    const bool subjectBefore = personalSubject(before) || before == "it";
    if (subjectBefore && verbAfter) return true;
    // A verb and its object ("liked, um, the talk", "gave, uh, the keys"), or a
    // particle and the object after it ("turned off, um, the lights").
    const bool described = kept.size() >= 2 && (auxiliaries().count(bareLower(kept[kept.size() - 2])) ||
                                                 bareLower(kept[kept.size() - 2]) == "been");
    if (article && (objectVerbs().count(before) || (pastForm(before) && !described) || particles().count(before)))
        return true;
    // A verb after a preposition shows that its phrase had ended ("what you are waiting
    // for, um, is").
    if (prepositions().count(before))
        return !clauseOpeners().count(after) && !auxiliaries().count(after) && !doForms().count(after);
    // After a form of be or have, a preposition may begin what follows the clause
    // ("where he was, on what he was doing").
    if (auxiliaries().count(before) || doForms().count(before))
        return !clauseOpeners().count(after) && !prepositions().count(after) && !particles().count(after);
    if (demonstratives().count(before)) return !clauseOpeners().count(after);
    // "you" and "it" as the subject: first in the sentence or after a form of be or
    // have or a modal ("did you, um, put"); a determiner after them begins an aside
    // ("Do you, hmm, my poppet, feel").
    if ((before == "you" || before == "it") &&
        (firstOfSentence || auxiliaries().count(bareLower(kept[kept.size() - 2])) ||
         doForms().count(bareLower(kept[kept.size() - 2]))))
        return !clauseOpeners().count(after) && !conjunctions().count(after) && !determiners().count(after);
    // A number and what it counts ("thirty three, uh, more chairs", "two hundred, um,
    // hours"); a number or an article after a number may start an item of its own, and
    // a verb after it a clause ("when she was ten, um, didn't know").
    if (isNumber(before))
        return !isNumber(after) && !clauseOpeners().count(after) && !determiners().count(after) &&
               !conjunctions().count(after) && !auxiliaries().count(after) && !doForms().count(after);
    // A conjunction opening a sentence may keep a comma of its own ("But, a certain
    // amount", "If, on the other hand").
    if (conjunctions().count(before)) return !firstOfSentence && !clauseOpenersAfterConjunction().count(after);
    // A subject and its verb ("I, um, think"); a pronoun or a determiner after it shows
    // that the clause went on past it ("added he, um, none of you").
    if (subjectPronouns().count(before))
        return !clauseOpeners().count(after) && !determiners().count(after) && !pronounsAndQuantifiers().count(after);
    if (clauseVerbs().count(before))
        return subjectPronouns().count(after) || after == "you" || after == "it" || after == "so" || after == "that";
    return false;
}

// The end of clause on a dropped word goes to the kept word before it, unless that
// word already ends a clause itself.
bool handOnClauseEnd(std::vector<std::string>& kept, const std::string& droppedPunctuation) {
    if (!endsClause(droppedPunctuation)) return false;
    auto [bare, punctuation] = stripTrailingPunctuation(kept.back());
    if (!endsClause(punctuation)) kept.back() = bare + droppedPunctuation;
    return true;
}

}  // namespace

bool endsSentence(std::string_view word) {
    const std::string punctuation = stripTrailingPunctuation(word).second;
    if (punctuation.find_first_of("!?") != std::string::npos) return true;
    return std::count(punctuation.begin(), punctuation.end(), '.') == 1;
}

bool opensSentence(const std::vector<std::string>& kept, std::string_view dropped) {
    if (dropped.empty() || !isUpper(firstCodePoint(dropped))) return false;
    return kept.empty() || endsSentence(kept.back());
}

std::string sentenceCapital(std::string_view word) {
    if (word.empty() || !isLower(firstCodePoint(word)) || hasInnerUppercase(word)) return std::string(word);
    return capitalizeFirst(word);
}

void dropFiller(std::vector<std::string>& kept, std::string_view dropped, std::span<const std::string> following) {
    if (kept.empty()) return;
    const std::string droppedPunctuation = stripTrailingPunctuation(dropped).second;
    if (handOnClauseEnd(kept, droppedPunctuation)) return;
    // A symbol's comma ("},", ";,") is the filler's: symbols end in no sentence.
    std::string& last = kept.back();
    if (last.size() > 1 && last.back() == ',' && onlySymbols(std::string_view(last).substr(0, last.size() - 1))) {
        last.pop_back();
        return;
    }
    auto [bare, punctuation] = stripTrailingPunctuation(last);
    // Inside a number or an amount the comma goes even where another follows ("for
    // one, hmm, dollar, and"); elsewhere where the two sides read on without it.
    // A filler said plainly after a comma ("men, mhm are") leaves the comma, which was
    // there before it; one set off by commas of its own brought the comma with it.
    const bool setOff = onlyCommas(droppedPunctuation);
    if (onlyCommas(punctuation) && (leadsIntoANoun(kept) || insideOneAmount(kept, following) ||
                                  (setOff && (takesWhatFollows(kept, following) || goesOnWith(kept, following) ||
                                             verbAndItsObject(kept, following))) ||
                                  pairOfItemsAcross(kept, following) || readsOnWithout(kept, following)))
        last = bare;
}

void dropRepeat(std::vector<std::string>& kept, std::string_view dropped) {
    if (kept.empty()) return;
    kept.back() = stripTrailingPunctuation(kept.back()).first + stripTrailingPunctuation(dropped).second;
}

}  // namespace vocalet
