// The text-level operations of the grammar pass: chunking, tag application, the
// English verb-form and number rules, and spacing before punctuation.
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "refine/grammar_corrector.h"

namespace vocalet {
namespace {

// The size test comes first: with a suffix longer than the word the subtraction would wrap and
// substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    for (auto x : suffixes)
        if (endsWith(s, x)) return true;
    return false;
}

// Expects a lower-cased character, since the set holds lower-case letters only; "y" counts as a
// consonant.
bool isVowel(const std::string& character) { return GrammarCorrector::vowels().count(character) != 0; }

// The word without its last `count` characters.
std::string dropLast(const std::string& word, size_t count) {
    // Counts graphemes, not bytes, so a multi-byte character is never cut; a count beyond the
    // length gives an empty string.
    auto g = graphemes(word);
    size_t keep = g.size() > count ? g.size() - count : 0;
    std::string out;
    for (size_t i = 0; i < keep; ++i) out += g[i];
    return out;
}

std::string lastCharacterLower(const std::string& word) {
    auto g = graphemes(word);
    return g.empty() ? std::string() : toLower(g.back());
}

// True when the character before the final "y" of a lower-cased word is not a vowel.
bool consonantBeforeFinalY(const std::vector<std::string>& g) {
    return g.size() >= 2 && !isVowel(g[g.size() - 2]);
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    // Runs one step past the end so that the last word is stored by the same branch as the others.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            if (i > start) words.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

std::string trimSpacesAndTabs(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

const std::set<std::string>& GrammarCorrector::sentencePunctuation() {
    static const std::set<std::string> set{".", ",", "!", "?", ";", ":"};
    return set;
}

const std::set<std::string>& GrammarCorrector::vowels() {
    static const std::set<std::string> set{"a", "e", "i", "o", "u"};
    return set;
}

std::vector<std::string> GrammarCorrector::splitWordsAtSpaces(std::string_view text) { return splitWords(text); }

std::string GrammarCorrector::trimmed(std::string_view text) { return trimSpacesAndTabs(text); }

// Cuts at sentence marks first, and by word count only when that leaves a single piece. Blank text
// gives an empty list.
std::vector<std::string> GrammarCorrector::splitForCorrection(std::string_view text) {
    std::vector<std::string> sentences;
    auto chars = graphemes(text);
    std::string current;
    for (size_t i = 0; i < chars.size(); ++i) {
        current += chars[i];
        const std::string& c = chars[i];
        // A mark closes a sentence only when a space follows: "3.5" stays whole, and in "Wait...
        // what" only the third dot cuts.
        if ((c == "." || c == "!" || c == "?") && i + 1 < chars.size() && chars[i + 1] == " ") {
            std::string s = trimSpacesAndTabs(current);
            if (!s.empty()) sentences.push_back(std::move(s));
            current.clear();
            ++i;  // the space after the mark
        }
    }
    std::string last = trimSpacesAndTabs(current);
    if (!last.empty()) sentences.push_back(std::move(last));

    if (sentences.size() == 1) {
        auto words = splitWords(sentences[0]);
        if (words.size() > kChunkWords) {
            std::vector<std::string> groups;
            // The last group takes the remainder: 2 * kChunkWords + 1 words give three groups, the
            // last with one word.
            for (size_t i = 0; i < words.size(); i += kChunkWords) {
                std::string group;
                for (size_t j = i; j < std::min(words.size(), i + kChunkWords); ++j) {
                    if (j > i) group += ' ';
                    group += words[j];
                }
                groups.push_back(std::move(group));
            }
            return groups;
        }
    }
    return sentences;
}

// The result holds the words that replace this one, whether the tag took effect, and whether
// nextWord was used up. The last is true only for a completed merge, whose output already contains
// nextWord.
TagApplication GrammarCorrector::applyTag(std::string_view tag, const std::string& word,
                                          const std::optional<std::string>& nextWord) {
    auto transformed = [&](std::string result) { return TagApplication{{std::move(result)}, true, false}; };
    if (tag == "$KEEP") return {{word}, false, false};
    if (tag == "$DELETE") return {{}, true, false};
    if (tag == "$TRANSFORM_CASE_CAPITAL") {
        std::string r = capitalizeFirst(word);
        bool changed = r != word;
        return {{std::move(r)}, changed, false};
    }
    if (tag == "$TRANSFORM_CASE_LOWER") {
        std::string r = toLower(word);
        bool changed = r != word;
        return {{std::move(r)}, changed, false};
    }
    // Plural agreement shares the verb rule because regular nouns take the same endings: "box"
    // gives "boxes", "city" gives "cities".
    if (tag == "$TRANSFORM_VERB_VB_VBZ" || tag == "$TRANSFORM_AGREEMENT_PLURAL") return transformed(thirdPersonSingular(word));
    if (tag == "$TRANSFORM_VERB_VB_VBG") return transformed(presentParticiple(word));
    if (tag == "$TRANSFORM_VERB_VB_VBD" || tag == "$TRANSFORM_VERB_VB_VBN") return transformed(pastForm(word));
    if (tag == "$TRANSFORM_VERB_VBZ_VB" || tag == "$TRANSFORM_AGREEMENT_SINGULAR") return transformed(baseFromThirdPerson(word));
    if (tag == "$TRANSFORM_VERB_VBG_VB") return transformed(baseFromParticiple(word));
    if (tag == "$TRANSFORM_VERB_VBD_VB" || tag == "$TRANSFORM_VERB_VBN_VB") return transformed(baseFromPast(word));
    if (tag == "$MERGE_SPACE" || tag == "$MERGE_HYPHEN") {
        // Without a following word there is nothing to merge, so the word is kept.
        if (!nextWord) return {{word}, false, false};
        return {{word + (tag == "$MERGE_HYPHEN" ? "-" : "") + *nextWord}, true, true};
    }
    // What follows the prefix is the payload: "$APPEND_," on "However" gives the two words
    // "However" and ",".
    if (tag.substr(0, 8) == "$APPEND_") return {{word, std::string(tag.substr(8))}, true, false};
    if (tag.substr(0, 9) == "$REPLACE_") return {{std::string(tag.substr(9))}, true, false};
    return {{word}, false, false};
}

std::string GrammarCorrector::tidyPunctuationSpacing(std::string_view text) {
    auto chars = graphemes(text);
    std::string out;
    out.reserve(text.size());
    std::string lastWritten;
    for (size_t i = 0; i < chars.size(); ++i) {
        const std::string& c = chars[i];
        if (c == " " && i + 1 < chars.size() && sentencePunctuation().count(chars[i + 1])) continue;
        // Compares with the last character written, not read, so "end. ." also becomes "end.": the
        // space between the dots has already been dropped.
        if (c == "." && lastWritten == ".") continue;
        out += c;
        lastWritten = c;
    }
    return out;
}

// ---- inflection ----

bool GrammarCorrector::endsConsonantVowelConsonant(const std::string& lowerWord) {
    auto g = graphemes(lowerWord);
    // Limits doubling to short words, so "stop" qualifies and "visit" does not; it also keeps the
    // indexes below in range.
    if (g.size() != 3 && g.size() != 4) return false;
    const std::string& last = g[g.size() - 1];
    if (isVowel(last) || !isVowel(g[g.size() - 2]) || isVowel(g[g.size() - 3])) return false;
    // These consonants are not doubled: "show" gives "showing", "fix" gives "fixed".
    return last != "w" && last != "x" && last != "y";
}

// Endings are tested on the lower-cased copy but added to the original, which keeps its capitals:
// "Watch" gives "Watches", "Try" gives "Tries", "play" gives "plays".
std::string GrammarCorrector::thirdPersonSingular(const std::string& word) {
    std::string lower = toLower(word);
    if (endsWithAny(lower, {"s", "sh", "ch", "x", "z", "o"})) return word + "es";
    if (endsWith(lower, "y") && consonantBeforeFinalY(graphemes(lower))) return dropLast(word, 1) + "ies";
    return word + "s";
}

std::string GrammarCorrector::presentParticiple(const std::string& word) {
    std::string lower = toLower(word);
    // Must precede the final "e" rule, which would turn "die" into "diing" instead of "dying".
    if (endsWith(lower, "ie")) return dropLast(word, 2) + "ying";
    // Drops a silent "e", as in "make" to "making", but keeps it in "see" and "dye", giving
    // "seeing" and "dyeing".
    if (endsWith(lower, "e") && !endsWith(lower, "ee") && !endsWith(lower, "ye")) return dropLast(word, 1) + "ing";
    if (endsConsonantVowelConsonant(lower)) return word + lastCharacterLower(word) + "ing";
    return word + "ing";
}

// The first matching rule wins: "like" gives "liked", "try" gives "tried", "stop" gives "stopped",
// and "walk" falls through to "walked".
std::string GrammarCorrector::pastForm(const std::string& word) {
    std::string lower = toLower(word);
    if (endsWith(lower, "e")) return word + "d";
    if (endsWith(lower, "y") && consonantBeforeFinalY(graphemes(lower))) return dropLast(word, 1) + "ied";
    if (endsConsonantVowelConsonant(lower)) return word + lastCharacterLower(word) + "ed";
    return word + "ed";
}

std::string GrammarCorrector::baseFromThirdPerson(const std::string& word) {
    std::string lower = toLower(word);
    size_t count = graphemeCount(lower);
    if (endsWith(lower, "ies") && count > 3) return dropLast(word, 3) + "y";
    // Removes "es" only if the stem could have required it: "watches" gives "watch", while "makes"
    // leaves "mak", fails the test and loses just its "s" below.
    if (endsWith(lower, "es") && count > 2) {
        std::string stem = dropLast(word, 2);
        if (endsWithAny(toLower(stem), {"s", "sh", "ch", "x", "z", "o"})) return stem;
    }
    // A final "ss" belongs to the word itself, so "pass" is returned unchanged.
    if (endsWith(lower, "s") && !endsWith(lower, "ss")) return dropLast(word, 1);
    return word;
}

std::string GrammarCorrector::baseFromParticiple(const std::string& word) {
    std::string lower = toLower(word);
    // Words of up to four characters, such as "king", are not taken for participles.
    if (!endsWith(lower, "ing") || graphemeCount(lower) <= 4) return word;
    std::string stem = dropLast(word, 3);
    auto s = graphemes(toLower(stem));
    // Undoes the consonant doubling of presentParticiple: "stopping" leaves "stopp", then "stop".
    if (s.size() >= 2 && s[s.size() - 1] == s[s.size() - 2]) return dropLast(stem, 1);
    if (!s.empty() && s.back() == "y") return dropLast(stem, 1) + "ie";
    // A vowel followed by one consonant suggests a dropped "e": "making" leaves "mak" and gives
    // "make", while "walking" gives "walk".
    if (s.size() < 2 || isVowel(s.back()) || isVowel(s[s.size() - 2])) return stem + "e";
    return stem;
}

std::string GrammarCorrector::baseFromPast(const std::string& word) {
    std::string lower = toLower(word);
    if (!endsWith(lower, "ed") || graphemeCount(lower) < 4) return word;
    // Handled before the plain "ed" rule, which would leave "tri" from "tried" instead of "try".
    if (endsWith(lower, "ied")) return dropLast(word, 3) + "y";
    std::string stem = dropLast(word, 2);
    auto s = graphemes(toLower(stem));
    if (s.size() >= 2 && s[s.size() - 1] == s[s.size() - 2]) return dropLast(stem, 1);
    if (s.size() < 2) return stem;
    // Restores the "e" by the same vowel and consonant pattern: "liked" leaves "lik" and gives
    // "like"; "walked" gives "walk".
    if (!isVowel(s.back()) && isVowel(s[s.size() - 2])) return stem + "e";
    return stem;
}

}  // namespace vocalet
