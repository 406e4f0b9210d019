/*
 * Turns a raw transcript into cleaned-up text under the rules of its context. The constructor
 * reads word lists and dictionaries from a folder; a missing or malformed file is logged and
 * leaves its table empty. process() runs whole-text steps in a fixed order: paths and modal fixes,
 * multi-word phrases, filler removal, then spoken forms such as numbers and dates. After that,
 * processWords() settles the words one by one. Both filler passes add to lastFillerCount_, which
 * process() resets at its start.
 */
#include "text/text_processor.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include <climits>

#include "base/file_util.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/spell_checker.h"
#include "text/spoken_forms.h"
#include "text/word_functions.h"
#include "text/word_steps.h"

namespace vocalet {
namespace {

constexpr const char* logPrefix = "TextProcessor";

std::string fileName(const std::filesystem::path& file) { return file.filename().string(); }

// Moves a value into a new table that can no longer be changed. Members are updated by pointing
// them at another table, so a holder of the old pointer keeps the old contents.
template <class T>
std::shared_ptr<const T> share(T value) {
    return std::make_shared<const T>(std::move(value));
}

WordSet makeSet(std::initializer_list<const char*> words) {
    WordSet s;
    for (const char* w : words) s.insert(w);
    return s;
}

// All or nothing: one element that is no string rejects the whole list. An empty array is valid
// and gives an empty list, which callers can tell from nullopt.
std::optional<std::vector<std::string>> decodeStringList(const nlohmann::json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : j) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Every character (grapheme cluster) is a letter, judged by its base code point.
bool onlyLetters(std::string_view s) {
    for (const auto& g : graphemes(s))
        if (!isLetter(firstCodePoint(g))) return false;
    return true;
}

}  // namespace

// ---- construction -------------------------------------------------------------------

TextProcessor::TextProcessor()
    : fillers_(share(WordSet{})),
      contractions_(share(StringMap{})),
      customWords_(share(PhraseMap{})),
      compiledModalFixes_(share(std::vector<CompiledReplacement>{})),
      compiledVocabulary_(CompiledDictionary::emptyDictionary()),
      compiledTechTerms_(CompiledDictionary::emptyDictionary()),
      compiledCodeSymbols_(CompiledDictionary::emptyDictionary()),
      compiledCustomWords_(CompiledDictionary::emptyDictionary()),
      contextTerms_(share(ContextTermMap{})),
      rules_(share(RulesMap{})),
      compiledDynamicVocab_(CompiledDictionary::emptyDictionary()),
      spellingMap_(share(StringMap{})) {}

// Delegating to the default constructor first gives each table pointer an empty table, so a file
// that fails to load leaves something that can be read without a null check.
TextProcessor::TextProcessor(const std::filesystem::path& folder) : TextProcessor() {
    fillers_ = share(loadFillers(folder / "fillers.json"));
    PhraseMap contractions = loadStringMap(folder / "contractions.json");
    contractions_ = share(StringMap(contractions.begin(), contractions.end()));
    PhraseMap modalFixes = loadStringMap(folder / "modal_fixes.json");
    PhraseMap techTerms = loadStringMap(folder / "tech_terms.json");
    PhraseMap codeSymbols = loadStringMap(folder / "code_symbols.json");
    PhraseMap vocabulary = loadStringMap(folder / "vocabulary.json");
    customWords_ = share(loadStringMap(folder / "custom_words.json"));
    rules_ = share(loadContextRules(folder / "context_rules.json"));

    std::vector<CompiledReplacement> fixes;
    for (auto& phrase : compileReplacements(modalFixes))
        fixes.push_back({std::move(phrase.regex), std::move(phrase.templateText)});
    compiledModalFixes_ = share(std::move(fixes));

    compiledVocabulary_ = share(compileDictionary(vocabulary));
    compiledTechTerms_ = share(compileDictionary(techTerms));
    compiledCodeSymbols_ = share(compileDictionary(codeSymbols));
    compiledCustomWords_ = share(compileDictionary(*customWords_));
    contextTerms_ = share(loadContextTerms(folder / "context_terms.json"));

    StringMap spelling;
    for (auto& [key, value] : loadStringMap(folder / "spelling_variants.json"))
        if (!key.starts_with("_")) spelling.emplace(key, value);
    spellingMap_ = share(std::move(spelling));
}

// Both failures give an empty set, with which isFiller matches nothing. Words are lower-cased
// because isFiller looks them up in lower case.
WordSet TextProcessor::loadFillers(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    if (!bytes) {
        logLine(logPrefix, "missing " + fileName(file) + " — filler removal disabled");
        return {};
    }
    auto j = parseJsonOrDiscarded(*bytes);
    auto list = j.is_discarded() ? std::nullopt : decodeStringList(j);
    if (!list) {
        logLine(logPrefix, "invalid JSON in " + fileName(file) + " — filler removal disabled");
        return {};
    }
    WordSet out;
    for (const auto& w : *list) out.insert(toLower(w));
    return out;
}

// A single value that is no string voids the file: {"a": "b", "c": 3} gives an empty map, not one
// entry. Keys keep their case as written.
PhraseMap TextProcessor::loadStringMap(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    if (!bytes) {
        logLine(logPrefix, "missing " + fileName(file));
        return {};
    }
    auto j = parseJsonOrDiscarded(*bytes);
    PhraseMap out;
    bool valid = !j.is_discarded() && j.is_object();
    if (valid) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_string()) {
                valid = false;
                break;
            }
            out[it.key()] = it.value().get<std::string>();
        }
    }
    if (!valid) {
        logLine(logPrefix, "invalid JSON in " + fileName(file));
        return {};
    }
    return out;
}

RulesMap TextProcessor::loadContextRules(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    if (!bytes) {
        logLine(logPrefix, "missing " + fileName(file) + " — using defaults");
        return {};
    }
    // A JSON error raised while decoding ends in an empty map, as a missing file does. Exceptions
    // of other kinds pass on to the caller.
    try {
        return decodeRulesMap(*bytes);
    } catch (const nlohmann::json::exception&) {
        logLine(logPrefix, "invalid JSON in " + fileName(file) + " — using defaults");
        return {};
    }
}

// Each term needs a string under "replacement" and all three word lists, though a list may be
// empty. One term that falls short discards the whole file.
ContextTermMap TextProcessor::loadContextTerms(const std::filesystem::path& file) {
    auto bytes = readFile(file);
    if (!bytes) {
        logLine(logPrefix, "missing " + fileName(file) + " — context terms disabled");
        return {};
    }
    auto j = parseJsonOrDiscarded(*bytes);
    ContextTermMap out;
    bool valid = !j.is_discarded() && j.is_object();
    auto lowerSet = [](const std::vector<std::string>& list) {
        std::unordered_set<std::string> s;
        for (const auto& w : list) s.insert(toLower(w));
        return s;
    };
    if (valid) {
        for (auto it = j.begin(); it != j.end() && valid; ++it) {
            const auto& v = it.value();
            if (!v.is_object() || !v.contains("replacement") || !v["replacement"].is_string()) {
                valid = false;
                break;
            }
            std::optional<std::vector<std::string>> lists[3];
            const char* keys[3] = {"triggers_after", "triggers_before", "block_before"};
            for (int k = 0; k < 3; ++k) {
                lists[k] = v.contains(keys[k]) ? decodeStringList(v[keys[k]]) : std::nullopt;
                if (!lists[k]) valid = false;
            }
            if (!valid) break;
            // The check above has made sure that all three lists hold a value. Keys and list words
            // are lower-cased, as processWords compares them with lower bare forms.
            out[toLower(it.key())] = CompiledContextTerm{v["replacement"].get<std::string>(), lowerSet(*lists[0]),
                                                         lowerSet(*lists[1]), lowerSet(*lists[2])};
        }
    }
    if (!valid) {
        logLine(logPrefix, "invalid JSON in " + fileName(file) + " — context terms disabled");
        return {};
    }
    logLine(logPrefix, "loaded " + std::to_string(out.size()) + " context-aware terms");
    return out;
}

// Adds to the present custom words: a key that exists gets the new value, others stay. Keys are
// lower-cased before they are merged, so "Foo" and "foo" name one entry.
void TextProcessor::setCustomWords(const std::map<std::string, std::string>& words) {
    PhraseMap merged = *customWords_;
    for (const auto& [key, value] : words) merged[toLower(key)] = value;
    // The dictionary is compiled before the next line moves merged away.
    compiledCustomWords_ = share(compileDictionary(merged));
    customWords_ = share(std::move(merged));
}

// Starting from an empty map makes the merge leave just the given words; those loaded from
// custom_words.json go too.
void TextProcessor::replaceCustomWords(const std::map<std::string, std::string>& words) {
    customWords_ = share(PhraseMap{});
    setCustomWords(words);
}

// A null argument stands for no screen words. It is swapped for the empty dictionary because
// process() and processWords() dereference this pointer without a test.
void TextProcessor::setCompiledDynamicVocab(std::shared_ptr<const CompiledDictionary> compiled) {
    compiledDynamicVocab_ = compiled ? std::move(compiled) : CompiledDictionary::emptyDictionary();
}

const ContextRules& TextProcessor::rulesForContext(TranscriptionContext context) const {
    return vocalet::rulesForContext(*rules_, context);
}

const ContextRules& TextProcessor::rulesForSubContext(SubContext subContext) const {
    return vocalet::rulesForSubContext(*rules_, subContext);
}

// ---- constant word sets ---------------------------------------------------------------

const WordSet& TextProcessor::functionWords() {
    // processWords drops the second of two equal words in a row when it is in this list. Words
    // that can rightly stand twice, such as "had had" and "that that", are not in it, so only
    // their third copy goes.
    static const WordSet words = makeSet({
        "the", "a", "an", "i", "me", "my", "mine", "myself", "we", "us", "our", "ours", "ourselves", "you", "your",
        "yours", "yourself", "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its",
        "itself", "they", "them", "their", "theirs", "themselves", "who", "whom", "whose", "to", "in", "on", "at",
        "for", "from", "with", "by", "of", "off", "into", "onto", "upon", "out", "over", "about", "after", "before",
        "between", "through", "during", "without", "within", "under", "and", "but", "or", "nor", "yet", "if",
        "because", "although", "though", "while", "when", "where", "unless", "until", "can", "could", "will",
        "would", "shall", "should", "may", "might", "must", "am", "are", "were", "been", "being", "has", "have",
        "this", "these", "those", "each", "every", "some", "any", "all", "both", "not", "just", "also", "too",
        "then", "than", "as",
    });
    return words;
}

const WordSet& TextProcessor::singleLetterWords() {
    static const WordSet words = makeSet({"a", "i", "o"});
    return words;
}

const WordSet& TextProcessor::pronounWords() {
    // A lone letter after one of these is more likely a cut-off start: processWords raises its
    // score by 0.5 and lets a next word that begins with the letter count as a restart.
    static const WordSet words = makeSet({"i", "he", "she", "we", "they", "it", "who", "that", "this"});
    return words;
}

const WordSet& TextProcessor::articleWords() {
    // After an article a lone letter is more likely a name, as in "the c", so processWords lowers
    // its score by 0.5.
    static const WordSet words = makeSet({"the", "a", "an"});
    return words;
}

const WordSet& TextProcessor::fragmentKeepWords() {
    static const WordSet words = makeSet({
        "a", "i", "o", "ah", "am", "an", "as", "at", "be", "by", "do", "go", "ha", "he", "hi", "if", "in",
        "is", "it", "me", "my", "no", "of", "oh", "ok", "on", "or", "ow", "ox", "so", "to", "up", "us", "we",
    });
    return words;
}

// ---- spoken forms -------------------------------------------------------------------

std::string TextProcessor::convertPhoneNumbers(const std::string& t) { return spoken::convertPhoneNumbers(t); }
std::string TextProcessor::convertNumberWords(const std::string& t) { return spoken::convertNumberWords(t); }
std::string TextProcessor::convertTimes(const std::string& t) { return spoken::convertTimes(t); }
std::string TextProcessor::convertUnitNumberWords(const std::string& t) { return spoken::convertUnitNumberWords(t); }
std::string TextProcessor::convertFractions(const std::string& t) { return spoken::convertFractions(t); }
std::string TextProcessor::convertCurrency(const std::string& t) { return spoken::convertCurrency(t); }
std::string TextProcessor::abbreviateUnits(const std::string& t) { return spoken::abbreviateUnits(t); }
std::string TextProcessor::convertOrdinals(const std::string& t) { return spoken::convertOrdinals(t); }
std::string TextProcessor::addDaySuffixes(const std::string& t) { return spoken::addDaySuffixes(t); }
std::string TextProcessor::formatDates(const std::string& t) { return spoken::formatDates(t); }

// ---- cleanup pass -------------------------------------------------------------------

std::string TextProcessor::process(std::string_view input, TranscriptionContext context) {
    // Reset before the early return, so that empty input reports no fillers instead of the count
    // of the run before.
    lastFillerCount_ = 0;
    if (input.empty()) return std::string(input);
    const ContextRules& rules = rulesForContext(context);
    std::string text = sanitizeUtf8(input);

    if (rules.pathAssemblyEnabled) text = assemblePaths(text);
    if (rules.modalFixesEnabled)
        for (const auto& fix : *compiledModalFixes_) text = fix.regex.replaceAll(text, fix.templateText);

    WordSet wordSet;
    // Taken once, after path assembly and modal fixes. Words that a later phrase replacement
    // brings in are not added, so the phrase steps that use the set all judge by the words as they
    // stood here.
    for (auto& w : splitWords(toLower(text))) wordSet.insert(std::move(w));

    if (!customWords_->empty())
        text = applyMultiWord(text, compiledCustomWords_->multiWordRegex, compiledCustomWords_->firstWordIndex, wordSet);
    if (rules.dynamicVocabEnabled && !compiledDynamicVocab_->multiWordRegex.empty())
        text = applyDynamicMultiWord(text, compiledDynamicVocab_->tokenMap, compiledDynamicVocab_->multiWordRegex);
    text = applyMultiWord(text, compiledVocabulary_->multiWordRegex, compiledVocabulary_->firstWordIndex, wordSet);
    if (rules.techTermsEnabled) {
        text = applyMultiWord(text, compiledTechTerms_->multiWordRegex, compiledTechTerms_->firstWordIndex, wordSet);
        text = applyMultiWord(text, compiledCodeSymbols_->multiWordRegex, compiledCodeSymbols_->firstWordIndex, wordSet);
    }
    // Fillers go before any later step reads the words (custom and dictionary phrases
    // such as "er diagram" have been matched by now).
    if (rules.removeFillersEnabled) {
        text = removeFillers(text, rules.techTermsEnabled);
        text = removeFalseStarts(text);
        text = removeRepeatedPhrases(text);
        text = removeTruncatedWords(text);
    }

    // Kept for writtenBySteps, which sets these words against those after the conversions. It must
    // be taken after filler removal and before the first conversion, or the comparison would cover
    // other changes as well.
    const std::vector<std::string> spokenWords = splitWords(text);
    text = convertPhoneNumbers(text);
    text = convertNumberWords(text);
    text = convertTimes(text);
    text = convertUnitNumberWords(text);
    text = convertFractions(text);
    text = convertCurrency(text);
    text = abbreviateUnits(text);
    text = convertOrdinals(text);
    text = addDaySuffixes(text);
    text = formatDates(text);

    const std::vector<std::string> words = splitWords(text);
    // The flags keep the word pass from taking converted text apart: the "m" of "6 m" would
    // otherwise look like a lone letter.
    text = processWords(words, writtenBySteps(spokenWords, words), rules);

    // Runs on the finished text and needs the file names held by dynamicVocab_. Unlike
    // compiledDynamicVocab_, that pointer may be null.
    if (rules.pathAssemblyEnabled && rules.dynamicVocabEnabled && dynamicVocab_)
        text = fuzzyMatchFilenames(text, dynamicVocab_->filenames);
    return text;
}

namespace {

// The words after word i that are no fillers, as far as a dropped filler's comma
// needs to look.
template <class IsFiller>
std::vector<std::string> wordsAfter(const std::vector<std::string>& words, size_t i, IsFiller isFiller) {
    // Caps the copy at twelve words, so a long text is not copied again for each filler in it.
    constexpr size_t reach = 12;
    std::vector<std::string> out;
    for (size_t k = i + 1; k < words.size() && out.size() < reach; ++k)
        if (!isFiller(k)) out.push_back(words[k]);
    return out;
}

}  // namespace

// Looks up two forms: the bare word, and the lower-cased word with its punctuation still on, so a
// list entry that contains punctuation itself can match too.
bool TextProcessor::isFiller(const std::string& word, const std::string& lowerBare, bool content) const {
    // A word the recogniser wrote in capitals ("ER") and spoken content are never fillers.
    if (content || writtenInCapitals(stripTrailingPunctuation(word).first)) return false;
    return fillers_->count(lowerBare) || fillers_->count(toLower(word));
}

// Copies the words that stay into out and lets dropFiller mend the punctuation around each gap.
// codeSymbols tells whether symbol names are in use. If no filler is found, the input is returned
// as it was, spacing included.
std::string TextProcessor::removeFillers(std::string_view text, bool codeSymbols) {
    const std::vector<std::string> words = splitWords(text);
    std::vector<std::string> bares;
    bares.reserve(words.size());
    for (const auto& w : words) bares.push_back(bareLower(w));
    const std::vector<bool> content = spokenContentWords(bares);
    std::vector<std::string> out;
    out.reserve(words.size());
    bool capital = false;
    int removed = 0;
    auto filler = [&](size_t k) { return isFiller(words[k], bares[k], content[k]); };
    for (size_t i = 0; i < words.size(); ++i) {
        if (filler(i)) {
            ++removed;
            // The flag stays set while fillers follow each other, so with "um" and "uh" in the
            // list, "Um, uh, we left" passes the capital on and gives "We left". opensSentence
            // must see out before dropFiller works on it.
            capital |= opensSentence(out, words[i]);
            // A comma between a symbol name and the filler belonged to the hesitation. Left there,
            // it would be written behind the symbol, as processWords puts a word's punctuation
            // back after its replacement.
            if (codeSymbols && !out.empty()) {
                auto [bare, punctuation] = stripTrailingPunctuation(out.back());
                if (punctuation == "," && compiledCodeSymbols_->tokenMap.count(toLower(bare))) out.back() = bare;
            }
            dropFiller(out, words[i], wordsAfter(words, i, filler));
            continue;
        }
        out.push_back(capital ? sentenceCapital(words[i]) : words[i]);
        capital = false;
    }
    if (removed == 0) return std::string(text);
    lastFillerCount_ += removed;
    return joinWords(out);
}

// A two-letter fragment is the cut-off start of a word said beside it ("th the"):
// in lower case, and the next word or the word before begins with it.
bool TextProcessor::isWordStart(const std::string& bare, size_t i, const std::vector<std::string>& outBares,
                                const std::vector<std::string>& bares) {
    if (hasCapital(bare)) return false;
    const std::string& lower = bares[i];
    auto begins = [&](const std::string& word) {
        return word.size() > lower.size() && word.starts_with(lower);
    };
    return (i + 1 < bares.size() && begins(bares[i + 1])) || (!outBares.empty() && begins(outBares.back()));
}

// A word that the dictionaries (the custom words among them), the known names or
// the spell checker know is a word, not a fragment.
bool TextProcessor::isKnownWord(const std::string& lower, const ContextRules& rules) const {
    for (const auto* dictionary : {compiledCustomWords_.get(), compiledVocabulary_.get(), compiledTechTerms_.get(),
                                   compiledCodeSymbols_.get()})
        if (dictionary->tokenMap.count(lower)) return true;
    if (rules.dynamicVocabEnabled && compiledDynamicVocab_->tokenMap.count(lower)) return true;
    if (phoneticMatcher_.canonicalSet().count(lower)) return true;
    return !SpellChecker::shared()->isMisspelled(lower);
}

// Takes each word through stages A to G and leaves at the first one that drops or replaces it; a
// word that passes them all keeps its spelling. written must have one flag for each word.
std::string TextProcessor::processWords(const std::vector<std::string>& words, const std::vector<bool>& written,
                                        const ContextRules& rules) {
    const size_t n = words.size();
    std::vector<std::string> bares(n);  // lower bare form of every input word
    for (size_t i = 0; i < n; ++i) bares[i] = bareLower(words[i]);
    // Number words, digits and spelled letters are never fillers, doubles or fragments,
    // and neither is anything a spoken-form step wrote ("6 m", "5 km", "3:00 PM").
    std::vector<bool> kept = spokenContentWords(bares);
    for (size_t i = 0; i < n; ++i) kept[i] = kept[i] || written[i];

    std::vector<std::string> out;
    // Grows in step with out, one entry for each. Tests against the word before read its last
    // entry, so they see the last word written and not one that was dropped.
    std::vector<std::string> outBares;  // lower bare form of every output element
    out.reserve(n);
    outBares.reserve(n);
    // Set when a dropped word began a sentence with a capital: the next word takes it.
    bool capital = false;
    // Writes a replacement with the original word's punctuation. The bare form is taken from what
    // was written, so the next word is compared with the replacement and not with the spoken word.
    auto emit = [&](const std::string& x, const std::string& p) {
        out.push_back(capital ? sentenceCapital(x + p) : x + p);
        outBares.push_back(bareLower(out.back()));
        capital = false;
    };
    auto keep = [&](size_t i) {
        out.push_back(capital ? sentenceCapital(words[i]) : words[i]);
        outBares.push_back(bares[i]);
        capital = false;
    };
    // Drops word i, leaving the words kept so far punctuated as if it had not been said.
    auto drop = [&](size_t i, void (*punctuate)(std::vector<std::string>&, std::string_view)) {
        capital |= opensSentence(out, words[i]);
        if (punctuate) punctuate(out, words[i]);
    };
    auto dropAsFiller = [&](size_t i) {
        capital |= opensSentence(out, words[i]);
        auto filler = [&](size_t k) { return !kept[k] && isFiller(words[k], bares[k], false); };
        dropFiller(out, words[i], wordsAfter(words, i, filler));
    };

    const CompiledDictionary& screen = *compiledDynamicVocab_;
    const bool screenTokens = rules.dynamicVocabEnabled && !screen.tokenMap.empty();

    for (size_t i = 0; i < n; ++i) {
        const std::string& w = words[i];
        auto [b, p] = stripTrailingPunctuation(w);
        const std::string& lb = bares[i];

        // A. Fillers, doubled words, repeated pairs and short fragments. A word the
        // recogniser wrote in capitals ("TV", "HR", "ER") is never one of them.
        if (rules.removeFillersEnabled && !kept[i] && !writtenInCapitals(b)) {
            if (isFiller(w, lb, false)) {
                ++lastFillerCount_;
                dropAsFiller(i);
                continue;
            }
            // A word said again after the end of a sentence begins the next one ("He gave
            // in. In the end").
            const bool afterSentenceEnd = !out.empty() && endsSentence(out.back());
            if (!outBares.empty() && outBares.back() == lb && !afterSentenceEnd) {
                // Two equal words in a row are enough for a function word, three for others: "the
                // the" gives "the", while "very very very" gives "very very".
                bool third = outBares.size() >= 2 && outBares[outBares.size() - 2] == lb;
                if (third || functionWords().count(lb)) {
                    drop(i, dropRepeat);
                    continue;
                }
            }
            // A pair said again ("the cat the cat"); when its second word is content that
            // stays ("the five the five") or an acronym in one copy only ("the ER the er"),
            // the pair is no repetition.
            if (!afterSentenceEnd && outBares.size() >= 2 && i + 1 < n && !kept[i + 1] &&
                outBares[outBares.size() - 2] == lb &&
                bares[i + 1] == outBares.back() && !differInCapitals(words[i + 1], out.back())) {
                drop(i, nullptr);
                continue;
            }
            const size_t length = graphemeCount(b);
            // Two-letter words of the fragment keep list ("it", "be") are ordinary words.
            if (length < 3 && onlyLetters(b) && !singleLetterWords().count(lb) && !fragmentKeepWords().count(lb)) {
                // The window is the next three words at most. recurs says that the last written
                // word is said again within it: in "the th the cat", the "the" before "th" returns
                // right after it.
                const size_t windowEnd = std::min(n, i + 4);
                bool recurs = false;
                if (!outBares.empty())
                    for (size_t k = i + 1; k < windowEnd; ++k)
                        if (bares[k] == outBares.back()) recurs = true;
                if (length != 1) {
                    // All three signs are needed. In "the th the cat" the fragment "th" begins
                    // "the", which recurs, so it goes if it is no known word; the second "the"
                    // then falls as a doubled function word.
                    if (recurs && isWordStart(b, i, outBares, bares) && !isKnownWord(lb, rules)) {
                        drop(i, nullptr);
                        continue;
                    }
                } else {
                    // A letter is a cut-off start only where the speaker plainly restarts:
                    // the word before it said again right after it ("the c the cat"), a
                    // stutter of the letter ("p p please"), or after a pronoun, the word
                    // it begins ("he w went"). A later word that begins with it ("press q
                    // to quit", "g is for grep") or a word said again further on ("the
                    // letter c and the letter d") is no restart.
                    double score = isLower(firstCodePoint(b)) ? 1.0 : -1.0;
                    // At least two characters are asked for, so a repeated single letter does not
                    // pass as the word begun by it.
                    const bool nextBegins =
                        i + 1 < n && graphemeCount(bares[i + 1]) >= 2 && bares[i + 1].starts_with(lb);
                    // bares[i - 1] is the spoken word before, dropped or not. In "p p please stop"
                    // the first "p" goes because of the second, and the second still finds the
                    // first there although it is no longer in outBares.
                    bool restart = (!outBares.empty() && i + 1 < n && bares[i + 1] == outBares.back()) ||
                                   (i > 0 && bares[i - 1] == lb) || (i + 1 < n && bares[i + 1] == lb);
                    if (!outBares.empty()) {
                        if (pronounWords().count(outBares.back())) {
                            score += 0.5;
                            restart = restart || nextBegins;
                        } else if (articleWords().count(outBares.back())) {
                            score -= 0.5;
                        }
                    }
                    if (recurs) score += 0.5;
                    for (size_t k = i + 1; k < windowEnd; ++k) {
                        if (graphemeCount(bares[k]) >= 2 && bares[k].starts_with(lb)) {
                            score += 0.3;
                            break;
                        }
                    }
                    // Short texts give little evidence: "p p please" stays at 1.0 + 0.3 - 0.5 =
                    // 0.8, while a fourth word leaves 1.3 and the letters go.
                    if (n < 4) score -= 0.5;
                    // A small letter starts at 1.0 and needs more signs for than against. "the c
                    // the cat" comes to 1.0 - 0.5 + 0.5 + 0.3 = 1.3 and loses its "c". A capital
                    // starts at -1.0 and reaches 0.3 at most, so it stays.
                    if (score > 1.0 && restart) {
                        drop(i, nullptr);
                        continue;
                    }
                }
            }
        }

        // B. Contractions.
        if (rules.expandContractionsEnabled && !contractions_->empty()) {
            // The expansion is final: the word skips the dictionaries and the later stages.
            auto it = contractions_->find(lb);
            if (it != contractions_->end()) {
                emit(it->second, p);
                continue;
            }
        }

        // C. Dictionaries: screen words, then custom words, then vocabulary and technical terms.
        const std::string* candidate = nullptr;
        if (screenTokens) {
            auto it = screen.tokenMap.find(lb);
            if (it != screen.tokenMap.end()) candidate = &it->second;
        }
        // A custom word overrides a candidate from the screen. The vocabulary, then technical
        // terms, then code symbols are asked only while there is none.
        if (auto it = compiledCustomWords_->tokenMap.find(lb); it != compiledCustomWords_->tokenMap.end())
            candidate = &it->second;
        if (!candidate) {
            if (auto it = compiledVocabulary_->tokenMap.find(lb); it != compiledVocabulary_->tokenMap.end()) {
                candidate = &it->second;
            } else if (rules.techTermsEnabled) {
                if (auto t = compiledTechTerms_->tokenMap.find(lb); t != compiledTechTerms_->tokenMap.end()) {
                    candidate = &t->second;
                } else if (auto c = compiledCodeSymbols_->tokenMap.find(lb); c != compiledCodeSymbols_->tokenMap.end()) {
                    candidate = &c->second;
                }
            }
        }
        // A word that already has the wanted spelling is not written here but goes on, so the
        // stages below may still change it. The comparison minds case: with "GitHub" as the
        // candidate, "github" is replaced.
        if (candidate && *candidate != b) {
            emit(*candidate, p);
            continue;
        }

        // D. Context terms.
        if (auto it = contextTerms_->find(lb); it != contextTerms_->end() && it->second.replacement != b) {
            const CompiledContextTerm& term = it->second;
            // A blocking word in front outweighs any trigger. The word in front is the last one
            // written; the word behind is the next one spoken, even if that is later dropped.
            if (!outBares.empty() && term.blockBefore.count(outBares.back())) {
                // blocked: go on
            } else if (!outBares.empty() && term.triggersBefore.count(outBares.back())) {
                emit(term.replacement, p);
                continue;
            } else if (i + 1 < n && term.triggersAfter.count(bares[i + 1])) {
                emit(term.replacement, p);
                continue;
            }
        }

        // E. Known names.
        if (auto name = phoneticMatcher_.correctedName(b)) {
            emit(*name, p);
            continue;
        }

        // F. A misspelled word close to a word on screen.
        if (screenTokens && graphemeCount(lb) >= 4 && SpellChecker::shared()->isMisspelled(lb)) {
            std::string stem = lb, extension;
            bool hasExtension = false;
            // The last dot divides the word, so "app.test.js" gives the stem "app.test" and the
            // extension "js".
            if (size_t dot = lb.rfind('.'); dot != std::string::npos) {
                stem = lb.substr(0, dot);
                extension = lb.substr(dot + 1);
                hasExtension = true;
            }
            const size_t stemLength = graphemeCount(stem);
            // Allows three edits for ten characters, rounded down, but at least one: a stem of 4
            // allows 1, of 7 allows 2, of 10 allows 3.
            const int limit = std::max(1, static_cast<int>(3 * stemLength / 10));
            const std::string* best = nullptr;
            int bestDistance = INT_MAX;
            for (const auto& [key, value] : screen.tokenMap) {
                if (graphemeCount(key) < 4) continue;
                std::string keyStem = key;
                size_t dot = key.rfind('.');
                // A spoken extension must match exactly, and the stems alone are compared. Without
                // one, the key's own extension is ignored: "procesor" is one edit from the stem of
                // "processor.cpp", and its limit is 2.
                if (hasExtension) {
                    if (dot == std::string::npos || key.substr(dot + 1) != extension) continue;
                    keyStem = key.substr(0, dot);
                } else if (dot != std::string::npos) {
                    keyStem = key.substr(0, dot);
                }
                const size_t keyLength = graphemeCount(keyStem);
                // The sizes are unsigned, so the smaller is taken from the larger. An edit
                // distance is never below the difference in length, so keys beyond the limit are
                // skipped before the costly comparison.
                const size_t diff = keyLength > stemLength ? keyLength - stemLength : stemLength - keyLength;
                if (diff > static_cast<size_t>(limit)) continue;
                int d = levenshteinDistance(stem, keyStem);
                if (d == 0) {
                    // The word already is a screen word (or its stem): no other word replaces it.
                    best = nullptr;
                    break;
                }
                // Strictly closer: among keys at the same distance, the first one met in the table
                // wins.
                if (d <= limit && d < bestDistance) {
                    bestDistance = d;
                    best = &value;
                }
            }
            if (best) {
                emit(*best, p);
                continue;
            }
        }

        // G. Unchanged.
        keep(i);
    }
    return joinWords(out);
}

}  // namespace vocalet
