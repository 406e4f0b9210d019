#pragma once
// Turns presses and releases of one modifier key, anywhere in the desktop session,
// into key-down and key-up callbacks on the main thread. The hotkey's own key
// events are consumed, so the focused application does not see them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/hotkey_filter.h"
#include "app/key_codes.h"
#include "base/main_queue.h"
#include "platform/keyboard_hook.h"

namespace vocalet {

class HotkeyManager final {
public:
    // The hook sees the keys; callbacks are posted to `queue`, which must outlive the manager.
    explicit HotkeyManager(std::unique_ptr<KeyboardHook> hook, MainQueue& queue = mainQueue());
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // The hotkey as a stored (macOS virtual) key code; 61, Right Alt, after construction.
    // A change takes effect for the next event; restart to move the key grab as well.
    uint16_t targetKeyCode() const { return targetKeyCode_.load(); }
    void setTargetKeyCode(uint16_t code) { targetKeyCode_.store(code); }

    // Read on the main thread when a posted key event runs, so the callback set at
    // that moment is the one called.
    std::function<void()> onKeyDown;
    std::function<void()> onKeyUp;

    // Replaces any running hook; true when the hook runs. On failure logs one
    // "ERROR: " line with the reason (not again for the same reason until a start
    // succeeds).
    bool start();
    // Stops the hook and forgets the press. Harmless when stopped.
    void stop();

    bool isRunning() const { return running_; }
    bool isPressed() const;

    // Key capture for choosing a new hotkey (main thread). While a capture runs,
    // every raw key event the hook sees, the current hotkey's own included, is posted
    // to `handler` on the main queue and no key-down or key-up callback is made.
    // Returns false, and captures nothing, when the hook is not running. A second
    // begin replaces the handler.
    using CaptureHandler = std::function<void(const RawKeyEvent&)>;
    bool beginCapture(CaptureHandler handler);
    // Ends the capture; events already posted are dropped. Harmless when none runs.
    void endCapture();
    // The capture took a key as the new hotkey (the next start follows): the keyboard's
    // locks go back to what they were when the capture began, and that start keeps
    // them. So choosing Caps Lock leaves its lock as it was, though the press that
    // chose it (and its release) toggled it. beginCapture notes the locks even when it
    // returns false, for a capture made from the window's own key events.
    void restoreLocksAfterCapture();
    bool isCapturing() const { return capturing_.load(); }

private:
    bool failed(const std::string& reason);
    void handle(const RawKeyEvent& event);
    void post(bool keyDown);

    std::unique_ptr<KeyboardHook> hook_;
    MainQueue& queue_;
    std::atomic<uint16_t> targetKeyCode_{kDefaultHotkeyKeyCode};
    mutable std::mutex pressMutex_;
    HotkeyFilter filter_;
    bool running_ = false;
    std::optional<std::string> lastFailure_;
    std::atomic<bool> capturing_{false};
    // Counts captures, so an event posted for one capture never reaches the next.
    std::atomic<uint64_t> captureGeneration_{0};
    CaptureHandler captureHandler_;  // main thread only
    std::optional<unsigned> captureLocks_;  // the keyboard's locks when the capture began
    // Posted callbacks hold this weakly and do nothing once the manager is gone.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
