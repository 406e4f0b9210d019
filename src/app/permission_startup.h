#pragma once
// The start-up steps that deal with the session's permissions and registrations:
// the microphone check, the global hotkey (tried again every 2 s while it cannot
// start) with the handler that applies a new hotkey, and launch at login. Main
// thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/status_menu_model.h"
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
// sound server that cannot be reached "No sound server — see docs", a server
// without a microphone "No microphone — see docs".
class MicrophonePermissionCheck {
public:
    MicrophonePermissionCheck(std::shared_ptr<Permissions> access, AudioRecorder& recorder,
                              FloatingIndicator& indicator, SettingsStore& settings, MainQueue& queue,
                              BackgroundPool& pool);
    ~MicrophonePermissionCheck();
    void checkMicrophonePermission();

    // What stands in the way of recording, as the indicator said it; none when the
    // last check found a microphone (or has not answered yet).
    const std::optional<std::string>& problem() const { return problem_; }
    // Runs on the main thread whenever problem() changes after a recheck.
    void setOnChange(std::function<void()> changed) { onChange_ = std::move(changed); }
    // Probes the session again off the main thread, whatever was found before: a
    // sound server stopped or a microphone removed since start-up is found, and one
    // mended since is forgotten. Waits up to `waitSeconds` for the answer (which then
    // is problem() on return); a later answer is taken when it arrives. One probe runs
    // at a time; a recheck while one runs waits for that one.
    void recheck(double waitSeconds = 0);

private:
    struct Probe;
    // The problem the session shows now; none when a microphone can be recorded from.
    static std::optional<std::string> probe(Permissions& access, const std::string& source, bool log);
    void apply(const std::shared_ptr<Probe>& probe);

    std::optional<std::string> problem_;
    std::shared_ptr<Probe> inFlight_;
    std::function<void()> onChange_;
    std::shared_ptr<Permissions> access_;
    AudioRecorder& recorder_;
    FloatingIndicator& indicator_;
    SettingsStore& settings_;
    MainQueue& queue_;
    BackgroundPool& pool_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// Starts the hotkey. When it cannot start (the display lacks XInput 2 or XTest, or
// the keyboard hook fails), the indicator says so and the start is tried again
// every 2 s until the hook runs.
class AccessibilityHotkeyStartup {
public:
    static constexpr double kPollSeconds = 2.0;

    AccessibilityHotkeyStartup(HotkeyManager& hotkey, SettingsStore& settings, std::shared_ptr<Permissions> trust,
                               FloatingIndicator& indicator, MainQueue& queue);
    ~AccessibilityHotkeyStartup();

    // The hotkey's key-down and key-up go to these (the dictation flow's handlers).
    void setupAccessibilityAndHotkey(std::function<void()> onKeyDown, std::function<void()> onKeyUp);
    void applyHotkeyChange(int keyCode, const std::string& display);
    bool isPolling() const { return accessibilityTimer_.valid() && !accessibilityTimer_.cancelled(); }
    // The hook could not start and is being retried.
    bool hotkeyUnavailable() const { return isPolling(); }
    // Runs after a new hotkey was applied, and when the hook starts again after
    // failing (the menu names the key in use and whether it works).
    std::function<void()> onHotkeyStateChanged;

private:
    void hotkeyFailed();
    void tick();
    // The hook runs again: the retries end, the indicator says so, and the pages and
    // the menu are told.
    void hotkeyRecovered();
    void hotkeyStateChanged();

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
