#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "platform/key_sender.h"
#include "platform/workspace.h"
#include "support/desktop_session.h"

// After every other header: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vocalet {
namespace {

using testing::DesktopSession;
using testing::PasteTarget;

// Sets or unsets environment variables for the life of the object.
class EnvOverride {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The front application once the target's window is the active one; none if it
// never becomes active within 20 s.
std::optional<RunningApplication> frontWhenActive(Workspace& workspace, const PasteTarget& target) {
    std::optional<RunningApplication> front;
    bool active = PasteTarget::waitUntil(
        [&] {
            front = workspace.frontmostApplication();
            return front && front->processIdentifier == target.pid();
        },
        20, nullptr);
    return active ? front : std::nullopt;
}

TEST(X11WorkspaceTest, FrontApplicationIsTheOwnerOfTheActiveWindow) {
    std::string whyNot;
    DesktopSession* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    auto workspace = makeSystemWorkspace();
    PasteTarget target(VOCALET_PASTE_TARGET, "Hi", 2);
    std::optional<RunningApplication> front = frontWhenActive(*workspace, target);
    ASSERT_TRUE(front) << "the test window never became the active window";
    EXPECT_EQ(front->executablePath, std::filesystem::canonical(VOCALET_PASTE_TARGET).string());
    EXPECT_EQ(front->bundleIdentifier, "paste_target");
    EXPECT_EQ(front->localizedName, "paste_target");
}

// The name shown for the front window: its desktop entry's Name (found by the
// application's id or by StartupWMClass), else its WM_CLASS class, which is not cut
// at 15 characters as the process's command name is. Runs in a fresh process of its
// own: the desktop-entry folders are read once per process.
int namesOfFrontWindows() {
    testing::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    data.write("applications/paste_target.desktop",
               "[Desktop Entry]\nType=Application\nName=Paste Target\nExec=true\n");
    data.write("applications/org.example.Second.desktop",
               "[Desktop Entry]\nType=Application\nName=Second Window\nExec=true\n"
               "StartupWMClass=second_window\n");
    std::string whyNot;
    if (!testing::sharedDesktop(whyNot)) return 0;
    int failures = 0;
    auto expectName = [&](const std::string& program, const std::string& expected) {
        auto workspace = makeSystemWorkspace();
        PasteTarget target(program, "", 0);
        std::optional<RunningApplication> front = frontWhenActive(*workspace, target);
        if (!front || front->localizedName != expected) {
            std::cerr << program << ": \"" << (front ? front->localizedName : "(the window never became active)") << "\", wanted \""
                      << expected << "\"\n";
            ++failures;
        }
    };
    auto copy = [&](const std::string& name) {
        auto path = data.path() / "bin" / name;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(VOCALET_PASTE_TARGET, path);
        return path.string();
    };
    expectName(VOCALET_PASTE_TARGET, "Paste Target");
    expectName(copy("second_window"), "Second Window");
    expectName(copy("a_rather_long_program_name"), "a_rather_long_program_name");
    return failures;
}

TEST(X11WorkspaceTest, TheFrontApplicationIsNamedAsTheDesktopShowsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(namesOfFrontWindows() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(X11WorkspaceTest, DescribesAProcessFromProc) {
    RunningApplication self = describeProcess(getpid());
    EXPECT_EQ(self.processIdentifier, getpid());
    EXPECT_EQ(self.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(self.bundleIdentifier, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_FALSE(self.localizedName.empty());
    EXPECT_EQ(self.localizedName.find('\n'), std::string::npos);

    // A process that does not exist has no name; nothing throws.
    RunningApplication gone = describeProcess(999999999);
    EXPECT_EQ(gone.localizedName, "");
    EXPECT_EQ(gone.bundleIdentifier, "");
    EXPECT_EQ(gone.executablePath, "");
}

TEST(X11WorkspaceTest, NoFrontApplicationWithoutAWindowManagerOrDisplay) {
    std::string whyNot;
    {
        auto bare = testing::XvfbSession::start(whyNot, false);
        if (!bare) GTEST_SKIP() << whyNot;
        EXPECT_EQ(makeSystemWorkspace()->frontmostApplication(), std::nullopt);
    }
    EnvOverride env;
    env.set("DISPLAY", nullptr);
    EXPECT_EQ(makeSystemWorkspace()->frontmostApplication(), std::nullopt);
}

TEST(XTestKeySenderTest, ExplainsWhySyntheticKeysCannotBeSent) {
    EnvOverride env;
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", "wayland-test");
    auto wayland = makeSystemKeySender();
    EXPECT_EQ(wayland->unavailableReason(), "this Wayland session does not accept synthetic key presses");
    EXPECT_FALSE(wayland->postPasteKeyDown());
    EXPECT_FALSE(wayland->postPasteKeyUp());

    env.set("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(makeSystemKeySender()->unavailableReason(), "no X display is available for synthetic key presses");
}

TEST(XTestKeySenderTest, AvailableOnAnXServer) {
    std::string whyNot;
    if (!testing::sharedDesktop(whyNot)) GTEST_SKIP() << whyNot;
    auto sender = makeSystemKeySender();
    EXPECT_EQ(sender->unavailableReason(), std::nullopt);
}

// The main thread can be busy for a while between the paste shortcut's press and its
// release (the release is a task of its own). The field must get one paste however
// long that is: a V held across the stall would be repeated by the server.
TEST(XTestKeySenderTest, AShortcutHeldAcrossAStallPastesOnce) {
    std::string whyNot;
    if (!testing::sharedDesktop(whyNot)) GTEST_SKIP() << whyNot;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XKeyboardState keyboard{};
    XGetKeyboardControl(display, &keyboard);
    unsigned int delayMs = 0, intervalMs = 0;
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn) << "the test needs the server's auto-repeat";
    ASSERT_TRUE(XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delayMs, &intervalMs));

    testing::PasteTarget owner(VOCALET_PASTE_TARGET, "", 0, std::string("pasted"));
    ASSERT_TRUE(testing::PasteTarget::waitUntil([&] { return owner.text() == "copied"; }, 20, nullptr));
    testing::PasteTarget field(VOCALET_PASTE_TARGET, "", 0);
    auto workspace = makeSystemWorkspace();
    ASSERT_TRUE(field.waitUntilFront(*workspace, "", nullptr));

    auto sender = makeSystemKeySender();
    ASSERT_TRUE(sender->postPasteKeyDown());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * delayMs + 10 * intervalMs));
    ASSERT_TRUE(sender->postPasteKeyUp());
    // A key typed after the release: once the field shows it, it has handled every
    // event the server sent before.
    const KeyCode z = XKeysymToKeycode(display, XK_z);
    XTestFakeKeyEvent(display, z, True, CurrentTime);
    XTestFakeKeyEvent(display, z, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    ASSERT_TRUE(testing::PasteTarget::waitUntil(
        [&] {
            auto text = field.text();
            return text && !text->empty() && text->back() == 'z';
        },
        20, nullptr))
        << field.text().value_or("(nothing)");
    EXPECT_EQ(field.text(), "pastedz");
}

}  // namespace
}  // namespace vocalet
