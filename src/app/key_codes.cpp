/*
 * Keeps one constant table of the supported hotkey keys and answers lookups in it from either
 * side, the stored macOS code or the Linux code. Both lookups scan the rows in order and return a
 * copy of the match, so stored code 61 gives the Right Alt row with Linux code 100.
 */
#include "app/key_codes.h"

#include <array>

namespace vocalet {
namespace {

// evdev codes from linux/input-event-codes.h.
constexpr std::array<HotkeyKey, 10> kKeys{{
    {61, "Right Alt", 100, kModifierAlt},         // KEY_RIGHTALT
    {58, "Left Alt", 56, kModifierAlt},           // KEY_LEFTALT
    {60, "Right Shift", 54, kModifierShift},      // KEY_RIGHTSHIFT
    {56, "Left Shift", 42, kModifierShift},       // KEY_LEFTSHIFT
    {62, "Right Control", 97, kModifierControl},  // KEY_RIGHTCTRL
    {59, "Left Control", 29, kModifierControl},   // KEY_LEFTCTRL
    {54, "Right Super", 126, kModifierSuper},     // KEY_RIGHTMETA
    {55, "Left Super", 125, kModifierSuper},      // KEY_LEFTMETA
    {63, "Fn", 464, kModifierNone},               // KEY_FN
    {57, "Caps Lock", 58, kModifierCapsLock},     // KEY_CAPSLOCK
}};

}  // namespace

std::span<const HotkeyKey> hotkeyKeys() { return kKeys; }

std::optional<HotkeyKey> hotkeyKeyForMacCode(uint16_t macKeyCode) {
    for (const auto& k : kKeys)
        if (k.macKeyCode == macKeyCode) return k;
    return std::nullopt;
}

std::optional<HotkeyKey> hotkeyKeyForEvdevCode(uint16_t evdevCode) {
    for (const auto& k : kKeys)
        if (k.evdevCode == evdevCode) return k;
    return std::nullopt;
}

// Membership in the table decides, not the mask, so Fn (464) counts as a modifier key although its
// mask is 0.
bool isModifierKey(uint16_t evdevCode) { return hotkeyKeyForEvdevCode(evdevCode).has_value(); }

}  // namespace vocalet
