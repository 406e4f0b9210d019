/*
 * Runs the PulseAudio input and output-volume back ends against the server of a PulseSession. The
 * tests rearrange that server with pactl, or play a file into it, then compare what the back end
 * reports or records. Sound played into vsink comes back through vmic, which is how a capture can
 * be checked against a known tone. Captured blocks arrive through a callback whose data is guarded
 * by a mutex, while change notices wait on a main queue that the tests run by hand.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/main_queue.h"
#include "platform/audio_input.h"
#include "platform/output_volume.h"
#include "support/services.h"
#include "support/speech_fixtures.h"

namespace vocalet {
namespace {

using namespace std::chrono_literals;

// Gives each test a session from its own call to start(). A skip in SetUp keeps the test body from
// running, so the bodies use pulse without a null check.
class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        pulse = testing::PulseSession::start(why);
        if (!pulse) GTEST_SKIP() << why;
    }
    std::unique_ptr<testing::PulseSession> pulse;
};

TEST(PulseBackends, WithoutAServerCreationFailsClearly) {
    const char* old = getenv("PULSE_SERVER");
    // The value is copied because setenv below can invalidate the pointer; afterwards old only
    // tells whether the variable was set.
    std::string saved = old ? old : "";
    testing::TempDir dir;
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and could not share one braced list.
    for (auto make : {+[] { (void)makePulseAudioInput(); }, +[] { (void)makePulseOutputVolume(); }}) {
        try {
            make();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // Searching backwards from position 0 can match only at the start, so a result of 0
            // means the message begins with this text. What follows it is left open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot reach the PulseAudio sound server: ", 0), 0u) << e.what();
        }
    }
    if (old) setenv("PULSE_SERVER", saved.c_str(), 1);
    else unsetenv("PULSE_SERVER");
}

TEST_F(PulseTest, ListsMicrophonesAndSelectsThemByName) {
    auto input = makePulseAudioInput();
    auto devices = input->devices();
    bool haveMic = false;
    for (const auto& d : devices) {
        EXPECT_NE(d.uid, "vsink.monitor");  // monitors of outputs are not microphones
        if (d.uid == "vmic") haveMic = true;
        EXPECT_FALSE(d.bluetooth);
    }
    EXPECT_TRUE(haveMic);
    // A failed selection must not spoil the input: the same object selects vmic right after.
    EXPECT_EQ(input->selectDevice("no-such-source").result, DeviceSelection::Result::notFound);
    EXPECT_EQ(input->selectDevice("vmic").result, DeviceSelection::Result::selected);
    AudioInputFormat format = input->inputFormat();
    EXPECT_TRUE(format.usable());
    EXPECT_EQ(format.channels, 2u);
    EXPECT_FALSE(input->isBluetoothInput());
}

TEST_F(PulseTest, CapturesWhatIsPlayedIntoTheSink) {
    auto input = makePulseAudioInput();
    ASSERT_EQ(input->selectDevice("vmic").result, DeviceSelection::Result::selected);
    AudioInputFormat format = input->inputFormat();
    // The callback uses these locals by reference, and input, declared before them, is destroyed
    // after them. The capture therefore has to be stopped before they go out of scope.
    std::mutex mutex;
    std::vector<float> captured;
    size_t largestBlock = 0;
    // Atomic because the count is read after stop() without taking the mutex.
    std::atomic<int> calls{0};
    input->start(format, 4096, [&](const float* data, size_t frames) {
        std::lock_guard lock(mutex);
        // Samples are interleaved, so frame i starts at i * channels: with two channels, frame 3
        // has its left sample at index 6.
        for (size_t i = 0; i < frames; ++i) captured.push_back(data[i * format.channels]);  // left channel
        largestBlock = std::max(largestBlock, frames);
        ++calls;
    });
    EXPECT_TRUE(input->isRunning());

    testing::TempDir dir;
    auto tone = testing::sineTone(1000, 0.5, 1.0, int(format.sampleRate));
    testing::writeWav16(dir / "tone.wav", testing::interleave(tone, 2), int(format.sampleRate), 2);
    ASSERT_TRUE(pulse->play(dir / "tone.wav"));
    // Gives the end of the tone time to travel through the server to the callback before capture
    // stops.
    std::this_thread::sleep_for(300ms);
    input->stop();
    EXPECT_FALSE(input->isRunning());
    // Any block delivered during the following 150 ms would raise the count above this value.
    int callsAtStop = calls;
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(calls, callsAtStop);  // nothing after stop

    std::lock_guard lock(mutex);
    EXPECT_LE(largestBlock, 4096u);
    // Keep only the loud part and check it is the tone.
    std::vector<float> loud;
    // Only the quiet lead-in is dropped. Once one sample exceeds 0.01 everything after it is kept,
    // including the small values where the tone crosses zero.
    for (float v : captured)
        if (std::fabs(v) > 0.01f || !loud.empty()) loud.push_back(v);
    // Also protects the slice below, which reaches to 0.7 s: at 48000 Hz more than 38400 samples
    // must be present and the slice ends at 33600.
    ASSERT_GT(loud.size(), size_t(format.sampleRate * 0.8));
    // Takes the stretch from 0.2 s to 0.7 s, away from the edges of the tone, so that its start
    // and end do not disturb the measurements.
    std::vector<float> middle(loud.begin() + long(format.sampleRate * 0.2), loud.begin() + long(format.sampleRate * 0.7));
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(testing::rms(middle), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(testing::zeroCrossingFrequency(middle, int(format.sampleRate)), 1000.0, 5.0);
}

TEST_F(PulseTest, ReportsAChangedDefaultSourceOnTheMainQueue) {
    auto queue = std::make_shared<ManualMainQueue>();
    // The manual queue is installed before the input exists, so notices wait there until
    // runPending() delivers them on this thread.
    auto previous = setMainQueue(queue);
    {
        auto input = makePulseAudioInput();
        int changes = 0;
        input->setConfigurationChangeHandler([&] { ++changes; });
        ASSERT_EQ(pulse->pactl({"load-module", "module-null-sink", "sink_name=other"}), 0);
        ASSERT_EQ(pulse->pactl({"set-default-source", "other.monitor"}), 0);
        // Waits at most 250 times 20 ms, about 5 s, and leaves as soon as one change has been
        // delivered.
        for (int i = 0; i < 250 && changes == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            queue->runPending();
        }
        EXPECT_EQ(changes, 1);
    }
    queue->runPending();  // work posted by the input after it went away does nothing
    setMainQueue(previous);
}

TEST_F(PulseTest, ReportsTheRemovalOfTheSelectedSource) {
    auto queue = std::make_shared<ManualMainQueue>();
    auto previous = setMainQueue(queue);
    {
        std::string id;
        // Loading a module prints its index, kept in id so that exactly this module can be
        // unloaded later. The extra source leaves vmic in place.
        ASSERT_EQ(pulse->pactl({"load-module", "module-remap-source", "source_name=extra", "master=vsink.monitor"}, &id),
                  0);
        auto input = makePulseAudioInput();
        ASSERT_EQ(input->selectDevice("extra").result, DeviceSelection::Result::selected);
        input->start(input->inputFormat(), 4096, [](const float*, size_t) {});
        int changes = 0;
        input->setConfigurationChangeHandler([&] { ++changes; });
        // The index is cut at the line end, so "27\n" becomes "27"; without a line end the whole
        // text is used.
        ASSERT_EQ(pulse->pactl({"unload-module", id.substr(0, id.find_first_of("\r\n"))}), 0);
        for (int i = 0; i < 250 && changes == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            queue->runPending();
        }
        // One removal may be reported more than once, so only a lower bound is checked.
        EXPECT_GE(changes, 1);
    }
    setMainQueue(previous);
}

// The monitor of an output is recorded only when chosen by name: with the server's
// default source set to a monitor the microphone is used, and without a microphone
// nothing is recorded at all (no format, and a start that says why).
TEST_F(PulseTest, AMonitorIsNeverRecordedUnlessChosen) {
    ASSERT_EQ(pulse->pactl({"set-default-source", "vsink.monitor"}), 0);
    {
        auto input = makePulseAudioInput();
        EXPECT_TRUE(input->inputFormat().usable());  // vmic, the one microphone
        // The stream has to be running before the listing below, which shows only streams that
        // exist at that moment.
        input->start(input->inputFormat(), 4096, [](const float*, size_t) {});
        std::string outputs;
        ASSERT_EQ(pulse->pactl({"list", "source-outputs"}, &outputs), 0);
        std::string sources;
        ASSERT_EQ(pulse->pactl({"list", "short", "sources"}, &sources), 0);
        // The stream's source is vmic's index, not the monitor's.
        std::string vmicIndex, monitorIndex;
        std::istringstream lines(sources);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string index, name;
            // The short listing separates its fields by white space, index first and name second,
            // so the rest of the line can be ignored.
            fields >> index >> name;
            if (name == "vmic") vmicIndex = index;
            if (name == "vsink.monitor") monitorIndex = index;
        }
        ASSERT_FALSE(vmicIndex.empty());
        // Our stream's block (the remap source has one of its own, on the monitor).
        const size_t ours = outputs.find("application.name = \"Vocalet microphone\"");
        ASSERT_NE(ours, std::string::npos) << outputs;
        // The application name stands inside the block, so searching backwards from it finds the
        // header of the same stream and not that of a neighbour.
        const size_t begin = outputs.rfind("Source Output #", ours);
        ASSERT_NE(begin, std::string::npos);
        const std::string block = outputs.substr(begin, ours - begin);
        // The line end is part of the search text, so index 1 does not match a line reading
        // "Source: 12".
        EXPECT_NE(block.find("Source: " + vmicIndex + "\n"), std::string::npos) << block;
        EXPECT_EQ(block.find("Source: " + monitorIndex + "\n"), std::string::npos) << block;
        input->stop();
    }
    std::string modules;
    // With the remap modules unloaded, only monitors remain as sources. Each line starts with the
    // module's index, which is what unload-module takes.
    ASSERT_EQ(pulse->pactl({"list", "short", "modules"}, &modules), 0);
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);)
        if (line.find("module-remap-source") != std::string::npos)
            ASSERT_EQ(pulse->pactl({"unload-module", line.substr(0, line.find_first_of(" \t"))}), 0);
    auto input = makePulseAudioInput();
    EXPECT_TRUE(input->devices().empty());
    EXPECT_FALSE(input->inputFormat().usable());
    try {
        // The format is written out because inputFormat() has no usable one to offer here; the
        // refusal must come from start() itself.
        input->start({48000, 2}, 4096, [](const float*, size_t) {});
        ADD_FAILURE() << "recorded without a microphone";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No microphone to record from (only the monitors of outputs)");
    }
    EXPECT_FALSE(input->isRunning());
    // Chosen by name, a monitor is recorded.
    ASSERT_EQ(input->selectDevice("vsink.monitor").result, DeviceSelection::Result::selected);
    EXPECT_TRUE(input->inputFormat().usable());
    input->start(input->inputFormat(), 4096, [](const float*, size_t) {});
    EXPECT_TRUE(input->isRunning());
    input->stop();
}

TEST_F(PulseTest, ReadsAndSetsSinkVolumesPerChannel) {
    auto volume = makePulseOutputVolume();
    ASSERT_EQ(volume->defaultOutputDevice(), "vsink");
    ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", "30%"}), 0);
    // Elements 1 and 2 are the two channels. A missing reading becomes -1, which fails the
    // comparison. The tolerance leaves room for PulseAudio's whole-number volumes, where 100% is
    // 65536: 30% would be 19660.8 and has to be rounded.
    for (int element : {0, 1, 2}) EXPECT_NEAR(volume->volume("vsink", element).value_or(-1), 0.3f, 1e-4);
    EXPECT_FALSE(volume->volume("vsink", 3).has_value());
    EXPECT_FALSE(volume->volume("no-such-sink", 0).has_value());
    EXPECT_FALSE(volume->setVolume("no-such-sink", 0, 0.5f));

    EXPECT_TRUE(volume->setVolume("vsink", 1, 0.5f));
    // Half of 65536 is exactly 32768, so a tighter tolerance holds here than for 30%.
    EXPECT_NEAR(volume->volume("vsink", 1).value_or(-1), 0.5f, 1e-6);
    EXPECT_NEAR(volume->volume("vsink", 2).value_or(-1), 0.3f, 1e-4);
    std::string text;
    pulse->pactl({"get-sink-volume", "vsink"}, &text);
    // Asking pactl shows that 0.5 means the same as its 50%, which reading back through the same
    // back end could not prove.
    EXPECT_NE(text.find("50%"), std::string::npos) << text;

    // Setting the main element must move both channels, including the two that differed until now.
    EXPECT_TRUE(volume->setVolume("vsink", OutputVolume::mainElement, 0.15f));
    for (int element : {1, 2}) EXPECT_NEAR(volume->volume("vsink", element).value_or(-1), 0.15f, 1e-4);
}

}  // namespace
}  // namespace vocalet
