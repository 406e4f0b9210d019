#pragma once
// Extra buttons (4 and above) of mice and game pads as an alternative hotkey. Two
// modes: assignment reports the next extra-button event of any device once;
// monitoring reports presses and releases of the one assigned button of the one
// assigned device. Events are never consumed. An armed button whose devices cannot
// be read (the user is not yet in the "input" group) is opened again every 2 s until
// they can. Main thread only.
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

    // Every open's outcome: the reason when the devices could not be opened, none once
    // they are (also when the re-open poll succeeds).
    std::function<void(const std::optional<std::string>&)> onOpenResult;

    static constexpr double kReopenPollSeconds = 2.0;

    long long assignedVendorID = 0;
    long long assignedProductID = 0;
    long long assignedButton = 0;
    bool isAssigning = false;
    bool isMonitoring = false;

    // Opens the devices (not exclusively). A failure logs
    // "DeviceButtonManager: failed to open HID manager (result: <reason>)", leaves them
    // closed and returns the reason; while monitoring, the poll then tries again.
    std::optional<std::string> open();
    // Clears both modes and closes the devices.
    void stop();
    void stopMonitoring() { stop(); }
    // Clears assignment only, and closes the devices (ending a re-open poll).
    void stopAssigning();

    bool isOpen() const { return devices_ && devices_->isOpen(); }
    // The re-open poll of an armed button is running.
    bool isWaitingForAccess() const { return reopenTimer_.valid() && !reopenTimer_.cancelled(); }

private:
    ButtonDevices::Handler makeHandler();
    void startReopenPoll();
    void reopenTick();
    void closeDevices();
    void deliver(long long button, const std::string& product, long long vendor, long long productID,
                 long long value);

    std::unique_ptr<ButtonDevices> devices_;
    MainQueue& queue_;
    TimerHandle reopenTimer_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
