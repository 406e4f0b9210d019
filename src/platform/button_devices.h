#pragma once
// Button presses of the connected mice and game pads, reported as HID button
// values (usage page 9, usage = button number). Keyboards are never opened and no
// device is grabbed: other applications still receive every event.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalet {

inline constexpr uint32_t kHidButtonUsagePage = 9;

struct ButtonDeviceInfo {
    std::optional<long long> vendorID;   // none when the device does not tell
    std::optional<long long> productID;
    std::optional<std::string> product;  // product name
};

struct ButtonInputValue {
    uint32_t usagePage = kHidButtonUsagePage;
    uint32_t usage = 0;   // button number, 1 = primary
    long long value = 0;  // 1 pressed, 0 released
    ButtonDeviceInfo device;
};

class ButtonDevices {
public:
    // Runs on the reader's own thread, once per value; it must return at once.
    using Handler = std::function<void(const ButtonInputValue&)>;

    virtual ~ButtonDevices() = default;
    // Starts reading every matching device, present and future. Returns the reason
    // when nothing can be read; then the devices stay closed.
    virtual std::optional<std::string> open(Handler handler) = 0;
    // Stops reading; no handler call follows its return. Harmless when closed.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

// Mice and game pads through evdev, found and followed through udev.
std::unique_ptr<ButtonDevices> makeEvdevButtonDevices();

// ---- Device kinds and button numbers (shared by the evdev reader and its tests)

enum class ButtonDeviceKind { mouse, gamePad, other };

// What a device node can report, from the kernel's capability bitmaps.
struct InputCapabilities {
    bool relativeXY = false;      // REL_X and REL_Y
    bool mouseButtons = false;    // BTN_LEFT
    bool gamePadButtons = false;  // BTN_SOUTH (BTN_GAMEPAD)
    bool keyboardKeys = false;    // the keys every keyboard has (Esc, digits, letters)
};

// A keyboard is never a mouse or game pad, whatever else it reports.
ButtonDeviceKind classifyInputDevice(const InputCapabilities& caps);

// Parses a sysfs capability bitmap ("120013" or "ffff 0 ... 7"): hexadecimal words,
// most significant first. Returns the words least significant first; empty when malformed.
std::vector<uint64_t> parseCapabilityBitmap(const std::string& text);
bool bitmapHas(std::span<const uint64_t> bitmap, unsigned bit);

// The HID button number of an evdev button code on a device of the given kind, and
// back; 0 when the code or number has no counterpart.
int hidButtonForEvdevCode(ButtonDeviceKind kind, uint16_t code);
uint16_t evdevCodeForHidButton(ButtonDeviceKind kind, int button);

}  // namespace vocalet
