#include "pipeline/audio_ducker.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_output_volume.h"
#include "support/services.h"

namespace vocalet {
namespace {

class AudioDuckerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<FakeOutputVolume>();
        fake->defaultDevice = "speakers";
        fake->devices["speakers"] = {{1, 0.8f}, {2, 0.8f}, {0, 0.8f}};
        AudioDucker::setOutputVolume(fake);
    }
    void TearDown() override {
        AudioDucker::restoreQuietly();
        AudioDucker::setOutputVolume(nullptr);
    }
    std::shared_ptr<FakeOutputVolume> fake;
};

using Write = FakeOutputVolume::Write;

TEST_F(AudioDuckerTest, DucksToFifteenPercentAndRestoresWhatItLowered) {
    LogCapture log;
    AudioDucker::duck();
    EXPECT_TRUE(AudioDucker::isDucked());
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", 1, 0.15f}, {"speakers", 2, 0.15f}, {"speakers", 0, 0.15f}}));
    fake->writes.clear();
    AudioDucker::restore();
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", 1, 0.8f}, {"speakers", 2, 0.8f}, {"speakers", 0, 0.8f}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AudioDucker: ducked output from 80% to 15%\n",
                                                     "AudioDucker: restored output to 80%\n"}));
    EXPECT_FALSE(AudioDucker::isDucked());
}

TEST_F(AudioDuckerTest, NothingChangesAtOrBelowTwentyPercent) {
    fake->devices["speakers"] = {{1, 0.2f}, {2, 0.2f}, {0, 0.2f}};
    LogCapture log;
    AudioDucker::duck();
    AudioDucker::restore();
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioDuckerTest, RestoreWithoutDuckDoesNothing) {
    LogCapture log;
    AudioDucker::restore();
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(AudioDuckerTest, SecondDuckKeepsTheFirstSavedLevel) {
    AudioDucker::duck();
    AudioDucker::duck();
    fake->writes.clear();
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][1], 0.8f);
    EXPECT_EQ(fake->writes.size(), 3u);
}

TEST_F(AudioDuckerTest, DeviceWithOnlyAMainVolumeIsReadAndRestoredThroughIt) {
    fake->devices["speakers"] = {{0, 0.6f}};
    EXPECT_EQ(AudioDucker::outputVolume("speakers"), 0.6f);
    AudioDucker::duck();
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", 0, 0.15f}}));
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][0], 0.6f);
}

TEST_F(AudioDuckerTest, RestoreTargetsTheDuckedDeviceAndTerminationIsQuiet) {
    fake->devices["headphones"] = {{1, 0.5f}, {0, 0.5f}};
    AudioDucker::duck();
    fake->defaultDevice = "headphones";
    LogCapture log;
    AudioDucker::restoreQuietly();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(fake->devices["speakers"][1], 0.8f);
    EXPECT_EQ(fake->devices["headphones"][1], 0.5f);
    EXPECT_FALSE(AudioDucker::isDucked());
}

TEST_F(AudioDuckerTest, NoDefaultDeviceOrUnreadableVolumeMeansNoDucking) {
    fake->defaultDevice.reset();
    AudioDucker::duck();
    EXPECT_FALSE(AudioDucker::isDucked());
    fake->defaultDevice = "ghost";
    AudioDucker::duck();
    EXPECT_FALSE(AudioDucker::isDucked());
    EXPECT_TRUE(fake->writes.empty());
}

TEST(AudioDuckerPulse, DucksAndRestoresTheDefaultSinkExactly) {
    std::string why;
    auto pulse = testing::PulseSession::start(why);
    if (!pulse) GTEST_SKIP() << why;
    ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", "30%"}), 0);
    std::string before;
    pulse->pactl({"get-sink-volume", "vsink"}, &before);

    AudioDucker::setOutputVolume(nullptr);  // the PulseAudio backend, created on first use
    AudioDucker::duck();
    std::string ducked;
    pulse->pactl({"get-sink-volume", "vsink"}, &ducked);
    EXPECT_NE(ducked.find("15%"), std::string::npos) << ducked;
    AudioDucker::restore();
    std::string after;
    pulse->pactl({"get-sink-volume", "vsink"}, &after);
    EXPECT_EQ(after, before);
    EXPECT_NE(after.find("30%"), std::string::npos) << after;
    AudioDucker::setOutputVolume(nullptr);
}

}  // namespace
}  // namespace vocalet
