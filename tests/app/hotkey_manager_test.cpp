/*
 * Drives HotkeyManager with synthetic key events on a virtual X server and checks the callbacks
 * its owner receives. A key sent through XTest reaches the keyboard hook, whose events are posted
 * to the queue; the callbacks run only when the test runs that queue, so tests wait and then pump
 * it. Comparing the whole list of recorded events shows extra as well as missing callbacks. The
 * last test covers the failures that make start() return false.
 */
#include "app/hotkey_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/services.h"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vocalet {
namespace {

using namespace std::chrono_literals;

// X keycodes on Linux are the evdev codes plus 8, so Right Alt is 100 + 8 = 108.
constexpr int kXRightAlt = 108, kXLeftAlt = 64, kXRightShift = 62;

class HotkeyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = testing::XvfbSession::start(why);
        // Where the virtual server cannot start, these tests are skipped instead of failing.
        // TearDown still runs after a skip, so display_ may be null there.
        if (!xvfb_) GTEST_SKIP() << why;
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }
    void key(int keycode, bool press) {
        XTestFakeKeyEvent(display_, keycode, press, CurrentTime);
        // XSync waits until the server has handled the fake event, so presses and releases arrive
        // in order; it does not wait for the hook or its post to the queue.
        XSync(display_, False);
    }
    // Runs the queue until `events` holds `count` entries (or a timeout), then a little longer.
    void drain(const std::vector<std::string>& events, size_t count) {
        auto deadline = std::chrono::steady_clock::now() + 3s;
        while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
            queue_.runPending();
            std::this_thread::sleep_for(5ms);
        }
        // The extra wait gives a surplus callback time to arrive, so a double key-down fails the
        // comparison instead of slipping past it.
        std::this_thread::sleep_for(100ms);
        queue_.runPending();
    }
    std::unique_ptr<HotkeyManager> makeManager(std::vector<std::string>& events) {
        // The callbacks hold a reference to `events`, so the vector must outlive the manager; the
        // tests declare it first.
        auto manager = std::make_unique<HotkeyManager>(makeX11KeyboardHook(), queue_);
        manager->onKeyDown = [&events] { events.push_back("down"); };
        manager->onKeyUp = [&events] { events.push_back("up"); };
        return manager;
    }

    std::unique_ptr<testing::XvfbSession> xvfb_;
    Display* display_ = nullptr;
    ManualMainQueue queue_;
};

TEST_F(HotkeyManagerTest, PressAndReleaseGiveOneDownThenOneUpOnTheMainQueue) {
    std::vector<std::string> events;
    LogCapture log;
    auto manager = makeManager(events);
    ASSERT_TRUE(manager->start());
    EXPECT_TRUE(log.contains("HotkeyManager: X11 keyboard hook active — Right Alt consumed as hotkey\n"));
    key(kXRightAlt, true);
    key(kXRightAlt, false);
    // Nothing reaches the owner until the main queue runs.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(events.empty());
    drain(events, 2);
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up"}));
}

TEST_F(HotkeyManagerTest, LeftAltHeldDoesNotSwallowTheRightAltRelease) {
    std::vector<std::string> events;
    auto manager = makeManager(events);
    ASSERT_TRUE(manager->start());
    // Both Alt keys set the same modifier, so Alt is still active after Right Alt goes up; the
    // press has to end on the key code, not on the modifier.
    key(kXLeftAlt, true);
    key(kXRightAlt, true);
    key(kXRightAlt, false);
    drain(events, 2);
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up"}));
    EXPECT_FALSE(manager->isPressed());
    key(kXLeftAlt, false);
    // The next press is a new one.
    key(kXRightAlt, true);
    drain(events, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up", "down"}));
    key(kXRightAlt, false);
    drain(events, 4);
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(HotkeyManagerTest, CallbackCountsAsSetWhenThePostedEventRuns) {
    std::vector<std::string> events;
    auto manager = makeManager(events);
    ASSERT_TRUE(manager->start());
    key(kXRightAlt, true);
    // By now the key-down is in the queue but has not run, so the callback swapped in next is the
    // one it finds.
    std::this_thread::sleep_for(200ms);
    manager->onKeyDown = [&events] { events.push_back("replaced"); };
    drain(events, 1);
    EXPECT_EQ(events, std::vector<std::string>{"replaced"});

    // A manager gone before its posted key-up runs calls nothing.
    key(kXRightAlt, false);
    std::this_thread::sleep_for(200ms);
    manager.reset();
    queue_.runPending();
    EXPECT_EQ(events, std::vector<std::string>{"replaced"});
}

TEST_F(HotkeyManagerTest, RestartForgetsThePressAndFollowsTheChosenKey) {
    std::vector<std::string> events;
    auto manager = makeManager(events);
    ASSERT_TRUE(manager->start());
    key(kXRightAlt, true);
    drain(events, 1);
    ASSERT_TRUE(manager->isPressed());
    // Right Shift chosen: the restart forgets the held Right Alt, and the log names the new key.
    LogCapture log;
    manager->setTargetKeyCode(60);
    ASSERT_TRUE(manager->start());
    EXPECT_TRUE(log.contains("HotkeyManager: X11 keyboard hook active — Right Shift consumed as hotkey\n"))
        << log.text();
    EXPECT_FALSE(manager->isPressed());
    // This release belongs to the forgotten press and adds nothing: the list is one down from
    // Right Alt, then down and up from Right Shift.
    key(kXRightAlt, false);
    key(kXRightShift, true);
    key(kXRightShift, false);
    drain(events, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"down", "down", "up"}));
    manager->stop();
    manager->stop();
    EXPECT_FALSE(manager->isRunning());
}

TEST(HotkeyManager, StartFailuresAreLoggedAndReturnFalse) {
    ManualMainQueue queue;
    LogCapture log;
    const char* old = std::getenv("DISPLAY");
    // Copied because unsetenv may invalidate the pointer getenv returned; put back below for later
    // tests in the process.
    std::string saved = old ? old : "";
    unsetenv("DISPLAY");
    HotkeyManager manager(makeX11KeyboardHook(), queue);
    EXPECT_FALSE(manager.start());
    if (old) setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(log.contains("ERROR: Failed to start the keyboard hook — no X display (DISPLAY is not set)\n"))
        << log.text();
    manager.setTargetKeyCode(0);  // "A": not a modifier key
    EXPECT_FALSE(manager.start());
    EXPECT_TRUE(log.contains("ERROR: Failed to start the keyboard hook — key code 0 has no Linux equivalent\n"));
    EXPECT_FALSE(manager.isRunning());
}

}  // namespace
}  // namespace vocalet
