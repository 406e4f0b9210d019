#pragma once
// The hotkey's decisions for every key and pointer event of the session: which
// events start and end a press, which are consumed, and which lose the hotkey's
// modifier while it is held. Pure logic: the keyboard hook feeds it and applies
// what the platform allows.
#include <cstdint>

namespace vocalet {

struct HotkeyInput {
    enum class Kind {
        keyDown,  // a key went down (also an auto-repeat of a held key)
        keyUp,    // a key went up
        pointer,  // a click, button release or scroll
    };
    Kind kind = Kind::keyDown;
    uint16_t keyCode = 0;    // Linux (evdev) key code; unused for pointer events
    uint32_t modifiers = 0;  // modifier mask carried by the event (ModifierMask bits)
};

class HotkeyFilter {
public:
    enum class Action { pass, drop };
    enum class Callback { none, keyDown, keyUp };
    struct Decision {
        Action action = Action::pass;
        Callback callback = Callback::none;
        uint32_t modifiers = 0;  // the event's modifiers as they should leave the filter

        bool operator==(const Decision&) const = default;
    };

    // targetKey: the hotkey's Linux key code; targetModifier: its modifier family mask.
    HotkeyFilter(uint16_t targetKey = 0, uint32_t targetModifier = 0)
        : targetKey_(targetKey), targetModifier_(targetModifier) {}

    // Takes effect for the next event; the press state is kept.
    void setTarget(uint16_t targetKey, uint32_t targetModifier) {
        targetKey_ = targetKey;
        targetModifier_ = targetModifier;
    }

    // The press state follows the target key's own down and up events, never the
    // modifier mask: the other key of the pair (Left Alt for Right Alt) sets the same
    // modifier, and a mask test would miss the release while that key is held.
    Decision handle(const HotkeyInput& event);

    bool pressed() const { return pressed_; }
    void reset() { pressed_ = false; }

private:
    uint16_t targetKey_;
    uint32_t targetModifier_;
    bool pressed_ = false;
};

}  // namespace vocalet
