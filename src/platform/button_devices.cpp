#include "platform/button_devices.h"

#include <array>
#include <cctype>
#include <sstream>

namespace vocalet {
namespace {

// How the kernel's HID input layer numbers buttons (drivers/hid/hid-input.c): HID
// button n of a mouse is BTN_MOUSE + n - 1; of a game pad BTN_GAMEPAD + n - 1 for
// the first sixteen, then BTN_TRIGGER_HAPPY onwards.
struct ButtonRange {
    ButtonDeviceKind kind;
    int firstButton;
    uint16_t firstCode;
    int count;
};
constexpr std::array<ButtonRange, 3> kButtonRanges{{
    {ButtonDeviceKind::mouse, 1, 0x110, 16},    // BTN_LEFT, RIGHT, MIDDLE, SIDE, EXTRA, FORWARD, BACK, TASK, ...
    {ButtonDeviceKind::gamePad, 1, 0x130, 16},  // BTN_SOUTH, EAST, C, NORTH, WEST, Z, TL, TR, TL2, TR2, ...
    {ButtonDeviceKind::gamePad, 17, 0x2c0, 40}, // BTN_TRIGGER_HAPPY1 ... 40
}};

}  // namespace

ButtonDeviceKind classifyInputDevice(const InputCapabilities& caps) {
    if (caps.keyboardKeys) return ButtonDeviceKind::other;
    if (caps.gamePadButtons) return ButtonDeviceKind::gamePad;
    if (caps.relativeXY && caps.mouseButtons) return ButtonDeviceKind::mouse;
    return ButtonDeviceKind::other;
}

std::vector<uint64_t> parseCapabilityBitmap(const std::string& text) {
    std::vector<uint64_t> words;  // most significant first, as written
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        uint64_t v = 0;
        for (char c : word) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
            v = (v << 4) | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                            : std::tolower(c) - 'a' + 10);
        }
        words.push_back(v);
    }
    return {words.rbegin(), words.rend()};  // least significant first
}

bool bitmapHas(std::span<const uint64_t> bitmap, unsigned bit) {
    // sysfs writes words of the kernel's long size: 64 bits on the platforms we run on.
    size_t index = bit / 64;
    return index < bitmap.size() && (bitmap[index] >> (bit % 64)) & 1u;
}

int hidButtonForEvdevCode(ButtonDeviceKind kind, uint16_t code) {
    for (const auto& r : kButtonRanges)
        if (r.kind == kind && code >= r.firstCode && code < r.firstCode + r.count)
            return r.firstButton + (code - r.firstCode);
    return 0;
}

uint16_t evdevCodeForHidButton(ButtonDeviceKind kind, int button) {
    for (const auto& r : kButtonRanges)
        if (r.kind == kind && button >= r.firstButton && button < r.firstButton + r.count)
            return static_cast<uint16_t>(r.firstCode + (button - r.firstButton));
    return 0;
}

}  // namespace vocalet
