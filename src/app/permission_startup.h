#pragma once
// The start-up steps that deal with the session's permissions and registrations:
// the microphone check, the global hotkey (tried again every 2 s while it cannot
// start) with the handler that applies a new hotkey, and launch at login. Main
// thread.
#include <functional>
#include <memory>

#include "base/main_queue.h"

namespace vocalet {

class AudioRecorder;
class BackgroundPool;
class FloatingIndicator;
class HotkeyManager;
class LoginItem;
class Permissions;
class SettingsStore;

// Logs the microphone status and, unless it is authorised, probes again off the
// main thread as the request; a refusal shows "Mic access required" for 3 s, a
// sound server that cannot be reached "No sound server — see docs".
class MicrophonePermissionCheck {
public:
    MicrophonePermissionCheck(std::shared_ptr<Permissions> access, AudioRecorder& recorder,
                              FloatingIndicator& indicator, SettingsStore& settings, MainQueue& queue,
                              BackgroundPool& pool);
    ~MicrophonePermissionCheck();
    void checkMicrophonePermission();

private:
    std::shared_ptr<Permissions> access_;
    AudioRecorder& recorder_;
    FloatingIndicator& indicator_;
    SettingsStore& settings_;
    MainQueue& queue_;
    BackgroundPool& pool_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// Shown when the sound server cannot be reached at start-up.
inline constexpr const char* kNoSoundServerMessage = "No sound server — see docs";

// Starts the hotkey. When it cannot start (the display lacks XInput 2 or XTest, or
// the keyboard hook fails), the indicator says so and the start is tried again
// every 2 s until the hook runs.
class AccessibilityHotkeyStartup {
public:
    static constexpr double kPollSeconds = 2.0;
    static constexpr const char* kHotkeyFailedMessage = "Hotkey unavailable — see docs";

    AccessibilityHotkeyStartup(HotkeyManager& hotkey, SettingsStore& settings, std::shared_ptr<Permissions> trust,
                               FloatingIndicator& indicator, MainQueue& queue);
    ~AccessibilityHotkeyStartup();

    // The hotkey's key-down and key-up go to these (the dictation flow's handlers).
    void setupAccessibilityAndHotkey(std::function<void()> onKeyDown, std::function<void()> onKeyUp);
    void applyHotkeyChange(int keyCode, const std::string& display);
    bool isPolling() const { return accessibilityTimer_.valid() && !accessibilityTimer_.cancelled(); }

private:
    void hotkeyFailed();
    void tick();

    HotkeyManager& hotkey_;
    SettingsStore& settings_;
    std::shared_ptr<Permissions> trust_;
    FloatingIndicator& indicator_;
    MainQueue& queue_;
    TimerHandle accessibilityTimer_;
    bool waitingForAccess_ = false;  // the failure was the display's, not the hook's
    bool errorShownAgain_ = false;   // the error was shown again after later states hid it
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// Registers or unregisters the login item to match the setting.
void syncLaunchAtLogin(LoginItem& item, bool want);

}  // namespace vocalet
