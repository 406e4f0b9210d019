#pragma once
// Extra buttons (4 and above) of mice and game pads as an alternative hotkey. Two
// modes: assignment reports the next extra-button event of any device once;
// monitoring reports presses and releases of the one assigned button of the one
// assigned device. Events are never consumed. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "platform/button_devices.h"

namespace vocalet {

class DeviceButtonManager final {
public:
    // `devices` is opened and closed as the modes change; reactions are posted to
    // `queue`, which must outlive the manager.
    explicit DeviceButtonManager(std::unique_ptr<ButtonDevices> devices, MainQueue& queue = mainQueue());
    ~DeviceButtonManager();
    DeviceButtonManager(const DeviceButtonManager&) = delete;
    DeviceButtonManager& operator=(const DeviceButtonManager&) = delete;

    std::function<void()> onButtonDown;
    std::function<void()> onButtonUp;
    // vendor ID, product ID, button number, product name
    std::function<void(long long, long long, long long, const std::string&)> onButtonAssigned;

    long long assignedVendorID = 0;
    long long assignedProductID = 0;
    long long assignedButton = 0;
    bool isAssigning = false;
    bool isMonitoring = false;

    // Opens the devices (not exclusively). A failure logs
    // "DeviceButtonManager: failed to open HID manager (result: <reason>)", leaves them
    // closed and returns the reason.
    std::optional<std::string> open();
    // Clears both modes and closes the devices.
    void stop();
    void stopMonitoring() { stop(); }
    // Clears assignment only, and closes the devices.
    void stopAssigning();

    bool isOpen() const { return devices_ && devices_->isOpen(); }

private:
    void closeDevices();
    void deliver(long long button, const std::string& product, long long vendor, long long productID,
                 long long value);

    std::unique_ptr<ButtonDevices> devices_;
    MainQueue& queue_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
