/*
 * Checks what makeSystemPermissions reports about the microphone and accessibility against running
 * services, and what it reports when they cannot be reached. The microphone test changes a
 * PulseSession with pactl and asks the same object again; the switch test works on a shared
 * desktop, so it puts the switch back at the end. The failure tests redirect an environment
 * variable through ScopedEnv before they make the permissions object. Where a needed service
 * cannot start, the test is skipped with the reason.
 */
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "platform/accessibility.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The text is copied before setenv runs, because changing the environment can invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was unset before is removed again, since an empty value would still
        // count as set.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PermissionsMicrophone, AuthorisedWithAMicrophoneAndNotOtherwise) {
    std::string why;
    auto pulse = testing::PulseSession::start(why);
    if (!pulse) GTEST_SKIP() << why;
    auto permissions = makeSystemPermissions(nullptr);
    EXPECT_EQ(permissions->microphoneStatus(), Permissions::microphoneAuthorized);
    EXPECT_EQ(permissions->microphoneStatus("vmic"), Permissions::microphoneAuthorized);
    // A source that is gone falls back to the default microphone.
    EXPECT_EQ(permissions->microphoneStatus("no-such-source"), Permissions::microphoneAuthorized);
    EXPECT_EQ(permissions->microphoneMissing(), std::nullopt);
    EXPECT_EQ(permissions->soundServerMissing(), std::nullopt);

    // Only the monitor of the output is left: no microphone, and the server says so.
    ASSERT_EQ(pulse->pactl({"unload-module", "module-remap-source"}), 0);
    // The object made before the unload is asked again, so an answer remembered from the calls
    // above would fail here.
    EXPECT_EQ(permissions->microphoneStatus(), Permissions::microphoneNotDetermined);
    EXPECT_EQ(permissions->soundServerMissing(), std::nullopt);
    EXPECT_EQ(permissions->microphoneMissing(), "only monitor sources are available");
}

TEST(PermissionsMicrophone, NoSoundServerIsNotAuthorised) {
    testing::TempDir dir;
    // The socket path lies in a fresh temporary folder where nothing listens, so connecting has to
    // fail.
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-such-socket").string());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(makeSystemPermissions(nullptr)->microphoneStatus(), Permissions::microphoneNotDetermined);
    // The limit covers creating the object and one query: a missing server has to be noticed
    // promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // What is missing is the server, not a microphone on it.
    EXPECT_TRUE(makeSystemPermissions(nullptr)->soundServerMissing());
    EXPECT_EQ(makeSystemPermissions(nullptr)->microphoneMissing(), std::nullopt);
}

TEST(PermissionsAccessibility, TheSwitchDecidesAndCanBeTurnedOn) {
    std::string why;
    testing::DesktopSession* desktop = testing::sharedDesktop(why);
    if (!desktop) GTEST_SKIP() << why;
    if (!desktop->bus) GTEST_SKIP() << desktop->busWhyNot;
    auto permissions = makeSystemPermissions(makeSystemAccessibility());
    std::optional<bool> before = permissions->accessibilityEnabled();
    ASSERT_TRUE(before.has_value());

    // Switching off first makes the later switch to on a real change, whatever state the desktop
    // started in.
    ASSERT_TRUE(permissions->setAccessibilityEnabled(false));
    EXPECT_EQ(permissions->accessibilityEnabled(), std::optional<bool>(false));
    EXPECT_FALSE(permissions->isAccessibilityTrusted());
    EXPECT_NE(permissions->accessibilityMissing().find("IsEnabled"), std::string::npos)
        << permissions->accessibilityMissing();

    ASSERT_TRUE(permissions->setAccessibilityEnabled(true));
    EXPECT_EQ(permissions->accessibilityEnabled(), std::optional<bool>(true));
    bool trusted = false;
    // Trust may follow the switch with a delay, so it is polled up to 40 times with 50 ms pauses,
    // about 2 s in all.
    for (int i = 0; i < 40 && !trusted; ++i) {
        trusted = permissions->isAccessibilityTrusted();
        if (!trusted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(trusted) << permissions->accessibilityMissing();

    permissions->setAccessibilityEnabled(*before);
}

TEST(PermissionsAccessibility, WithoutABusNothingIsTrustedAndOneLineSaysWhy) {
    std::string why;
    testing::DesktopSession* desktop = testing::sharedDesktop(why);
    if (!desktop) GTEST_SKIP() << why;
    testing::TempDir dir;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    auto permissions = makeSystemPermissions(nullptr);
    // Capturing starts after the object is made, so only lines logged by the queries below are
    // counted.
    LogCapture log;
    EXPECT_FALSE(permissions->isAccessibilityTrusted());
    EXPECT_EQ(permissions->accessibilityMissing(), "no accessibility bus");
    EXPECT_FALSE(permissions->accessibilityEnabled().has_value());
    // Three queries have run by now, yet the reason may be logged only once.
    EXPECT_EQ(log.count("Accessibility: no accessibility bus — "), 1u) << log.text();
    EXPECT_FALSE(permissions->setAccessibilityEnabled(true));
}

TEST(PermissionsAccessibility, WithoutADisplayNothingIsTrusted) {
    ScopedEnv display("DISPLAY", "");
    auto permissions = makeSystemPermissions(nullptr);
    EXPECT_FALSE(permissions->isAccessibilityTrusted());
    EXPECT_EQ(permissions->accessibilityMissing(), "no X display");
}

}  // namespace
}  // namespace vocalet
