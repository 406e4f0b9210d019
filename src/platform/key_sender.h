#pragma once
// Synthetic key presses into the focused application: the paste shortcut.
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

class KeySender {
public:
    virtual ~KeySender() = default;
    // Why this session cannot take synthetic key presses; none when it can.
    virtual std::optional<std::string> unavailableReason() const = 0;
    // The paste shortcut (Control+V on Linux) in two halves: the modifier held
    // with the key pressed (one paste, however long the hold lasts), and the
    // modifier released again. Each returns false when nothing could be posted.
    virtual bool postPasteKeyDown() = 0;
    virtual bool postPasteKeyUp() = 0;
};

// The session's key sender: XTest on the X display. When synthetic keys cannot
// be sent (a Wayland session without X, no display, no XTest extension), the
// sender posts nothing and says why. Main thread only.
std::shared_ptr<KeySender> makeSystemKeySender();

}  // namespace vocalet
