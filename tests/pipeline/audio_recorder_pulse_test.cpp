// The recorder on the real PulseAudio backend: speech played into a null sink is
// captured from the microphone that the sink's monitor feeds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/silence_chunker.h"
#include "pipeline/silero_vad.h"
#include "support/services.h"
#include "support/speech_fixtures.h"

namespace vocalet {
namespace {

TEST(AudioRecorderPulse, RecordsSpeechPlayedIntoTheVirtualMicrophone) {
    std::string why;
    if (!testing::speechToolsAvailable(why)) GTEST_SKIP() << why;
    auto pulse = testing::PulseSession::start(why);
    if (!pulse) GTEST_SKIP() << why;

    auto speech = testing::synthesizeSpeech("Testing the microphone one two three", 44100);
    ASSERT_FALSE(speech.empty());
    testing::TempDir dir;
    std::vector<float> padded(4410, 0.0f);
    padded.insert(padded.end(), speech.begin(), speech.end());
    padded.insert(padded.end(), 4410, 0.0f);
    testing::writeWav16(dir / "speech.wav", testing::interleave(padded, 2), 44100, 2);

    ManualMainQueue queue;
    AudioRecorder recorder(makePulseAudioInput, queue);
    ASSERT_NE(recorder.engine(), nullptr);
    recorder.setInputDevice("vmic");
    SilenceChunker chunker(SileroVAD::load(VOCALET_SOURCE_DIR "/resources/DefaultConfig/silero_vad.onnx"));
    ASSERT_TRUE(chunker.hasModel());
    chunker.reset();
    recorder.onSamplesAvailable = [&](const std::vector<float>& block) { chunker.append(block); };

    ASSERT_EQ(recorder.start(), std::nullopt);
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(pulse->play(dir / "speech.wav"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto samples = recorder.stop(false, false);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // At 16 kHz: at least what was played, at most the time spent recording (the null
    // sink's monitor starts delivering only after a while, so the start is not exact).
    EXPECT_GT(double(samples.size()), double(padded.size()) / 44100 * 16000);
    EXPECT_LT(double(samples.size()), (seconds + 0.1) * 16000);
    EXPECT_GT(testing::rms(samples), 0.01);

    // The voice-activity model hears the speech in what was captured.
    auto tail = chunker.flush();
    EXPECT_TRUE(chunker.state().speechDetected);
    EXPECT_GT(tail.size(), speech.size() / 44100 * 16000 / 2);

    queue.runPending();  // level reports posted from the capture thread
}

}  // namespace
}  // namespace vocalet

namespace vocalet {
namespace {

TEST(AudioRecorderPulse, WithoutASoundServerStartSaysThereIsNoInput) {
    const char* old = getenv("PULSE_SERVER");
    std::string saved = old ? old : "";
    testing::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
    {
        LogCapture log;
        ManualMainQueue queue;
        AudioRecorder recorder(makePulseAudioInput, queue);
        EXPECT_EQ(recorder.engine(), nullptr);
        EXPECT_TRUE(log.contains("AudioRecorder: Cannot reach the PulseAudio sound server: "));
        EXPECT_EQ(recorder.start(), "No audio input device available");
        EXPECT_TRUE(log.contains("ERROR: No audio input device available\n"));
        EXPECT_TRUE(recorder.stop(true, true).empty());
    }
    if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace vocalet
