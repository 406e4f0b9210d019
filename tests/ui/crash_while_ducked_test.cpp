// The application executable killed (SIGKILL) while a recording holds the output
// volume lowered: the speakers stay at 15 % until the next start, which puts the
// level back unless the user changed it since. Killed while the level to put back is
// still being synced (the volume goes down only after): the speakers were never
// lowered, and the next start leaves them. Xvfb with openbox, a PulseAudio daemon
// whose null sink plays the speakers, private XDG folders and a tiny speech model;
// XTest holds Right Alt to record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::PasteTarget;

const std::string kVocalet = VOCALET_BINARY_DIR "/vocalet";
const std::string kMakeTinyModel = VOCALET_BINARY_DIR "/tools/make_tiny_model";
constexpr int kRightAltKeycode = 108;

void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

TEST(CrashWhileDucked, TheNextStartPutsBackTheVolumeAKilledRunLeftLowered) {
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) GTEST_SKIP() << whyNot;

    testing::TempDir dir;
    for (const char* sub : {"data", "state", "config/Vocalet", "run", "home"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path data = dir / "data" / "Vocalet";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", "hello", (data / "Models" / "tiny").string()}), 0);
    dir.write("config/Vocalet/defaults.json", R"({"hasSeenOnboarding": true, "audioDucking": true})");
    std::vector<std::string> env = testing::applicationEnvironment(*desktop, dir.path());
    env.push_back("PULSE_SERVER=" + pulse->server());
    Display* display = XOpenDisplay(desktop->display->display().c_str());
    ASSERT_NE(display, nullptr);
    auto hotkey = [&](bool down) {
        XTestFakeKeyEvent(display, kRightAltKeycode, down ? True : False, CurrentTime);
        XSync(display, False);
    };
    auto sinkVolume = [&] {
        std::string out;
        pulse->pactl({"get-sink-volume", "vsink"}, &out);
        return out;
    };
    auto waitForLog = [&](const fs::path& log, const std::string& line) {
        return PasteTarget::waitUntil([&] { return testing::slurp(log).find(line) != std::string::npos; }, 60, idle);
    };

    // The runs that are killed have a slow disk (tests/preload/slow_fsync.c): 400 ms a
    // sync, each sync a line of their log, the syncs off the main thread held while
    // the hold file exists.
    const fs::path holdFile = dir / "hold-syncs";
    std::vector<std::string> slowEnv = env;
    slowEnv.insert(slowEnv.end(), {std::string("LD_PRELOAD=") + VOCALET_SLOW_FSYNC, "VOCALET_SLOW_FSYNC_LOG=1",
                                   "VOCALET_SLOW_FSYNC_HOLD_FILE=" + holdFile.string()});
    auto recording = [&] {  // a capture stream open on the server
        std::string out;
        pulse->pactl({"list", "short", "source-outputs"}, &out);
        return !out.empty();
    };

    struct Case {
        const char* name;
        bool killedWhileKeeping;              // killed while the level to put back is still being synced
        std::optional<const char*> userSets;  // what the user sets between the kill and the next start
        const char* nextStartSays;            // the one line of the ducker at the next start
        const char* volumeAfter;
    };
    const Case cases[] = {
        {"left lowered", false, std::nullopt, "AudioDucker: restored output of vsink to 30%", " 30% "},
        {"changed by the user since", false, "50%", "AudioDucker: vsink was changed to 50%", " 50% "},
        // Killed while syncing the copy that would have replaced the file: the copy goes.
        {"killed before the level was kept", true, std::nullopt, "AudioDucker: removed 1 unfinished copy of ", " 30% "},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", "30%"}), 0);
        const fs::path firstLog = dir / ("run" + std::to_string(++run) + ".log");
        auto app = testing::startWithEnvironment(kVocalet, slowEnv, firstLog);
        ASSERT_TRUE(waitForLog(firstLog, "HotkeyManager: X11 keyboard hook active")) << testing::slurp(firstLog);
        ASSERT_TRUE(waitForLog(firstLog, "Model pre-warmed")) << testing::slurp(firstLog);
        if (c.killedWhileKeeping) dir.write("hold-syncs", "");
        const size_t pressedAt = testing::slurp(firstLog).size();
        const auto sincePress = [&] { return testing::slurp(firstLog).substr(pressedAt); };

        // Recording: the process dies before the key is let go.
        hotkey(true);
        ASSERT_TRUE(PasteTarget::waitUntil(recording, 60, idle)) << "no recording";
        if (c.killedWhileKeeping) {
            // Recording while the level to put back is not synced yet, and the output as it was.
            ASSERT_TRUE(PasteTarget::waitUntil(
                [&] { return sincePress().find("slow-fsync: syncing (another thread)") != std::string::npos; }, 60,
                idle))
                << sincePress();
            EXPECT_TRUE(recording());
            EXPECT_NE(sinkVolume().find(" 30% "), std::string::npos) << sinkVolume();
            EXPECT_EQ(sincePress().find("AudioDucker"), std::string::npos) << sincePress();
        } else {
            ASSERT_TRUE(waitForLog(firstLog, "AudioDucker: ducked output from 30% to 15%")) << testing::slurp(firstLog);
            // The file and its folder were synced off the main thread before the volume went down.
            const std::string log = sincePress();
            const size_t ducked = log.find("AudioDucker: ducked output");
            size_t synced = 0;
            for (size_t at = log.find("slow-fsync: synced (another thread)"); at < ducked;
                 at = log.find("slow-fsync: synced (another thread)", at + 1))
                ++synced;
            EXPECT_GE(synced, 2u) << log;
        }
        ::kill(app->pid(), SIGKILL);
        app->wait(20);
        hotkey(false);
        fs::remove(holdFile);
        if (c.killedWhileKeeping) {
            EXPECT_NE(sinkVolume().find(" 30% "), std::string::npos) << sinkVolume();
        } else {
            EXPECT_NE(sinkVolume().find(" 15% "), std::string::npos) << sinkVolume();
            EXPECT_TRUE(fs::exists(data / "ducked_volume.json"));
        }
        if (c.userSets) {
            ASSERT_EQ(pulse->pactl({"set-sink-volume", "vsink", *c.userSets}), 0);
        }

        const fs::path nextLog = dir / ("run" + std::to_string(++run) + ".log");
        auto next = testing::startWithEnvironment(kVocalet, env, nextLog);
        ASSERT_TRUE(waitForLog(nextLog, c.nextStartSays)) << testing::slurp(nextLog);
        ASSERT_TRUE(waitForLog(nextLog, "Model pre-warmed")) << testing::slurp(nextLog);
        EXPECT_NE(sinkVolume().find(c.volumeAfter), std::string::npos) << sinkVolume();
        EXPECT_FALSE(fs::exists(data / "ducked_volume.json"));
        for (const auto& entry : fs::directory_iterator(data))
            EXPECT_EQ(entry.path().filename().string().find("ducked_volume"), std::string::npos) << entry.path();
        // The one line of the ducker at that start.
        EXPECT_EQ(testing::slurp(nextLog).find("AudioDucker"), testing::slurp(nextLog).rfind("AudioDucker"))
            << testing::slurp(nextLog);
        ::kill(next->pid(), SIGTERM);
        EXPECT_EQ(next->wait(20), 0) << testing::slurp(nextLog);
        EXPECT_NE(sinkVolume().find(c.volumeAfter), std::string::npos) << "after the quit: " << sinkVolume();
    }
    XCloseDisplay(display);
}

}  // namespace
}  // namespace vocalet
