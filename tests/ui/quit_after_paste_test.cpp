// The application executable quit by SIGTERM right after a dictation was pasted:
// the next start finds the dictation in the history, with its audio and its totals,
// and no audio file that no entry names. Xvfb with openbox, an accessibility bus, a
// PulseAudio daemon with a microphone, the paste_target window holding the focus,
// private XDG folders and a tiny speech model; XTest holds Right Alt while
// espeak-ng speech plays into the microphone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "history/recording_store.h"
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
const std::string kSpoken = "um the meeting is at three thirty pm";
// How the field's text begins (each chunk of the long hold adds the words again).
const std::string kExpected = "The meeting is at 3:30 PM";
constexpr int kRightAltKeycode = 108;

void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

TEST(QuitAfterPaste, ADictationPastedJustBeforeSigtermIsInTheHistoryAtTheNextStart) {
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    if (!testing::speechToolsAvailable(whyNot)) GTEST_SKIP() << whyNot;
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) GTEST_SKIP() << whyNot;
    pulse->pactl({"set-default-source", "vmic"});

    testing::TempDir dir;
    for (const char* sub : {"data", "state", "config/Vocalet", "run", "home"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path data = dir / "data" / "Vocalet";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", kSpoken, (data / "Models" / "tiny").string()}), 0);
    dir.write("config/Vocalet/defaults.json", R"({"hasSeenOnboarding": true})");

    auto speech = testing::synthesizeSpeech(kSpoken);
    ASSERT_FALSE(speech.empty());
    std::vector<float> samples(16000 / 2, 0.0f);
    samples.insert(samples.end(), speech.begin(), speech.end());
    // A long hold after the words: the longer the audio, the longer its encode.
    samples.resize(samples.size() + 16000 * 15, 0.0f);
    const fs::path wav = dir / "speech.wav";
    testing::writeWav16(wav, samples, 16000, 1);

    std::vector<std::string> env = testing::applicationEnvironment(*desktop, dir.path());
    env.push_back("PULSE_SERVER=" + pulse->server());
    const fs::path log = dir / "vocalet.log";
    auto app = testing::startWithEnvironment(kVocalet, env, log);
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] {
            const std::string text = testing::slurp(log);
            return text.find("Model pre-warmed") != std::string::npos &&
                   text.find("HotkeyManager: X11 keyboard hook active") != std::string::npos;
        },
        60, idle))
        << testing::slurp(log);

    PasteTarget target(VOCALET_PASTE_TARGET, "", 0);
    auto workspace = makeSystemWorkspace();
    ASSERT_TRUE(target.waitUntilFront(*workspace, "", idle))
        << "the test window never became the active window";

    Display* display = XOpenDisplay(desktop->display->display().c_str());
    ASSERT_NE(display, nullptr);
    XTestFakeKeyEvent(display, kRightAltKeycode, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(pulse->play(wav));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XTestFakeKeyEvent(display, kRightAltKeycode, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);

    // Quit the moment the text shows in the field.
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return !target.text().value_or("").empty(); }, 60, idle))
        << testing::slurp(log);
    ::kill(app->pid(), SIGTERM);
    ASSERT_EQ(app->wait(20), 0) << testing::slurp(log);

    // What the next start reads.
    RecordingStore next(data);
    ASSERT_EQ(next.recordings.size(), 1u) << testing::slurp(log);
    const Recording& entry = next.recordings[0];
    EXPECT_EQ(entry.transcription, target.text().value_or(""));
    EXPECT_EQ(entry.transcription.rfind(kExpected, 0), 0u) << entry.transcription;
    EXPECT_TRUE(entry.hasAudio);
    auto audio = next.loadAudio(entry.id);
    ASSERT_TRUE(audio) << testing::slurp(log);
    EXPECT_NEAR(double(audio->size()) / 16000.0, entry.audioDuration, 0.2);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(data / "Recordings")) files.push_back(e.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{entry.id + ".m4a"});
    const auto defaults = nlohmann::json::parse(testing::slurp(dir / "config" / "Vocalet" / "defaults.json"));
    EXPECT_EQ(defaults.value("totalRecordings", 0), 1) << defaults.dump();
}

}  // namespace
}  // namespace vocalet
