/*
 * Provides what tests of the running application need: a shared X desktop, a private environment
 * and folder tree to start the application in, and a paste target window whose text can be
 * watched. The desktop is started at most once per process and its outcome, good or bad, is
 * remembered. The folders and the environment have to be given the same directory, since both
 * derive their paths from it. Waiting is done by polling, with an optional pump so that the
 * caller's event loop keeps running meanwhile.
 */
#include "support/desktop_session.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/user_defaults.h"

extern char** environ;

namespace vocalet::testing {

DesktopSession* sharedDesktop(std::string& whyNot) {
    static std::unique_ptr<DesktopSession> session;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failed start is not repeated: later calls return null at
        // once with the same reason. A missing accessibility bus does not count as a failure; it
        // leaves bus null and its reason in busWhyNot.
        tried = true;
        auto desktop = std::make_unique<DesktopSession>();
        desktop->display = XvfbSession::start(failure, true);
        if (desktop->display) {
            desktop->bus = AccessibilityBus::start(desktop->busWhyNot);
            session = std::move(desktop);
        }
    }
    if (!session) whyNot = failure;
    return session.get();
}

PasteTarget::PasteTarget(const std::string& program, const std::string& text, int caret,
                         const std::optional<std::string>& copy, const std::string& label) {
    out_ = (dir_.path() / "text").string();
    std::vector<std::string> argv = {program, "--out", out_};
    // With copy given, text and caret are not passed on at all.
    if (copy) {
        argv.insert(argv.end(), {"--copy", *copy});
    } else {
        argv.insert(argv.end(), {"--text", text, "--caret", std::to_string(caret)});
    }
    if (!label.empty()) argv.insert(argv.end(), {"--label", label});
    process_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"});
}

// No file yet gives nullopt, which stays distinct from the empty string of a window whose field is
// empty.
std::optional<std::string> PasteTarget::text() const {
    if (!std::filesystem::exists(out_)) return std::nullopt;
    return slurp(out_);
}

std::vector<std::string> applicationEnvironment(const DesktopSession& desktop, const std::filesystem::path& dir) {
    // The list is meant as the whole environment, not as an addition to the test's own, so HOME,
    // PATH and the display are all spelled out.
    std::vector<std::string> env = {"DISPLAY=" + desktop.display->display(),
                                    "HOME=" + (dir / "home").string(),
                                    "XDG_DATA_HOME=" + (dir / "data").string(),
                                    "XDG_STATE_HOME=" + (dir / "state").string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "GSETTINGS_BACKEND=memory",
                                    "TERM=dumb",
                                    "PATH=/usr/bin:/bin"};
    if (desktop.bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + desktop.bus->address());
    return env;
}

std::string prepareApplicationFolders(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& given, const std::string& tool, const std::string& text) {
    namespace fs = std::filesystem;
    for (const char* sub : {"data", "state", "config", "run", "home"}) fs::create_directories(dir / sub);
    // The XDG rules ask for a runtime folder that only its owner can enter.
    fs::permissions(dir / "run", fs::perms::owner_all);
    const fs::path model = dir / "data" / "Vocalet" / "Models" / name;
    fs::create_directories(model.parent_path());
    if (!given.empty()) {
        // A relative link target would be resolved from the folder of the link, not from the
        // working directory, hence the absolute path.
        fs::create_symlink(fs::absolute(given), model);
    } else {
        std::fprintf(stderr, "making the full-size 4-bit model folder...\n");
        std::vector<std::string> argv = {tool, "--dims", "v2", "--bits", "4"};
        if (!text.empty()) argv.insert(argv.end(), {"--text", text});
        argv.push_back(model.string());
        if (runCommand(argv, nullptr, 600) != 0) return "make_tiny_model failed";
    }
    // This path lies under the XDG_CONFIG_HOME that applicationEnvironment sets for the same dir.
    UserDefaults defaults(dir / "config" / "Vocalet" / "defaults.json");
    defaults.setBool("hasSeenOnboarding", true);
    return {};
}

void addInheritedSettings(std::vector<std::string>& environment) {
    for (char** e = environ; *e; ++e) {
        const std::string_view variable = *e;
        for (const char* kept :
             {"OPENBLAS_", "VOCALET_CPU_LEVEL=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="})
            if (variable.starts_with(kept)) environment.emplace_back(variable);
    }
}

bool PasteTarget::waitUntil(const std::function<bool()>& done, double seconds, const std::function<void()>& pump) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (pump) pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline counts a condition that came true during the final pump or
    // sleep; with a limit of 0 seconds it is the only look.
    return done();
}

bool PasteTarget::waitUntilFront(Workspace& workspace, const std::string& shown, const std::function<void()>& pump) {
    return waitUntil(
        [&] {
            auto front = workspace.frontmostApplication();
            // Both parts are needed: the process id tells this window from others, and the text
            // shows that it has reported its content. A window that has reported nothing compares
            // unequal to any shown text.
            return front && front->processIdentifier == pid() && text() == shown;
        },
        20, pump);
}

}  // namespace vocalet::testing
