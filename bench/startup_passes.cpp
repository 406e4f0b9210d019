// Start-up passes of the application executable on a real desktop, as a user
// makes them, over and over: Xvfb with openbox, an accessibility bus with the
// accessibility switch on, PulseAudio with a microphone fed by its null sink, a
// window in front that shows its widgets over accessibility (gtk_target, or
// paste_target), private XDG folders and a full-size 4-bit speech model set to
// answer a fixed text. Each pass starts build/vocalet, waits for "Model
// pre-warmed" and for the start-up read of the front window (the summary line
// "AXTreeWalker: <program> — N files, …"), holds Right Alt while speech plays,
// waits for the text in the field, and ends the application with SIGTERM. A
// pass fails when any of that does not come, when the text came more than once,
// or when the application does not end with status 0; its log is printed. Built in a sanitizer build
// (build-asan, build-tsan), it is the long run that finds what a single start
// shows once in a hundred.
//
//   startup_passes [--model FOLDER] [--runs N] [--front gtk|qt] [--dictate 0|1]
//   [--keep-going 1]
//                  [--app PROGRAM]
// Without --model a folder is made with make_tiny_model --dims v2 --bits 4
// --text.
// --app runs another build of the application (build/vocalet by default).
// --front qt puts the Qt window in front instead of the GTK one. --dictate 0
// quits right after the front-window read. The first failed pass ends the run
// unless --keep-going 1.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/user_defaults.h"
#include "platform/permissions.h"
#include "platform/workspace.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
using namespace vocalet;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSpoken = "the meeting is at three thirty pm";
const std::string kPasted = "meeting is at 3:30 PM.";
constexpr int kRightAltKeycode = 108;

int fail(const std::string& why) {
    std::fprintf(stderr, "startup_passes: %s\n", why.c_str());
    return 1;
}

bool waitFor(const std::function<bool()>& done, double seconds) {
    return testing::PasteTarget::waitUntil(done, seconds, [] {});
}

// How many dictations the field holds.
size_t pastes(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find(kPasted); at != std::string::npos; at = text.find(kPasted, at + 1)) ++count;
    return count;
}

// One pass; empty when it went through, else what went wrong.
std::string onePass(const std::string& program, const std::vector<std::string>& environment, const fs::path& log,
                    Display* display, testing::PulseSession& pulse, const fs::path& wav, testing::PasteTarget& target,
                    bool dictate, size_t pasted) {
    fs::remove(log);
    auto app = testing::startWithEnvironment(program, environment, log);
    auto logHas = [&](const std::string& fragment) { return testing::slurp(log).find(fragment) != std::string::npos; };
    if (!waitFor([&] { return logHas("Model pre-warmed") || !app->running(); }, 300) || !logHas("Model pre-warmed"))
        return "never ready";
    // The walk's summary line: "AXTreeWalker: <program> — N files, N people, …".
    auto walked = [&] {
        const std::string text = testing::slurp(log);
        for (size_t at = text.find("AXTreeWalker: "); at != std::string::npos;
             at = text.find("AXTreeWalker: ", at + 1)) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(" files, ") != std::string::npos) return true;
        }
        return false;
    };
    if (!waitFor([&] { return walked() || !app->running(); }, 60) || !walked())
        return "the front window was never read";
    if (dictate) {
        XTestFakeKeyEvent(display, kRightAltKeycode, True, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const bool played = pulse.play(wav);
        XTestFakeKeyEvent(display, kRightAltKeycode, False, CurrentTime);
        XSync(display, False);
        if (!played) return "paplay failed";
        auto arrived = [&] { return pastes(target.text().value_or("")) > pasted; };
        if (!waitFor([&] { return arrived() || !app->running(); }, 120) || !arrived())
            return "the dictation never arrived: the field holds " +
                   std::to_string(pastes(target.text().value_or(""))) + " dictations, " + std::to_string(pasted) +
                   " before this pass";
    }
    if (!app->running()) return "the application ended by itself";
    ::kill(app->pid(), SIGTERM);
    const int status = app->wait(120);
    if (status != 0) return "the application ended with status " + std::to_string(status);
    // One dictation, one paste: a shortcut the target took more than once pasted it again.
    if (dictate) {
        const size_t now = pastes(target.text().value_or(""));
        if (now != pasted + 1) return "the field got " + std::to_string(now - pasted) + " pastes of one dictation";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string modelFolder;
    int runs = 20;
    bool dictate = true, keepGoing = false;
    std::string front = "gtk";
    std::string program = VOCALET_BINARY_DIR "/vocalet";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--model")
            modelFolder = argv[i + 1];
        else if (key == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--dictate")
            dictate = std::string(argv[i + 1]) == "1";
        else if (key == "--keep-going")
            keepGoing = std::string(argv[i + 1]) == "1";
        else if (key == "--front")
            front = argv[i + 1];
        else if (key == "--app")
            program = argv[i + 1];
    }
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) return fail(whyNot);
    if (!desktop->bus) return fail("no accessibility bus: " + desktop->busWhyNot);
    if (!testing::speechToolsAvailable(whyNot)) return fail(whyNot);
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) return fail(whyNot);
    pulse->pactl({"set-default-source", "vmic"});
    // The accessibility switch on before anything starts, as a desktop with it on
    // has it.
    if (!makeSystemPermissions(nullptr)->setAccessibilityEnabled(true)) return fail("cannot turn accessibility on");

    testing::TempDir dir;
    if (std::string why = testing::prepareApplicationFolders(dir.path(), "passes", modelFolder,
                                                             VOCALET_MAKE_TINY_MODEL, kSpoken);
        !why.empty())
        return fail(why);
    std::vector<std::string> environment = testing::applicationEnvironment(*desktop, dir.path());
    environment.push_back("PULSE_SERVER=" + pulse->server());
    testing::addInheritedSettings(environment);

    const fs::path wav = dir / "speech.wav";
    auto speech = testing::synthesizeSpeech(kSpoken);
    speech.resize(speech.size() + 16000 * 3 / 10, 0.0f);
    testing::writeWav16(wav, speech, 16000, 1);
    Display* display = XOpenDisplay(desktop->display->display().c_str());
    if (!display) return fail("cannot open the display");

    testing::PasteTarget target(front == "qt" ? VOCALET_PASTE_TARGET : VOCALET_GTK_TARGET, "", 0, std::nullopt,
                                "Ask ZorbLax about parser_state.cpp and the plan");
    auto workspace = makeSystemWorkspace();
    if (!target.waitUntilFront(*workspace, "", [] {})) return fail("the " + front + " window never came to the front");

    int failed = 0;
    size_t pasted = 0;
    const fs::path log = dir / "vocalet.log";
    for (int run = 1; run <= runs; ++run) {
        const auto started = Clock::now();
        std::string why = onePass(program, environment, log, display, *pulse, wav, target, dictate, pasted);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        pasted = pastes(target.text().value_or(""));
        if (why.empty()) {
            std::printf("pass %d: ok (%.1f s)\n", run, seconds);
        } else {
            ++failed;
            std::printf("pass %d: FAILED: %s; its log:\n%s\n", run, why.c_str(), testing::slurp(log).c_str());
            if (!keepGoing) break;
        }
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    std::printf("%d of %d passes failed\n", failed, runs);
    return failed ? 1 : 0;
}
