// Start-up steps on fakes and the virtual clock: the hotkey behind the desktop's
// trust, launch at login, the screen-vocabulary cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/dynamic_vocabulary_cache.h"
#include "app/floating_indicator.h"
#include "app/general_page_model.h"
#include "app/hotkey_manager.h"
#include "app/permission_startup.h"
#include "app/settings_store.h"
#include "base/background_pool.h"
#include "base/log.h"
#include "base/user_defaults.h"
#include "platform/fake/fake_permissions.h"
#include "platform/login_item.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;

// A hook that runs, or fails with the reason it is given (which may change later).
class StubHook final : public KeyboardHook {
public:
    explicit StubHook(std::shared_ptr<std::optional<std::string>> failure =
                          std::make_shared<std::optional<std::string>>())
        : failure_(std::move(failure)) {}
    std::optional<std::string> start(uint16_t, Handler) override { return *failure_; }
    void stop() override {}

private:
    std::shared_ptr<std::optional<std::string>> failure_;
};

struct TrustFixture : ::testing::Test {
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    SettingsStore settings{defaults, dir / "data"};
    ManualMainQueue queue;
    FloatingIndicator indicator{nullptr, queue};
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    std::shared_ptr<std::optional<std::string>> hookFailure = std::make_shared<std::optional<std::string>>();
    LogCapture log;
};

// The switch only gates reading fields: the hotkey starts, nothing is polled and
// the indicator shows no error; the log says what is off.
TEST_F(TrustFixture, WithTheAccessibilitySwitchOffTheHotkeyRunsAndOnlyFieldReadingWaits) {
    indicator.isHidden = true;  // states are recorded, not animated
    HotkeyManager hotkey(std::make_unique<StubHook>(), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_TRUE(log.contains("Accessibility off — the accessibility switch is off; the hotkey and paste work, "
                             "reading other applications' fields (context, leading space, learning) may not\n"))
        << log.text();
    EXPECT_FALSE(log.contains("Accessibility not granted"));
    EXPECT_FALSE(startup.isPolling());
    EXPECT_EQ(indicator.currentState(), IndicatorState::idle());
    const int checks = permissions->hotkeyChecks.load();
    queue.advance(10);
    EXPECT_EQ(permissions->hotkeyChecks.load(), checks) << "nothing is polled";
}

TEST_F(TrustFixture, ADisplayWithoutTheInputExtensionsIsPolledAndTheHotkeyStartsAtTheNextTick) {
    indicator.isHidden = true;
    permissions->setHotkeyMissing("the X server has no XTest");
    *hookFailure = "the X server has no XInput extension";
    HotkeyManager hotkey(std::make_unique<StubHook>(hookFailure), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    EXPECT_TRUE(log.contains("Accessibility not granted — the X server has no XTest\n")) << log.text();
    EXPECT_EQ(indicator.currentState(), IndicatorState::error("Hotkey unavailable — see docs"));
    EXPECT_TRUE(startup.isPolling());

    queue.advance(5.0);
    permissions->setHotkeyMissing("");
    hookFailure->reset();
    EXPECT_FALSE(log.contains("Accessibility granted"));
    queue.advance(1.0);  // the tick at 6 s
    EXPECT_TRUE(log.contains("Accessibility granted — starting hotkey"));
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_FALSE(startup.isPolling());
    EXPECT_EQ(indicator.currentState(), IndicatorState::done());
    queue.advance(1.45);
    EXPECT_EQ(indicator.currentState(), IndicatorState::done());
    queue.advance(0.1);  // 7.5 s
    EXPECT_EQ(indicator.currentState(), IndicatorState::idle());

    const int checks = permissions->hotkeyChecks.load();
    queue.advance(10);
    EXPECT_EQ(permissions->hotkeyChecks.load(), checks) << "no more ticks";
}

// Access holds but the keyboard hook cannot start: the user sees it, the start is
// tried again at every tick (its reason logged once), and the hotkey runs as soon
// as the hook does.
TEST_F(TrustFixture, AHookThatFailsWhileAccessHoldsIsShownAndTriedAgain) {
    indicator.isHidden = true;
    permissions->trusted = true;
    *hookFailure = "cannot open the X display :9";
    HotkeyManager hotkey(std::make_unique<StubHook>(hookFailure), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    EXPECT_TRUE(log.contains("ERROR: Failed to start the keyboard hook — cannot open the X display :9\n"));
    EXPECT_FALSE(log.contains("Accessibility not granted"));
    EXPECT_EQ(indicator.currentState(), IndicatorState::error("Hotkey unavailable — see docs"));
    EXPECT_TRUE(startup.isPolling());

    // The model's loading replaces the error at once, as at start-up.
    indicator.setState(IndicatorState::loading());
    queue.advance(4.1);  // two ticks, both failing
    EXPECT_FALSE(hotkey.isRunning());
    EXPECT_EQ(log.count("ERROR: Failed to start the keyboard hook"), 1u) << log.text();
    EXPECT_TRUE(startup.isPolling());
    EXPECT_EQ(indicator.currentState(), IndicatorState::loading());
    // Once the indicator is idle again the failure is shown once more.
    indicator.resetToIdle();
    queue.advance(2.0);
    EXPECT_EQ(indicator.currentState(), IndicatorState::error("Hotkey unavailable — see docs"));
    indicator.resetToIdle();  // once more is enough
    queue.advance(4.0);
    EXPECT_EQ(indicator.currentState(), IndicatorState::idle());

    hookFailure->reset();
    queue.advance(2.0);
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_FALSE(startup.isPolling());
    EXPECT_FALSE(log.contains("Accessibility granted"));
    EXPECT_EQ(indicator.currentState(), IndicatorState::done());
    queue.advance(1.6);
    EXPECT_EQ(indicator.currentState(), IndicatorState::idle());
}

TEST_F(TrustFixture, ANewHotkeyIsAppliedAndLoggedAndOneThatCannotStartIsShown) {
    indicator.isHidden = true;
    permissions->trusted = true;
    HotkeyManager hotkey(std::make_unique<StubHook>(hookFailure), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    ASSERT_TRUE(settings.onHotkeyChanged);
    settings.onHotkeyChanged(58, "Left Alt");
    EXPECT_EQ(hotkey.targetKeyCode(), 58);
    EXPECT_TRUE(log.contains("Hotkey changed to Left Alt (keyCode 58)"));
    EXPECT_TRUE(log.contains("HotkeyManager: X11 keyboard hook active — Left Alt consumed as hotkey"));
    EXPECT_FALSE(startup.isPolling());

    *hookFailure = "the X server cannot report key code 464";
    settings.onHotkeyChanged(63, "Fn");
    EXPECT_TRUE(log.contains("Hotkey changed to Fn (keyCode 63)"));
    EXPECT_EQ(indicator.currentState(), IndicatorState::error("Hotkey unavailable — see docs"));
    EXPECT_TRUE(startup.isPolling());
}

// The General page draws itself at every change of the store, and the store names a
// captured key before the hook is restarted with it: what the page last drew says
// whether the key in use works, after a key that works, one that does not, and a
// retry that starts the hook.
TEST_F(TrustFixture, ThePageLastDrawnSaysWhetherTheKeyInUseWorks) {
    indicator.isHidden = true;
    permissions->trusted = true;
    settings.setHotkeyKeyCode(63);
    settings.setHotkeyDisplay("Fn");
    *hookFailure = "the X server cannot report key code 464";
    HotkeyManager hotkey(std::make_unique<StubHook>(hookFailure), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    int menuRebuilds = 0;
    startup.onHotkeyStateChanged = [&] { ++menuRebuilds; };
    startup.setupAccessibilityAndHotkey({}, {});
    ASSERT_TRUE(startup.isPolling());
    GeneralPageModel page(settings, &hotkey);
    GeneralPageModel::View drawn = page.view();
    auto subscription = settings.observe([&](const std::string&) { drawn = page.view(); });
    EXPECT_TRUE(drawn.hotkeyUnusable);

    auto choose = [&](uint16_t code) {
        settings.setIsRecordingHotkey(true);
        settings.handleHotkeyCapture(code);
    };
    hookFailure->reset();
    choose(62);  // Right Control
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_FALSE(drawn.hotkeyUnusable) << drawn.captureCaption;
    EXPECT_EQ(drawn.captureCaption, "Click to change");
    EXPECT_EQ(menuRebuilds, 1);

    *hookFailure = "the X server cannot report key code 464";
    choose(63);  // Fn again
    EXPECT_TRUE(drawn.hotkeyUnusable);
    EXPECT_EQ(drawn.captureCaption, "Fn cannot be used here \u2014 click to choose another key");
    EXPECT_EQ(menuRebuilds, 2);

    hookFailure->reset();  // the next retry starts the hook
    queue.advance(AccessibilityHotkeyStartup::kPollSeconds);
    EXPECT_TRUE(hotkey.isRunning());
    EXPECT_FALSE(startup.isPolling());
    EXPECT_FALSE(drawn.hotkeyUnusable) << drawn.captureCaption;
    EXPECT_EQ(menuRebuilds, 3);
    subscription.cancel();
}

TEST(LaunchAtLogin, RegistersUnregistersAndReportsFailures) {
    TempDir dir;
    LogCapture log;
    XdgLoginItem item(dir / "autostart", "/opt/My \"Apps\"/vocalet");
    syncLaunchAtLogin(item, true);
    EXPECT_TRUE(log.contains("Launch at login: mismatch detected (want=true, actual=notRegistered) — correcting"));
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_NE(testing::slurp(item.entryFile()).find("Exec=\"/opt/My \\\"Apps\\\"/vocalet\"\n"), std::string::npos);

    log.clear();
    syncLaunchAtLogin(item, true);  // in line: no mismatch line, registered again
    EXPECT_FALSE(log.contains("mismatch"));
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    dir.write("autostart/com.vocalet.app.desktop", "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    syncLaunchAtLogin(item, false);
    EXPECT_FALSE(log.contains("mismatch"));
    EXPECT_FALSE(std::filesystem::exists(item.entryFile()));

    // A file where the autostart folder belongs: the entry cannot be written.
    dir.write("blocked", "not a folder");
    XdgLoginItem blocked(dir / "blocked" / "autostart", "/usr/bin/vocalet");
    log.clear();
    syncLaunchAtLogin(blocked, true);
    EXPECT_TRUE(log.contains("Launch at login: ")) << log.text();
    EXPECT_EQ(log.count("Launch at login: "), 2u);  // the mismatch line and the failure
}

TEST(VocabularyCache, LookupsMoveEntriesToTheFrontAndTheNinthEvictsTheLeastRecent) {
    TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    SettingsStore settings(defaults, dir / "data");
    ManualMainQueue queue;
    LogCapture log;
    DynamicVocabularyCache cache(settings, nullptr, nullptr, nullptr, 1, queue, BackgroundPool::shared());
    for (int i = 0; i < 8; ++i) {
        DynamicVocabulary v;
        v.appBundleID = "/usr/bin/app" + std::to_string(i);
        cache.cacheDynamicVocabulary(v);
    }
    EXPECT_TRUE(cache.dynamicVocabulary("/usr/bin/app0"));  // now the most recent
    EXPECT_FALSE(cache.dynamicVocabulary("/usr/bin/never"));
    DynamicVocabulary ninth;
    ninth.appBundleID = "/usr/bin/app8";
    cache.cacheDynamicVocabulary(ninth);
    EXPECT_TRUE(log.contains("DynVocab cache: evicted /usr/bin/app1 (cache full at 8)"));
    EXPECT_EQ(cache.keys().size(), 8u);
    EXPECT_EQ(cache.keys().front(), "/usr/bin/app8");
    EXPECT_EQ(cache.keys()[1], "/usr/bin/app0");
}

}  // namespace
}  // namespace vocalet
