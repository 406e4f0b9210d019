// Presses right after a paste on the application executable: on a slow disk
// (tests/preload/slow_fsync.c, 400 ms a sync, each one a line of its log) a press
// held 3 s records what is said and its release stops it, with no sync on the main
// thread from the paste on; a press 50 ms after a paste is ignored with its
// release, and the tap after it starts a recording that the next tap delivers. Xvfb with
// openbox, an accessibility bus, a PulseAudio daemon with a microphone, the
// paste_target window holding the focus, a tiny speech model; XTest presses Right
// Alt while espeak-ng speech plays into the microphone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/workspace.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/speech_fixtures.h"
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
const std::string kSpoken = "the meeting is at three thirty pm";
constexpr int kRightAltKeycode = 108;
const std::string kMainThreadSync = "slow-fsync: syncing (main thread)";

void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

size_t occurrences(const std::string& text, const std::string& part, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The application on a desktop of its own, with one dictation pasted into the
// test window; the presses after it are the test's.
struct PastedOnce {
    // `slowDisk`: each sync takes 400 ms and is a line of the log.
    void start(bool slowDisk) {
        std::string whyNot;
        desktop = testing::sharedDesktop(whyNot);
        if (!desktop) GTEST_SKIP() << whyNot;
        if (!testing::speechToolsAvailable(whyNot)) GTEST_SKIP() << whyNot;
        pulse = testing::PulseSession::start(whyNot);
        if (!pulse) GTEST_SKIP() << whyNot;
        pulse->pactl({"set-default-source", "vmic"});

        for (const char* sub : {"data", "state", "config/Vocalet", "run", "home"}) fs::create_directories(dir / sub);
        fs::permissions(dir / "run", fs::perms::owner_all);
        const fs::path data = dir / "data" / "Vocalet";
        ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", kSpoken, (data / "Models" / "tiny").string()}), 0);
        // A first start past the welcome window: the hint's count is saved at the first presses.
        dir.write("config/Vocalet/defaults.json", R"({"hasSeenOnboarding": true})");
        const auto speech = testing::synthesizeSpeech(kSpoken);
        ASSERT_FALSE(speech.empty());
        testing::writeWav16(wav, speech, 16000, 1);

        std::vector<std::string> env = testing::applicationEnvironment(*desktop, dir.path());
        env.push_back("PULSE_SERVER=" + pulse->server());
        if (slowDisk)
            env.insert(env.end(), {std::string("LD_PRELOAD=") + VOCALET_SLOW_FSYNC, "VOCALET_SLOW_FSYNC_LOG=1",
                                   "VOCALET_SLOW_FSYNC_MS=400"});
        app = testing::startWithEnvironment(kVocalet, env, log);
        ASSERT_TRUE(PasteTarget::waitUntil(
            [&] {
                const std::string text = testing::slurp(log);
                return text.find("Model pre-warmed") != std::string::npos &&
                       text.find("HotkeyManager: X11 keyboard hook active") != std::string::npos;
            },
            60, idle))
            << testing::slurp(log);
        target = std::make_unique<PasteTarget>(VOCALET_PASTE_TARGET, "", 0);
        auto workspace = makeSystemWorkspace();
        ASSERT_TRUE(target->waitUntilFront(*workspace, "", idle)) << "the test window never became the active window";
        display = XOpenDisplay(desktop->display->display().c_str());
        ASSERT_NE(display, nullptr);

        // A held dictation.
        key(true);
        sleep(400);
        ASSERT_TRUE(pulse->play(wav));
        sleep(300);
        key(false);
        ASSERT_TRUE(waitForPastes(1, 60)) << testing::slurp(log);
        logAtPaste = testing::slurp(log).size();
    }
    ~PastedOnce() {
        if (display) XCloseDisplay(display);
        if (app) {
            ::kill(app->pid(), SIGTERM);
            EXPECT_EQ(app->wait(30), 0) << testing::slurp(log);
        }
    }
    void key(bool down) {
        XTestFakeKeyEvent(display, kRightAltKeycode, down ? True : False, CurrentTime);
        XSync(display, False);
    }
    static void sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // Each paste changes the field's text; the pastes are seconds apart.
    size_t pasted() {
        const std::string now = target->text().value_or("");
        if (now != seen) {
            seen = now;
            ++pastes;
        }
        return pastes;
    }
    bool waitForPastes(size_t n, double seconds) {
        return PasteTarget::waitUntil([&] { return pasted() >= n; }, seconds, idle);
    }
    std::string logSincePaste() { return testing::slurp(log).substr(logAtPaste); }

    testing::DesktopSession* desktop = nullptr;
    std::unique_ptr<testing::PulseSession> pulse;
    testing::TempDir dir;
    fs::path wav = dir / "speech.wav";
    fs::path log = dir / "vocalet.log";
    std::unique_ptr<testing::ChildProcess> app;
    std::unique_ptr<PasteTarget> target;
    Display* display = nullptr;
    size_t pastes = 0;
    std::string seen;
    size_t logAtPaste = 0;
};

// 0.8 s after a paste, on a slow disk, a press held 3 s while the words are said
// records them and its release stops it; the main thread syncs nothing from the
// paste on (the hint's count of the press included).
TEST(PressesOnASlowDiskDesktop, AHoldRightAfterAPasteRecordsAndStopsAtItsRelease) {
    PastedOnce s;
    s.start(true);
    if (HasFatalFailure() || IsSkipped()) return;
    PastedOnce::sleep(800);
    s.key(true);
    const auto heldFrom = std::chrono::steady_clock::now();
    PastedOnce::sleep(300);
    ASSERT_TRUE(s.pulse->play(s.wav));
    std::this_thread::sleep_until(heldFrom + std::chrono::milliseconds(3000));
    s.key(false);
    EXPECT_TRUE(s.waitForPastes(2, 30)) << "the hold right after the paste delivered nothing: " << s.seen << "\n"
                                        << testing::slurp(s.log);
    const size_t syncs = occurrences(s.logSincePaste(), kMainThreadSync);
    EXPECT_EQ(syncs, 0u) << "syncs on the main thread after the paste";
    RecordProperty("main_thread_syncs_after_the_paste", int(syncs));
}

// A press 50 ms after a paste is ignored with its release: the tap after it starts a
// recording, and the next tap delivers it.
TEST(PressesOnASlowDiskDesktop, APressIgnoredAfterAPasteLeavesTheNextTapToRecord) {
    PastedOnce s;
    s.start(false);
    if (HasFatalFailure() || IsSkipped()) return;
    PastedOnce::sleep(50);
    s.key(true);
    PastedOnce::sleep(100);
    s.key(false);
    PastedOnce::sleep(700);
    s.key(true);
    PastedOnce::sleep(100);
    s.key(false);
    PastedOnce::sleep(300);
    ASSERT_TRUE(s.pulse->play(s.wav));
    PastedOnce::sleep(500);
    s.key(true);
    PastedOnce::sleep(100);
    s.key(false);
    EXPECT_TRUE(s.waitForPastes(2, 30)) << "the tap after an ignored press delivered nothing: " << s.seen << "\n"
                                        << testing::slurp(s.log);
}

}  // namespace
}  // namespace vocalet
