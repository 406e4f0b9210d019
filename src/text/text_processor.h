#pragma once
// The text pipeline: everything it knows (word lists and phrase maps from the
// resource files of the Config folder, their compiled forms, the per-context
// rules, the phonetic name matcher and the screen vocabulary of the current
// dictation) and its three passes: cleanup (process), vocabulary and formatting.
// A plain value; the large parts are shared and immutable, so copies are cheap.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/compiled_dictionary.h"
#include "text/context_rules.h"
#include "text/dynamic_vocabulary.h"
#include "text/phonetic_matcher.h"
#include "text/sub_context.h"
#include "text/transcription_context.h"

namespace vocalet {

// One term of context_terms.json: replaced only next to its trigger words.
struct CompiledContextTerm {
    std::string replacement;
    std::unordered_set<std::string> triggersAfter;   // tested against the word after the term
    std::unordered_set<std::string> triggersBefore;  // tested against the word before it
    std::unordered_set<std::string> blockBefore;     // a word before it that forbids the replacement
};

using WordSet = std::unordered_set<std::string>;
using StringMap = std::unordered_map<std::string, std::string>;
using ContextTermMap = std::unordered_map<std::string, CompiledContextTerm>;
using FirstWordIndex = std::unordered_map<std::string, std::vector<CompiledReplacement>>;
using PhoneticIndex = std::unordered_map<std::string, std::vector<PhoneticMultiWordEntry>>;

class TextProcessor {
public:
    // A processor with no resources: only the built-in steps and the default rules.
    TextProcessor();
    // Reads every resource file of the Config folder; never fails (each unreadable or
    // malformed file is logged and contributes nothing).
    explicit TextProcessor(const std::filesystem::path& configFolder);

    // The three passes.
    std::string process(std::string_view text, TranscriptionContext context);
    std::string applyVocabulary(std::string_view text, TranscriptionContext context) const;
    std::string applyFormatting(std::string_view text, TranscriptionContext context) const;

    // Merges the pairs into the custom words (keys lower-cased) and recompiles them.
    void setCustomWords(const std::map<std::string, std::string>& words);
    // Drops every custom word, then takes these (keys lower-cased) and recompiles them.
    void replaceCustomWords(const std::map<std::string, std::string>& words);

    const ContextRules& rulesForContext(TranscriptionContext context) const;
    const ContextRules& rulesForSubContext(SubContext subContext) const;
    static const ContextRules& defaultRules() { return vocalet::defaultRules(); }

    // Fields.
    const WordSet& fillers() const { return *fillers_; }
    const StringMap& contractions() const { return *contractions_; }
    const PhraseMap& customWords() const { return *customWords_; }
    const std::vector<CompiledReplacement>& compiledModalFixes() const { return *compiledModalFixes_; }
    const CompiledDictionary& compiledVocabulary() const { return *compiledVocabulary_; }
    const CompiledDictionary& compiledTechTerms() const { return *compiledTechTerms_; }
    const CompiledDictionary& compiledCodeSymbols() const { return *compiledCodeSymbols_; }
    const CompiledDictionary& compiledCustomWords() const { return *compiledCustomWords_; }
    const ContextTermMap& contextTerms() const { return *contextTerms_; }
    const RulesMap& rules() const { return *rules_; }
    const std::shared_ptr<const DynamicVocabulary>& dynamicVocab() const { return dynamicVocab_; }
    void setDynamicVocab(std::shared_ptr<const DynamicVocabulary> vocabulary) { dynamicVocab_ = std::move(vocabulary); }
    const CompiledDictionary& compiledDynamicVocab() const { return *compiledDynamicVocab_; }
    // An empty pointer installs the empty dictionary.
    void setCompiledDynamicVocab(std::shared_ptr<const CompiledDictionary> compiled);
    PhoneticMatcher& phoneticMatcher() { return phoneticMatcher_; }
    const PhoneticMatcher& phoneticMatcher() const { return phoneticMatcher_; }
    const std::string& spellingVariant() const { return spellingVariant_; }
    void setSpellingVariant(std::string variant) { spellingVariant_ = std::move(variant); }
    const StringMap& spellingMap() const { return *spellingMap_; }
    // Fillers removed by the most recent process call.
    int lastFillerCount() const { return lastFillerCount_; }

    // Resource loaders: the content of a file, or an empty value after a log line.
    static WordSet loadFillers(const std::filesystem::path& file);
    static PhraseMap loadStringMap(const std::filesystem::path& file);
    static RulesMap loadContextRules(const std::filesystem::path& file);
    static ContextTermMap loadContextTerms(const std::filesystem::path& file);
    static std::vector<CompiledPhrase> compileReplacements(const PhraseMap& map) { return vocalet::compileReplacements(map); }
    static CompiledDictionary compileDictionary(const PhraseMap& map) { return vocalet::compileDictionary(map); }

    // Steps of the cleanup pass.
    static std::string assemblePaths(std::string_view text);
    static std::string applyMultiWord(std::string_view text, const std::vector<CompiledReplacement>& multiWord,
                                      const FirstWordIndex& firstWordIndex, const WordSet& wordSet);
    static std::string applyDynamicMultiWord(std::string_view text, const StringMap& tokenMap,
                                             const std::vector<CompiledReplacement>& multiWord);
    // Drops every filler word, so that no later step reads one (a filler between two
    // number words reads as the number said without it); adds them to lastFillerCount.
    // `codeSymbols`: spoken code symbols are written as symbols later ("pipe" -> "|"),
    // so no comma a filler leaves stays after one.
    std::string removeFillers(std::string_view text, bool codeSymbols = false);
    static std::string removeFalseStarts(std::string_view text);
    static std::string removeRepeatedPhrases(std::string_view text);
    static std::string removeTruncatedWords(std::string_view text);
    static std::string fuzzyMatchFilenames(std::string_view text, const std::set<std::string>& filenames);

    // The ten spoken-form steps, in the order the cleanup pass runs them.
    static std::string convertPhoneNumbers(const std::string& text);
    static std::string convertNumberWords(const std::string& text);
    static std::string convertTimes(const std::string& text);
    static std::string convertUnitNumberWords(const std::string& text);
    static std::string convertFractions(const std::string& text);
    static std::string convertCurrency(const std::string& text);
    static std::string abbreviateUnits(const std::string& text);
    static std::string convertOrdinals(const std::string& text);
    static std::string addDaySuffixes(const std::string& text);
    static std::string formatDates(const std::string& text);

    // Steps of the vocabulary pass.
    static std::string applyPhoneticMultiWord(std::string_view text, const PhoneticIndex& index);
    std::string mergePhoneticBigrams(std::string_view text, const ContextRules& rules) const;

    // Steps of the formatting pass.
    static std::string removeInterjections(std::string_view text);
    static std::string sentenceCase(std::string_view text);
    std::string applyBritishSpelling(std::string_view text) const;

    // Constant word sets.
    static const WordSet& functionWords();
    static const WordSet& singleLetterWords();
    static const WordSet& pronounWords();
    static const WordSet& articleWords();
    static const WordSet& interjections();
    static const WordSet& fragmentKeepWords();

private:
    std::string processWords(const std::vector<std::string>& words, const std::vector<bool>& written,
                             const ContextRules& rules);
    static bool isWordStart(const std::string& bare, size_t i, const std::vector<std::string>& outBares,
                            const std::vector<std::string>& bares);
    bool isKnownWord(const std::string& lower, const ContextRules& rules) const;
    // Whether a word (with its lower bare form; `content` from spokenContentWords) is a filler.
    bool isFiller(const std::string& word, const std::string& lowerBare, bool content) const;
    std::optional<std::string> givenWord(const std::string& lower, const ContextRules& rules) const;

    std::shared_ptr<const WordSet> fillers_;
    std::shared_ptr<const StringMap> contractions_;
    std::shared_ptr<const PhraseMap> customWords_;
    std::shared_ptr<const std::vector<CompiledReplacement>> compiledModalFixes_;
    std::shared_ptr<const CompiledDictionary> compiledVocabulary_;
    std::shared_ptr<const CompiledDictionary> compiledTechTerms_;
    std::shared_ptr<const CompiledDictionary> compiledCodeSymbols_;
    std::shared_ptr<const CompiledDictionary> compiledCustomWords_;
    std::shared_ptr<const ContextTermMap> contextTerms_;
    std::shared_ptr<const RulesMap> rules_;
    std::shared_ptr<const DynamicVocabulary> dynamicVocab_;
    std::shared_ptr<const CompiledDictionary> compiledDynamicVocab_;
    PhoneticMatcher phoneticMatcher_;
    std::string spellingVariant_ = "american";
    std::shared_ptr<const StringMap> spellingMap_;
    int lastFillerCount_ = 0;
};

}  // namespace vocalet
