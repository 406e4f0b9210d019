#pragma once
// The General settings page: start at login, the dictation trigger (a keyboard
// hotkey captured from the keyboard, or a device button), sound feedback, the
// clipboard and history clean-up, text post-processing and transcription quality.
// Every control reads and writes the settings store at once. Main thread only.
//
// Capturing a new hotkey goes through the global keyboard hook: its grab keeps the
// current hotkey from ever reaching our own window. While a capture runs, the hook
// posts every raw key event here (through HotkeyManager's capture), and a press
// counts only while the settings window is the active window. When the hook is not
// running (the stored key cannot be grabbed), the window's own key events serve the
// capture instead, and the new key starts the hook. The capture, and a
// device-button assignment, end when the page is left or the window hidden.
#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "platform/keyboard_hook.h"

namespace vocalet {

class HotkeyManager;

class GeneralPageModel {
public:
    // `hotkeys` may be null (no keyboard hook on this system): a capture then finds
    // no key and ends only by a second click.
    GeneralPageModel(SettingsStore& store, HotkeyManager* hotkeys);
    ~GeneralPageModel();
    GeneralPageModel(const GeneralPageModel&) = delete;
    GeneralPageModel& operator=(const GeneralPageModel&) = delete;

    struct RetentionItem {
        std::string title;
        int days;
    };
    static const std::vector<RetentionItem>& retentionItems();
    struct SpellingItem {
        std::string title;
        std::string value;
    };
    static const std::vector<SpellingItem>& spellingItems();

    struct View {
        bool launchAtLogin = false;
        // Trigger
        bool keyboardTabOn = false;
        bool deviceTabOn = false;
        bool showKeyboardBlock = false;  // else the device panel
        std::string captureButtonText;   // "Press a key…" or the hotkey's name
        bool capturing = false;          // ivory border
        std::string captureCaption;      // "Press Escape to cancel" / "Click to change" / why the key cannot be used
        bool hotkeyUnusable = false;     // the stored key cannot be the hotkey here (the caption says so, in red)
        std::string deviceName;          // the button's name or "No button assigned"
        std::string deviceDetail;        // "Works with …", or why the devices could not be read
        bool deviceDetailIsError = false;
        std::string assignButtonText;    // "Listening…" / "Assign button"
        std::string triggerHint;
        // Feedback and privacy
        bool soundEffects = false;
        bool clearClipboard = false;
        bool autoDeleteTranscripts = false;
        std::string autoDeleteDescription;
        bool showRetention = false;
        int retentionIndex = -1;         // item of retentionItems(); -1 when none matches
        // Post-processing and quality
        bool removeFillers = false;
        bool contextAwareFormatting = false;
        int spellingIndex = 0;
        bool grammarCorrection = false;
        bool singlePassTranscription = false;
    };
    View view() const;

    // ---- Intents
    void setLaunchAtLogin(bool on) { store_.setLaunchAtLogin(on); }
    void setSoundEffects(bool on) { store_.setSoundEffects(on); }
    void setClearClipboard(bool on) { store_.setClearClipboard(on); }
    void setAutoDeleteTranscripts(bool on) { store_.setAutoDeleteTranscripts(on); }
    void chooseRetention(int itemIndex);
    void setRemoveFillers(bool on) { store_.setRemoveFillers(on); }
    void setContextAwareFormatting(bool on) { store_.setContextAwareFormatting(on); }
    void chooseSpelling(int itemIndex);
    void setGrammarCorrection(bool on) { store_.setGrammarCorrection(on); }
    void setSinglePassTranscription(bool on) { store_.setSinglePassTranscription(on); }
    // The tabs: "keyboard" or "device", written and persisted (also when unchanged).
    void setInputMethod(const std::string& method);
    // The capture button: toggles isRecordingHotkey.
    void toggleHotkeyCapture();
    // The assign button: toggles isListeningDevice.
    void toggleDeviceListening();
    // Empties the history, tells the application, and has the store announce it.
    void clearAllHistory();

    // ---- Capture
    // The settings window tells whether it is the active window.
    void setWindowActive(bool active) { windowActive_ = active; }
    bool windowActive() const { return windowActive_; }
    // Whether the keyboard hook took the capture (the "monitor token").
    bool captureInstalled() const { return captureInstalled_; }
    // A capture runs without the hook (it is not running, as when the stored key
    // cannot be grabbed): the settings window hands its own key events in, through
    // handleCaptureKey, while it is the active window.
    bool captureNeedsWindowKeys() const { return store_.isRecordingHotkey() && !captureInstalled_; }
    // One raw key event of the capture. Returns true when the key is consumed
    // (Escape, a modifier), false when it passes on.
    bool handleCaptureKey(const RawKeyEvent& event);
    // Ends a running capture and device listening: the page goes away or the window
    // is hidden. Also run by the destructor.
    void pageLeft();

private:
    void updateHotkeyMonitor(bool capturing);

    SettingsStore& store_;
    HotkeyManager* hotkeys_;
    bool windowActive_ = true;
    bool captureInstalled_ = false;
    bool lastRecordingHotkey_ = false;
    SettingsStore::Subscription subscription_;
};

}  // namespace vocalet
