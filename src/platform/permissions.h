#pragma once
// The two things the desktop must allow before dictation works: recording from a
// microphone, and the global hotkey with pasting and reading fields (the display's
// input extensions and the accessibility service). Start-up and the first-run
// window ask the same questions through this one interface.
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

class Accessibility;

class Permissions {
public:
    // Microphone status values, as the rest of the application reads them.
    static constexpr int microphoneNotDetermined = 0;
    static constexpr int microphoneDenied = 2;
    static constexpr int microphoneAuthorized = 3;

    virtual ~Permissions() = default;

    // 3 when the sound server answers, has a microphone (a source that is not the
    // monitor of an output) and a capture stream on `preferredSource` (else the
    // default microphone) opens; 2 when the server refuses this client; 0 otherwise.
    // Blocks for about a second at most; call it off the main thread where that matters.
    virtual int microphoneStatus(const std::string& preferredSource = {}) = 0;

    // Why the microphone cannot work because the sound server itself cannot be
    // reached (not running, refusing the connection, not answering); none when it
    // answers. Blocks for about a second at most.
    virtual std::optional<std::string> soundServerMissing() = 0;

    // Why the sound server, which answers, offers nothing to record from: only the
    // monitors of its outputs, or no source at all. None when it has a microphone or
    // cannot be reached. Blocks for about a second at most.
    virtual std::optional<std::string> microphoneMissing() = 0;

    // Why the hotkey and the paste cannot work; empty when they can. They need an
    // X display with the XInput 2 and XTest extensions and nothing else: the
    // accessibility switch plays no part in them.
    virtual std::string hotkeyMissing() = 0;

    // True when reading other applications' fields can work as well (the focused
    // field's kind, the character before the caret, the front window's words, the
    // edits after a paste): an X display as above, the session's accessibility
    // switch (org.a11y.Status IsEnabled) turned on and an accessibility registry
    // that answers.
    virtual bool isAccessibilityTrusted() = 0;
    // Which part of that is missing, for a log line; empty when trusted.
    virtual std::string accessibilityMissing() = 0;

    // The session's accessibility switch; none when there is no accessibility bus.
    virtual std::optional<bool> accessibilityEnabled() = 0;
    // Turns the switch on or off, as the desktop's accessibility settings do; false
    // (with one log line) when there is no bus to tell.
    virtual bool setAccessibilityEnabled(bool enabled) = 0;
};

// The desktop session's answers: PulseAudio, the X display and the accessibility bus.
std::shared_ptr<Permissions> makeSystemPermissions(std::shared_ptr<Accessibility> accessibility);

}  // namespace vocalet
