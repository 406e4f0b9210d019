/*
 * Runs synthesized speech, silence, noise and malformed samples through the voice-activity model
 * one frame at a time and judges the returned probabilities, mostly against a 0.5 threshold. The
 * spoken sentence is synthesized once for the whole suite, and the tests built on it are skipped
 * when it cannot be produced. The detector carries state from one frame to the next, so whether a
 * test calls reset() between passes is part of what it checks.
 */
#include "runtime/silero_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace vocalet::runtime {
namespace {

const char* kModel = VOCALET_SOURCE_DIR "/resources/DefaultConfig/silero_vad.onnx";
constexpr size_t kFrame = SileroVad::frameSamples;

// Yields one value per whole frame and drops a shorter remainder. It does not reset the detector,
// so back-to-back calls act as one continuous stream.
std::vector<float> probabilities(SileroVad& vad, const std::vector<float>& audio) {
    std::vector<float> out;
    for (size_t f = 0; f + kFrame <= audio.size(); f += kFrame) out.push_back(vad.process(audio.data() + f));
    return out;
}

class SileroVadSpeech : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        // Leaves speech_ null, which SetUp turns into a skip.
        if (!testing::speechToolsAvailable(why)) return;
        speech_ = new std::vector<float>(
            testing::synthesizeSpeech("Open the settings window and turn on peak normalisation for every recording"));
    }
    static void TearDownTestSuite() {
        delete speech_;
        speech_ = nullptr;
    }
    void SetUp() override {
        if (!speech_ || speech_->empty()) GTEST_SKIP() << "espeak-ng and sox are needed for speech fixtures";
    }
    static std::vector<float>* speech_;
};
std::vector<float>* SileroVadSpeech::speech_ = nullptr;

TEST_F(SileroVadSpeech, SpeechIsLikelyAndSilenceIsNot) {
    SileroVad vad(kModel);
    const size_t lead = 20 * kFrame;
    std::vector<float> audio(lead, 0.0f);
    audio.insert(audio.end(), speech_->begin(), speech_->end());
    audio.insert(audio.end(), 30 * kFrame, 0.0f);
    auto p = probabilities(vad, audio);

    // The lead is whole frames, so speech begins exactly at frame 20; one frame is trimmed at each
    // end. With 100.5 frames of speech the bounds are 21 and 119, and the loop checks frames 21 to
    // 118.
    size_t firstSpeech = lead / kFrame + 1, lastSpeech = (lead + speech_->size()) / kFrame - 1;
    for (size_t f = 0; f < lead / kFrame; ++f) EXPECT_LT(p[f], 0.5f) << "leading silence, frame " << f;
    size_t speechFrames = 0;
    for (size_t f = firstSpeech; f < lastSpeech; ++f) speechFrames += p[f] >= 0.5f;
    // A share, not every frame, since pauses between words may score low: of 98 frames at least 79
    // must reach 0.5.
    EXPECT_GT(double(speechFrames), 0.8 * double(lastSpeech - firstSpeech));
    // Once the voice has faded (the last word's tail plus a few frames) it is silence again.
    for (size_t f = lastSpeech + 8; f < p.size(); ++f) EXPECT_LT(p[f], 0.5f) << "trailing silence, frame " << f;
}

TEST(SileroVad, WhiteNoiseAndSilenceStayBelowOneHalf) {
    SileroVad vad(kModel);
    for (float amplitude : {0.0f, 0.001f, 0.01f, 0.1f, 0.5f}) {
        SCOPED_TRACE(amplitude);
        // Keeps one amplitude's state from influencing the next.
        vad.reset();
        auto noise = testing::whiteNoise(3 * 16000, amplitude, 12345);
        auto p = probabilities(vad, noise);
        EXPECT_LT(*std::max_element(p.begin(), p.end()), 0.5f);
    }
}

TEST_F(SileroVadSpeech, ResetStartsTheStreamAfresh) {
    SileroVad vad(kModel);
    auto first = probabilities(vad, *speech_);
    auto carried = probabilities(vad, *speech_);  // with the state of the first pass
    vad.reset();
    auto again = probabilities(vad, *speech_);
    // Exact float equality: a reset detector must reproduce the first pass bit for bit.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, carried);  // context and LSTM state do carry from frame to frame
}

TEST_F(SileroVadSpeech, NonFiniteAndClippedFramesDoNotPoisonLaterFrames) {
    SileroVad vad(kModel);
    auto clean = probabilities(vad, *speech_);
    vad.reset();
    std::vector<float> bad(kFrame, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < kFrame; i += 3) bad[i] = std::numeric_limits<float>::infinity();
    std::vector<float> clipped(kFrame);
    // Finite input, but squaring it gives 1e60, far beyond float's maximum of about 3.4e38.
    for (size_t i = 0; i < kFrame; ++i) clipped[i] = (i % 2) ? 1e30f : -1e30f;
    EXPECT_TRUE(std::isfinite(vad.process(bad.data())));
    EXPECT_TRUE(std::isfinite(vad.process(clipped.data())));
    std::vector<float> silence(20 * kFrame, 0.0f);
    for (float v : probabilities(vad, silence)) ASSERT_TRUE(std::isfinite(v));
    // No reset since the bad frames, so any lasting damage to the carried state would show here.
    auto after = probabilities(vad, *speech_);
    size_t agree = 0;
    // Compares speech decisions, not raw probabilities, because the two passes start from
    // different states.
    for (size_t f = 0; f < clean.size(); ++f) agree += (clean[f] >= 0.5f) == (after[f] >= 0.5f);
    EXPECT_GT(double(agree), 0.9 * double(clean.size()));
}

TEST(SileroVad, UnusableModelFilesAreRefused) {
    testing::TempDir dir;
    EXPECT_THROW(SileroVad(dir / "missing.onnx"), Error);
    // A valid ONNX file without the network's tensors: ModelProto { graph {} }.
    auto empty = dir.write("empty.onnx", std::string("\x3a\x00", 2));
    try {
        SileroVad vad(empty);
        FAIL() << "no error";
    } catch (const Error& e) {
        // Matches the whole message, so rewording it or checking another tensor first fails this
        // test.
        EXPECT_EQ(std::string(e.what()), "The voice-activity model " + empty.string() +
                                             " has no tensor 'stft.forward_basis_buffer' of shape [258, 1, 256]");
    }
}

}  // namespace
}  // namespace vocalet::runtime
