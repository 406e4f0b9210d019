// Mice and game pads through evdev. Device nodes are found through udev (present
// ones by enumeration, new ones through its monitor) and classified from the
// kernel's capability bitmaps in sysfs before anything is opened, so keyboards are
// never opened. Nodes are read without a grab (EVIOCGRAB is never used).
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/button_devices.h"

namespace vocalet {
namespace {

// Reports button presses and releases from mice and game pads to a handler. Opening starts a udev
// monitor, scans the input devices already present, and then starts one reader thread that polls a
// wake-up pipe, the monitor and every open device. The reader adds and drops devices as they come
// and go, and turns kernel key events into HID button values. The device table has no lock: the
// opening thread fills it before the reader starts, and closing joins the reader before clearing
// it.
constexpr const char* kLogPrefix = "EvdevButtonDevices";

// A missing attribute comes back as null, from which a std::string must not be built, so it
// becomes empty text.
std::string sysattr(udev_device* device, const char* name) {
    const char* v = udev_device_get_sysattr_value(device, name);
    return v ? v : "";
}

// Capabilities of an event node, read from its parent input device in sysfs.
InputCapabilities capabilitiesOf(udev_device* eventNode) {
    InputCapabilities caps;
    // The parent belongs to eventNode and takes no unref of its own. Without one, the default
    // capabilities are returned.
    udev_device* input = udev_device_get_parent_with_subsystem_devtype(eventNode, "input", nullptr);
    if (!input) return caps;
    auto rel = parseCapabilityBitmap(sysattr(input, "capabilities/rel"));
    auto key = parseCapabilityBitmap(sysattr(input, "capabilities/key"));
    caps.relativeXY = bitmapHas(rel, REL_X) && bitmapHas(rel, REL_Y);
    caps.mouseButtons = bitmapHas(key, BTN_LEFT);
    caps.gamePadButtons = bitmapHas(key, BTN_SOUTH);
    // The test udev uses for ID_INPUT_KEYBOARD: Esc, the digits and Q to D... all present.
    bool keyboard = true;
    // KEY_ESC is 1 and KEY_D is 32, so all 32 codes in a row must be present. One gap is enough to
    // say no, which keeps a device with just a few keys from counting as a keyboard.
    for (unsigned k = KEY_ESC; k <= KEY_D; ++k) keyboard = keyboard && bitmapHas(key, k);
    caps.keyboardKeys = keyboard;
    return caps;
}

// Has no destructor, so a moved-from or copied value going out of scope closes nothing. Whoever
// takes an entry out of the table must call release() on it first.
struct OpenDevice {
    int fd = -1;
    libevdev* evdev = nullptr;
    ButtonDeviceKind kind = ButtonDeviceKind::other;
    ButtonDeviceInfo info;
};

// The handler is called on the reader thread. It must not call close() or open(), since both join
// that thread.
class EvdevButtonDevices final : public ButtonDevices {
public:
    ~EvdevButtonDevices() override { close(); }

    std::optional<std::string> open(Handler handler) override {
        close();
        udev_ = udev_new();
        if (!udev_) return std::string("udev is not available");
        // The monitor listens before the scan begins, so a device plugged in during the scan waits
        // in its queue instead of being missed. If the scan finds it too, add() skips the second
        // sighting. The "udev" source delivers events after the udev rules have run.
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_) {
            // The filter has to be in place before receiving is enabled.
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr);
            if (udev_monitor_enable_receiving(monitor_) < 0) {
                udev_monitor_unref(monitor_);
                monitor_ = nullptr;
            }
        }
        if (!monitor_) logLine(kLogPrefix, "udev monitor unavailable; devices connected later are not seen");

        std::optional<std::string> denied;
        size_t matching = 0;
        udev_enumerate* e = udev_enumerate_new(udev_);
        udev_enumerate_add_match_subsystem(e, "input");
        udev_enumerate_add_match_sysname(e, "event*");
        udev_enumerate_scan_devices(e);
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (!d) continue;
            auto result = add(d);
            // Counts devices of a wanted kind whether or not they could be opened, for the
            // decision after the scan.
            if (result != AddResult::skipped) ++matching;
            if (result == AddResult::denied && !denied)
                denied = std::string("permission denied on ") + udev_device_get_devnode(d) +
                         " — the user needs read access to input devices (the \"input\" group)";
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
        // Denied access is an error only if it leaves nothing to read. With a mouse denied and a
        // pad opened, opening succeeds; with no matching device at all it also succeeds and waits
        // for one to be connected.
        if (matching > 0 && devices_.empty() && denied) {
            close();
            return denied;
        }
        if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            close();
            return std::string("cannot create a wake-up pipe");
        }
        handler_ = std::move(handler);
        open_ = true;
        // Started last: from here on the reader uses devices_, monitor_, wakePipe_ and handler_
        // without a lock.
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    // Also serves as the clean-up for a failed open() and for a second call, so each step copes
    // with members that were never set.
    void close() override {
        if (thread_.joinable()) {
            char byte = 1;
            // The reader sleeps in poll() without a timeout, so it needs this byte to notice the
            // end. The join must come before the descriptors it polls are closed.
            [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
            thread_.join();
        }
        for (auto& [path, device] : devices_) release(device);
        devices_.clear();
        if (monitor_) udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        if (udev_) udev_unref(udev_);
        udev_ = nullptr;
        for (int& fd : wakePipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        handler_ = nullptr;
        open_ = false;
    }

    bool isOpen() const override { return open_; }

private:
    // Tells open() what to count: skipped means not a wanted device or already open, while denied
    // is kept apart from failed so that the user can be told about permissions.
    enum class AddResult { skipped, opened, denied, failed };

    AddResult add(udev_device* d) {
        const char* node = udev_device_get_devnode(d);
        if (!node || devices_.count(node)) return AddResult::skipped;
        auto kind = classifyInputDevice(capabilitiesOf(d));
        if (kind == ButtonDeviceKind::other) return AddResult::skipped;
        int fd = ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // errno is read straight after the failed open, before another call can change it.
        if (fd < 0) return errno == EACCES || errno == EPERM ? AddResult::denied : AddResult::failed;
        OpenDevice device;
        device.fd = fd;
        device.kind = kind;
        // libevdev reads from fd but does not own it, so both this failure path and release()
        // close it themselves.
        if (libevdev_new_from_fd(fd, &device.evdev) < 0) {
            ::close(fd);
            return AddResult::failed;
        }
        // The kernel reports 0 for an unknown vendor or product; the name may be empty.
        device.info.vendorID = libevdev_get_id_vendor(device.evdev);
        device.info.productID = libevdev_get_id_product(device.evdev);
        const char* name = libevdev_get_name(device.evdev);
        if (name && *name) device.info.product = name;
        devices_.emplace(node, std::move(device));
        return AddResult::opened;
    }

    // libevdev goes first because it still refers to the descriptor. The reset leaves fd at -1, so
    // a repeated call does nothing.
    static void release(OpenDevice& device) {
        if (device.evdev) libevdev_free(device.evdev);
        if (device.fd >= 0) ::close(device.fd);
        device = {};
    }

    void run() {
        for (;;) {
            // Rebuilt on every round, because hotplug and lost devices change the table.
            std::vector<pollfd> fds;
            std::vector<std::string> paths;
            fds.push_back({wakePipe_[0], POLLIN, 0});
            if (monitor_) fds.push_back({udev_monitor_get_fd(monitor_), POLLIN, 0});
            // 2 with a monitor, 1 without. With a monitor, fds[3] belongs to paths[1].
            const size_t firstDevice = fds.size();
            for (auto& [path, device] : devices_) {
                fds.push_back({device.fd, POLLIN, 0});
                paths.push_back(path);
            }
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the devices, so nothing more is delivered once closing has begun.
            if (fds[0].revents & POLLIN) return;
            if (monitor_ && (fds[1].revents & POLLIN)) hotplug();
            for (size_t i = firstDevice; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                // Looked up by path because hotplug() may just have erased the entry.
                auto it = devices_.find(paths[i - firstDevice]);
                if (it == devices_.end()) continue;
                // drain() runs first, so events still queued on an unplugged device reach the
                // handler before it is dropped.
                if (!drain(it->second) || (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                    release(it->second);
                    devices_.erase(it);
                }
            }
        }
    }

    void hotplug() {
        // Takes one event per wake-up; if more are queued, the next poll() returns at once.
        udev_device* d = udev_monitor_receive_device(monitor_);
        if (!d) return;
        const char* action = udev_device_get_action(d);
        const char* node = udev_device_get_devnode(d);
        const char* sysname = udev_device_get_sysname(d);
        if (action && node && sysname && std::strncmp(sysname, "event", 5) == 0) {
            if (std::strcmp(action, "add") == 0) {
                add(d);
            } else if (std::strcmp(action, "remove") == 0) {
                auto it = devices_.find(node);
                if (it != devices_.end()) {
                    release(it->second);
                    devices_.erase(it);
                }
            }
        }
        udev_device_unref(d);
    }

    // Reads what the device has; false when it is gone. After a dropped batch
    // (SYN_DROPPED) libevdev replays the lost state in sync mode until -EAGAIN.
    bool drain(OpenDevice& device) {
        input_event ev;
        unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            int rc = libevdev_next_event(device.evdev, flags, &ev);
            if (rc == -EAGAIN) {
                // In normal mode -EAGAIN means the queue is empty; in sync mode it means the
                // replay is done and normal reading resumes.
                if (flags == LIBEVDEV_READ_FLAG_NORMAL) return true;
                flags = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            }
            // An interrupted read keeps the device, and poll() will report it again. Other errors,
            // such as -ENODEV after unplugging, drop it.
            if (rc < 0) return rc == -EINTR;
            // Replayed events pass through the same code below, so a release lost in the dropped
            // batch still reaches the handler.
            if (rc == LIBEVDEV_READ_STATUS_SYNC) flags = LIBEVDEV_READ_FLAG_SYNC;
            if (ev.type != EV_KEY || (ev.value != 0 && ev.value != 1)) continue;  // 2 = auto-repeat
            int button = hidButtonForEvdevCode(device.kind, ev.code);
            if (button <= 0 || !handler_) continue;
            ButtonInputValue value;
            value.usagePage = kHidButtonUsagePage;
            value.usage = static_cast<uint32_t>(button);
            value.value = ev.value;
            value.device = device.info;
            handler_(value);
        }
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    std::map<std::string, OpenDevice> devices_;  // by device node; touched by the reader while open
    int wakePipe_[2] = {-1, -1};
    Handler handler_;
    std::thread thread_;
    bool open_ = false;
};

}  // namespace

std::unique_ptr<ButtonDevices> makeEvdevButtonDevices() { return std::make_unique<EvdevButtonDevices>(); }

}  // namespace vocalet
