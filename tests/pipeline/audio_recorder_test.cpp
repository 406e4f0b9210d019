/*
 * Drives the recorder with made-up audio from a fake audio system and checks the samples, log
 * lines and callbacks that come out. A typical test starts the recorder, pushes interleaved frames
 * through the fake's play(), and reads the 16 kHz mono result from stop(). Rig ties one recorder
 * to one fake system and one main queue, so a test can steer the format, devices and failures on
 * one side and watch the recorder on the other. Level reports wait in the queue until runPending()
 * is called, whereas sample blocks and audio resets reach their callbacks without it. The silence
 * trimming and peak normalisation functions are also tested directly, without a capture.
 */
#include "pipeline/audio_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/log.h"
#include "platform/fake/fake_audio_input.h"
#include "support/speech_fixtures.h"

namespace vocalet {
namespace {

using testing::interleave;
using testing::rms;
using testing::sineTone;

// Members are destroyed in reverse order, so the recorder goes first, while the queue and the fake
// system it was given still exist. Keep it declared last.
struct Rig {
    explicit Rig(AudioInputFormat format = {48000, 2}) {
        system = FakeAudioSystem::create();
        // The format has to be in place before the recorder is built, because the recorder's
        // constructor already asks the factory for an input.
        system->format = format;
        // The lambda holds its own shared pointer to the system and can be called repeatedly; a
        // configuration change makes the recorder ask it for a fresh input.
        recorder = std::make_unique<AudioRecorder>([s = system] { return s->makeInput(); }, queue);
    }
    ManualMainQueue queue;
    std::shared_ptr<FakeAudioSystem> system;
    std::unique_ptr<AudioRecorder> recorder;
};

TEST(AudioRecorder, ConvertsStereoCaptureToSixteenKilohertzMono) {
    // 48000 Hz divides evenly by three to reach 16000 Hz, but 44100 Hz does not, so both whole and
    // fractional ratios are covered.
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        Rig rig({rate, 2});
        ASSERT_EQ(rig.recorder->start(), std::nullopt);
        EXPECT_EQ(rig.system->requestedBlockFrames(), 4096u);
        auto tone = sineTone(1000, 0.3, 3.0, int(rate));
        // play() counts frames, not floats: the interleaved buffer holds twice tone.size() values,
        // yet the expected count is tone.size().
        EXPECT_EQ(rig.system->play(interleave(tone, 2)), tone.size());
        auto samples = rig.recorder->stop(false, false);
        size_t delivered = samples.size();
        // 48000 samples, less what the resampling filter and the 10 ms framing still hold.
        EXPECT_LE(delivered, 48000u);
        // 800 samples are 50 ms at 16 kHz, the most that may be held back at the end.
        EXPECT_GE(delivered, 48000u - 800u);
        // Half a second is cut from each end so that the edges of the recording cannot disturb the
        // frequency measurement.
        std::vector<float> middle(samples.begin() + 8000, samples.end() - 8000);
        EXPECT_NEAR(testing::zeroCrossingFrequency(middle, 16000), 1000.0, 2.0);
        for (float v : samples) ASSERT_LE(std::fabs(v), 1.0f);
    }
}

TEST(AudioRecorder, HandsEachProcessedBlockToTheOwner) {
    Rig rig;
    std::vector<float> handed;
    size_t calls = 0;
    rig.recorder->onSamplesAvailable = [&](const std::vector<float>& block) {
        ++calls;
        handed.insert(handed.end(), block.begin(), block.end());
    };
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 1.0, 48000), 2));
    auto samples = rig.recorder->stop(false, false);
    // The division rounds up: 48000 frames make 11 full blocks of 4096 and a last one of 2944, so
    // 12 calls. The short block must be delivered too.
    EXPECT_EQ(calls, (48000 + 4095) / 4096);
    // With trimming and normalisation off, stop() returns exactly what the callback was given, in
    // the same order.
    EXPECT_EQ(handed, samples);
}

TEST(AudioRecorder, ReportsTheInputLevelOnTheMainQueue) {
    struct Case {
        float value;
        float level;
    };
    // The expected levels fit four times the input, capped at 1: 0.1 gives 0.4, while 1.0 would
    // give 4 and is held at 1.
    for (Case c : {Case{1.0f, 1.0f}, Case{0.1f, 0.4f}, Case{0.01f, 0.04f}}) {
        SCOPED_TRACE(c.value);
        Rig rig;
        std::vector<float> levels;
        rig.recorder->onAudioLevel = [&](float level) { levels.push_back(level); };
        ASSERT_EQ(rig.recorder->start(), std::nullopt);
        // Two channels of 4096 frames, four times over, make four blocks and therefore four level
        // reports.
        rig.system->play(std::vector<float>(2 * 4096 * 4, c.value));
        EXPECT_TRUE(levels.empty());  // nothing runs on the capture thread
        rig.queue.runPending();
        ASSERT_EQ(levels.size(), 4u);
        EXPECT_NEAR(levels.back(), c.level, 0.01);
        rig.recorder->stop(false, false);
    }
}

TEST(AudioRecorder, SilenceTrimmingCases) {
    // The 0.001 background lies below the 0.002 threshold used with trimSilence and exactly on the
    // 0.001 one used with trimTrailingSilence. A sample equal to the threshold counts as silence.
    auto quietWithLoudAt = [](size_t count, std::vector<size_t> loud) {
        std::vector<float> v(count, 0.001f);
        for (size_t i : loud) v[i] = 0.5f;
        return v;
    };
    // 9600 samples or fewer come back untrimmed; 9601 are trimmed.
    auto short9600 = quietWithLoudAt(9600, {9000});
    EXPECT_EQ(AudioRecorder::trimSilence(short9600, 4800, 0.002f), short9600);
    // The kept range starts at 9000 - 4800 = 4200. Its end would be 13800, past the buffer, so it
    // stops at the last sample and 5401 remain.
    EXPECT_EQ(AudioRecorder::trimSilence(quietWithLoudAt(9601, {9000}), 4800, 0.002f).size(), 9601u - 4200u);
    // Nothing above the threshold: empty.
    EXPECT_TRUE(AudioRecorder::trimSilence(std::vector<float>(20000, 0.002f), 4800, 0.002f).empty());
    // A loud sample at 100 of 20000 keeps samples 0 through 4900.
    auto kept = AudioRecorder::trimSilence(quietWithLoudAt(20000, {100}), 4800, 0.002f);
    ASSERT_EQ(kept.size(), 4901u);
    EXPECT_EQ(kept[100], 0.5f);
    auto both = AudioRecorder::trimSilence(quietWithLoudAt(50000, {10000, 30000}), 4800, 0.002f);
    // Padding is counted outwards from the first and last loud samples: 5200 through 34800
    // inclusive, which is 29601 samples. The quiet stretch between them stays.
    EXPECT_EQ(both.size(), 30000u - 10000u + 2 * 4800u + 1u);

    // The chunker's tail: last loud sample at 1000, padding 4000.
    EXPECT_EQ(AudioRecorder::trimTrailingSilence(quietWithLoudAt(9000, {1000}), 4000, 0.001f).size(), 5001u);
    // The last loud sample plus padding lands on index 5000, the final one, so nothing is cut.
    auto tail5001 = quietWithLoudAt(5001, {1000});
    EXPECT_EQ(AudioRecorder::trimTrailingSilence(tail5001, 4000, 0.001f), tail5001);
    EXPECT_TRUE(AudioRecorder::trimTrailingSilence({}, 4000, 0.001f).empty());
    // The input is shorter than the padding but still comes back empty, since there is no loud
    // sample to pad from.
    EXPECT_TRUE(AudioRecorder::trimTrailingSilence(std::vector<float>(100, 0.0005f), 4000, 0.001f).empty());
}

TEST(AudioRecorder, PeakNormalisationCases) {
    struct Case {
        float peak;
        float gain;
    };
    // Gain is 0.9 divided by the peak, so 0.5 gives 1.8. A peak of 0.001 is too faint to be
    // raised, 0.855 is already within 5% of the target, and 0.95 is above it but is not turned
    // down.
    for (Case c : {Case{0.001f, 1.0f}, Case{0.855f, 1.0f}, Case{0.95f, 1.0f}, Case{0.5f, 1.8f}, Case{0.1f, 9.0f}}) {
        SCOPED_TRACE(c.peak);
        // The largest value is negative, so the peak has to be found by magnitude.
        std::vector<float> v = {0.0f, c.peak / 2, -c.peak, c.peak / 4};
        auto out = AudioRecorder::normalize(v, 0.9f);
        for (size_t i = 0; i < v.size(); ++i) EXPECT_FLOAT_EQ(out[i], v[i] * c.gain);
    }
}

TEST(AudioRecorder, StopTrimsAndNormalisesTheRecording) {
    // Input already at 16 kHz mono lets played and recorded sample counts be compared directly.
    Rig rig({16000, 1});
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    std::vector<float> audio(32000, 0.0f);
    auto tone = sineTone(500, 0.05, 1.0, 16000);
    audio.insert(audio.end(), tone.begin(), tone.end());
    audio.insert(audio.end(), 32000, 0.0f);
    rig.system->play(audio);
    auto untouched = rig.recorder->stop(false, false);

    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(audio);
    auto result = rig.recorder->stop(true, true);
    // Trimmed to the tone (plus its processed ringing) and 0.3 s on each side.
    EXPECT_LT(result.size(), 16000u + 2 * 4800u + 2000u);
    // The nominal length is 16000 + 9600 = 25600 samples, with 2000 allowed either way.
    EXPECT_GT(result.size(), 16000u + 2 * 4800u - 2000u);
    float peak = 0;
    for (float v : result) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.9f, 1e-5);
    EXPECT_GT(untouched.size(), result.size());

    // Only silence with trimming on: empty, and normalisation is skipped.
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(std::vector<float>(32000, 0.0f));
    EXPECT_TRUE(rig.recorder->stop(true, true).empty());
    EXPECT_TRUE(rig.recorder->stop(true, true).empty());  // nothing recorded since
}

TEST(AudioRecorder, BlockArrivingWhileStoppingIsDropped) {
    Rig rig;
    size_t calls = 0;
    rig.recorder->onSamplesAvailable = [&](const std::vector<float>&) { ++calls; };
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    size_t before = calls;
    size_t playedDuringStop = 0;
    // The hook plays one more block from inside stop(), while the fake is still capturing, to
    // reproduce a block that arrives late.
    rig.system->beforeStop = [&] { playedDuringStop = rig.system->play(std::vector<float>(2 * 4096, 0.5f)); };
    auto samples = rig.recorder->stop(false, false);
    EXPECT_EQ(playedDuringStop, 4096u);  // the capture was still running...
    EXPECT_EQ(calls, before);            // ...but the block was not taken
    EXPECT_FALSE(rig.system->capturing());
    // Half a second gives at most 8000 samples; the late block would have added about 1365 more.
    EXPECT_LT(samples.size(), 8000u);
}

TEST(AudioRecorder, SelectsInputDevicesByUid) {
    Rig rig;
    rig.system->devices.push_back({"bt-headset", "Headset", true});
    LogCapture log;
    rig.recorder->setInputDevice("");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(rig.system->selectedDevice, "");
    EXPECT_FALSE(rig.recorder->isBluetoothInput());

    // An unknown UID is logged and leaves the current selection as it was.
    rig.recorder->setInputDevice("nope");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"AudioRecorder: device 'nope' not found\n"});
    EXPECT_EQ(rig.system->selectedDevice, "");

    rig.recorder->setInputDevice("bt-headset");
    EXPECT_EQ(rig.system->selectedDevice, "bt-headset");
    EXPECT_TRUE(rig.recorder->isBluetoothInput());
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(AudioRecorder, WithoutASoundServerStartReportsNoInputDevice) {
    ManualMainQueue queue;
    bool serverUp = false;
    auto system = FakeAudioSystem::create();
    LogCapture log;
    // The constructor must survive a throwing factory: it logs the error and leaves engine() null,
    // and start() calls the factory again later.
    AudioRecorder recorder(
        [&]() -> std::unique_ptr<AudioInput> {
            if (!serverUp) throw Error("Cannot reach the PulseAudio sound server: Connection refused");
            return system->makeInput();
        },
        queue);
    EXPECT_TRUE(log.contains("AudioRecorder: Cannot reach the PulseAudio sound server: Connection refused\n"));
    EXPECT_EQ(recorder.engine(), nullptr);
    // The microphone list changes only with an input: a press that finds no server
    // does not have it read again (another connection attempt).
    int listChanges = 0;
    recorder.onDevicesChanged = [&] { ++listChanges; };

    recorder.setInputDevice("fake-mic");
    EXPECT_TRUE(log.contains("AudioRecorder: no audio unit on input node\n"));
    log.clear();
    EXPECT_EQ(recorder.start(), "No audio input device available");
    EXPECT_TRUE(log.contains("ERROR: No audio input device available\n"));
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.start(), "No audio input device available");
    EXPECT_EQ(listChanges, 0);

    serverUp = true;  // the next start finds the server
    EXPECT_EQ(recorder.start(), std::nullopt);
    EXPECT_EQ(listChanges, 1);  // read from the new input
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_TRUE(system->capturing());
    recorder.stop(false, false);
}

TEST(AudioRecorder, UnusableFormatsFailToStart) {
    struct Case {
        AudioInputFormat format;
        const char* message;
        const char* log;
    };
    // No channels or a zero rate is reported as a missing device before any converter is
    // attempted. The absurd rate passes that check and fails when the converter is created.
    const Case cases[] = {
        {{48000, 0}, "No audio input device available", "ERROR: No audio input device available\n"},
        {{0, 2}, "No audio input device available", "ERROR: No audio input device available\n"},
        {{1e12, 2}, "Failed to create audio converter",
         "ERROR: Failed to create audio converter (1e+12 Hz, 2 ch, float32 → 16000 Hz, 1 ch, float32)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Rig rig(c.format);
        LogCapture log;
        EXPECT_EQ(rig.recorder->start(), c.message);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
        EXPECT_FALSE(rig.recorder->isRecording());
        EXPECT_FALSE(rig.system->capturing());
    }
}

TEST(AudioRecorder, FailedEngineStartLeavesNothingBehind) {
    Rig rig;
    rig.system->startFailure = "Device or resource busy";
    LogCapture log;
    EXPECT_EQ(rig.recorder->start(), "Engine start failed: Device or resource busy");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR: Engine start failed: Device or resource busy\n"});
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_FALSE(rig.system->capturing());

    // The same recorder must be able to start once the cause is gone, without being rebuilt.
    rig.system->startFailure.reset();
    EXPECT_EQ(rig.recorder->start(), std::nullopt);
    EXPECT_TRUE(rig.system->capturing());
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    EXPECT_GT(rig.recorder->stop(false, false).size(), 7000u);
}

TEST(AudioRecorder, ConfigurationChangeRebuildsTheEngine) {
    Rig rig;
    int resets = 0;
    rig.recorder->onAudioReset = [&] { ++resets; };
    EXPECT_EQ(rig.system->inputsMade, 1);

    LogCapture log;
    // With no recording running, the input is replaced but the owner is not called.
    rig.system->changeConfiguration();  // idle: rebuilt silently
    EXPECT_EQ(rig.system->inputsMade, 2);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(resets, 0);

    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    rig.system->changeConfiguration();
    EXPECT_EQ(rig.system->inputsMade, 3);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Audio system reset during recording — notifying owner\n"});
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_FALSE(rig.system->capturing());  // the new engine is not started
    // Zero frames accepted shows that the replacement input stays idle until the next start().
    EXPECT_EQ(rig.system->play(std::vector<float>(2 * 4096, 0.5f)), 0u);
    // The samples of the interrupted recording stay until stop takes them.
    EXPECT_GT(rig.recorder->stop(false, false).size(), 7000u);

    // And the new engine records.
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    EXPECT_GT(rig.recorder->stop(false, false).size(), 7000u);
    EXPECT_EQ(resets, 1);
}

TEST(AudioRecorder, NonFiniteAndClippedCaptureDoesNotPoisonTheRecording) {
    auto run = [](bool dirty) {
        Rig rig;
        auto tone = interleave(sineTone(300, 0.1, 3.0, 48000), 2);
        if (dirty) {
            // Indices count interleaved floats, so the damage runs from frame 10000 to frame
            // 22000, about 0.21 s to 0.46 s into the tone.
            for (size_t i = 20000; i < 20100; ++i) tone[i] = std::numeric_limits<float>::quiet_NaN();
            for (size_t i = 30000; i < 30100; ++i) tone[i] = (i % 2) ? std::numeric_limits<float>::infinity() : -1e30f;
            // The sign flips on each frame and is the same in both channels, so mixing down to
            // mono does not cancel it.
            for (size_t i = 40000; i < 44000; ++i) tone[i] = (i % 4 < 2) ? 25.0f : -25.0f;
        }
        EXPECT_EQ(rig.recorder->start(), std::nullopt);
        rig.system->play(tone);
        return rig.recorder->stop(false, false);
    };
    auto clean = run(false);
    auto dirty = run(true);
    // Bad input must not change the sample count; otherwise the two recordings could not be
    // compared at the same offset.
    ASSERT_EQ(clean.size(), dirty.size());
    for (float v : dirty) ASSERT_TRUE(std::isfinite(v));
    size_t from = 32000;  // two seconds in: well after the damaged stretch
    // A NaN that got into lasting filter or gain state would still spoil samples this late, so the
    // level must be back within 10% of the undamaged run.
    EXPECT_NEAR(rms(dirty.data() + from, dirty.size() - from), rms(clean.data() + from, clean.size() - from),
                0.1 * rms(clean.data() + from, clean.size() - from));
}

}  // namespace
}  // namespace vocalet

namespace vocalet {
namespace {

TEST(AudioRecorder, DiscardEndsCaptureAndDropsTheRecording) {
    Rig rig;
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    // Unlike stop(), discard() hands nothing back, so the stop() further down must find no samples
    // left to take.
    rig.recorder->discard();
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_FALSE(rig.system->capturing());
    // Nothing reaches the recording after the discard, and nothing from before it is left.
    EXPECT_EQ(rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2)), 0u);
    EXPECT_TRUE(rig.recorder->stop(false, false).empty());
    // The next recording starts afresh.
    ASSERT_EQ(rig.recorder->start(), std::nullopt);
    rig.system->play(interleave(sineTone(440, 0.2, 0.5, 48000), 2));
    EXPECT_FALSE(rig.recorder->stop(false, false).empty());
}

}  // namespace
}  // namespace vocalet
