// What a speaker leaves behind when restarting a word or a phrase: a fragment the
// next word begins with ("th the"), a repeated run of two or three words ("I think
// I think"), and a truncated word the next word completes ("recog recognition").
#include "base/unicode.h"
#include "platform/spell_checker.h"
#include "text/text_processor.h"
#include "text/word_steps.h"
#include "text/word_functions.h"

namespace vocalet {
namespace {

const WordSet& legitimateDoubles() {
    static const WordSet words = {"had", "that", "is", "was", "do", "so", "like", "up"};
    return words;
}

const std::vector<std::string>& suffixes() {
    static const std::vector<std::string> list = {
        "ed", "er", "es", "en", "ly", "al", "ty", "ing", "ion", "ive", "ous", "ful", "ant", "ent", "ize",
        "ify", "tion", "sion", "ment", "ness", "able", "ible", "ance", "ence", "ated", "ured", "ation",
        "ition", "ement", "ling", "ical", "ious", "eous", "ular", "ating", "izing", "ified", "ising", "uring",
        "ering", "ization", "ification", "mentation",
    };
    return list;
}

const WordSet& noMergeWords() {
    static const WordSet words = {
        "per", "for", "in", "on", "at", "to", "of", "by", "up", "as", "over", "under", "out", "off", "into",
        "onto", "upon", "from", "with", "a", "an", "the", "this", "that", "some", "any", "no", "my", "our",
        "can", "may", "will", "shall", "must", "i", "he", "she", "we", "it", "me", "him", "her", "us", "you",
        "and", "but", "or", "nor", "so", "yet", "if", "pre", "pro", "non", "sub", "super", "auto", "self",
        "post", "mis", "cross", "back", "down",
    };
    return words;
}

// Whether `word` begins with `prefix` as whole characters (no accent of `word` is cut off).
bool beginsWith(std::string_view word, std::string_view prefix) {
    if (!word.starts_with(prefix)) return false;
    if (prefix.size() == word.size() || static_cast<unsigned char>(word[prefix.size()]) < 0x80) return true;
    size_t at = 0;
    for (const auto& g : graphemes(word)) {
        if (at == prefix.size()) return true;
        at += g.size();
        if (at > prefix.size()) return false;
    }
    return at == prefix.size();
}

// Whether `word` (with its lower bare form `f`) is the cut-off start of the next word
// (lower bare form `n`): a fragment of one or two letters in lower case ("th the"), or
// a start the recogniser marked as cut off with a hyphen ("st- store", "Th- the",
// "I- I"). A word with a capital letter and no hyphen ("Jo", "TV") is as the
// recogniser heard it, never a cut-off start.
bool isFalseStart(const std::string& word, const std::string& f, const std::string& n) {
    const std::string bare = stripTrailingPunctuation(word).first;
    if (bare.size() >= 2 && bare.back() == '-' && bare[bare.size() - 2] != '-') {
        const std::string stem = bare.substr(0, bare.size() - 1);
        const std::string lowerStem = toLower(stem);
        bool letters = true;
        for (char32_t c : toCodePoints(stem)) letters &= isLetter(c);
        return letters && !writtenInCapitals(stem) && graphemeCount(lowerStem) <= graphemeCount(n) &&
               beginsWith(n, lowerStem);
    }
    if (hasCapital(bare)) return false;
    const size_t fLength = graphemeCount(f);
    return fLength <= 2 && fLength < graphemeCount(n) && !TextProcessor::fragmentKeepWords().count(f) &&
           beginsWith(n, f);
}

}  // namespace

std::string TextProcessor::removeFalseStarts(std::string_view text) {
    std::vector<std::string> words = splitWords(text);
    if (words.size() < 2) return std::string(text);
    std::vector<std::string> bares;
    bares.reserve(words.size());
    for (const auto& word : words) bares.push_back(bareLower(word));
    const std::vector<bool> kept = spokenContentWords(bares);
    std::vector<std::string> out;
    out.reserve(words.size());
    size_t i = 0;
    while (i < words.size()) {
        if (i + 1 < words.size() && !kept[i] && isFalseStart(words[i], bares[i], bares[i + 1])) {
            const bool capital = opensSentence(out, words[i]);
            out.push_back(capital ? sentenceCapital(words[i + 1]) : words[i + 1]);
            i += 2;
            continue;
        }
        out.push_back(words[i]);
        ++i;
    }
    return joinWords(out);
}

std::string TextProcessor::removeRepeatedPhrases(std::string_view text) {
    std::vector<std::string> words = splitWords(text);
    if (words.size() < 4) return std::string(text);
    std::vector<std::string> w;
    w.reserve(words.size());
    for (const auto& word : words) w.push_back(trimmedLower(word));
    // Spoken digits and spelled letters repeat by content ("one two one two"), never by restarting.
    std::vector<bool> kept = spokenContentWords(w);
    // The copy kept stands where the phrase was first said, with its case; its last word
    // takes the punctuation of the copy dropped, the one after which the text goes on
    // ("I think, I think we" -> "I think we"). A comma inside the dropped copy is the
    // pause before saying it again ("the team finished the, team finished the draft").
    auto erase = [&](size_t from, size_t count) {
        std::string& last = words[from - 1];
        last = stripTrailingPunctuation(last).first + stripTrailingPunctuation(words[from + count - 1]).second;
        words.erase(words.begin() + static_cast<long>(from), words.begin() + static_cast<long>(from + count));
        w.erase(w.begin() + static_cast<long>(from), w.begin() + static_cast<long>(from + count));
        kept.erase(kept.begin() + static_cast<long>(from), kept.begin() + static_cast<long>(from + count));
    };
    // A copy that holds spoken content, or a word written in capitals in either copy
    // where the other has it otherwise ("er we moved ER we moved", "we moved ER we
    // moved er"), is no repetition.
    auto holdsContent = [&](size_t from, size_t count) {
        for (size_t k = from; k < from + count; ++k) {
            if (kept[k]) return true;
            if (differInCapitals(words[k], words[k - count])) return true;
        }
        return false;
    };
    // A run said again after the end of a sentence is a sentence of its own ("I know. I
    // know you").
    auto endsAt = [&](size_t k) { return endsSentence(words[k]); };
    size_t t = 0;
    while (t + 3 < words.size()) {
        if (t + 5 < words.size() && w[t] == w[t + 3] && w[t + 1] == w[t + 4] && w[t + 2] == w[t + 5] &&
            !endsAt(t + 2) && !holdsContent(t + 3, 3)) {
            erase(t + 3, 3);
        } else if (w[t] == w[t + 2] && w[t + 1] == w[t + 3] && !endsAt(t + 1) && !holdsContent(t + 2, 2)) {
            if (legitimateDoubles().count(w[t]) && w[t] == w[t + 1]) {
                ++t;
            } else {
                erase(t + 2, 2);
            }
        } else {
            ++t;
        }
    }
    return joinWords(words);
}

std::string TextProcessor::removeTruncatedWords(std::string_view text) {
    std::vector<std::string> words = splitWords(text);
    if (words.size() < 2) return std::string(text);
    auto checker = SpellChecker::shared();
    std::vector<std::string> trimmed;
    trimmed.reserve(words.size());
    for (const auto& word : words) trimmed.push_back(trimmedLower(word));
    std::vector<bool> kept = spokenContentWords(trimmed);
    size_t d = 0;
    while (d + 1 < words.size()) {
        const std::string& a = trimmed[d];
        const std::string& b = trimmed[d + 1];
        const size_t aLength = graphemeCount(a), bLength = graphemeCount(b);
        if (kept[d] || writtenInCapitals(words[d]) || !(aLength >= 2 && aLength < bLength && beginsWith(b, a))) {
            ++d;
            continue;
        }
        const bool misspelled = checker->isMisspelled(a);
        double score = misspelled ? 0.6 : 0.0;
        const std::string rest = b.substr(a.size());
        const size_t restLength = graphemeCount(rest);
        for (const auto& s : suffixes()) {
            if (rest == s || (rest.ends_with(s) && restLength <= graphemeCount(s) + 3)) {
                score += 0.3;
                break;
            }
        }
        if (misspelled && static_cast<double>(aLength) / static_cast<double>(bLength) > 0.7) score += 0.3;
        if (noMergeWords().count(a)) score -= 1.0;
        if (score > 0.5) {
            // A truncated word that began a sentence hands its capital on.
            if ((d == 0 || endsSentence(words[d - 1])) && isUpper(firstCodePoint(words[d])))
                words[d + 1] = sentenceCapital(words[d + 1]);
            words.erase(words.begin() + static_cast<long>(d));
            trimmed.erase(trimmed.begin() + static_cast<long>(d));
            kept.erase(kept.begin() + static_cast<long>(d));
        } else {
            ++d;
        }
    }
    return joinWords(words);
}

}  // namespace vocalet
