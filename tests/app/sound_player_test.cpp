/*
 * Plays generated tones through the real PulseAudio player. The fixture starts a sound server
 * session for each of its tests and skips them with the reason when it cannot; one further test
 * points the player at a socket that does not exist. Results are observed from outside the player:
 * by counting the server's sink inputs, by recording the sink's monitor, or by reading the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "platform/sound_player.h"
#include "support/services.h"

namespace vocalet {
namespace {

using namespace std::chrono_literals;

// Builds a 440 Hz mono tone whose peak is the given amplitude; 1.5 seconds become 66150 samples.
std::shared_ptr<const DecodedSound> sine(double seconds, float amplitude) {
    auto s = std::make_shared<DecodedSound>();
    s->sampleRate = 44100;
    s->channels = 1;
    s->samples.resize(static_cast<size_t>(seconds * 44100));
    for (size_t i = 0; i < s->samples.size(); ++i)
        s->samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 44100));
    return s;
}

// The short listing has one line for each playing stream, so the newlines are the count; empty
// output counts as 0.
size_t sinkInputs(testing::PulseSession& pulse) {
    std::string out;
    pulse.pactl({"list", "short", "sink-inputs"}, &out);
    size_t n = 0;
    for (char c : out) n += c == '\n';
    return n;
}

class PulseSoundPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        pulse_ = testing::PulseSession::start(why);
        if (!pulse_) GTEST_SKIP() << why;
    }
    std::unique_ptr<testing::PulseSession> pulse_;
};

// Both copies play at once after both calls have returned: neither call waited for
// its sound to end, and the second did not wait for the first.
TEST_F(PulseSoundPlayerTest, PlaysOverlapWithoutWaitingAndAreCleanedUp) {
    auto player = makePulseSoundPlayer();
    auto sound = sine(4.0, 0.8f);
    player->play(sound, 0.3f);
    player->play(sound, 0.3f);
    size_t most = 0;
    // The pauses add up to 3 s, less than the 4 s tone, so both copies should still be sounding
    // while this looks for them.
    for (int i = 0; i < 120 && most < 2; ++i) {
        most = std::max(most, sinkInputs(*pulse_));
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(most, 2u);  // two copies at once
    for (int i = 0; i < 300 && sinkInputs(*pulse_) > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sinkInputs(*pulse_), 0u);
}

TEST_F(PulseSoundPlayerTest, TheSoundReachesTheSinkAtItsVolume) {
    testing::TempDir dir;
    auto raw = dir / "capture.raw";
    // With exec the recorder takes the shell's place, so the child process held here is parec
    // itself.
    auto recorder = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec parec --server=" + pulse_->server() +
            " --device=vsink.monitor --format=float32le --rate=44100 --channels=1 --raw --latency-msec=20 > " + raw.string() + ""});
    std::this_thread::sleep_for(400ms);
    auto player = makePulseSoundPlayer();
    player->play(sine(1.5, 0.8f), 0.3f);
    // The null sink's monitor starts delivering a moment after the first input arrives.
    std::this_thread::sleep_for(2500ms);
    // The recorder goes before the file is read, so the capture is no longer growing.
    recorder.reset();
    std::string bytes = testing::slurp(raw);
    // A quarter of a second of mono floats is 44100 bytes; less would make the peak meaningless.
    ASSERT_GT(bytes.size(), 44100u * sizeof(float) / 4);
    float peak = 0;
    for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
        float v;
        std::memcpy(&v, bytes.data() + i, sizeof v);
        peak = std::max(peak, std::abs(v));
    }
    // The tone's peak of 0.8 at volume 0.3 should arrive as 0.24.
    EXPECT_NEAR(peak, 0.8f * 0.3f, 0.03f);
}

TEST(PulseSoundPlayer, WithoutAServerPlaysNothingAndSaysSoOnce) {
    testing::TempDir dir;
    const char* old = std::getenv("PULSE_SERVER");
    // The text is copied because setenv may invalidate the pointer; after that the pointer only
    // tells whether the variable was set.
    std::string saved = old ? old : "";
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
    LogCapture log;
    {
        auto player = makePulseSoundPlayer();
        player->play(sine(0.1, 0.5f), 0.3f);
        for (int i = 0; i < 100 && !log.contains("PulseSoundPlayer: cannot connect"); ++i)
            std::this_thread::sleep_for(20ms);
        player->play(sine(0.1, 0.5f), 0.3f);
        // Leaves the second play time to log a failure of its own, which the count of 1 below
        // would catch.
        std::this_thread::sleep_for(200ms);
    }
    if (old) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(log.count("PulseSoundPlayer: cannot connect to the sound server: "), 1u) << log.text();
}

}  // namespace
}  // namespace vocalet
