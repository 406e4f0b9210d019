#include "pipeline/audio_ducker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/log.h"
#include "platform/fake/fake_output_volume.h"
#include "support/services.h"
#include "support/temp_dir.h"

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

// The volume to put back is kept in a file while the output is lowered, for a start
// after a crash.
class AudioDuckerFileTest : public AudioDuckerTest {
protected:
    void SetUp() override {
        AudioDuckerTest::SetUp();
        file = dir / "data" / "ducked_volume.json";
        AudioDucker::keepSavedVolumeIn(file);
    }
    void TearDown() override {
        AudioDuckerTest::TearDown();
        AudioDucker::keepSavedVolumeIn({});
    }
    nlohmann::json kept() const { return nlohmann::json::parse(testing::slurp(file)); }

    testing::TempDir dir;
    std::filesystem::path file;
};

TEST_F(AudioDuckerFileTest, TheLevelToPutBackIsKeptBeforeTheVolumeGoesDownAndDroppedOnceItIsBack) {
    // Written before the first write to the device, so a crash between the two leaves it.
    bool keptBeforeLowering = false;
    fake->onSet = [&] {
        if (fake->writes.empty()) keptBeforeLowering = std::filesystem::exists(file);
    };
    AudioDucker::duck();
    EXPECT_TRUE(keptBeforeLowering);
    EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})"));
    EXPECT_EQ(testing::fileMode(file), 0600u);
    AudioDucker::restore();
    EXPECT_FALSE(std::filesystem::exists(file));

    AudioDucker::duck();
    AudioDucker::restoreQuietly();  // termination too
    EXPECT_FALSE(std::filesystem::exists(file));
}

// What a start finds after a run that was killed while lowered, device by device.
TEST_F(AudioDuckerFileTest, TheNextStartPutsBackEachDeviceStillAtTheLoweredLevelOnly) {
    dir.write("data/ducked_volume.json", R"({"outputs":[
        {"device":"speakers","volume":0.8,"duckedVolume":0.15},
        {"device":"headphones","volume":0.6,"duckedVolume":0.15},
        {"device":"usb","volume":0.7,"duckedVolume":0.15},
        {"device":"hdmi","volume":0.9,"duckedVolume":0.15}]})");
    fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};   // still lowered
    fake->devices["headphones"] = {{1, 0.42f}, {0, 0.42f}};             // the user changed it since
    fake->devices["hdmi"] = {{0, 0.1502f}};                             // lowered, read in the server's steps
    // "usb" is not plugged in.
    LogCapture log;
    AudioDucker::restoreLeftLowered();
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.8f}, {2, 0.8f}, {0, 0.8f}}));
    EXPECT_EQ(fake->devices["headphones"], (std::map<int, float>{{1, 0.42f}, {0, 0.42f}}));
    EXPECT_EQ(fake->devices["hdmi"], (std::map<int, float>{{0, 0.9f}}));
    EXPECT_FALSE(AudioDucker::isDucked());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "AudioDucker: restored output of speakers to 80% (an earlier run left it lowered)\n",
                               "AudioDucker: headphones was changed to 42% since an earlier run lowered it; left as it is\n",
                               "AudioDucker: usb is not there; its volume is put back when it is\n",
                               "AudioDucker: restored output of hdmi to 90% (an earlier run left it lowered)\n"}));
    // Only the device that was not there waits for a later start.
    EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"usb","volume":0.7,"duckedVolume":0.15}]})"));

    // It is back at the next start, lowered still: put back, and nothing is left.
    fake->devices["usb"] = {{1, 0.15f}, {0, 0.15f}};
    AudioDucker::restoreLeftLowered();
    EXPECT_EQ(fake->devices["usb"], (std::map<int, float>{{1, 0.7f}, {0, 0.7f}}));
    EXPECT_FALSE(std::filesystem::exists(file));

    // A duck of one device keeps the entry another device still waits with.
    dir.write("data/ducked_volume.json", R"({"outputs":[{"device":"usb","volume":0.7,"duckedVolume":0.15}]})");
    fake->devices.erase("usb");
    AudioDucker::duck();
    EXPECT_EQ(kept()["outputs"].size(), 2u) << kept().dump();
    AudioDucker::restore();
    EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"usb","volume":0.7,"duckedVolume":0.15}]})"));
}

TEST_F(AudioDuckerFileTest, AStartAfterACleanExitSetsNothingAndADamagedFileIsDropped) {
    LogCapture log;
    AudioDucker::restoreLeftLowered();
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_TRUE(log.lines().empty());

    dir.write("data/ducked_volume.json", "{\"outputs\": [{\"device\": 3}");
    AudioDucker::restoreLeftLowered();
    EXPECT_TRUE(fake->writes.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("ignoring the damaged"), std::string::npos) << log.lines()[0];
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
