/*
 * Takes raw key events from the hook and turns them, through the filter, into key-down and key-up
 * calls posted to the main queue; during a capture the raw events are posted to the capture
 * handler instead. handle() runs on the hook's thread, so the filter is guarded by pressMutex_,
 * and the target code and capture flags are atomic. start() begins with a full stop(), which also
 * ends a running capture.
 */
#include "app/hotkey_manager.h"

#include <string>

#include "base/log.h"

namespace vocalet {

HotkeyManager::HotkeyManager(std::unique_ptr<KeyboardHook> hook, MainQueue& queue)
    : hook_(std::move(hook)), queue_(queue) {}

HotkeyManager::~HotkeyManager() {
    if (hook_) hook_->stop();
}

bool HotkeyManager::start() {
    stop();
    const uint16_t code = targetKeyCode();
    auto key = hotkeyKeyForMacCode(code);
    if (!key) return failed("key code " + std::to_string(code) + " has no Linux equivalent");
    if (!hook_) return failed("no keyboard hook on this system");
    {
        std::lock_guard lock(pressMutex_);
        filter_.setTarget(key->evdevCode, key->modifierMask);
    }
    // The hook stops (joining its thread) before the manager goes, so `this` is safe here.
    auto failure = hook_->start(key->evdevCode, [this](const RawKeyEvent& event) { handle(event); });
    if (failure) return failed(*failure);
    running_ = true;
    lastFailure_.reset();
    logLine("HotkeyManager", "X11 keyboard hook active — " + std::string(key->name) + " consumed as hotkey");
    return true;
}

bool HotkeyManager::failed(const std::string& reason) {
    // Start is tried again while it fails; the same reason is logged once.
    if (lastFailure_ != reason) logRaw("ERROR: Failed to start the keyboard hook — " + reason);
    lastFailure_ = reason;
    return false;
}

void HotkeyManager::stop() {
    // The hook stops before the filter is reset, or a late event could mark the key pressed again.
    if (hook_) hook_->stop();
    running_ = false;
    endCapture();
    std::lock_guard lock(pressMutex_);
    filter_.reset();
}

bool HotkeyManager::isPressed() const {
    std::lock_guard lock(pressMutex_);
    return filter_.pressed();
}

bool HotkeyManager::beginCapture(CaptureHandler handler) {
    captureLocks_ = hook_ ? hook_->locks() : std::nullopt;
    if (!running_ || !handler) return false;
    captureHandler_ = std::move(handler);
    // Begin and end both step the count: if one capture runs at 2 and ends at 3, the next runs at
    // 4, and a leftover event carrying 2 is dropped although capturing_ is true again.
    ++captureGeneration_;
    capturing_.store(true);
    return true;
}

void HotkeyManager::endCapture() {
    capturing_.store(false);
    captureHandler_ = nullptr;
    ++captureGeneration_;
}

void HotkeyManager::restoreLocksAfterCapture() {
    if (hook_ && captureLocks_) hook_->restoreLocks(*captureLocks_);
    captureLocks_.reset();
}

void HotkeyManager::handle(const RawKeyEvent& event) {
    if (capturing_.load()) {
        // Choosing a new hotkey: the keys go to the settings page, not to dictation.
        std::weak_ptr<int> alive = lifetime_;
        const uint64_t generation = captureGeneration_.load();
        queue_.post([this, alive, event, generation] {
            if (alive.expired() || !capturing_.load() || generation != captureGeneration_.load()) return;
            // Called through a copy, because the handler may end the capture and so clear
            // captureHandler_ while it is still running.
            if (auto handler = captureHandler_) handler(event);
        });
        return;
    }
    // The target may have changed since start(); it counts from the next event.
    HotkeyFilter::Decision decision;
    {
        std::lock_guard lock(pressMutex_);
        // A code without a Linux equivalent leaves the previous target in place.
        if (auto key = hotkeyKeyForMacCode(targetKeyCode()))
            filter_.setTarget(key->evdevCode, key->modifierMask);
        HotkeyInput input;
        input.kind = event.down ? HotkeyInput::Kind::keyDown : HotkeyInput::Kind::keyUp;
        input.keyCode = event.keyCode;
        decision = filter_.handle(input);
    }
    // Auto-repeats come back as Callback::none, so a held key posts a single key-down.
    if (decision.callback == HotkeyFilter::Callback::keyDown) post(true);
    if (decision.callback == HotkeyFilter::Callback::keyUp) post(false);
}

void HotkeyManager::post(bool keyDown) {
    std::weak_ptr<int> alive = lifetime_;
    queue_.post([this, alive, keyDown] {
        if (alive.expired()) return;
        auto& callback = keyDown ? onKeyDown : onKeyUp;
        if (callback) callback();
    });
}

}  // namespace vocalet
