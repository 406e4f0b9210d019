/*
 * Checks the C interface of the audio processing module: its default settings, its refusal of null
 * arguments, the automatic gain, the high-pass filter and recovery from bad samples. The signal
 * tests run through one helper that makes a handle, processes the samples frame by frame in place
 * and gives back the result, so each call starts from fresh state. They compare levels over chosen
 * stretches of the signal, since the module needs time to settle.
 */
#include "apm/webrtc_apm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/speech_fixtures.h"

namespace {

using vocalet::testing::rms;
using vocalet::testing::sineTone;

// Runs whole frames of `samples` through a new handle made from `config`.
std::vector<float> processAll(const webrtc_apm_config& config, std::vector<float> samples) {
    webrtc_apm* apm = webrtc_apm_create(&config);
    EXPECT_NE(apm, nullptr);
    // Integer division drops the incomplete last frame: at 160 samples a frame, 1000 samples would
    // become 960. The output can therefore be shorter than the input.
    samples.resize(samples.size() / WEBRTC_APM_FRAME_SAMPLES * WEBRTC_APM_FRAME_SAMPLES);
    for (size_t i = 0; i < samples.size(); i += WEBRTC_APM_FRAME_SAMPLES)
        EXPECT_EQ(webrtc_apm_process_16k_mono_f32(apm, samples.data() + i), 0);
    webrtc_apm_destroy(apm);
    return samples;
}

TEST(WebRtcApm, DefaultConfigHoldsTheEightDefaults) {
    webrtc_apm_config c = webrtc_apm_default_config();
    EXPECT_EQ(c.agc2_enabled, 1);
    EXPECT_EQ(c.agc2_initial_gain_db, 15.0f);
    EXPECT_EQ(c.agc2_max_gain_db, 50.0f);
    EXPECT_EQ(c.agc2_headroom_db, 5.0f);
    EXPECT_EQ(c.agc2_max_gain_change_db_per_second, 6.0f);
    EXPECT_EQ(c.agc2_max_output_noise_level_dbfs, -50.0f);
    EXPECT_EQ(c.high_pass_filter_enabled, 1);
    EXPECT_EQ(c.agc2_fixed_gain_db, 0.0f);
}

TEST(WebRtcApm, NullArgumentsAreRefused) {
    EXPECT_EQ(webrtc_apm_create(nullptr), nullptr);
    float frame[WEBRTC_APM_FRAME_SAMPLES] = {};
    EXPECT_EQ(webrtc_apm_process_16k_mono_f32(nullptr, frame), -1);
    webrtc_apm_config config = webrtc_apm_default_config();
    webrtc_apm* apm = webrtc_apm_create(&config);
    ASSERT_NE(apm, nullptr);
    // A refused frame must leave the handle usable: the next call with a real frame succeeds.
    EXPECT_EQ(webrtc_apm_process_16k_mono_f32(apm, nullptr), -1);
    EXPECT_EQ(webrtc_apm_process_16k_mono_f32(apm, frame), 0);
    webrtc_apm_destroy(apm);
    webrtc_apm_destroy(nullptr);
}

TEST(WebRtcApm, GainRisesOnQuietSpeech) {
    std::string why;
    if (!vocalet::testing::speechToolsAvailable(why)) GTEST_SKIP() << why;
    std::vector<float> utterance =
        vocalet::testing::synthesizeSpeech("Please send the quarterly report to the whole team before Friday");
    // More than one second at 16 kHz, enough for the 8000-sample window measured below.
    ASSERT_GT(utterance.size(), 16000u);
    // About -50 dBFS: far below the level the gain controller aims for.
    double scale = 0.003 / rms(utterance);
    for (auto& v : utterance) v = static_cast<float>(v * scale);
    std::vector<float> input;
    for (int i = 0; i < 4; ++i) input.insert(input.end(), utterance.begin(), utterance.end());

    std::vector<float> output = processAll(webrtc_apm_default_config(), input);
    // Gain over the first half second against the gain over the last repetition.
    double firstGain = rms(output.data(), 8000) / rms(input.data(), 8000);
    size_t n = utterance.size() / WEBRTC_APM_FRAME_SAMPLES * WEBRTC_APM_FRAME_SAMPLES;
    // The output is cut to whole frames, the input is not; counting back from the output's end
    // gives both windows the same sample positions.
    size_t lastStart = output.size() - n;
    double lastGain = rms(output.data() + lastStart, n) / rms(input.data() + lastStart, n);
    // 15 dB is a factor of about 5.6, so 4.0 leaves some room.
    EXPECT_GT(firstGain, 4.0);             // the initial 15 dB lift it at once
    EXPECT_GT(lastGain, firstGain * 2.0);  // and the controller raises it by more than 6 dB
    for (float v : output) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST(WebRtcApm, HighPassFilterRemovesRumbleAndKeepsSpeechBand) {
    webrtc_apm_config config = webrtc_apm_default_config();
    // With the gain controller off, a change of level points to the filter.
    config.agc2_enabled = 0;
    std::vector<float> rumble = sineTone(20, 0.3, 2.0, 16000);
    std::vector<float> voice = sineTone(1000, 0.3, 2.0, 16000);
    auto tail = [](const std::vector<float>& v) { return rms(v.data() + v.size() / 2, v.size() / 2); };
    EXPECT_LT(tail(processAll(config, rumble)), tail(rumble) * 0.5);
    EXPECT_NEAR(tail(processAll(config, voice)), tail(voice), tail(voice) * 0.1);

    // The counter-check: with the filter off too, the same 20 Hz tone passes within 10 %.
    config.high_pass_filter_enabled = 0;
    EXPECT_NEAR(tail(processAll(config, rumble)), tail(rumble), tail(rumble) * 0.1);
}

TEST(WebRtcApm, NonFiniteAndClippedSamplesDoNotPoisonLaterFrames) {
    std::vector<float> clean = sineTone(440, 0.05, 3.0, 16000);
    std::vector<float> dirty = clean;
    dirty[8000] = std::numeric_limits<float>::quiet_NaN();
    dirty[8001] = std::numeric_limits<float>::infinity();
    dirty[8002] = -std::numeric_limits<float>::infinity();
    dirty[8003] = 40.0f;
    dirty[8004] = -40.0f;

    std::vector<float> a = processAll(webrtc_apm_default_config(), clean);
    std::vector<float> b = processAll(webrtc_apm_default_config(), dirty);
    for (float v : b) ASSERT_TRUE(std::isfinite(v));
    // Two seconds later the stream is where the clean one is.
    size_t from = 40000;
    // Sample 40000 is 2.5 s at 16 kHz, two seconds after the bad samples at 0.5 s.
    EXPECT_NEAR(rms(b.data() + from, b.size() - from), rms(a.data() + from, a.size() - from),
                rms(a.data() + from, a.size() - from) * 0.1);
}

}  // namespace
