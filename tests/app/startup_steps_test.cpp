// Start-up steps on fakes and the virtual clock: the hotkey behind the desktop's
// trust, launch at login, the screen-vocabulary cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/dynamic_vocabulary_cache.h"
#include "app/floating_indicator.h"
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

// A hook that always runs (or never, when told why).
class StubHook final : public KeyboardHook {
public:
    explicit StubHook(std::optional<std::string> failure = std::nullopt) : failure_(std::move(failure)) {}
    std::optional<std::string> start(uint16_t, Handler) override { return failure_; }
    void stop() override {}

private:
    std::optional<std::string> failure_;
};

struct TrustFixture : ::testing::Test {
    TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    SettingsStore settings{defaults, dir / "data"};
    ManualMainQueue queue;
    FloatingIndicator indicator{nullptr, queue};
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>();
    LogCapture log;
};

TEST_F(TrustFixture, TrustGrantedAtFiveSecondsStartsTheHotkeyAtTheNextTickAndStopsPolling) {
    indicator.isHidden = true;  // states are recorded, not animated
    HotkeyManager hotkey(std::make_unique<StubHook>(), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    EXPECT_TRUE(log.contains("Accessibility not granted — the accessibility switch is off"));
    EXPECT_EQ(indicator.currentState(), IndicatorState::error("Accessibility not available — see docs"));
    EXPECT_TRUE(startup.isPolling());

    queue.advance(5.0);
    permissions->trusted = true;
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

    const int checks = permissions->trustChecks.load();
    queue.advance(10);
    EXPECT_EQ(permissions->trustChecks.load(), checks) << "no more ticks";
}

TEST_F(TrustFixture, AHookThatFailsWhileTrustHoldsIsNotPolled) {
    permissions->trusted = true;
    HotkeyManager hotkey(std::make_unique<StubHook>("no XInput2"), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    EXPECT_TRUE(log.contains("ERROR: Failed to start the keyboard hook — no XInput2"));
    EXPECT_FALSE(log.contains("Accessibility not granted"));
    EXPECT_FALSE(startup.isPolling());
}

TEST_F(TrustFixture, ANewHotkeyIsAppliedAndLogged) {
    permissions->trusted = true;
    HotkeyManager hotkey(std::make_unique<StubHook>(), queue);
    AccessibilityHotkeyStartup startup(hotkey, settings, permissions, indicator, queue);
    startup.setupAccessibilityAndHotkey({}, {});
    ASSERT_TRUE(settings.onHotkeyChanged);
    settings.onHotkeyChanged(58, "Left Alt");
    EXPECT_EQ(hotkey.targetKeyCode(), 58);
    EXPECT_TRUE(log.contains("Hotkey changed to Left Alt (keyCode 58)"));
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
