#include "app/hotkey_filter.h"

#include "app/key_codes.h"

namespace vocalet {

HotkeyFilter::Decision HotkeyFilter::handle(const HotkeyInput& event) {
    const bool isKey = event.kind != HotkeyInput::Kind::pointer;
    if (isKey && event.keyCode == targetKey_) {
        const bool down = event.kind == HotkeyInput::Kind::keyDown;
        const bool wasPressed = pressed_;
        pressed_ = down;
        if (down && !wasPressed) return {Action::drop, Callback::keyDown, event.modifiers};
        if (down) return {Action::drop, Callback::none, event.modifiers};  // repeat
        if (wasPressed) return {Action::drop, Callback::keyUp, event.modifiers};
        return {Action::pass, Callback::none, event.modifiers};  // release never seen pressed
    }
    // Changes of the other modifier keys pass untouched, also while the hotkey is held.
    if (isKey && isModifierKey(event.keyCode)) return {Action::pass, Callback::none, event.modifiers};
    // Keystrokes, clicks and scrolls made during a hold lose the hotkey's modifier.
    uint32_t modifiers = pressed_ ? (event.modifiers & ~targetModifier_) : event.modifiers;
    return {Action::pass, Callback::none, modifiers};
}

}  // namespace vocalet
