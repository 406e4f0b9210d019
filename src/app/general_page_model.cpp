/*
 * Turns the store's settings into display text and flags, and writes the user's choices back to
 * it. Hotkey capture is driven by the store's flag: the button flips it, the observer set up in
 * the constructor sees the change, and updateHotkeyMonitor starts or ends the capture in the hook.
 * Captured keys return through handleCaptureKey to the store. Leaving the page ends both capture
 * and device listening.
 */
#include "app/general_page_model.h"

#include <fmt/format.h>

#include "app/hotkey_manager.h"
#include "app/key_codes.h"

namespace vocalet {
namespace {

constexpr uint16_t kEvdevEscape = 1;  // KEY_ESC
// Stored key codes use the macOS numbering, where Escape is 53; the event arrives with the evdev
// number 1 and is translated before the store sees it.
constexpr uint16_t kEscapeKeyCode = 53;

// The stored code of a key pressed during capture: Escape and the keys of the hotkey
// table; none for every other key.
std::optional<uint16_t> captureKeyCode(uint16_t evdevCode) {
    if (evdevCode == kEvdevEscape) return kEscapeKeyCode;
    if (auto key = hotkeyKeyForEvdevCode(evdevCode)) return key->macKeyCode;
    return std::nullopt;
}

}  // namespace

GeneralPageModel::GeneralPageModel(SettingsStore& store, HotkeyManager* hotkeys)
    : store_(store), hotkeys_(hotkeys), lastRecordingHotkey_(store.isRecordingHotkey()) {
    // The observer ignores which setting changed and compares the capture flag with its last
    // value, so only a real flip reaches the hook.
    subscription_ = store_.observe([this](const std::string&) {
        bool now = store_.isRecordingHotkey();
        if (now == lastRecordingHotkey_) return;
        // Updated before the hook is touched, so a notification raised from within that call finds
        // no further flip.
        lastRecordingHotkey_ = now;
        updateHotkeyMonitor(now);
    });
}

GeneralPageModel::~GeneralPageModel() {
    // Runs while the subscription is still active, so clearing the flag can end the capture the
    // usual way; only then is the observer, which holds `this`, cancelled.
    pageLeft();
    subscription_.cancel();
}

const std::vector<GeneralPageModel::RetentionItem>& GeneralPageModel::retentionItems() {
    // The position in this list is the index that view reports and chooseRetention accepts: index
    // 2 stores 14 days.
    static const std::vector<RetentionItem> items = {
        {"1 day", 1}, {"7 days", 7}, {"14 days", 14}, {"30 days", 30}, {"90 days", 90}};
    return items;
}

const std::vector<GeneralPageModel::SpellingItem>& GeneralPageModel::spellingItems() {
    static const std::vector<SpellingItem> items = {{"American", "american"}, {"British", "british"}};
    return items;
}

GeneralPageModel::View GeneralPageModel::view() const {
    View v;
    v.launchAtLogin = store_.launchAtLogin();
    const std::string& method = store_.inputMethod();
    v.keyboardTabOn = method == "keyboard";
    v.deviceTabOn = method == "device";
    v.showKeyboardBlock = method == "keyboard";
    v.capturing = store_.isRecordingHotkey();
    v.captureButtonText = v.capturing ? "Press a key…" : store_.hotkeyDisplay();
    v.captureCaption = v.capturing ? "Press Escape to cancel" : "Click to change";
    // Checked only outside capture, so the \"Press Escape to cancel\" caption is not replaced
    // while a key is awaited.
    if (!v.capturing && v.keyboardTabOn && hotkeys_ && !hotkeys_->isRunning()) {
        // The stored key cannot be grabbed on this desktop (or the hook cannot start).
        v.hotkeyUnusable = true;
        v.captureCaption = store_.hotkeyDisplay() + " cannot be used here \u2014 click to choose another key";
    }
    std::string name = store_.deviceButtonName();
    v.deviceName = name.empty() ? "No button assigned" : name;
    // A stored error takes the place of the general hint and is flagged, so the page can show it
    // differently.
    if (const auto& error = store_.deviceButtonError()) {
        v.deviceDetail = *error;
        v.deviceDetailIsError = true;
    } else {
        v.deviceDetail = "Works with Logi, Razer, and other multi-button devices";
    }
    v.assignButtonText = store_.isListeningDevice() ? "Listening…" : "Assign button";
    v.triggerHint = "Quick press to toggle. Hold to speak, release to stop.";
    v.soundEffects = store_.soundEffects();
    v.clearClipboard = store_.clearClipboard();
    v.autoDeleteTranscripts = store_.autoDeleteTranscripts();
    const int days = store_.transcriptRetentionDays();
    // A retention of 1 reads \"1 day\", and 7 reads \"7 days\".
    v.autoDeleteDescription =
        fmt::format("Delete recordings older than {} {} on launch", days, days == 1 ? "day" : "days");
    v.showRetention = v.autoDeleteTranscripts;
    const auto& items = retentionItems();
    // A stored number outside the list, such as 10, matches nothing and leaves retentionIndex at
    // its default.
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].days == days) v.retentionIndex = static_cast<int>(i);
    v.removeFillers = store_.removeFillers();
    v.contextAwareFormatting = store_.contextAwareFormatting();
    // Any value other than \"british\" selects index 0, American.
    v.spellingIndex = store_.spellingVariant() == "british" ? 1 : 0;
    v.grammarCorrection = store_.grammarCorrection();
    v.singlePassTranscription = store_.singlePassTranscription();
    return v;
}

void GeneralPageModel::chooseRetention(int itemIndex) {
    const auto& items = retentionItems();
    // An index outside the list is ignored and the stored retention stays.
    if (itemIndex < 0 || itemIndex >= static_cast<int>(items.size())) return;
    store_.setTranscriptRetentionDays(items[static_cast<size_t>(itemIndex)].days);
}

void GeneralPageModel::chooseSpelling(int itemIndex) {
    const auto& items = spellingItems();
    if (itemIndex < 0 || itemIndex >= static_cast<int>(items.size())) return;
    store_.setSpellingVariant(items[static_cast<size_t>(itemIndex)].value);
}

void GeneralPageModel::setInputMethod(const std::string& method) {
    // Set first, because persistInputMethod takes no argument and works from what the store holds.
    store_.setInputMethod(method);
    store_.persistInputMethod();
}

// Only the flag changes here; the observer does the work on the hook.
void GeneralPageModel::toggleHotkeyCapture() { store_.setIsRecordingHotkey(!store_.isRecordingHotkey()); }

void GeneralPageModel::toggleDeviceListening() {
    bool listen = !store_.isListeningDevice();
    // A new attempt: the reason of an earlier failure no longer applies.
    if (listen && store_.deviceButtonError()) store_.setDeviceButtonError(std::nullopt);
    store_.setIsListeningDevice(listen);
}

void GeneralPageModel::updateHotkeyMonitor(bool capturing) {
    if (capturing) {
        // captureInstalled_ is true only when a hook exists and accepted the callback, so
        // endCapture is called only for a capture that began.
        captureInstalled_ = hotkeys_ && hotkeys_->beginCapture([this](const RawKeyEvent& e) { handleCaptureKey(e); });
    } else if (captureInstalled_) {
        if (hotkeys_) hotkeys_->endCapture();
        captureInstalled_ = false;
    }
}

// The result tells the hook whether the key was consumed: true keeps it from the window, false
// lets it through.
bool GeneralPageModel::handleCaptureKey(const RawKeyEvent& event) {
    auto code = captureKeyCode(event.keyCode);
    if (!code) return false;  // an ordinary key reaches the window as usual
    if (!event.down || event.repeat) return true;  // releases and repeats change nothing
    if (!windowActive_) return false;              // typed into another application
    // The store ends the capture on Escape and takes any other key as the hotkey,
    // restarting the hook with it; the press (Caps Lock's) leaves the locks as they were.
    if (*code != kEscapeKeyCode && store_.isRecordingHotkey() && hotkeys_) hotkeys_->restoreLocksAfterCapture();
    store_.handleHotkeyCapture(*code);
    return true;
}

void GeneralPageModel::pageLeft() {
    if (store_.isRecordingHotkey()) store_.setIsRecordingHotkey(false);
    // Normally the observer has already ended the capture when the flag fell; this covers a
    // capture still installed without that notification.
    if (captureInstalled_) updateHotkeyMonitor(false);
    if (store_.isListeningDevice()) store_.setIsListeningDevice(false);
}

}  // namespace vocalet
