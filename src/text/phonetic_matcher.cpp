/*
 * Finds the known name a word was probably meant to be, by sound first and by spelling second.
 * Names are filed under a phonetic key when added; a lookup computes the same key for the spoken
 * word, tries the names under it, then those under similar keys, and lets edit distance choose.
 * Single words and pairs of words written together reach that lookup through separate entry points
 * with their own conditions. The name tables sit behind a shared pointer that may be null until
 * the first name is added.
 */
#include "text/phonetic_matcher.h"

#include <climits>

#include "base/unicode.h"
#include "platform/spell_checker.h"
#include "platform/word_list.h"
#include "text/word_functions.h"

namespace vocalet {
namespace {

bool isVowel(std::string_view c) { return c == "A" || c == "E" || c == "I" || c == "O" || c == "U"; }

// The edit-distance limit for a word of `length` characters.
bool withinWordLimit(int distance, size_t length) {
    // Integer division: 6 to 8 characters allow 2 edits, 9 allow 3, 12 allow 4. Words of up to 5
    // characters allow 2.
    return length > 5 ? distance <= static_cast<int>(length / 3) : distance <= 2;
}

std::string firstGrapheme(std::string_view text) {
    if (text.empty()) return {};
    // An ASCII character followed by another is a grapheme by itself, except CR LF, which forms
    // one. A non-ASCII byte next may begin a combining mark, so that case goes through full
    // segmentation.
    if (static_cast<unsigned char>(text[0]) < 0x80 && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80) &&
        !(text[0] == '\r' && text.size() > 1 && text[1] == '\n'))
        return std::string(1, text[0]);
    auto g = graphemes(text);
    return g.empty() ? std::string() : g[0];
}

std::string trimSpacesAndTabs(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Static, so that the accessor can return a reference even when there is no state.
const std::unordered_map<std::string, std::vector<std::string>>& emptyNames() {
    static const std::unordered_map<std::string, std::vector<std::string>> m;
    return m;
}

const std::unordered_set<std::string>& emptySet() {
    static const std::unordered_set<std::string> s;
    return s;
}

// Whether a name found for two words written together needs all of both: the joined
// form must be closer to the name than the first word alone ("christopher and" is
// Christopher followed by "and"), than the first word with only the beginning of the
// second (a name that ends the way the next word begins: "jord and" is no Jordan), and
// than the second word alone. A word the name does not need is never taken into it.
bool needsBothWords(const std::string& first, const std::string& second, const std::string& name) {
    const std::string joined = first + second;
    const int whole = levenshteinDistance(joined, name);
    if (whole >= levenshteinDistance(second, name)) return false;
    std::string part = first;
    // Tries the first word alone, then with a growing beginning of the second, stopping one
    // grapheme short of the joined form. "jordand" is 1 edit from "jordan"; "jord" is 2 away, but
    // "jorda" is also 1, so the pair is refused.
    for (const auto& g : graphemes(second)) {
        if (whole >= levenshteinDistance(part, name)) return false;
        part += g;
    }
    return true;
}

}  // namespace

// Reduces a word to a rough key of how it sounds: "Stephen" gives "STEFEN" and "Schmidt" gives
// "SXMIDT". Stored names and spoken words must go through the same rules, or lookups by key would
// miss.
std::string PhoneticMatcher::phoneticKey(std::string_view word) {
    std::vector<std::string> c = graphemes(toUpper(word));
    std::string key;
    const size_t n = c.size();
    size_t i = 0;
    static const std::string space = " ";
    while (i < n) {
        // Checked before a letter is added, so an X met at 11 characters can still bring the key
        // to 13.
        if (key.size() >= 12) break;
        const std::string& prev = i == 0 ? space : c[i - 1];
        const std::string& next = i + 1 >= n ? space : c[i + 1];
        const std::string& ch = c[i];
        // Doubled consonants count once, so "Anna" gives "ANA"; doubled vowels are both kept.
        if (ch == prev && !isVowel(ch)) {
            ++i;
            continue;
        }
        size_t step = 1;
        if (ch.size() == 1) {
            switch (ch[0]) {
                case 'A': case 'E': case 'I': case 'O': case 'U':
                case 'F': case 'H': case 'J': case 'L': case 'M': case 'N': case 'R': case 'Y':
                    key += ch;
                    break;
                case 'B': case 'D': case 'G': case 'K':
                    key += ch;
                    // The H is consumed with the letter before it, so "Katherine" and "Catherine"
                    // both give "KATERINE" through the same rule under T.
                    if (next == "H") step = 2;
                    break;
                case 'P':
                    if (next == "H") {
                        key += 'F';
                        step = 2;
                    } else {
                        key += 'P';
                    }
                    break;
                case 'T':
                    key += 'T';
                    if (next == "H") step = 2;
                    break;
                case 'S':
                    if (next == "H") {
                        key += 'X';
                        step = 2;
                    } else {
                        key += 'S';
                    }
                    break;
                case 'C':
                    if (next == "H") {
                        key += 'X';
                        step = 2;
                    } else if (next == "I" || next == "E" || next == "Y") {
                        key += 'S';
                    } else {
                        key += 'K';
                    }
                    break;
                case 'Q': key += 'K'; break;
                case 'V': case 'W': key += 'V'; break;
                case 'X': key += "KS"; break;
                case 'Z': key += 'S'; break;
                // Digits, hyphens, spaces and letters outside A to Z add nothing, so a word made
                // only of these has an empty key.
                default: break;
            }
        }
        i += step;
    }
    return key;
}

const std::unordered_map<std::string, std::vector<std::string>>& PhoneticMatcher::knownNames() const {
    return state_ ? state_->knownNames : emptyNames();
}

const std::unordered_set<std::string>& PhoneticMatcher::canonicalSet() const {
    return state_ ? state_->canonicalSet : emptySet();
}

// Works on a copy and swaps it in at the end, so anyone still holding the old state sees no
// change. When every name is blank or known already, no copy is made.
void PhoneticMatcher::addNames(const std::vector<std::string>& names) {
    std::shared_ptr<State> next;  // copied on the first change only
    auto current = [&]() -> const State* { return next ? next.get() : state_.get(); };
    for (const auto& raw : names) {
        std::string name = trimSpacesAndTabs(raw);
        if (name.empty()) continue;
        std::string lower = toLower(name);
        const State* cur = current();
        // Looks in the copy once there is one, so repeats within the same batch are skipped too.
        if (cur && cur->canonicalSet.count(lower)) continue;
        if (!next) next = state_ ? std::make_shared<State>(*state_) : std::make_shared<State>();
        next->canonicalSet.insert(lower);
        std::string key = phoneticKey(name);
        // Such a name stays in the canonical set and is recognised as known, but it cannot be
        // found by sound.
        if (key.empty()) continue;
        next->knownNames[key].push_back(name);
    }
    if (next) state_ = std::move(next);
}

std::optional<std::string> PhoneticMatcher::closestCandidate(std::string_view lowerWord,
                                                             const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    int bestDistance = INT_MAX;
    for (const auto& candidate : candidates) {
        int d = levenshteinDistance(lowerWord, toLower(candidate));
        if (d < bestDistance) {
            bestDistance = d;
            best = &candidate;
        }
    }
    // The limit depends on the length of the spoken word, not of the candidate. An empty candidate
    // list gives no result, and a tie keeps the earlier name.
    if (best && withinWordLimit(bestDistance, graphemeCount(lowerWord))) return *best;
    return std::nullopt;
}

// Expects a lower-cased word. A name must begin with the same grapheme as the word, so "catherine"
// never becomes "Katherine" although their keys are equal.
std::optional<std::string> PhoneticMatcher::match(std::string_view lowerWord) const {
    std::string key = phoneticKey(lowerWord);
    if (key.empty()) return std::nullopt;
    const auto& names = knownNames();
    const std::string first = firstGrapheme(lowerWord);
    auto startsWithFirst = [&](const std::string& name) { return firstGrapheme(toLower(name)) == first; };

    auto exact = names.find(key);
    if (exact != names.end()) {
        std::vector<std::string> collected;
        for (const auto& name : exact->second)
            if (startsWithFirst(name)) collected.push_back(name);
        // Once names with the same key and first letter exist, they alone decide; if the nearest
        // is too far away, similar keys are not tried.
        if (!collected.empty()) return closestCandidate(lowerWord, collected);
    }

    const size_t wordLength = graphemeCount(lowerWord);
    int bestKey = INT_MAX, bestWord = INT_MAX;
    const std::string* best = nullptr;
    for (const auto& [otherKey, list] : names) {
        int k = levenshteinDistance(key, otherKey);
        size_t m = std::min(key.size(), otherKey.size());
        // For "steven" and "Stephen" the keys "STEVEN" and "STEFEN" are 1 apart, within the limit
        // of 2 for six characters. The words themselves are 2 apart, also within their limit, so
        // the name is accepted.
        if (m > 5 ? k > static_cast<int>(m / 3) : k > 2) continue;
        // Neither key can be empty here: the spoken one was checked above, and names with an empty
        // key are never filed.
        if (otherKey[0] != key[0]) continue;
        for (const auto& name : list) {
            if (!startsWithFirst(name)) continue;
            int d = levenshteinDistance(lowerWord, toLower(name));
            if (!withinWordLimit(d, wordLength)) continue;
            // Closeness in sound comes first, and spelling only breaks ties. The map is unordered,
            // so which name wins a tie in both is not fixed.
            if (k < bestKey || (k == bestKey && d < bestWord)) {
                bestKey = k;
                bestWord = d;
                best = &name;
            }
        }
    }
    if (best) return *best;
    return std::nullopt;
}

// No value means that the word should stay as it is, which includes a word that is already a known
// name. Only capitalised words of at least 5 characters that the spell checker rejects go on to
// the lookup.
std::optional<std::string> PhoneticMatcher::correctedName(std::string_view word) const {
    std::string lower = toLower(word);
    if (canonicalSet().count(lower)) return std::nullopt;
    if (graphemeCount(word) < 5) return std::nullopt;
    if (!isUpper(firstCodePoint(word))) return std::nullopt;
    if (!SpellChecker::shared()->isMisspelled(lower)) return std::nullopt;
    return match(lower);
}

std::optional<std::string> PhoneticMatcher::matchJoined(std::string_view first, std::string_view second) const {
    std::string joined = std::string(first) + std::string(second);
    std::string lower = toLower(joined);
    const auto& names = knownNames();
    if (graphemeCount(joined) < 5 || names.empty()) return std::nullopt;
    // Unlike a single word, a known name split in two still needs a result, so its stored spelling
    // is looked up under the key.
    if (canonicalSet().count(lower)) {
        std::string key = phoneticKey(joined);
        auto it = names.find(key);
        if (it != names.end()) {
            for (const auto& name : it->second)
                if (toLower(name) == lower) return name;
            return std::nullopt;
        }
        // Reached when the name has no entry by key, so its stored spelling is not available and a
        // capital first letter has to do.
        return capitalizeFirst(lower);
    }
    auto name = match(lower);
    if (name && !needsBothWords(toLower(first), toLower(second), toLower(*name))) return std::nullopt;
    return name;
}

// Being accepted by the spell checker is not enough for a word missing from the word list: the
// checker must also offer it as a completion of its own first 4 or 3 letters. Beyond 10 characters
// the word list alone decides.
bool PhoneticMatcher::isDictionaryWord(std::string_view word) {
    std::string lower = toLower(word);
    size_t length = graphemeCount(lower);
    if (length < 5) return false;
    if (WordList::shared()->contains(lower)) return true;
    if (length > 10) return false;
    auto checker = SpellChecker::shared();
    if (checker->isMisspelled(lower)) return false;
    auto g = graphemes(lower);
    for (size_t prefixLength : {4, 3}) {
        std::string prefix;
        // The length check above guarantees at least 5 graphemes, so these indexes stay in range.
        for (size_t i = 0; i < prefixLength; ++i) prefix += g[i];
        for (const auto& completion : checker->completions(prefix, "en"))
            if (toLower(completion) == lower) return true;
    }
    return false;
}

}  // namespace vocalet
