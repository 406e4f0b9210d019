#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keyboard_hook.h"
#include "support/services.h"

// X11 last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vocalet {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kRightAlt = 100;  // X keycode 108
constexpr int kXRightAlt = 108, kXLeftAlt = 64, kXKeyA = 38;

class Recorder {
public:
    KeyboardHook::Handler handler() {
        return [this](const RawKeyEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<RawKeyEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<RawKeyEvent> of(uint16_t key) {
        std::vector<RawKeyEvent> out;
        for (const auto& e : events())
            if (e.keyCode == key) out.push_back(e);
        return out;
    }
    // Waits until `count` events of `key` arrived, then a little longer for strays.
    void waitFor(uint16_t key, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (of(key).size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
    }

private:
    std::mutex mutex_;
    std::vector<RawKeyEvent> events_;
};

// A client that types through XTest and owns a focused window to see what reaches it.
class TestClient {
public:
    TestClient() {
        display = XOpenDisplay(nullptr);
        if (!display) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display, window);
        for (;;) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == MapNotify) break;
        }
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    ~TestClient() {
        if (display) XCloseDisplay(display);
    }
    void key(int keycode, bool press) {
        XTestFakeKeyEvent(display, keycode, press, CurrentTime);
        XSync(display, False);
    }
    // Key codes of the key events the focused window received so far.
    std::vector<int> receivedKeys() {
        std::vector<int> keys;
        XSync(display, False);
        while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == KeyPress || e.type == KeyRelease) keys.push_back(static_cast<int>(e.xkey.keycode));
        }
        return keys;
    }

    Display* display = nullptr;
    Window window = 0;
};

class X11KeyboardHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = testing::XvfbSession::start(why);
        if (!xvfb_) GTEST_SKIP() << why;
    }
    std::unique_ptr<testing::XvfbSession> xvfb_;
};

TEST_F(X11KeyboardHookTest, PressAndReleaseOfTheHotkeyAreReportedOnceAndConsumed) {
    TestClient client;
    ASSERT_NE(client.display, nullptr);
    Recorder recorder;
    auto hook = makeX11KeyboardHook();
    ASSERT_EQ(hook->start(kRightAlt, recorder.handler()), std::nullopt);

    client.key(kXRightAlt, true);
    recorder.waitFor(kRightAlt, 1);
    client.key(kXRightAlt, false);
    recorder.waitFor(kRightAlt, 2);
    auto events = recorder.of(kRightAlt);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].down);
    EXPECT_FALSE(events[1].down);
    // The grab kept the press from the focused window; the keyboard was handed back
    // right after it, so the window sees only a release it never saw pressed.
    EXPECT_EQ(client.receivedKeys(), std::vector<int>{kXRightAlt});

    // Other keys are observed and still reach the focused window.
    client.key(kXKeyA, true);
    client.key(kXKeyA, false);
    recorder.waitFor(kXKeyA - 8, 2);
    EXPECT_EQ(recorder.of(kXKeyA - 8).size(), 2u);
    EXPECT_EQ(client.receivedKeys(), (std::vector<int>{kXKeyA, kXKeyA}));
    hook->stop();
}

TEST_F(X11KeyboardHookTest, LeftAltHeldAroundRightAltGivesOneDownAndOneUp) {
    TestClient client;
    ASSERT_NE(client.display, nullptr);
    Recorder recorder;
    auto hook = makeX11KeyboardHook();
    ASSERT_EQ(hook->start(kRightAlt, recorder.handler()), std::nullopt);
    client.key(kXLeftAlt, true);
    client.key(kXRightAlt, true);
    recorder.waitFor(kRightAlt, 1);
    client.key(kXRightAlt, false);
    client.key(kXLeftAlt, false);
    recorder.waitFor(kRightAlt, 2);
    auto events = recorder.of(kRightAlt);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].down);
    EXPECT_FALSE(events[1].down);
    // Left Alt is not the hotkey: it reaches the focused window.
    EXPECT_EQ(client.receivedKeys(), (std::vector<int>{kXLeftAlt, kXRightAlt, kXLeftAlt}));
}

TEST_F(X11KeyboardHookTest, StopEndsReportsAndReleasesTheKey) {
    TestClient client;
    ASSERT_NE(client.display, nullptr);
    Recorder first, second;
    auto hook = makeX11KeyboardHook();
    ASSERT_EQ(hook->start(kRightAlt, first.handler()), std::nullopt);
    // A second start replaces the first: one grab, one report per event.
    ASSERT_EQ(hook->start(kRightAlt, second.handler()), std::nullopt);
    client.key(kXRightAlt, true);
    second.waitFor(kRightAlt, 1);
    client.key(kXRightAlt, false);
    second.waitFor(kRightAlt, 2);
    EXPECT_EQ(first.events().size(), 0u);
    EXPECT_EQ(second.of(kRightAlt).size(), 2u);
    EXPECT_EQ(client.receivedKeys(), std::vector<int>{kXRightAlt});  // the release only

    hook->stop();
    hook->stop();  // harmless
    client.key(kXRightAlt, true);
    client.key(kXRightAlt, false);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(second.of(kRightAlt).size(), 2u);
    // Without the grab the key reaches the focused window again.
    EXPECT_EQ(client.receivedKeys(), (std::vector<int>{kXRightAlt, kXRightAlt}));
}

// The hotkey's press takes the keyboard for a moment only: keys typed while the
// hotkey is held go to the focused window (and are observed), and the hotkey's
// release is still reported once.
TEST_F(X11KeyboardHookTest, KeysTypedDuringAHoldReachTheFocusedWindow) {
    TestClient client;
    ASSERT_NE(client.display, nullptr);
    Recorder recorder;
    auto hook = makeX11KeyboardHook();
    ASSERT_EQ(hook->start(kRightAlt, recorder.handler()), std::nullopt);
    client.key(kXRightAlt, true);
    recorder.waitFor(kRightAlt, 1);
    client.key(kXKeyA, true);
    client.key(kXKeyA, false);
    recorder.waitFor(kXKeyA - 8, 2);
    client.key(kXRightAlt, false);
    recorder.waitFor(kRightAlt, 2);
    auto hotkey = recorder.of(kRightAlt);
    ASSERT_EQ(hotkey.size(), 2u);
    EXPECT_TRUE(hotkey[0].down);
    EXPECT_FALSE(hotkey[1].down);
    EXPECT_EQ(recorder.of(kXKeyA - 8).size(), 2u);
    EXPECT_EQ(client.receivedKeys(), (std::vector<int>{kXKeyA, kXKeyA, kXRightAlt}));
}

// Caps Lock as the hotkey: each dictation's press and release leave the lock as
// the user had it, on and off alike; without the hook the key toggles it as usual.
TEST_F(X11KeyboardHookTest, CapsLockAsTheHotkeyLeavesTheLockAsItWas) {
    constexpr uint16_t kCapsLock = 58;
    constexpr int kXCapsLock = 66;
    TestClient client;
    ASSERT_NE(client.display, nullptr);
    auto locked = [&] {
        XkbStateRec state{};
        XkbGetState(client.display, XkbUseCoreKbd, &state);
        return (state.locked_mods & LockMask) != 0;
    };
    auto tap = [&] {
        client.key(kXCapsLock, true);
        client.key(kXCapsLock, false);
        std::this_thread::sleep_for(150ms);
    };
    ASSERT_FALSE(locked());
    tap();  // no hook: the key locks
    ASSERT_TRUE(locked());
    tap();
    ASSERT_FALSE(locked());

    Recorder recorder;
    auto hook = makeX11KeyboardHook();
    ASSERT_EQ(hook->start(kCapsLock, recorder.handler()), std::nullopt);
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "lock on" : "lock off");
        if (locked() != before) XkbLockModifiers(client.display, XkbUseCoreKbd, LockMask, before ? LockMask : 0);
        XSync(client.display, False);
        std::this_thread::sleep_for(100ms);
        for (int i = 0; i < 3; ++i) {
            const size_t seen = recorder.of(kCapsLock).size();
            tap();
            recorder.waitFor(kCapsLock, seen + 2);
            EXPECT_EQ(locked(), before) << "after dictation " << i;
        }
    }
    EXPECT_EQ(recorder.of(kCapsLock).size(), 12u);
    hook->stop();
    XkbLockModifiers(client.display, XkbUseCoreKbd, LockMask, 0);
    XSync(client.display, False);
}

TEST(X11KeyboardHook, ReportsWhyItCannotStart) {
    const char* old = std::getenv("DISPLAY");
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    auto hook = makeX11KeyboardHook();
    auto failure = hook->start(kRightAlt, [](const RawKeyEvent&) {});
    if (old) setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("DISPLAY is not set"), std::string::npos) << *failure;
    // Fn has no X keycode (the server's keycodes end at 255).
    auto fn = hook->start(464, [](const RawKeyEvent&) {});
    ASSERT_TRUE(fn);
    EXPECT_NE(fn->find("464"), std::string::npos);
}

}  // namespace
}  // namespace vocalet
