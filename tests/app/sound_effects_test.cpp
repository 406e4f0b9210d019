/*
 * Runs the sound effects on mp3 files written into temporary folders and on a fake player that
 * records each play instead of making a noise. A test gives the effects an ordered list of
 * folders, asks for sounds or plays, then reads the recorded plays and the captured log. Durations
 * serve as fingerprints: the same file name gets different contents in different folders, so the
 * length shows which folder supplied it. Decoding is checked first, because the later tests
 * measure lengths with the same decoder.
 */
#include "app/sound_effects.h"

#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "platform/fake/fake_sound_player.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Our own sounds: the error sound is longer than the start sound; all 44.1 kHz mono.
std::string shipped(const std::string& name) {
    return testing::slurp(fs::path(VOCALET_SOURCE_DIR) / "resources" / "Sounds" / (name + ".mp3"));
}

TEST(SoundEffects, ShippedSoundsDecode) {
    for (const char* name : {"start", "done", "error"}) {
        auto sound = decodeSoundFile(shipped(name));
        ASSERT_TRUE(sound) << name;
        EXPECT_EQ(sound->sampleRate, 44100);
        EXPECT_EQ(sound->channels, 1);
        EXPECT_GT(sound->duration(), 0.2) << name;
        EXPECT_LT(sound->duration(), 0.5) << name;
        // The loudest sample, of either sign, must lie above 0.3 and at most at 1.0: a silent
        // decode fails the first bound, a wrongly scaled one the second.
        float peak = 0;
        for (float s : sound->samples) peak = std::max(peak, std::abs(s));
        EXPECT_GT(peak, 0.3f) << name;
        EXPECT_LE(peak, 1.0f) << name;
    }
    EXPECT_FALSE(decodeSoundFile(""));
    EXPECT_FALSE(decodeSoundFile("this is not an mp3 file at all, just text"));
    // Twenty bytes are too few for a whole MPEG audio frame, so no sound can come out even though
    // the beginning is genuine.
    std::string truncated = shipped("start").substr(0, 20);
    EXPECT_FALSE(decodeSoundFile(truncated));
}

TEST(SoundEffects, FirstFolderWithTheFileWins) {
    TempDir a, b, c;
    // The contents are crossed on purpose: start.mp3 in b holds the error sound, and done.mp3
    // holds the start sound in b but the error sound in c.
    a.write("start.mp3", shipped("start"));
    b.write("start.mp3", shipped("error"));
    b.write("done.mp3", shipped("start"));
    c.write("done.mp3", shipped("error"));
    c.write("error.mp3", shipped("error"));
    auto player = std::make_shared<FakeSoundPlayer>();
    SoundEffects effects(player, {a.path(), b.path(), c.path()});
    auto start = effects.startSound();
    auto done = effects.doneSound();
    auto error = effects.errorSound();
    ASSERT_TRUE(start && done && error);
    const double startLength = decodeSoundFile(shipped("start"))->duration();
    const double errorLength = decodeSoundFile(shipped("error"))->duration();
    // Without a clear gap between the two lengths, the comparisons below could not tell one folder
    // from another.
    ASSERT_GT(errorLength, startLength + 0.03);
    EXPECT_EQ(start->duration(), startLength);  // from a
    EXPECT_EQ(done->duration(), startLength);   // from b, not c
    EXPECT_EQ(error->duration(), errorLength);  // from c
    // Loaded once: later calls give the same sound, even after the files change.
    fs::remove(a / "start.mp3");
    // This compares the loaded objects, not their lengths, so a second decode of equal data would
    // fail.
    EXPECT_EQ(effects.startSound(), start);
}

TEST(SoundEffects, AMissingSoundIsLoggedOnceAndTheOthersStillPlay) {
    TempDir dir;
    dir.write("start.mp3", shipped("start"));
    dir.write("error.mp3", shipped("error"));
    auto player = std::make_shared<FakeSoundPlayer>();
    SoundEffects effects(player, {dir / "missing", dir.path()});
    LogCapture log;
    // Three routes reach the missing sound: preloading, playing it by name, and passing the null
    // result to playSound. Together they may log a single line.
    effects.preload();
    effects.playDoneSound();
    effects.playSound(effects.doneSound());
    EXPECT_EQ(log.count("SoundEffects: failed to load done.mp3\n"), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(player->plays().empty());
    effects.playStartSound();
    effects.playErrorSound();
    ASSERT_EQ(player->plays().size(), 2u);
    EXPECT_EQ(player->plays()[0].sound, effects.startSound());
    EXPECT_EQ(player->plays()[1].sound, effects.errorSound());
}

TEST(SoundEffects, ACorruptFileFoundFirstPlaysNothing) {
    TempDir a, b;
    a.write("start.mp3", "ID3 not really an mp3");
    b.write("start.mp3", shipped("start"));
    auto player = std::make_shared<FakeSoundPlayer>();
    SoundEffects effects(player, {a.path(), b.path()});
    LogCapture log;
    EXPECT_EQ(effects.startSound(), nullptr);  // the file was found: no later folder is tried
    effects.playStartSound();
    effects.playStartSound();
    EXPECT_TRUE(player->plays().empty());
    EXPECT_FALSE(log.contains("failed to load"));
}

TEST(SoundEffects, EveryPlayStartsACopyAtVolumeThreeTenths) {
    TempDir dir;
    dir.write("start.mp3", shipped("start"));
    auto player = std::make_shared<FakeSoundPlayer>();
    SoundEffects effects(player, {dir.path()});
    effects.playStartSound();
    effects.playStartSound();
    auto plays = player->plays();
    ASSERT_EQ(plays.size(), 2u);
    for (const auto& p : plays) {
        EXPECT_FLOAT_EQ(p.volume, 0.3f);
        EXPECT_EQ(p.sound, effects.startSound());  // the loaded sound itself is never changed
    }
    // A null sound is accepted and adds no play, so the count stays at 2.
    effects.playSound(nullptr);
    EXPECT_EQ(player->plays().size(), 2u);
}

TEST(SoundEffects, DefaultSearchFolders) {
    std::map<std::string, std::string> env;
    // The returned pointer refers to text held in the map, so it is good only until that entry
    // changes.
    auto getenv = [&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    };
    auto folders = SoundEffects::defaultSearchFolders(getenv, "/opt/vocalet/share/vocalet", "/src/resources");
    EXPECT_EQ(folders, (std::vector<fs::path>{"/opt/vocalet/share/vocalet/Sounds", "/usr/local/share/vocalet/Sounds",
                                              "/usr/share/vocalet/Sounds", "/src/resources/Sounds"}));
    env["XDG_DATA_DIRS"] = "/data/one:relative:/data/two";
    // Two entries drop out here: the relative one, and the second mention of /src/resources, which
    // is passed both as data folder and as source folder.
    folders = SoundEffects::defaultSearchFolders(getenv, "/src/resources", "/src/resources");
    EXPECT_EQ(folders, (std::vector<fs::path>{"/src/resources/Sounds", "/data/one/vocalet/Sounds",
                                              "/data/two/vocalet/Sounds"}));
}

}  // namespace
}  // namespace vocalet
