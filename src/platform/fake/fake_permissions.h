#pragma once
// Permissions for tests: answers set by the test, calls counted.
#include <atomic>
#include <mutex>

#include "platform/permissions.h"

namespace vocalet {

class FakePermissions : public Permissions {
public:
    int microphoneStatus(const std::string&) override {
        ++microphoneChecks;
        return micStatus.load();
    }
    std::optional<std::string> soundServerMissing() override { return noSoundServer; }
    std::optional<std::string> microphoneMissing() override { return noMicrophone; }
    std::string hotkeyMissing() override {
        ++hotkeyChecks;
        std::lock_guard lock(mutex);
        return hotkeyWhy;
    }
    void setHotkeyMissing(std::string why) {
        std::lock_guard lock(mutex);
        hotkeyWhy = std::move(why);
    }
    bool isAccessibilityTrusted() override {
        ++trustChecks;
        return trusted.load();
    }
    std::string accessibilityMissing() override { return trusted.load() ? std::string() : missing; }
    std::optional<bool> accessibilityEnabled() override {
        if (!hasBus) return std::nullopt;
        return enabled.load();
    }
    bool setAccessibilityEnabled(bool on) override {
        ++enableRequests;
        if (!hasBus) return false;
        enabled = on;
        if (on && trustFollowsSwitch) trusted = true;
        return true;
    }

    std::atomic<int> micStatus{0};
    std::optional<std::string> noSoundServer;  // set before use
    std::optional<std::string> noMicrophone;   // set before use
    std::mutex mutex;
    std::string hotkeyWhy;  // empty: the hotkey and paste can work
    std::atomic<int> hotkeyChecks{0};
    std::atomic<bool> trusted{false};
    std::atomic<bool> enabled{false};
    bool hasBus = true;
    bool trustFollowsSwitch = false;  // turning the switch on makes the process trusted
    std::string missing = "the accessibility switch is off";
    std::atomic<int> microphoneChecks{0};
    std::atomic<int> trustChecks{0};
    std::atomic<int> enableRequests{0};
};

}  // namespace vocalet
