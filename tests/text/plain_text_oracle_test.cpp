// Real English sentences written by people (the fortune-cookie files of the
// `fortunes` package) through the whole text pipeline, in each context, both as
// the recogniser writes them (capitals, commas, a final full stop) and in lower
// case without punctuation. A sentence with no number word, filler, spoken symbol
// or code word must come out as it went in, up to the context's capitals and final
// full stop; in any other sentence every word outside a converted phrase must be
// kept, in order, and no word may appear that was not said.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/regex.h"
#include "platform/word_list.h"
#include "text/word_steps.h"
#include "dictation_oracle.h"
#include "fortune_sentences.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;
namespace fs = std::filesystem;

const fs::path corpusFolder = testing::fortuneFolder;

using oracle::detail::lowerAscii;
using oracle::detail::normalise;

// The sentences of every fortune file (see fortune_sentences.h); a sentence ends at a
// word whose last character is . ? or !.
std::vector<std::string> corpusSentences() {
    return testing::fortuneSentences([](const std::string& w) {
        const char last = w.back();
        return last == '.' || last == '?' || last == '!';
    });
}

// The lower-case form: no capitals and no punctuation but the apostrophes.
std::string lowerCaseStyle(const std::string& sentence) {
    std::vector<std::string> words;
    for (const auto& w : splitWords(sentence)) words.push_back(normalise(w));
    return joinWords(words);
}

// The words the pipeline is meant to rewrite: spoken numbers, times, units, money,
// fractions, ordinals, spoken symbols, fillers and hesitations, and every key of the
// shipped phrase and word tables (vocabulary, technical terms, code symbols,
// contractions, modal fixes, context terms).
class Triggers {
public:
    Triggers() {
        static const char* const spokenForms[] = {
            // numbers
            "zero", "oh", "o", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
            "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
            "twenty", "thirty", "forty", "fourty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred",
            "thousand", "million", "billion", "trillion", "lakh", "lakhs", "lac", "crore", "crores", "double",
            "triple", "point", "plus",
            // ordinals and fractions
            "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth", "tenth",
            "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth", "seventeenth",
            "eighteenth", "nineteenth", "twentieth", "thirtieth", "fortieth", "fiftieth", "sixtieth", "seventieth",
            "eightieth", "ninetieth", "hundredth", "half", "halves", "thirds", "quarter", "quarters", "fourths",
            "fifths", "sixths", "sevenths", "eighths", "ninths", "tenths", "twelfths", "sixteenths", "twentieths",
            "hundredths",
            // times
            "noon", "midnight", "o'clock", "oclock", "am", "pm",
            // units and money
            "percent", "seconds", "minutes", "hours", "milliseconds", "millisecond", "megabytes", "megabyte",
            "gigabytes", "gigabyte", "kilobytes", "kilobyte", "terabytes", "terabyte", "bytes", "pixels", "px",
            "mb", "gb", "kb", "ms", "kilograms", "kilogram", "grams", "gram", "milligrams", "milligram", "meters",
            "meter", "metres", "metre", "kilometres", "kilometers", "kilometer", "centimeters", "centimeter",
            "centimetres", "millimeters", "millimeter", "miles", "mile", "feet", "foot", "inches", "inch", "yards",
            "yard", "pounds", "pound", "ounces", "ounce", "liters", "liter", "litres", "litre", "milliliters",
            "milliliter", "millilitres", "millilitre", "gallons", "gallon", "watts", "watt", "kilowatts",
            "kilowatt", "megawatts", "megawatt", "gigawatts", "gigawatt", "hertz", "megahertz", "gigahertz",
            "kilohertz", "pascals", "pascal", "joules", "joule", "newtons", "newton", "volts", "volt", "amperes",
            "ampere", "ohms", "ohm", "decibels", "decibel", "calories", "calorie", "kilocalories", "kilocalorie",
            "hectares", "hectare", "acres", "acre", "knots", "knot", "horsepower", "atmospheres", "atmosphere",
            "square", "cubic", "degrees", "celsius", "fahrenheit", "nautical", "dollars", "dollar", "bucks",
            "buck", "cents", "cent", "euros", "euro", "yen", "rupees", "rupee", "paise", "pence", "penny",
            "sterling", "quid", "grand",
            // spoken symbols of paths and code
            "dot", "slash", "backslash", "underscore", "dash", "hyphen", "colon", "hash", "tilde",
            // hesitations the formatting pass drops
            "hmm", "hm", "mm", "mhm",
        };
        for (const char* w : spokenForms) words_.insert(w);
        const fs::path config = testing::shippedConfig();
        for (const char* file : {"vocabulary.json", "tech_terms.json", "code_symbols.json", "contractions.json",
                                 "modal_fixes.json", "context_terms.json", "custom_words.json"}) {
            std::ifstream in(config / file);
            const auto json = nlohmann::json::parse(in, nullptr, false);
            if (!json.is_object()) continue;
            for (const auto& [key, value] : json.items())
                if (!key.starts_with("_")) addPhrase(key);
        }
        std::ifstream in(config / "fillers.json");
        const auto fillers = nlohmann::json::parse(in, nullptr, false);
        if (fillers.is_array())
            for (const auto& f : fillers)
                if (f.is_string()) addPhrase(f.get<std::string>());
    }

    // For each word, whether it takes part in a phrase the pipeline is meant to rewrite.
    // A word or a run of up to three words said again right after itself ("knows
    // nothing, knows nothing") is a restart to the disfluency rules, whatever the
    // writer meant: its second copy may go.
    std::vector<bool> mark(const std::vector<std::string>& normalised) const {
        std::vector<bool> marked(normalised.size(), false);
        for (size_t i = 0; i < normalised.size(); ++i) {
            if (words_.count(normalised[i])) marked[i] = true;
            for (size_t length = 1; length <= 3 && length <= i; ++length)
                if (i + length <= normalised.size() &&
                    std::equal(normalised.begin() + static_cast<long>(i - length),
                               normalised.begin() + static_cast<long>(i),
                               normalised.begin() + static_cast<long>(i)))
                    std::fill_n(marked.begin() + static_cast<long>(i), length, true);
            for (const auto& phrase : phrases_) {
                if (i + phrase.size() > normalised.size()) continue;
                if (std::equal(phrase.begin(), phrase.end(), normalised.begin() + static_cast<long>(i)))
                    std::fill_n(marked.begin() + static_cast<long>(i), phrase.size(), true);
            }
        }
        return marked;
    }

private:
    void addPhrase(const std::string& key) {
        std::vector<std::string> parts;
        for (const auto& w : splitWords(lowerAscii(key))) parts.push_back(normalise(w));
        if (parts.size() == 1) {
            words_.insert(parts[0]);
        } else if (!parts.empty()) {
            phrases_.push_back(std::move(parts));
        }
    }

    std::unordered_set<std::string> words_;
    std::vector<std::vector<std::string>> phrases_;
};

// A text as the context may write it: the first letter of each sentence in lower
// case, no final full stop or comma.
std::string upToCapitalsAndFullStop(const std::string& text) {
    std::vector<std::string> words = splitWords(text);
    bool sentenceStart = true;
    for (auto& w : words) {
        if (sentenceStart && !w.empty() && w[0] >= 'A' && w[0] <= 'Z') w[0] = static_cast<char>(w[0] - 'A' + 'a');
        const char last = w.empty() ? ' ' : w.back();
        sentenceStart = last == '.' || last == '?' || last == '!';
    }
    std::string out = joinWords(words);
    while (!out.empty() && (out.back() == '.' || out.back() == ',')) out.pop_back();
    return out;
}

// What the pipeline did to the sentence that it should not have, or an empty text.
std::string harm(const Triggers& triggers, const std::string& said, const std::string& written) {
    std::vector<std::string> in, out;
    for (const auto& w : splitWords(said)) in.push_back(normalise(w));
    for (const auto& w : splitWords(written))
        if (auto t = normalise(w); !t.empty()) out.push_back(t);
    const std::vector<bool> marked = triggers.mark(in);
    if (std::none_of(marked.begin(), marked.end(), [](bool b) { return b; }))
        return upToCapitalsAndFullStop(said) == upToCapitalsAndFullStop(written) ? std::string() : "changed";
    // Align the words said with the words written (longest common subsequence); each
    // stretch between two aligned words must hold a word the pipeline rewrites.
    const size_t n = in.size(), m = out.size();
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            lcs[i][j] = in[i] == out[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0, gapI = 0, gapJ = 0;
    auto closeGap = [&](size_t endI, size_t endJ) -> std::string {
        if (gapI == endI && gapJ == endJ) return {};
        for (size_t k = gapI; k < endI; ++k)
            if (marked[k]) return {};
        std::string what;
        for (size_t k = gapI; k < endI; ++k) what += (what.empty() ? "" : " ") + in[k];
        std::string instead;
        for (size_t k = gapJ; k < endJ; ++k) instead += (instead.empty() ? "" : " ") + out[k];
        if (instead.empty()) return "lost \"" + what + "\"";
        if (what.empty()) return "added \"" + instead + "\"";
        return "\"" + what + "\" became \"" + instead + "\"";
    };
    while (i < n && j < m) {
        if (in[i] == out[j] && lcs[i][j] == lcs[i + 1][j + 1] + 1) {
            if (auto h = closeGap(i, j); !h.empty()) return h;
            gapI = ++i;
            gapJ = ++j;
        } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return closeGap(n, m);
}

TEST(PlainTextOracle, RealSentencesKeepEveryWordNotConverted) {
    if (!fs::exists(corpusFolder / "fortunes"))
        GTEST_SKIP() << "no English corpus: " << (corpusFolder / "fortunes").string()
                     << " is missing (install the Debian package fortunes, as scripts/setup.sh does)";
    WordList::setSharedPath(WordList::defaultPath);
    TextProcessor processor = [] {
        LogCapture quiet;
        return testing::shippedProcessor();
    }();
    const Triggers triggers;
    std::vector<std::string> sentences = corpusSentences();
    ASSERT_GT(sentences.size(), 5000u);
    std::mt19937 engine(53);
    std::shuffle(sentences.begin(), sentences.end(), engine);
    sentences.resize(3000);

    int changed = 0;
    std::map<std::string, int> kinds;
    std::string report;
    for (const auto& sentence : sentences) {
        bool failed = false;
        for (const std::string& said : {sentence, lowerCaseStyle(sentence)}) {
            for (C context : {C::prose, C::code, C::chat}) {
                const std::string written = processor.applyFormatting(
                    processor.applyVocabulary(processor.process(said, context), context), context);
                const std::string h = harm(triggers, said, written);
                if (h.empty()) continue;
                if (!failed) {
                    ++kinds[h[0] == '"' ? "became" : h.substr(0, h.find(' '))];
                    if (changed < 40)
                        report += "  [" + rawValue(context) + "] \"" + said + "\" -> \"" + written +
                                  "\": " + h + "\n";
                }
                failed = true;
            }
        }
        changed += failed;
    }
    std::cout << "plain-text oracle: " << changed << " of " << sentences.size() << " sentences harmed";
    for (const auto& [kind, count] : kinds) std::cout << ", " << kind << " " << count;
    std::cout << "\n";
    EXPECT_EQ(changed, 0) << report;
    WordList::setShared(nullptr);
}

}  // namespace
}  // namespace vocalet
