// Generated dictations with disfluencies through the whole text pipeline, as a
// dictation runs it, with the shipped resource files and the machine's word list
// and spell checker: no word of the clean dictation is lost and no digit comes
// out twice (dictation_oracle.h).
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "dictation_oracle.h"
#include "platform/word_list.h"
#include "text_test_util.h"

namespace vocalet {
namespace {

using C = TranscriptionContext;

TEST(DictationOracle, GeneratedDictationsLoseNoWordAndRepeatNoDigit) {
    WordList::setSharedPath(WordList::defaultPath);
    TextProcessor processor = [] {
        LogCapture quiet;
        return testing::shippedProcessor();
    }();
    std::mt19937 engine(4511);
    oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });

    constexpr int sentences = 3000;
    int generated = 0, failing = 0;
    std::string report;
    for (int s = 0; s < sentences; ++s) {
        auto d = oracle::makeDictation(dice);
        if (!d) continue;
        ++generated;
        bool failed = false;
        for (C context : {C::prose, C::code, C::chat}) {
            const std::string out = oracle::runPipeline(processor, d->spoken, context);
            if (auto loss = oracle::findLoss(*d, out)) {
                if (!failed && failing < 25)
                    report += "  [" + std::to_string(static_cast<int>(context)) + "] \"" + d->spoken + "\" -> \"" +
                              out + "\": " + *loss + "\n";
                failed = true;
            }
        }
        failing += failed;
    }
    std::cout << "dictation oracle: " << failing << " of " << generated << " generated dictations lose a word\n";
    EXPECT_GT(generated, sentences * 9 / 10);
    EXPECT_EQ(failing, 0) << report;
    WordList::setShared(nullptr);
}

// The oracle sees a lost word, a mixed number, a digit said twice and a stray digit.
TEST(DictationOracle, TheOracleSeesWhatGoesWrong) {
    oracle::Dictation d;
    d.pieces.push_back({{"call", "me", "at"}, {}, false, {}});
    d.pieces.push_back({{"nine", "one", "one"}, {}, true, {}});
    d.pieces.push_back({{"and", "the"}, {}, false, {}});
    d.pieces.push_back({{"two", "hundred", "o", "five"}, {{"205"}}, true, {}});
    d.pieces.push_back({{"TV"}, {}, false, {}});
    EXPECT_EQ(oracle::findLoss(d, "Call me at nine one one and the 205 TV."), std::nullopt);
    EXPECT_EQ(oracle::findLoss(d, "Call me, um, at nine one one and the two hundred o five tv"), std::nullopt);
    EXPECT_NE(oracle::findLoss(d, "Call me at 9:01 one and the 205 TV."), std::nullopt);
    EXPECT_NE(oracle::findLoss(d, "Call me at nine one one and the 200 o five TV."), std::nullopt);
    EXPECT_NE(oracle::findLoss(d, "Call me at nine one one and the 205."), std::nullopt);
    EXPECT_NE(oracle::findLoss(d, "Call me at nine one one one and the 205 TV."), std::nullopt);
    EXPECT_NE(oracle::findLoss(d, "Call me at nine one and the 205 TV."), std::nullopt);
}

// On generated dictations, unprocessed: the clean words are the pieces' words, the
// spoken text passes (the generator only adds disfluencies), and the clean text with
// any one word left out, or with a number word of a number said twice, does not.
TEST(DictationOracle, TheOracleSeesEveryLostWordOfAGeneratedDictation) {
    std::mt19937 engine(45);
    oracle::Dice dice([&] { return static_cast<uint32_t>(engine()); });
    int checked = 0;
    for (int s = 0; s < 500; ++s) {
        auto d = oracle::makeDictation(dice);
        if (!d) continue;
        ++checked;
        std::vector<std::string> clean;
        std::vector<bool> numberWord;
        for (const auto& piece : d->pieces)
            for (const auto& w : piece.words) {
                clean.push_back(w);
                numberWord.push_back(piece.numeric && oracle::detail::isNumeric(oracle::detail::normalise(w)));
            }
        ASSERT_EQ(joinWords(clean), d->clean);
        EXPECT_EQ(oracle::findLoss(*d, d->clean), std::nullopt) << d->clean;
        EXPECT_EQ(oracle::findLoss(*d, d->spoken), std::nullopt) << d->spoken;
        for (size_t k = 0; k < clean.size(); ++k) {
            auto changed = clean;
            changed.erase(changed.begin() + static_cast<long>(k));
            EXPECT_NE(oracle::findLoss(*d, joinWords(changed)), std::nullopt) << joinWords(changed);
            if (!numberWord[k]) continue;
            changed = clean;
            changed.insert(changed.begin() + static_cast<long>(k), clean[k]);
            EXPECT_NE(oracle::findLoss(*d, joinWords(changed)), std::nullopt) << joinWords(changed);
        }
    }
    EXPECT_GT(checked, 450);
}

}  // namespace
}  // namespace vocalet
