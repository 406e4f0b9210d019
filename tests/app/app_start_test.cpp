// The application executable started for real on a test desktop: Xvfb with a
// window manager, an accessibility bus, a PulseAudio daemon with a microphone,
// private XDG folders and a tiny speech model.
#include <gtest/gtest.h>

#include "build_settings.h"
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/user_defaults.h"
#include "platform/permissions.h"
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

using testing::ChildProcess;
using testing::shellQuote;
using testing::TempDir;

const std::string kVocalet = VOCALET_BINARY_DIR "/vocalet";
const std::string kMakeTinyModel = VOCALET_BINARY_DIR "/tools/make_tiny_model";

class AppStart : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        desktop_ = testing::sharedDesktop(whyNot);
        if (!desktop_) GTEST_SKIP() << whyNot;
        for (const char* sub : {"data", "state", "config", "run", "home"})
            std::filesystem::create_directories(dir_ / sub);
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }

    std::vector<std::string> env(const std::string& pulseServer) const {
        std::vector<std::string> e = applicationEnvironment(*desktop_, dir_.path());
        e.push_back("PULSE_SERVER=" + (pulseServer.empty() ? std::string("unix:/nonexistent") : pulseServer));
        return e;
    }

    // Starts vocalet with its standard error in `log`.
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& environment, const std::string& log) const {
        return testing::startWithEnvironment(kVocalet, environment, log);
    }

    void installTinyModel(const std::string& text = "hello world") const {
        auto folder = dir_ / "data" / "Vocalet" / "Models" / "tiny";
        ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", text, folder.string()}), 0);
    }

    // Waits until every fragment has appeared in the log, in this order.
    static bool waitForLines(const std::filesystem::path& log, const std::vector<std::string>& fragments,
                             double seconds, std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            text = testing::slurp(log);
            size_t at = 0;
            bool all = true;
            for (const auto& f : fragments) {
                auto found = text.find(f, at);
                if (found == std::string::npos) {
                    all = false;
                    break;
                }
                at = found + f.size();
            }
            if (all) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    testing::DesktopSession* desktop_ = nullptr;
    TempDir dir_;
};

TEST_F(AppStart, ReachesReadyWithAModelRefusesASecondCopyAndQuitsOnSigterm) {
    std::string whyNot;
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) GTEST_SKIP() << whyNot;
    installTinyModel();
    const auto log = dir_ / "first.log";
    auto app = start(env(pulse->server()), log.string());

    std::string text;
    ASSERT_TRUE(waitForLines(log,
                             {"SileroVAD: loaded", "Mic permission status: 3 (", "HotkeyManager: X11 keyboard hook active",
                              "Model pre-warmed"},
                             30, text))
        << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;

    std::string second;
    std::string cmd = "exec env -i";
    for (const auto& e : env(pulse->server())) cmd += " " + shellQuote(e);
    cmd += " " + shellQuote(kVocalet) + " 2>&1 >/dev/null";
    EXPECT_EQ(testing::runCommand({"sh", "-c", cmd}, &second, 30), 0);
    EXPECT_EQ(second, "Vocalet! is already running — exiting duplicate\n");

    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait(15), 0) << testing::slurp(log);
}

// A start on a GTK desktop with the accessibility switch on: GTK answers a reader
// over a connection of its own, whose replies only the accessibility thread may
// handle. The start-up reads the GTK window in front, a dictation is pasted into it,
// and the application quits with status 0 (in a sanitizer build, also without a
// finding on any of its threads).
TEST_F(AppStart, WithAGtkWindowInFrontItReadsItDictatesIntoItAndQuits) {
    if (!desktop_->bus) GTEST_SKIP() << "no accessibility bus: " << desktop_->busWhyNot;
    std::string whyNot;
    if (!testing::speechToolsAvailable(whyNot)) GTEST_SKIP() << whyNot;
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) GTEST_SKIP() << whyNot;
    pulse->pactl({"set-default-source", "vmic"});
    auto permissions = makeSystemPermissions(nullptr);
    ASSERT_TRUE(permissions->setAccessibilityEnabled(true));
    installTinyModel("the meeting is at three thirty pm");
    // No first-run window: the GTK window stays in front.
    UserDefaults(dir_ / "config" / "Vocalet" / "defaults.json").setBool("hasSeenOnboarding", true);
    testing::PasteTarget target(VOCALET_GTK_TARGET, "", 0, std::nullopt, "Ask ZorbLax about parser_state.cpp");
    ASSERT_TRUE(target.waitUntilFront(*makeSystemWorkspace(), "", nullptr)) << "the GTK window never came to the front";

    const auto log = dir_ / "gtk.log";
    auto app = start(env(pulse->server()), log.string());
    std::string text;
    ASSERT_TRUE(waitForLines(log, {"Model pre-warmed"}, 60, text)) << text;
    // The start-up read of the front window found the file named in it.
    ASSERT_TRUE(waitForLines(log, {"AXTreeWalker: gtk_target \u2014 ", " files, "}, 60, text)) << text;
    EXPECT_EQ(text.find("AXTreeWalker: gtk_target \u2014 0 files, "), std::string::npos) << text;

    auto speech = testing::synthesizeSpeech("the meeting is at three thirty pm");
    speech.resize(speech.size() + 16000 * 3 / 10, 0.0f);
    const auto wav = dir_ / "speech.wav";
    testing::writeWav16(wav, speech, 16000, 1);
    Display* display = XOpenDisplay(desktop_->display->display().c_str());
    ASSERT_NE(display, nullptr);
    constexpr int kRightAlt = 108;
    XTestFakeKeyEvent(display, kRightAlt, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const bool played = pulse->play(wav);
    XTestFakeKeyEvent(display, kRightAlt, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    EXPECT_TRUE(played) << "paplay failed";
    EXPECT_TRUE(testing::PasteTarget::waitUntil([&] { return target.text() == "The meeting is at 3:30 PM."; }, 60,
                                                nullptr))
        << "the field holds \"" << target.text().value_or("") << "\"\n" << testing::slurp(log);

    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait(30), 0) << testing::slurp(log);
    permissions->setAccessibilityEnabled(false);
}

TEST_F(AppStart, WithoutModelOrSoundServerItReportsAndKeepsRunning) {
    const auto log = dir_ / "bare.log";
    auto app = start(env(""), log.string());
    std::string text;
    EXPECT_TRUE(waitForLines(log,
                             {"Mic permission status: 0 (", "Mic permission callback: granted=false",
                              "Microphone unavailable — cannot reach the PulseAudio sound server ("},
                             30, text))
        << text;
    if (std::string(build::kContentServer).empty()) {
        // A build without a content server downloads nothing and says where a model goes.
        EXPECT_TRUE(waitForLines(log, {"No speech model installed in ", "and no content server to download one from"},
                                 30, text))
            << text;
        EXPECT_EQ(text.find("Model download failed"), std::string::npos) << text;
    } else {
        EXPECT_TRUE(waitForLines(log, {"Model download failed: "}, 30, text)) << text;
    }
    EXPECT_EQ(text.find("Microphone permission denied"), std::string::npos) << text;
    EXPECT_TRUE(app->running());
    ::kill(app->pid(), SIGTERM);
    EXPECT_EQ(app->wait(15), 0) << testing::slurp(log);
}

}  // namespace
}  // namespace vocalet
