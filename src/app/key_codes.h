#pragma once
// The hotkey is stored as a macOS virtual key code (the settings keep that form);
// this table maps each supported key to its Linux input code and its modifier family.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vocalet {

// Modifier families, as X11 modifier mask bits (Shift, Lock, Control, Mod1, Mod4).
// The Fn key has no X11 modifier: its mask is 0.
enum ModifierMask : uint32_t {
    kModifierNone = 0,
    kModifierShift = 0x01,
    kModifierCapsLock = 0x02,
    kModifierControl = 0x04,
    kModifierAlt = 0x08,
    kModifierSuper = 0x40,
};

struct HotkeyKey {
    uint16_t macKeyCode;     // the stored value ("hotkeyKeyCode")
    std::string_view name;   // Linux name of the key
    uint16_t evdevCode;      // linux/input-event-codes.h; the X11 keycode is this + 8
    uint32_t modifierMask;   // the modifier family the key sets
};

// Every key the hotkey can be: the eight side-specific modifiers, Fn and Caps Lock.
std::span<const HotkeyKey> hotkeyKeys();

// Lookups by the stored code and by the Linux code; none for keys outside the table.
std::optional<HotkeyKey> hotkeyKeyForMacCode(uint16_t macKeyCode);
std::optional<HotkeyKey> hotkeyKeyForEvdevCode(uint16_t evdevCode);

// Whether a Linux key is one of the modifier keys of the table (their changes
// pass through the hotkey filter untouched).
bool isModifierKey(uint16_t evdevCode);

// The macOS default hotkey, Right Option, which is Right Alt here.
inline constexpr uint16_t kDefaultHotkeyKeyCode = 61;

}  // namespace vocalet
