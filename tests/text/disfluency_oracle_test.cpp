// Clean dictations in the recogniser's style with one disfluency put in at each
// place in turn, through the whole text pipeline with the shipped resource files
// and the machine's word list and spell checker: the text comes out as the clean
// dictation's text, punctuation and capitals included (disfluency_oracle.h). The
// dictations are generated ones (numbers, times, money and the like among the
// words) and sentences people wrote (the fortune-cookie files of `fortunes`).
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

#include "base/log.h"
#include "base/regex.h"
#include "disfluency_oracle.h"
#include "platform/word_list.h"
#include "fortune_sentences.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;
using disfluency::Kind;
namespace fs = std::filesystem;

// Runs disfluent forms of clean dictations and keeps the count of those whose text
// differs, by kind of disfluency, with a few examples of each.
class Checker {
public:
    Checker() {
        WordList::setSharedPath(WordList::defaultPath);
        LogCapture quiet;
        processor_ = std::make_unique<TextProcessor>(testing::shippedProcessor());
    }
    ~Checker() { WordList::setShared(nullptr); }

    void check(const std::vector<disfluency::Word>& clean, const disfluency::Variant& v) {
        ++variants_;
        for (C context : {C::prose, C::code, C::chat}) {
            const std::string out = disfluency::runPipeline(*processor_, v.spoken, context);
            if (disfluency::givesCleanText(out, v, [&](const std::string& c) { return outputOf(c, context); })) continue;
            ++failing_;
            const std::string name = std::string(disfluency::kindName(v.kind)) + " (" + v.form +
                                     (v.inNumber ? ", in a number" : "") + ")";
            if (classes_[name]++ < 3)
                examples_[name] += "    [" + std::to_string(static_cast<int>(context)) + "] \"" + v.spoken + "\" -> \"" +
                                   out + "\", clean \"" + outputOf(disfluency::cleanText(clean), context) + "\"\n";
            return;
        }
    }
    // A new clean dictation: the outputs kept for the last one are no longer needed.
    void next() { outputs_.clear(); }

    int variants() const { return variants_; }
    int failing() const { return failing_; }
    std::string report() const {
        std::string r;
        for (const auto& [name, count] : classes_) r += "  " + name + ": " + std::to_string(count) + "\n" + examples_.at(name);
        return r;
    }

private:
    const std::string& outputOf(const std::string& text, C context) {
        auto key = std::make_pair(text, static_cast<int>(context));
        auto it = outputs_.find(key);
        if (it == outputs_.end()) it = outputs_.emplace(key, disfluency::runPipeline(*processor_, text, context)).first;
        return it->second;
    }

    std::unique_ptr<TextProcessor> processor_;
    std::map<std::pair<std::string, int>, std::string> outputs_;
    int variants_ = 0, failing_ = 0;
    std::map<std::string, int> classes_;
    std::map<std::string, std::string> examples_;
};

// The dictation as a recogniser without punctuation and capitals writes it: "i think
// we should call john mary and sue".
std::vector<disfluency::Word> lowerCaseStyle(const std::vector<disfluency::Word>& words) {
    std::vector<disfluency::Word> out;
    for (const auto& w : words) out.push_back({oracle::detail::normalise(w.text), false, w.numeric});
    return out;
}

// A disfluent form in lower case without commas; none for a hum "mm" after a number,
// which is the unit millimetre there ("at half past two mm").
std::optional<disfluency::Variant> inLowerCase(disfluency::Variant v) {
    auto lower = [](std::string t) {
        std::erase(t, ',');
        return disfluency::detail::lowerFirst(t);
    };
    v.spoken = lower(v.spoken);
    for (auto& c : v.clean) c = lower(c);
    const auto words = splitWords(v.spoken);
    for (size_t k = 1; k < words.size(); ++k)
        if (words[k] == "mm" && disfluency::detail::isNumberWord(words[k - 1])) return std::nullopt;
    return v;
}

TEST(DisfluencyOracle, ADisfluencyChangesNothingElse) {
    for (const bool lowerCase : {false, true}) {
        SCOPED_TRACE(lowerCase ? "lower case" : "the recogniser's style");
        Checker checker;
        std::mt19937 engine(5311);
        oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
        constexpr int dictations = 1500;
        int made = 0;
        for (int s = 0; s < dictations; ++s) {
            auto clean = disfluency::makeDictation(dice);
            if (!clean) continue;
            if (lowerCase) clean = lowerCaseStyle(*clean);
            ++made;
            checker.next();
            for (size_t k = 0; k <= clean->size(); ++k)
                for (Kind kind : {Kind::filler, Kind::repeat, Kind::cutOff})
                    if (auto v = disfluency::makeVariant(*clean, k, kind, dice)) {
                        if (lowerCase) v = inLowerCase(*v);
                        if (v) checker.check(*clean, *v);
                    }
        }
        std::cout << "disfluency oracle" << (lowerCase ? " in lower case: " : ": ") << checker.failing() << " of "
                  << checker.variants() << " disfluent forms of " << made << " dictations change the text\n"
                  << checker.report();
        EXPECT_GT(made, dictations * 9 / 10);
        EXPECT_EQ(checker.failing(), 0) << checker.report();
    }
}

const fs::path fortunes = testing::fortuneFolder;

// Sentences of the fortune files as the recogniser would write them: plain words (an
// apostrophe only inside a word), commas, a capital to begin with and a final . ? or
// !, 4 to 25 words; a word with a capital inside the sentence is a name.
std::vector<std::vector<disfluency::Word>> fortuneSentences() {
    std::vector<std::vector<disfluency::Word>> sentences;
    for (const auto& sentence : testing::fortuneSentences(disfluency::detail::endsSentence)) {
        const auto words = splitWords(sentence);
        std::vector<disfluency::Word> s;
        for (size_t k = 0; k < words.size(); ++k) {
            const std::string n = oracle::detail::normalise(words[k]);
            const bool capital = words[k][0] >= 'A' && words[k][0] <= 'Z';
            s.push_back({words[k], capital && (k > 0 || n == "i"), disfluency::detail::isNumberWord(n)});
        }
        if (disfluency::detail::plausible(s)) sentences.push_back(std::move(s));
    }
    return sentences;
}

TEST(DisfluencyOracle, ADisfluencyInSentencesPeopleWroteChangesNothingElse) {
    if (!fs::is_directory(fortunes))
        GTEST_SKIP() << "no fortune files in " << fortunes << " (the Debian package fortunes, from scripts/setup.sh)";
    auto sentences = fortuneSentences();
    ASSERT_GT(sentences.size(), 1000u);
    std::mt19937 engine(5312);
    std::shuffle(sentences.begin(), sentences.end(), engine);
    sentences.resize(1000);
    oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });

    // At each place one kind of disfluency, chosen among those that have a place there.
    Checker checker;
    for (const auto& clean : sentences) {
        checker.next();
        for (size_t k = 0; k <= clean.size(); ++k) {
            const size_t first = dice.below(3);
            for (size_t t = 0; t < 3; ++t)
                if (auto v = disfluency::makeVariant(clean, k, static_cast<Kind>((first + t) % 3), dice)) {
                    checker.check(clean, *v);
                    break;
                }
        }
    }
    std::cout << "disfluency oracle on written sentences: " << checker.failing() << " of " << checker.variants()
              << " disfluent forms of " << sentences.size() << " sentences change the text\n"
              << checker.report();
    EXPECT_EQ(checker.failing(), 0) << checker.report();
}

}  // namespace
}  // namespace vocalet
