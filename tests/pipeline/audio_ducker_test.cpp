#include "pipeline/audio_ducker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/log.h"
#include "base/main_queue.h"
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

// A level the user set while the output was lowered is the one the next duck keeps.
TEST_F(AudioDuckerTest, ADuckAfterTheUserTurnedTheOutputUpKeepsTheirLevel) {
    AudioDucker::duck();
    fake->devices["speakers"] = {{1, 0.5f}, {2, 0.5f}, {0, 0.5f}};
    AudioDucker::duck();
    EXPECT_EQ(fake->devices["speakers"][1], 0.15f);
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][1], 0.5f);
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
// after a crash. The file is written on the ducker's worker; the lowering comes from
// the main queue, run here by hand.
class AudioDuckerFileTest : public AudioDuckerTest {
protected:
    void SetUp() override {
        previousQueue = setMainQueue(queue);
        AudioDuckerTest::SetUp();
        file = dir / "data" / "ducked_volume.json";
        AudioDucker::keepSavedVolumeIn(file);
    }
    void TearDown() override {
        AudioDuckerTest::TearDown();
        AudioDucker::keepSavedVolumeIn({});
        setMainQueue(previousQueue);
    }
    nlohmann::json kept() const { return nlohmann::json::parse(testing::slurp(file)); }
    // The file work done and the lowering it posts run.
    void settle() {
        AudioDucker::waitForFileWork();
        queue->runPending();
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue;
    testing::TempDir dir;
    std::filesystem::path file;
};

const std::vector<Write> kLowered{{"speakers", 1, 0.15f}, {"speakers", 2, 0.15f}, {"speakers", 0, 0.15f}};

TEST_F(AudioDuckerFileTest, TheLevelToPutBackIsKeptBeforeTheVolumeGoesDownAndDroppedOnceItIsBack) {
    // Written before the first write to the device, so a crash between the two leaves it.
    bool keptBeforeLowering = false;
    fake->onSet = [&] {
        if (fake->writes.empty()) keptBeforeLowering = std::filesystem::exists(file);
    };
    LogCapture log;
    AudioDucker::duck();
    // The caller goes on at once; the volume goes down once the level is kept, from the main queue.
    EXPECT_TRUE(AudioDucker::isDucked());
    EXPECT_TRUE(fake->writes.empty());
    AudioDucker::waitForFileWork();
    EXPECT_TRUE(fake->writes.empty());
    queue->runPending();
    EXPECT_TRUE(keptBeforeLowering);
    EXPECT_EQ(fake->writes, kLowered);
    EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})"));
    EXPECT_EQ(testing::fileMode(file), 0600u);
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][1], 0.8f);  // back at once, the file goes after
    AudioDucker::waitForFileWork();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AudioDucker: ducked output from 80% to 15%\n",
                                                     "AudioDucker: restored output to 80%\n"}));

    AudioDucker::duck();
    settle();
    AudioDucker::restoreQuietly();  // termination too, which waits for the file to go
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A key-up (or a quit) that comes before the lowering calls it off: the volume is never
// touched, and the kept level is removed behind it.
TEST_F(AudioDuckerFileTest, ARestoreBeforeTheLoweringLeavesTheVolumeUntouched) {
    struct Case {
        const char* name;
        bool fileWorkDone;  // the level is kept, the lowering waits in the main queue
        bool quietly;
    };
    for (const Case& c : {Case{"while the level is being kept", false, false},
                          Case{"once kept, before the main queue lowers", true, false},
                          Case{"at termination", false, true}}) {
        SCOPED_TRACE(c.name);
        fake->writes.clear();
        LogCapture log;
        AudioDucker::duck();
        if (c.fileWorkDone) AudioDucker::waitForFileWork();
        c.quietly ? AudioDucker::restoreQuietly() : AudioDucker::restore();
        EXPECT_FALSE(AudioDucker::isDucked());
        settle();
        EXPECT_TRUE(fake->writes.empty());
        EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.8f}, {2, 0.8f}, {0, 0.8f}}));
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_TRUE(log.lines().empty()) << log.text();
    }
}

// Presses that come while an earlier level is still being kept: one level to put back,
// the one before any lowering, and one lowering.
TEST_F(AudioDuckerFileTest, APressWhileTheLevelIsBeingKeptKeepsTheLevelBeforeAnyLowering) {
    for (bool releasedBetween : {false, true}) {
        SCOPED_TRACE(releasedBetween ? "pressed, released and pressed again" : "a second duck before the lowering");
        fake->writes.clear();
        AudioDucker::duck();
        if (releasedBetween) AudioDucker::restore();
        AudioDucker::duck();
        settle();
        EXPECT_EQ(fake->writes, kLowered);
        EXPECT_EQ(kept(),
                  nlohmann::json::parse(R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})"));
        // Lowered: a further duck keeps the first level too.
        AudioDucker::duck();
        settle();
        EXPECT_EQ(fake->writes.size(), 3u);
        AudioDucker::restore();
        settle();
        EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.8f}, {2, 0.8f}, {0, 0.8f}}));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
}

// A level that cannot be kept (the data folder cannot be made) is said twice in the
// log; the recording still gets the lowered output.
TEST_F(AudioDuckerFileTest, ALevelThatCannotBeKeptIsLoggedAndTheOutputStillGoesDown) {
    dir.write("data", "a file where the folder would be");
    LogCapture log;
    AudioDucker::duck();
    settle();
    EXPECT_EQ(fake->writes, kLowered);
    ASSERT_EQ(log.lines().size(), 3u) << log.text();
    EXPECT_NE(log.lines()[0].find("AudioDucker: cannot keep the volume to put back in " + file.string()),
              std::string::npos) << log.lines()[0];
    EXPECT_EQ(log.lines()[1], "AudioDucker: a crash while lowered would leave speakers lowered\n");
    EXPECT_EQ(log.lines()[2], "AudioDucker: ducked output from 80% to 15%\n");
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][1], 0.8f);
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
    settle();
    EXPECT_EQ(kept()["outputs"].size(), 2u) << kept().dump();
    AudioDucker::restore();
    settle();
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

// A level read back is set only when a volume control can set it: 0 to 1.0 (the sound
// server's 100 %). Anything else is a damaged (or hand-edited) entry: logged, dropped,
// nothing set for it.
TEST_F(AudioDuckerFileTest, ASavedLevelNoVolumeCanBeSetToIsDroppedAndNothingIsSet) {
    struct Case {
        const char* volume;  // as written in the file; empty: no "volume" at all
        std::optional<float> restored;
        std::string says = "AudioDucker: dropping the damaged entry of speakers in ";
    };
    const Case cases[] = {
        {"40.0", std::nullopt},
        {"-0.1", std::nullopt},
        {"1.0000001", std::nullopt},
        {"\"abc\"", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"true", std::nullopt},
        {"1e999", std::nullopt, "AudioDucker: ignoring the damaged "},  // no JSON number: the file goes whole
        {"0", 0.0f, "restored output of speakers to 0%"},
        {"0.35", 0.35f, "restored output of speakers to 35%"},
        {"1.0", 1.0f, "restored output of speakers to 100%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.volume ? c.volume : "missing");
        fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};
        fake->writes.clear();
        const std::string volume = *c.volume ? std::string(R"("volume":)") + c.volume + "," : "";
        dir.write("data/ducked_volume.json",
                  R"({"outputs":[{"device":"speakers",)" + volume + R"("duckedVolume":0.15}]})");
        LogCapture log;
        AudioDucker::restoreLeftLowered();
        EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_NE(log.lines()[0].find(c.says), std::string::npos) << log.text();
        if (c.restored) {
            EXPECT_EQ(fake->devices["speakers"],
                      (std::map<int, float>{{1, *c.restored}, {2, *c.restored}, {0, *c.restored}}));
        } else {
            EXPECT_TRUE(fake->writes.empty());
        }
    }

    // The damaged entry goes; the others of the file are put back as ever.
    fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};
    fake->devices["headphones"] = {{1, 0.15f}, {0, 0.15f}};
    dir.write("data/ducked_volume.json", R"({"outputs":[
        {"device":"headphones","volume":40.0,"duckedVolume":0.15},
        {"device":"speakers","volume":0.5,"duckedVolume":0.15}]})");
    LogCapture log;
    AudioDucker::restoreLeftLowered();
    EXPECT_EQ(fake->devices["headphones"], (std::map<int, float>{{1, 0.15f}, {0, 0.15f}}));
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.5f}, {2, 0.5f}, {0, 0.5f}}));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"AudioDucker: dropping the damaged entry of headphones in " + file.string() +
                                            ": volume 40.0 is no level a volume can be set to; nothing set\n",
                                        "AudioDucker: restored output of speakers to 50% (an earlier run left it lowered)\n"}));
    EXPECT_FALSE(std::filesystem::exists(file));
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
