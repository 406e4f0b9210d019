#include "pipeline/audio_ducker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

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
constexpr int kAll = FakeOutputVolume::allChannels;

// Every channel in one call, both ways: no moment (and no crash) finds some channels
// lowered and others not.
TEST_F(AudioDuckerTest, DucksToFifteenPercentAndRestoresWhatItLowered) {
    LogCapture log;
    AudioDucker::duck();
    EXPECT_TRUE(AudioDucker::isDucked());
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", kAll, 0.15f}}));
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.15f}, {2, 0.15f}, {0, 0.15f}}));
    fake->writes.clear();
    AudioDucker::restore();
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", kAll, 0.8f}}));
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.8f}, {2, 0.8f}, {0, 0.8f}}));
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
    EXPECT_EQ(fake->writes.size(), 1u);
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
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", kAll, 0.15f}}));
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][0], 0.6f);

    // Where the device takes no one call for all channels: element by element.
    fake->oneCallForAllChannels = false;
    fake->writes.clear();
    AudioDucker::duck();
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", 0, 0.15f}}));
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][0], 0.6f);
    fake->devices["speakers"] = {{1, 0.6f}, {2, 0.6f}, {0, 0.6f}};
    fake->writes.clear();
    AudioDucker::duck();
    EXPECT_EQ(fake->writes, (std::vector<Write>{{"speakers", 1, 0.15f}, {"speakers", 2, 0.15f}, {"speakers", 0, 0.15f}}));
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 0.6f}, {2, 0.6f}, {0, 0.6f}}));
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
    // The file work done and the lowering it posts run (and the file work that queues).
    void settle() {
        AudioDucker::waitForFileWork();
        queue->runPending();
        AudioDucker::waitForFileWork();
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue;
    testing::TempDir dir;
    std::filesystem::path file;
};

const std::vector<Write> kLowered{{"speakers", kAll, 0.15f}};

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
        EXPECT_EQ(fake->writes.size(), 1u);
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

// A level read back is set only when some control could have set it: from 0 up, and
// not far past the sound server's highest (153 % here; a command line goes past the
// sliders). Anything else is a damaged (or hand-edited) entry: logged, dropped,
// nothing set for it.
TEST_F(AudioDuckerFileTest, ASavedLevelNoControlCouldSetIsDroppedAndNothingIsSet) {
    struct Case {
        const char* volume;  // as written in the file; empty: no "volume" at all
        std::string says;
    };
    const std::string dropped = "AudioDucker: dropping the damaged entry of speakers in ";
    const Case cases[] = {
        {"40.0", dropped},
        {"3.1", dropped},
        {"-0.1", dropped},
        {"\"abc\"", dropped},
        {"null", dropped},
        {"", dropped},
        {"true", dropped},
        {"1e999", "AudioDucker: ignoring the damaged "},  // no JSON number: the file goes whole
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
        EXPECT_TRUE(fake->writes.empty());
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
                                            ": volume 40.0 is far past the highest level of the sound server (153%); "
                                            "nothing set\n",
                                        "AudioDucker: restored output of speakers to 50% (an earlier run left it lowered)\n"}));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Every level a duck can keep is put back after a crash: silence, an ordinary level,
// and an amplified output above 100 % (the sliders go to 153 %, a command line past it).
TEST_F(AudioDuckerFileTest, EveryLevelADuckCanKeepIsPutBackAfterACrashAboveAHundredPercentToo) {
    struct Case {
        const char* volume;  // as written in the file
        float restored;
        const char* says;
    };
    const Case cases[] = {
        {"0", 0.0f, "restored output of speakers to 0%"},
        {"0.35", 0.35f, "restored output of speakers to 35%"},
        {"1.0", 1.0f, "restored output of speakers to 100%"},
        {"1.0000001", 1.0000001f, "restored output of speakers to 100%"},
        {"1.2", 1.2f, "restored output of speakers to 120%"},
        {"1.53", 1.53f, "restored output of speakers to 153%"},
        {"2.0", 2.0f, "restored output of speakers to 200%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};
        dir.write("data/ducked_volume.json",
                  std::string(R"({"outputs":[{"device":"speakers","volume":)") + c.volume + R"(,"duckedVolume":0.15}]})");
        LogCapture log;
        AudioDucker::restoreLeftLowered();
        EXPECT_FALSE(std::filesystem::exists(file));
        ASSERT_EQ(log.lines().size(), 1u) << log.text();
        EXPECT_NE(log.lines()[0].find(c.says), std::string::npos) << log.text();
        EXPECT_EQ(fake->devices["speakers"],
                  (std::map<int, float>{{1, c.restored}, {2, c.restored}, {0, c.restored}}));
    }

    // What a duck from 120 % keeps is what the next start puts back.
    fake->devices["speakers"] = {{1, 1.2f}, {2, 1.2f}, {0, 1.2f}};
    LogCapture log;
    AudioDucker::duck();
    settle();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AudioDucker: ducked output from 120% to 15%\n"}));
    const std::string keptAtCrash = testing::slurp(file);
    EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"speakers","volume":1.2,"duckedVolume":0.15}]})"));
    AudioDucker::restore();
    settle();
    // The crash: the output lowered, the file left.
    fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};
    dir.write("data/ducked_volume.json", keptAtCrash);
    log.clear();
    AudioDucker::restoreLeftLowered();
    EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, 1.2f}, {2, 1.2f}, {0, 1.2f}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "AudioDucker: restored output of speakers to 120% (an earlier run left it lowered)\n"}));
}

// A device some of whose channels are still lowered (a run that ended in the middle of
// putting them back element by element) is lowered: all of them are put back.
TEST_F(AudioDuckerFileTest, ADeviceWithAnyChannelStillLoweredIsPutBackWhole) {
    struct Case {
        const char* name;
        std::map<int, float> found;
    };
    for (const Case& c : {Case{"the second channel lowered", {{1, 0.8f}, {2, 0.15f}, {0, 0.8f}}},
                          Case{"the first channel lowered", {{1, 0.15f}, {2, 0.8f}, {0, 0.8f}}},
                          Case{"the third of six", {{1, 0.8f}, {2, 0.8f}, {3, 0.15f}, {4, 0.8f}, {5, 0.8f}, {6, 0.8f}, {0, 0.8f}}}}) {
        SCOPED_TRACE(c.name);
        fake->devices["speakers"] = c.found;
        dir.write("data/ducked_volume.json", R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})");
        LogCapture log;
        AudioDucker::restoreLeftLowered();
        for (const auto& [element, volume] : fake->devices["speakers"]) EXPECT_EQ(volume, 0.8f) << element;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "AudioDucker: restored output of speakers to 80% (an earlier run left it lowered)\n"}));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Not one channel at the lowered level: the user's.
    fake->devices["speakers"] = {{1, 0.3f}, {2, 0.5f}, {0, 0.5f}};
    dir.write("data/ducked_volume.json", R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})");
    fake->writes.clear();
    AudioDucker::restoreLeftLowered();
    EXPECT_TRUE(fake->writes.empty());
}

// A restore the sound server did not take (it was restarting) says so and keeps its
// entry: the next recording, over a new connection, or the next start puts the level
// back where the device is still lowered.
TEST_F(AudioDuckerFileTest, ARestoreThatDidNotTakeIsLoggedAsSuchAndPutBackLater) {
    const std::string failed =
        "AudioDucker: could not restore output of speakers to 80% (the sound server did not take the volume); "
        "tried again at the next recording and at the next start\n";
    enum class Then { nextRecording, nextRecordingWithoutDucking, nextStart, quit, changedByTheUser };
    struct Case {
        const char* name;
        Then then;
        std::vector<std::string> says;  // after the failed restore
        float endsAt;
    };
    const Case cases[] = {
        {"the next recording", Then::nextRecording,
         {"AudioDucker: restored output of speakers to 80% (the restore after it was lowered did not take then)\n",
          "AudioDucker: ducked output from 80% to 15%\n", "AudioDucker: restored output to 80%\n"},
         0.8f},
        {"the next recording, ducking off", Then::nextRecordingWithoutDucking,
         {"AudioDucker: restored output of speakers to 80% (the restore after it was lowered did not take then)\n"},
         0.8f},
        {"the next start", Then::nextStart,
         {"AudioDucker: restored output of speakers to 80% (an earlier run left it lowered)\n"}, 0.8f},
        {"the quit", Then::quit,
         {"AudioDucker: restored output of speakers to 80% (the restore after it was lowered did not take then)\n"},
         0.8f},
        {"the user set a level meanwhile", Then::changedByTheUser,
         {"AudioDucker: speakers was changed to 40% since it was lowered; left as it is\n"}, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake->devices["speakers"] = {{1, 0.8f}, {2, 0.8f}, {0, 0.8f}};
        AudioDucker::duck();
        settle();
        ASSERT_EQ(fake->devices["speakers"][1], 0.15f);
        fake->reachable = false;  // the server restarts during the press
        LogCapture log;
        AudioDucker::restore();
        settle();
        EXPECT_EQ(log.lines(), std::vector<std::string>{failed});
        EXPECT_FALSE(AudioDucker::isDucked());
        EXPECT_EQ(kept(), nlohmann::json::parse(R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})"))
            << "the entry stays";
        // Back, with the level it had when it went (the server keeps it).
        fake->reachable = true;
        if (c.then == Then::changedByTheUser) fake->devices["speakers"] = {{1, 0.4f}, {2, 0.4f}, {0, 0.4f}};
        log.clear();
        switch (c.then) {
            case Then::nextRecording:
            case Then::changedByTheUser:
                AudioDucker::duck();
                settle();
                AudioDucker::restore();
                break;
            case Then::nextRecordingWithoutDucking:
                AudioDucker::restore();
                break;
            case Then::nextStart:
                AudioDucker::setOutputVolume(fake);  // a new process knows nothing of it
                AudioDucker::restoreLeftLowered();
                break;
            case Then::quit:
                AudioDucker::restoreQuietly();
                break;
        }
        settle();
        if (c.then == Then::changedByTheUser) {
            // Its own duck from the user's level comes after the line.
            EXPECT_EQ(log.lines().at(0), c.says[0]);
        } else {
            EXPECT_EQ(log.lines(), c.says);
        }
        EXPECT_EQ(fake->devices["speakers"], (std::map<int, float>{{1, c.endsAt}, {2, c.endsAt}, {0, c.endsAt}}));
        EXPECT_FALSE(std::filesystem::exists(file));
        // Nothing is left to put back.
        fake->writes.clear();
        AudioDucker::restore();
        EXPECT_TRUE(fake->writes.empty());
    }
}

// A lowering the sound server did not take lowered nothing: the log says so, and no
// record of it is left.
TEST_F(AudioDuckerFileTest, ALoweringThatDidNotTakeLeavesNoRecordAndNothingToPutBack) {
    fake->onSet = [&] { fake->reachable = false; };  // gone between the reading and the write
    LogCapture log;
    AudioDucker::duck();
    settle();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"AudioDucker: cannot lower output of speakers (the sound server did "
                                                     "not take the volume); left at 80%\n"}));
    EXPECT_FALSE(AudioDucker::isDucked());
    AudioDucker::waitForFileWork();  // the record's removal, queued by the lowering
    EXPECT_FALSE(std::filesystem::exists(file));
    fake->onSet = nullptr;
    fake->reachable = true;
    log.clear();
    AudioDucker::restore();
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(fake->devices["speakers"][1], 0.8f);
}

// What a run that was killed while writing the file left (its unfinished copies) goes at
// the next start; nothing else in the folder does.
TEST_F(AudioDuckerFileTest, TheUnfinishedCopiesAnEarlierRunLeftAreRemovedAtStart) {
    const std::vector<std::string> leftovers = {".ducked_volume.json.tmp-0123456789ab", ".ducked_volume.json.tmp-ffffffffffff"};
    const std::vector<std::string> others = {".ducked_volume.json.tmp-notmine", ".ducked_volume.json.tmp-0123456789abc",
                                             ".history.json.tmp-0123456789ab", "ducked_volume.json.tmp-0123456789ab",
                                             ".ducked_volume.json.tmp-0123456789AB"};
    for (const auto& name : leftovers) dir.write("data/" + name, "{\"outputs\":[");
    for (const auto& name : others) dir.write("data/" + name, "not the ducker's");
    std::filesystem::create_directory(dir / "data" / ".ducked_volume.json.tmp-aaaaaaaaaaaa");
    std::filesystem::create_symlink(dir / "data" / ".history.json.tmp-0123456789ab",
                                    dir / "data" / ".ducked_volume.json.tmp-bbbbbbbbbbbb");
    for (bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "beside a kept level" : "alone");
        if (withFile) {
            for (const auto& name : leftovers) dir.write("data/" + name, "{\"outputs\":[");
            fake->devices["speakers"] = {{1, 0.15f}, {2, 0.15f}, {0, 0.15f}};
            dir.write("data/ducked_volume.json", R"({"outputs":[{"device":"speakers","volume":0.8,"duckedVolume":0.15}]})");
        }
        LogCapture log;
        AudioDucker::restoreLeftLowered();
        for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir / "data" / name)) << name;
        for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir / "data" / name)) << name;
        EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / ".ducked_volume.json.tmp-aaaaaaaaaaaa"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir / "data" / ".ducked_volume.json.tmp-bbbbbbbbbbbb"));
        ASSERT_GE(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0],
                  "AudioDucker: removed 2 unfinished copies of " + file.string() + " an earlier run left\n");
        if (withFile) {
            EXPECT_EQ(fake->devices["speakers"][1], 0.8f);
        }
    }
}

// The save of a second duck fails (the user turned the output up to 65 % while it was
// lowered from 33 %): the file's 33 % is not the level to put back any more, so it goes,
// and a crash then sets no stale level.
TEST_F(AudioDuckerFileTest, WhenTheSaveOfASecondDuckFailsTheEarlierLevelGoes) {
    fake->devices["speakers"] = {{1, 0.33f}, {2, 0.33f}, {0, 0.33f}};
    AudioDucker::duck();
    settle();
    ASSERT_EQ(kept()["outputs"][0]["volume"], 0.33);
    fake->devices["speakers"] = {{1, 0.65f}, {2, 0.65f}, {0, 0.65f}};
    for (bool anotherDevice : {false, true}) {
        SCOPED_TRACE(anotherDevice ? "beside the entry of another device" : "the only entry");
        if (anotherDevice) {
            AudioDucker::restore();
            settle();
            fake->devices["speakers"] = {{1, 0.33f}, {2, 0.33f}, {0, 0.33f}};
            AudioDucker::duck();
            settle();
            auto both = kept();
            both["outputs"].push_back({{"device", "usb"}, {"volume", 0.7}, {"duckedVolume", 0.15}});
            dir.write("data/ducked_volume.json", both.dump());
            fake->devices["speakers"] = {{1, 0.65f}, {2, 0.65f}, {0, 0.65f}};
        }
        LogCapture log;
        {
            // A disk that takes no more than a few bytes a file: the write fails, a removal does not.
            struct FileSizeLimit {
                FileSizeLimit() {
                    getrlimit(RLIMIT_FSIZE, &before);
                    previous = std::signal(SIGXFSZ, SIG_IGN);
                    rlimit small = before;
                    small.rlim_cur = 8;
                    setrlimit(RLIMIT_FSIZE, &small);
                }
                ~FileSizeLimit() {
                    setrlimit(RLIMIT_FSIZE, &before);
                    std::signal(SIGXFSZ, previous);
                }
                rlimit before{};
                void (*previous)(int) = nullptr;
            } limit;
            AudioDucker::duck();
            AudioDucker::waitForFileWork();
        }
        queue->runPending();
        EXPECT_EQ(fake->devices["speakers"][1], 0.15f) << "lowered, as without a file";
        ASSERT_GE(log.lines().size(), 3u) << log.text();
        EXPECT_NE(log.lines()[0].find("AudioDucker: cannot keep the volume to put back in "), std::string::npos) << log.text();
        EXPECT_EQ(log.lines()[1], "AudioDucker: a crash while lowered would leave speakers lowered\n");
        if (!anotherDevice) {
            EXPECT_EQ(log.lines()[2], "AudioDucker: dropped the level kept for speakers by an earlier lowering: it is not "
                                      "the one to put back now\n");
        } else {
            EXPECT_NE(log.lines().at(3).find("AudioDucker: removed " + file.string() + ": the level it kept for speakers"),
                      std::string::npos) << log.text();
        }
        // The crash, and the next start: no stale 33 %.
        AudioDucker::restoreLeftLowered();
        EXPECT_EQ(fake->devices["speakers"][1], 0.15f);
        EXPECT_EQ(log.text().find("33%"), std::string::npos) << log.text();
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    AudioDucker::restore();
    EXPECT_EQ(fake->devices["speakers"][1], 0.65f);
}

// A program that ends (returns from main, calls exit) while the ducker's worker is
// keeping a level: the work is done first and posts nothing to the main queue, which
// ends after it; the lowering that never came leaves no record behind.
TEST(AudioDuckerAtExit, FileWorkQueuedAtExitEndsBeforeTheMainQueueAndLeavesNoRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it finds the folder in its environment.
    constexpr const char* kFolderVariable = "VOCALET_DUCKER_EXIT_TEST_FOLDER";
    std::optional<testing::TempDir> own;
    std::filesystem::path folder;
    if (const char* given = std::getenv(kFolderVariable)) {
        folder = given;
    } else {
        own.emplace();
        folder = own->path();
        setenv(kFolderVariable, folder.c_str(), 1);
    }
    const auto data = folder / "data";
    auto endWhileKeeping = [&] {
            setMainQueue(std::make_shared<ManualMainQueue>());  // never run: the program ends first
            auto fake = std::make_shared<FakeOutputVolume>();
            fake->defaultDevice = "speakers";
            fake->devices["speakers"] = {{1, 0.8f}, {2, 0.8f}, {0, 0.8f}};
            AudioDucker::setOutputVolume(fake);
            AudioDucker::keepSavedVolumeIn(data / "ducked_volume.json");
            AudioDucker::duck();
            // Once the worker is writing the level.
            for (int i = 0; i < 5000 && !(std::filesystem::exists(data) && !std::filesystem::is_empty(data)); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::exit(0);
    };
    EXPECT_EXIT(endWhileKeeping(), ::testing::ExitedWithCode(0), "");
    unsetenv(kFolderVariable);
    std::vector<std::string> left;
    if (std::filesystem::exists(data))
        for (const auto& entry : std::filesystem::directory_iterator(data)) left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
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

// The sound server goes away while the output is lowered and comes back (a restart):
// the restore while it is gone says it did not take, and the next recording puts the
// level back over a new connection, the sink being still at the lowered level (as a
// desktop's server keeps a device's level across a restart).
TEST(AudioDuckerPulse, ARestoreWhileTheServerIsGoneIsPutBackOverTheNextConnection) {
    std::string why;
    auto pulse = testing::PulseSession::start(why);
    if (!pulse) GTEST_SKIP() << why;
    ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", "30%"}), 0);
    AudioDucker::setOutputVolume(nullptr);  // the PulseAudio backend, created on first use
    AudioDucker::duck();
    std::string out;
    pulse->pactl({"get-sink-volume", "vsink"}, &out);
    ASSERT_NE(out.find("15%"), std::string::npos) << out;

    pulse.reset();  // the server stops
    LogCapture log;
    AudioDucker::restore();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "AudioDucker: could not restore output of vsink to 30% (the sound server did not take "
                               "the volume); tried again at the next recording\n"}));
    EXPECT_FALSE(AudioDucker::isDucked());

    pulse = testing::PulseSession::start(why);  // and is back
    ASSERT_TRUE(pulse) << why;
    ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", "15%"}), 0);
    log.clear();
    AudioDucker::duck();  // the next recording
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "AudioDucker: restored output of vsink to 30% (the restore after it was lowered did not "
                               "take then)\n",
                               "AudioDucker: ducked output from 30% to 15%\n"}));
    AudioDucker::restore();
    pulse->pactl({"get-sink-volume", "vsink"}, &out);
    EXPECT_NE(out.find(" 30% "), std::string::npos) << out;
    AudioDucker::setOutputVolume(nullptr);
}

}  // namespace
}  // namespace vocalet
