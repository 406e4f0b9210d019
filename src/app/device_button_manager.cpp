/*
 * Opens the button devices, filters their events on the reader's thread and acts on them on the
 * main queue, where all the mode flags are read. A failed open while monitoring starts a timer
 * that retries until it succeeds or monitoring ends. Callers set a mode and its assigned ids
 * before open(), since the flags decide whether a failure is retried and what an event does.
 */
#include "app/device_button_manager.h"

#include "base/log.h"

namespace vocalet {

DeviceButtonManager::DeviceButtonManager(std::unique_ptr<ButtonDevices> devices, MainQueue& queue)
    : devices_(std::move(devices)), queue_(queue) {}

DeviceButtonManager::~DeviceButtonManager() {
    // The timer goes first so that no tick can reopen devices that are being closed.
    reopenTimer_.cancel();
    closeDevices();
}

std::optional<std::string> DeviceButtonManager::open() {
    // An explicit open replaces a running poll; a new one starts below only if this attempt fails
    // while monitoring.
    reopenTimer_.cancel();
    if (!devices_) {
        std::optional<std::string> none("no input devices on this system");
        if (onOpenResult) onOpenResult(none);
        return none;
    }
    auto failure = devices_->open(makeHandler());
    if (failure) {
        logLine("DeviceButtonManager", "failed to open HID manager (result: " + *failure + ")");
        if (isMonitoring) startReopenPoll();
    }
    if (onOpenResult) onOpenResult(failure);
    return failure;
}

void DeviceButtonManager::startReopenPoll() {
    logLine("DeviceButtonManager",
            "waiting for read access to the input devices, trying again every 2 s (membership of the \"input\" "
            "group counts from the next login)");
    std::weak_ptr<int> alive = lifetime_;
    reopenTimer_ = queue_.repeatEvery(kReopenPollSeconds, [this, alive] {
        if (!alive.expired()) reopenTick();
    });
}

void DeviceButtonManager::reopenTick() {
    // The flag is public and can be cleared without stop(), so the tick checks it and ends the
    // poll itself.
    if (!isMonitoring) {
        reopenTimer_.cancel();
        return;
    }
    if (devices_->open(makeHandler())) return;  // still unreadable: quietly, until the next tick
    reopenTimer_.cancel();
    logLine("DeviceButtonManager", "input devices readable, button " + std::to_string(assignedButton) + " armed");
    if (onOpenResult) onOpenResult(std::nullopt);
}

ButtonDevices::Handler DeviceButtonManager::makeHandler() {
    std::weak_ptr<int> alive = lifetime_;
    // Runs on the reader's thread; the devices are closed (joining it) before this
    // manager goes, so `this` stays valid there. Everything else happens on the main queue.
    return [this, alive](const ButtonInputValue& v) {
        // Primary, secondary and middle buttons (1 to 3) never count.
        if (v.usagePage != kHidButtonUsagePage || v.usage < 4) return;
        // Missing ids become 0 here, and deliver compares them in that form.
        long long vendor = v.device.vendorID.value_or(0);
        long long product = v.device.productID.value_or(0);
        std::string name = v.device.product.value_or("Unknown");
        long long button = v.usage, value = v.value;
        // Captures copies, because the task runs after the handler has returned. Tasks still
        // queued when the manager is destroyed find the lifetime token expired and do nothing.
        queue_.post([this, alive, button, name, vendor, product, value] {
            if (alive.expired()) return;
            deliver(button, name, vendor, product, value);
        });
    };
}

void DeviceButtonManager::deliver(long long button, const std::string& product, long long vendor,
                                  long long productID, long long value) {
    if (isAssigning) {
        logLine("DeviceButtonManager", "assigned button " + std::to_string(button) + " on " + product);
        // Cleared before the callback, so events already queued are not reported as a second
        // assignment, and the callback may set a new mode and open the devices again.
        isAssigning = false;
        closeDevices();
        if (onButtonAssigned) onButtonAssigned(vendor, productID, button, product);
    } else if (isMonitoring && vendor == assignedVendorID && productID == assignedProductID &&
               button == assignedButton) {
        auto& callback = value >= 1 ? onButtonDown : onButtonUp;
        if (callback) callback();
    }
}

void DeviceButtonManager::stop() {
    reopenTimer_.cancel();
    isAssigning = false;
    isMonitoring = false;
    closeDevices();
}

void DeviceButtonManager::stopAssigning() {
    // isMonitoring is kept, but the devices are closed; presses arrive again only after another
    // open().
    reopenTimer_.cancel();
    isAssigning = false;
    closeDevices();
}

void DeviceButtonManager::closeDevices() {
    if (devices_) devices_->close();
}

}  // namespace vocalet
