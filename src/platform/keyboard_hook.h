#pragma once
// Sees every key press and release of the desktop session and keeps one key's own
// events from reaching other applications.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

struct RawKeyEvent {
    uint16_t keyCode = 0;    // Linux (evdev) key code
    bool down = false;       // press (true) or release (false)
    bool repeat = false;     // an auto-repeated press
};

class KeyboardHook {
public:
    // Runs on the hook's own thread, once per event, in order; it must return at once.
    using Handler = std::function<void(const RawKeyEvent&)>;

    virtual ~KeyboardHook() = default;

    // Starts observing all keys and consuming `consumedKey` (its presses, repeats and
    // releases). Returns the reason when the hook cannot run (no display, missing
    // extension); then nothing is observed. A second start replaces the first.
    virtual std::optional<std::string> start(uint16_t consumedKey, Handler handler) = 0;
    // Stops observing and releases the key; no handler call follows its return.
    // Harmless when not started.
    virtual void stop() = 0;

    // The keyboard's locks (Caps Lock, Num Lock, …) as the user last set them, in the
    // hook's own encoding; none where the hook cannot tell.
    virtual std::optional<unsigned> locks() { return std::nullopt; }
    // Sets the locks back to `locks` (a value of locks()) now, and has the next start
    // keep them against its consumed key from the outset: a lock key that has just
    // been chosen as that key toggled its lock with the press that chose it, and its
    // release may still come.
    virtual void restoreLocks(unsigned locks) { (void)locks; }
};

// The hook on the X server named by DISPLAY: XInput2 raw key events observe the
// keys, a passive key grab consumes the hotkey.
std::unique_ptr<KeyboardHook> makeX11KeyboardHook();

}  // namespace vocalet
