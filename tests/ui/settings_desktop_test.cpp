// The settings window on a real X server with a window manager, driven through
// XTest like a user: clicks on the sidebar and a switch reach the defaults file,
// and a hotkey is captured through the global keyboard hook.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/user_defaults.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"

// X11 last: its macros clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vocalet {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class SettingsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!testing::sharedDesktop(why)) GTEST_SKIP() << why;
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        target_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
            VOCALET_SETTINGS_TARGET, (dir / "defaults.json").string(), (dir / "data").string(), report()});
        ASSERT_TRUE(waitFor([&] { return position("sidebar:Audio").has_value() && state().value("active", false); }, 15s))
            << "the settings window did not come up active";
    }
    void TearDown() override {
        target_.reset();
        if (display_) XCloseDisplay(display_);
    }
    std::string report() const { return (dir / "report.json").string(); }
    nlohmann::json state() const {
        std::ifstream in(report());
        auto j = nlohmann::json::parse(in, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    std::optional<std::pair<int, int>> position(const std::string& name) const {
        auto j = state();
        if (!j.contains("widgets") || !j["widgets"].contains(name)) return std::nullopt;
        return std::make_pair(j["widgets"][name][0].get<int>(), j["widgets"][name][1].get<int>());
    }
    static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    void click(const std::string& name) {
        std::optional<std::pair<int, int>> at;
        ASSERT_TRUE(waitFor([&] { return (at = position(name)).has_value(); }, 5s)) << name << " is not shown";
        XTestFakeMotionEvent(display_, -1, at->first, at->second, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
    }
    void key(KeySym sym) {
        KeyCode code = XKeysymToKeycode(display_, sym);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }
    // A fresh store on the window's defaults file.
    UserDefaults reread() const { return UserDefaults(dir / "defaults.json"); }

    TempDir dir;
    Display* display_ = nullptr;
    std::unique_ptr<testing::ChildProcess> target_;
};

TEST_F(SettingsDesktopTest, ClicksReachTheDefaultsFileAndAHotkeyIsCaptured) {
    click("sidebar:Audio");
    click("toggle:Audio ducking");
    EXPECT_TRUE(waitFor([&] { return reread().boolValue("audioDucking"); }, 5s));

    click("sidebar:General");
    click("captureButton");
    ASSERT_TRUE(waitFor([&] { return state().value("capturing", false); }, 5s));
    key(XK_Shift_R);
    EXPECT_TRUE(waitFor(
        [&] { return reread().intValue("hotkeyKeyCode") == 60 && reread().stringValue("hotkeyDisplay") == "Right Shift"; },
        5s));
    EXPECT_TRUE(waitFor([&] { return !state().value("capturing", true); }, 5s));

    // A capture left behind by a page switch takes no key.
    click("captureButton");
    ASSERT_TRUE(waitFor([&] { return state().value("capturing", false); }, 5s));
    click("sidebar:Audio");
    ASSERT_TRUE(waitFor([&] { return !state().value("capturing", true) && state().value("page", 0) == 1; }, 5s));
    key(XK_Shift_L);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reread().intValue("hotkeyKeyCode"), 60);
    EXPECT_FALSE(state().value("capturing", true));
}

// Caps Lock chosen in "Click to change": the press (and release) that choose it leave
// the lock as it was, on or off, and so do the dictations after it. Without that the
// lock came on with the choice and, every later press being the hotkey's, could
// never be turned off. The lock is read from the X server through XKB.
TEST_F(SettingsDesktopTest, ChoosingCapsLockAsTheHotkeyLeavesItsLockAsItWas) {
    auto locked = [&] {
        XkbStateRec state{};
        XkbGetState(display_, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    };
    auto setLock = [&](bool on) {
        XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
        XSync(display_, False);
    };
    click("sidebar:General");
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "lock on" : "lock off");
        // Start from Right Shift as the hotkey, with the lock as the user set it.
        click("captureButton");
        ASSERT_TRUE(waitFor([&] { return state().value("capturing", false); }, 5s));
        key(XK_Shift_R);
        // The window reports the capture over once the key is stored and the hook restarted with it.
        ASSERT_TRUE(waitFor([&] { return !state().value("capturing", true); }, 5s));
        ASSERT_EQ(reread().intValue("hotkeyKeyCode"), 60);
        setLock(before);

        click("captureButton");
        ASSERT_TRUE(waitFor([&] { return state().value("capturing", false); }, 5s));
        key(XK_Caps_Lock);
        ASSERT_TRUE(waitFor([&] { return !state().value("capturing", true); }, 5s));
        EXPECT_EQ(reread().intValue("hotkeyKeyCode"), 57);
        EXPECT_EQ(reread().stringValue("hotkeyDisplay"), "Caps Lock");
        // Every change still to come (the hook's undoing) goes back to the user's lock.
        EXPECT_TRUE(waitFor([&] { return locked() == before; }, 5s)) << "the choice toggled the lock";
        for (int dictation = 0; dictation < 2; ++dictation) {
            key(XK_Caps_Lock);
            EXPECT_TRUE(waitFor([&] { return locked() == before; }, 5s)) << "after dictation " << dictation;
        }
    }
    setLock(false);
}

}  // namespace
}  // namespace vocalet
