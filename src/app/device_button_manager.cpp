#include "app/device_button_manager.h"

#include "base/log.h"

namespace vocalet {

DeviceButtonManager::DeviceButtonManager(std::unique_ptr<ButtonDevices> devices, MainQueue& queue)
    : devices_(std::move(devices)), queue_(queue) {}

DeviceButtonManager::~DeviceButtonManager() { closeDevices(); }

std::optional<std::string> DeviceButtonManager::open() {
    if (!devices_) return std::string("no input devices on this system");
    std::weak_ptr<int> alive = lifetime_;
    // Runs on the reader's thread; the devices are closed (joining it) before this
    // manager goes, so `this` stays valid there. Everything else happens on the main queue.
    auto handler = [this, alive](const ButtonInputValue& v) {
        // Primary, secondary and middle buttons (1 to 3) never count.
        if (v.usagePage != kHidButtonUsagePage || v.usage < 4) return;
        long long vendor = v.device.vendorID.value_or(0);
        long long product = v.device.productID.value_or(0);
        std::string name = v.device.product.value_or("Unknown");
        long long button = v.usage, value = v.value;
        queue_.post([this, alive, button, name, vendor, product, value] {
            if (alive.expired()) return;
            deliver(button, name, vendor, product, value);
        });
    };
    auto failure = devices_->open(std::move(handler));
    if (failure) logLine("DeviceButtonManager", "failed to open HID manager (result: " + *failure + ")");
    return failure;
}

void DeviceButtonManager::deliver(long long button, const std::string& product, long long vendor,
                                  long long productID, long long value) {
    if (isAssigning) {
        logLine("DeviceButtonManager", "assigned button " + std::to_string(button) + " on " + product);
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
    isAssigning = false;
    isMonitoring = false;
    closeDevices();
}

void DeviceButtonManager::stopAssigning() {
    isAssigning = false;
    closeDevices();
}

void DeviceButtonManager::closeDevices() {
    if (devices_) devices_->close();
}

}  // namespace vocalet
