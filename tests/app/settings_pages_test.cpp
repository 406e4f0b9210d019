// The settings pages' models on a real settings store (a temporary user-defaults
// file), with the real crash and analytics clients and a keyboard hook fed by hand.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/analytics.h"
#include "app/audio_page_model.h"
#include "services/crash_reporter.h"
#include "app/dictionary_page_model.h"
#include "app/general_page_model.h"
#include "app/hotkey_manager.h"
#include "app/models_page_model.h"
#include "pipeline/model_manager.h"
#include "base/paths.h"
#include "app/privacy_page_model.h"
#include "services/service_hooks.h"
#include "app/settings_shell_model.h"
#include "app/settings_store.h"
#include "base/main_queue.h"
#include "history/recording_store.h"
#include "platform/fake/fake_url_opener.h"
#include "platform/http_client.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "base/log.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::slurp;
namespace fs = std::filesystem;

// A keyboard hook whose events the test sends on the calling thread.
class ManualKeyboardHook final : public KeyboardHook {
public:
    // A set failure returns before the handler is stored, so send() then reaches nobody. An empty
    // result means success, and consumed records the evdev code the hook was asked to take.
    std::optional<std::string> start(uint16_t consumedKey, Handler handler) override {
        if (failure) return failure;
        consumed = consumedKey;
        handler_ = std::move(handler);
        return std::nullopt;
    }
    // Dropping the handler makes later send() calls do nothing, as with a hook that is no longer
    // installed.
    void stop() override { handler_ = nullptr; }
    void send(uint16_t evdev, bool down) {
        if (handler_) handler_(RawKeyEvent{evdev, down, false});
    }
    // Stays in force for each start() until the test resets it.
    std::optional<std::string> failure;
    uint16_t consumed = 0;

private:
    Handler handler_;
};

// The member order matters: the folder must exist before the paths for defaults and store are
// formed from it, and it is destroyed last.
class SettingsPagesTest : public ::testing::Test {
protected:
    // Neither path exists yet, so tests begin with the built-in defaults and can tell from the
    // file's presence whether a setting was written.
    SettingsPagesTest() : defaults(dir / "defaults.json"), store(defaults, dir / "data") {}

    TempDir dir;
    UserDefaults defaults;
    SettingsStore store;
};

// ---- Shell

TEST_F(SettingsPagesTest, ShellSidebarOrderAndSelection) {
    SettingsShellModel shell;
    std::vector<std::pair<int, int>> changes;
    shell.onPageChange = [&](int from, int to) { changes.emplace_back(from, to); };
    auto v = shell.view();
    EXPECT_EQ(v.productName, "Vocalet!");
    EXPECT_EQ(v.versionLine, "v0.1.0-alpha");
    std::vector<std::string> top, bottom;
    for (const auto& e : v.top) top.push_back(e.title);
    for (const auto& e : v.bottom) bottom.push_back(e.title);
    // The sidebar comes in two groups, and the order within each is part of the expectation.
    EXPECT_EQ(top, (std::vector<std::string>{"General", "Audio", "Models", "Dictionary", "Cloud AI", "History"}));
    EXPECT_EQ(bottom, (std::vector<std::string>{"Privacy", "Insights"}));
    EXPECT_TRUE(v.top[0].selected);

    // Page numbers are not sidebar positions. Counting down the two lists from 0 would make
    // Privacy 6, but page 6 is Insights, the second entry of the bottom group.
    shell.select(6);
    v = shell.view();
    EXPECT_TRUE(v.bottom[1].selected);
    // Counts the entries other than Insights, to show that selecting one page deselects the one
    // before.
    int selectedCount = 0;
    for (const auto& e : v.top) selectedCount += e.selected;
    selectedCount += v.bottom[0].selected;
    EXPECT_EQ(selectedCount, 0);
    shell.select(6);  // the page shown: nothing changes
    EXPECT_EQ(changes, (std::vector<std::pair<int, int>>{{0, 6}}));
    // Switching pages changes no setting.
    EXPECT_FALSE(fs::exists(dir / "defaults.json"));
}

// ---- General

TEST_F(SettingsPagesTest, GeneralShowsDefaultsAndWritesEachControl) {
    // No hotkey manager is passed: the page must still show and write its settings without one.
    GeneralPageModel page(store, nullptr);
    auto v = page.view();
    EXPECT_TRUE(v.launchAtLogin);
    EXPECT_TRUE(v.keyboardTabOn);
    EXPECT_FALSE(v.deviceTabOn);
    EXPECT_EQ(v.captureButtonText, "Right Alt");
    EXPECT_EQ(v.captureCaption, "Click to change");
    EXPECT_EQ(v.autoDeleteDescription, "Delete recordings older than 30 days on launch");
    EXPECT_FALSE(v.showRetention);
    // The retention list is addressed by position: index 3 is 30 days here, and below index 4
    // stores 90 and index 0 stores 1.
    EXPECT_EQ(v.retentionIndex, 3);
    EXPECT_EQ(v.spellingIndex, 0);

    page.setAutoDeleteTranscripts(true);
    page.chooseRetention(4);
    v = page.view();
    EXPECT_TRUE(v.showRetention);
    EXPECT_EQ(defaults.intValue("transcriptRetentionDays"), 90);
    EXPECT_EQ(v.autoDeleteDescription, "Delete recordings older than 90 days on launch");
    page.chooseRetention(0);
    // The wording changes with the number: "1 day" but "90 days".
    EXPECT_EQ(page.view().autoDeleteDescription, "Delete recordings older than 1 day on launch");
    // Sets a known value first, so the out-of-range choice after it can be seen to leave 90 in
    // place.
    page.chooseRetention(4);
    page.chooseRetention(7);  // no such item
    EXPECT_EQ(store.transcriptRetentionDays(), 90);
    store.setTranscriptRetentionDays(45);  // written elsewhere: no item matches
    EXPECT_EQ(page.view().retentionIndex, -1);

    page.chooseSpelling(1);
    EXPECT_EQ(defaults.stringValue("spellingVariant"), "british");
    page.setSoundEffects(true);
    page.setSinglePassTranscription(true);
    page.setLaunchAtLogin(false);
    // A second UserDefaults reads the file again, which proves that the controls wrote to disk and
    // not only to the shared object in memory.
    UserDefaults reread(dir / "defaults.json");
    EXPECT_TRUE(reread.boolValue("soundEffects"));
    EXPECT_TRUE(reread.boolValue("singlePassTranscription"));
    EXPECT_FALSE(reread.boolValue("launchAtLogin"));
}

// Choosing the tab that is already chosen is written and announced again: two equal clicks give
// two "inputMethod" notices.
TEST_F(SettingsPagesTest, GeneralTabsWriteAndPersistEveryClick) {
    GeneralPageModel page(store, nullptr);
    std::vector<std::string> seen;
    auto sub = store.observe([&](const std::string& m) {
        // Reads the store inside the callback, so the list also shows that the new value is in
        // place when observers are told.
        if (m == "inputMethod") seen.push_back(store.inputMethod());
    });
    page.setInputMethod("device");
    page.setInputMethod("device");
    EXPECT_EQ(seen, (std::vector<std::string>{"device", "device"}));
    EXPECT_EQ(defaults.stringValue("inputMethod"), "device");
    auto v = page.view();
    EXPECT_FALSE(v.showKeyboardBlock);
    EXPECT_EQ(v.deviceName, "No button assigned");
    EXPECT_EQ(v.deviceDetail, "Works with Logi, Razer, and other multi-button devices");

    store.setInputMethod("other");  // neither tab, the device panel
    v = page.view();
    EXPECT_FALSE(v.keyboardTabOn);
    EXPECT_FALSE(v.deviceTabOn);
    EXPECT_FALSE(v.showKeyboardBlock);
}

// The error text takes the place of the usual device detail and lasts until the next attempt to
// listen.
TEST_F(SettingsPagesTest, GeneralDevicePanelShowsWhyDevicesCannotBeRead) {
    GeneralPageModel page(store, nullptr);
    page.toggleDeviceListening();
    EXPECT_TRUE(store.isListeningDevice());
    EXPECT_EQ(page.view().assignButtonText, "Listening…");
    // The application could not open the input devices.
    store.setDeviceButtonError("cannot read /dev/input: not in the \"input\" group");
    store.setIsListeningDevice(false);
    auto v = page.view();
    EXPECT_EQ(v.assignButtonText, "Assign button");
    EXPECT_TRUE(v.deviceDetailIsError);
    EXPECT_EQ(v.deviceDetail, "cannot read /dev/input: not in the \"input\" group");
    // A new attempt starts without the old reason.
    page.toggleDeviceListening();
    EXPECT_FALSE(page.view().deviceDetailIsError);
    // The same button ends listening when clicked a second time.
    page.toggleDeviceListening();
    EXPECT_FALSE(store.isListeningDevice());
    store.setDeviceButtonName("MX Master 3 — Button 5");
    EXPECT_EQ(page.view().deviceName, "MX Master 3 — Button 5");
}

// Connects a page to a real HotkeyManager fed by the manual hook. A key event goes from the hook
// to the manager, and from there either to the capturing page or to onKeyDown, which here only
// counts dictations.
class HotkeyCaptureTest : public SettingsPagesTest {
protected:
    void SetUp() override {
        auto owned = std::make_unique<ManualKeyboardHook>();
        // The raw pointer is taken before ownership moves to the manager. It stays valid as long
        // as hotkeys does.
        hook = owned.get();
        hotkeys = std::make_unique<HotkeyManager>(std::move(owned), queue);
        hotkeys->onKeyDown = [this] { ++dictations; };
        ASSERT_TRUE(hotkeys->start());
        // Passes a new choice on to the manager, so later presses are judged by the new key. The
        // store has its own key numbers, 61 for Right Alt, while the hook speaks evdev, where the
        // same key is 100.
        store.onHotkeyChanged = [this](int code, const std::string& name) {
            changes.emplace_back(code, name);
            hotkeys->setTargetKeyCode(static_cast<uint16_t>(code));
        };
    }
    void press(uint16_t evdev) {
        hook->send(evdev, true);
        // Runs what the manager has put on the main queue, so the effects of the press are visible
        // when the helper returns.
        queue.runPending();
    }
    void release(uint16_t evdev) {
        hook->send(evdev, false);
        queue.runPending();
    }

    // Declared before the manager that is given it, so the queue is destroyed after the manager.
    ManualMainQueue queue;
    ManualKeyboardHook* hook = nullptr;
    std::unique_ptr<HotkeyManager> hotkeys;
    int dictations = 0;
    std::vector<std::pair<int, std::string>> changes;
};

// evdev codes: KEY_A 30, KEY_RIGHTSHIFT 54, KEY_CAPSLOCK 58, KEY_ESC 1, KEY_RIGHTALT 100.
TEST_F(HotkeyCaptureTest, CaptureTable) {
    GeneralPageModel page(store, hotkeys.get());
    // One row of a sequence, not an independent case: page and store are shared, so a row's
    // expected hotkey includes what earlier rows changed. For example, Escape expects 57 because
    // the row before it chose Caps Lock.
    struct Case {
        uint16_t evdev;
        bool down;
        bool consumed;
        bool capturingAfter;
        int code;  // hotkeyKeyCode after
        const char* display;
    };
    const Case cases[] = {
        {30, true, false, true, 61, "Right Alt"},     // A passes on, changes nothing
        {54, false, true, true, 61, "Right Alt"},     // a release is ignored
        {54, true, true, false, 60, "Right Shift"},   // Right Shift becomes the hotkey
        {58, true, true, false, 57, "Caps Lock"},     // Caps Lock is named like the others
        {1, true, true, false, 57, "Caps Lock"},      // Escape ends the capture, keeps the key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.evdev);
        // Clicks only when no capture is running. After the rows that leave the capture open,
        // another click would end it instead of continuing.
        if (!store.isRecordingHotkey()) page.toggleHotkeyCapture();
        ASSERT_TRUE(page.captureInstalled());
        EXPECT_EQ(page.view().captureButtonText, "Press a key…");
        EXPECT_EQ(page.view().captureCaption, "Press Escape to cancel");
        // Calls the page directly, without the hook. The result tells whether the key is
        // swallowed: A is handed on to the application, while the release of Right Shift is
        // swallowed although it changes nothing.
        EXPECT_EQ(page.handleCaptureKey(RawKeyEvent{c.evdev, c.down, false}), c.consumed);
        EXPECT_EQ(store.isRecordingHotkey(), c.capturingAfter);
        EXPECT_EQ(store.hotkeyKeyCode(), c.code);
        EXPECT_EQ(store.hotkeyDisplay(), c.display);
        if (!c.capturingAfter) EXPECT_FALSE(page.captureInstalled());
    }
    // Escape adds no entry, so a cancelled capture does not reach the manager as a change.
    EXPECT_EQ(changes, (std::vector<std::pair<int, std::string>>{{60, "Right Shift"}, {57, "Caps Lock"}}));
    EXPECT_EQ(dictations, 0);
}

// A stored key the hook cannot grab (Fn has no X key code): the hook is down, the
// page says the key cannot be used, and a capture takes the window's own key events;
// the key chosen starts the hook.
TEST_F(HotkeyCaptureTest, AKeyTheHookCannotUseIsMarkedAndReplacedThroughTheWindow) {
    // Writes the stored key as if it came from an earlier run. This does not call onHotkeyChanged,
    // as the list checked below holds only the later choice.
    store.setHotkeyKeyCode(63);
    store.setHotkeyDisplay("Fn");
    // Set before the manager gets the new key, so an attempt to start the hook with it is refused.
    hook->failure = "the X server cannot report key code 464";
    hotkeys->setTargetKeyCode(63);
    EXPECT_FALSE(hotkeys->start());
    store.onHotkeyChanged = [this](int code, const std::string& name) {
        changes.emplace_back(code, name);
        // The failure must be cleared before start(), or the newly chosen key would be refused
        // like the old one.
        hook->failure.reset();
        hotkeys->setTargetKeyCode(static_cast<uint16_t>(code));
        hotkeys->start();
    };
    GeneralPageModel page(store, hotkeys.get());
    auto v = page.view();
    EXPECT_TRUE(v.hotkeyUnusable);
    EXPECT_EQ(v.captureButtonText, "Fn");
    EXPECT_EQ(v.captureCaption, "Fn cannot be used here \u2014 click to choose another key");

    page.toggleHotkeyCapture();
    // The two flags name the source of keys during a capture: captureInstalled() means that the
    // hook delivers them, captureNeedsWindowKeys() that the window has to.
    EXPECT_FALSE(page.captureInstalled());  // the hook cannot take it
    EXPECT_TRUE(page.captureNeedsWindowKeys());
    EXPECT_EQ(page.view().captureButtonText, "Press a key…");
    // The warning is hidden while a capture is running and the button asks for a key.
    EXPECT_FALSE(page.view().hotkeyUnusable);
    // The window hands in its key events: an ordinary key passes, Right Control is taken.
    EXPECT_FALSE(page.handleCaptureKey(RawKeyEvent{30, true, false}));
    EXPECT_TRUE(page.handleCaptureKey(RawKeyEvent{97, true, false}));
    EXPECT_FALSE(store.isRecordingHotkey());
    EXPECT_EQ(changes, (std::vector<std::pair<int, std::string>>{{62, "Right Control"}}));
    EXPECT_TRUE(hotkeys->isRunning());
    // The hook receives evdev code 97 for the stored code 62, so the manager translated the number
    // before starting it.
    EXPECT_EQ(hook->consumed, 97);
    v = page.view();
    EXPECT_FALSE(v.hotkeyUnusable);
    EXPECT_EQ(v.captureCaption, "Click to change");
    EXPECT_FALSE(page.captureNeedsWindowKeys());

    // With the hook running, a capture goes through it again, not through the window.
    page.toggleHotkeyCapture();
    EXPECT_TRUE(page.captureInstalled());
    EXPECT_FALSE(page.captureNeedsWindowKeys());
    page.toggleHotkeyCapture();
}

// Goes the whole way through hook, manager and queue, unlike the table above, which calls the page
// itself.
TEST_F(HotkeyCaptureTest, HookEventsReachThePageAndStartNoDictation) {
    GeneralPageModel page(store, hotkeys.get());
    page.toggleHotkeyCapture();
    press(100);  // the current hotkey, Right Alt, is captured instead of dictating
    EXPECT_EQ(dictations, 0);
    EXPECT_FALSE(store.isRecordingHotkey());
    // Choosing the current key again is a valid capture that ends with the same code.
    EXPECT_EQ(store.hotkeyKeyCode(), 61);
    EXPECT_FALSE(hotkeys->isCapturing());
    // The key goes up before it is pressed again, so the second press is a separate one and not a
    // repeat of the captured one.
    release(100);
    press(100);  // capture over: Right Alt dictates again
    EXPECT_EQ(dictations, 1);
}

// A press made while the window is inactive does not end the capture either: it waits, and the
// same key is accepted once the window is active again.
TEST_F(HotkeyCaptureTest, PressesCountOnlyWhileTheWindowIsActive) {
    GeneralPageModel page(store, hotkeys.get());
    page.toggleHotkeyCapture();
    page.setWindowActive(false);
    press(54);  // typed into another application
    EXPECT_TRUE(store.isRecordingHotkey());
    EXPECT_EQ(store.hotkeyKeyCode(), 61);
    page.setWindowActive(true);
    press(54);
    EXPECT_EQ(store.hotkeyKeyCode(), 60);
}

TEST_F(HotkeyCaptureTest, SecondClickEndsTheCaptureUnchanged) {
    GeneralPageModel page(store, hotkeys.get());
    page.toggleHotkeyCapture();
    EXPECT_TRUE(hotkeys->isCapturing());
    page.toggleHotkeyCapture();
    EXPECT_FALSE(hotkeys->isCapturing());
    EXPECT_FALSE(page.captureInstalled());
    // Right Shift would have been taken during a capture. Pressing it now shows that the page no
    // longer receives the hook's events.
    press(54);
    EXPECT_EQ(store.hotkeyKeyCode(), 61);
    EXPECT_TRUE(changes.empty());
}

// Covers both ways of leaving: destroying the page, and pageLeft() on a page object that lives on.
// A capture left open would go on taking keys meant for dictation.
TEST_F(HotkeyCaptureTest, LeavingThePageEndsCaptureAndListening) {
    {
        GeneralPageModel page(store, hotkeys.get());
        page.toggleHotkeyCapture();
        page.toggleDeviceListening();
        ASSERT_TRUE(hotkeys->isCapturing());
    }  // the user chose Audio: the page is gone
    EXPECT_FALSE(store.isRecordingHotkey());
    EXPECT_FALSE(store.isListeningDevice());
    EXPECT_FALSE(hotkeys->isCapturing());
    // Sent through the manager after the page is destroyed, so a handler still pointing at the
    // page would be reached here.
    press(42);  // Left Shift
    EXPECT_EQ(store.hotkeyKeyCode(), 61);
    press(100);  // Right Alt still dictates
    EXPECT_EQ(dictations, 1);

    GeneralPageModel page(store, hotkeys.get());
    page.toggleHotkeyCapture();
    page.pageLeft();  // the kept window was closed
    EXPECT_FALSE(store.isRecordingHotkey());
    EXPECT_FALSE(hotkeys->isCapturing());
}

// The store enters capture mode although no hook feeds it keys. The second click must therefore
// work without relying on the hook.
TEST_F(SettingsPagesTest, CaptureWithoutARunningHookEndsOnlyBySecondClick) {
    ManualMainQueue queue;
    auto hook = std::make_unique<ManualKeyboardHook>();
    HotkeyManager stopped(std::move(hook), queue);  // never started
    GeneralPageModel page(store, &stopped);
    page.toggleHotkeyCapture();
    EXPECT_TRUE(store.isRecordingHotkey());
    EXPECT_FALSE(page.captureInstalled());
    page.toggleHotkeyCapture();
    EXPECT_FALSE(store.isRecordingHotkey());
}

TEST_F(SettingsPagesTest, ClearAllHistoryEmptiesTellsAndAnnounces) {
    RecordingStore history(dir / "data");
    // 1600 samples for 0.1 seconds match a rate of 16,000 per second. The second recording has no
    // samples, so clearing must cope with entries that have no audio as well.
    const float samples[1600] = {};
    history.addRecording("one", "prose", samples, 0.1);
    history.addRecording("two", "code", {}, 0);
    store.recordingStore = &history;
    int menuRebuilds = 0, announcements = 0;
    store.onClearHistory = [&] { ++menuRebuilds; };
    // Counts only notices with an empty name: the comparison adds 1 for those and 0 for a named
    // setting.
    auto sub = store.observe([&](const std::string& m) { announcements += m.empty(); });
    GeneralPageModel page(store, nullptr);
    page.clearAllHistory();
    EXPECT_TRUE(history.recordings.empty());
    EXPECT_TRUE(fs::is_empty(history.audioDir()));
    // A new store on the same folder reads the history from disk, so a list cleared only in memory
    // would be noticed.
    EXPECT_EQ(RecordingStore(dir / "data").recordings.size(), 0u);
    page.clearAllHistory();  // an empty history: the same steps, no error
    EXPECT_EQ(menuRebuilds, 2);
    EXPECT_EQ(announcements, 2);
    store.recordingStore = nullptr;  // no history: the callback and the announcement still run
    page.clearAllHistory();
    EXPECT_EQ(menuRebuilds, 3);
    EXPECT_EQ(announcements, 3);
}

// ---- Audio

TEST_F(SettingsPagesTest, AudioPickerFollowsTheStoredMicrophone) {
    // Replaces the sound system with a fixed list. The function is assigned again below to imitate
    // plugging and unplugging.
    store.listMicrophones = [] {
        return std::vector<Microphone>{{"vmic", "Virtual mic"}, {"usb", "USB headset"}};
    };
    // With no microphone chosen yet, refreshing stores the first one listed, which is why "vmic"
    // is already in the defaults.
    store.refreshMicrophones();
    AudioPageModel page(store);
    auto v = page.view();
    ASSERT_EQ(v.microphones.size(), 2u);
    EXPECT_EQ(v.selectedMicrophone, 0);
    EXPECT_EQ(defaults.stringValue("selectedMicID"), "vmic");
    page.chooseMicrophone(1);
    EXPECT_EQ(store.selectedMicID(), "usb");
    // Only indexes 0 and 1 exist, so the choice is ignored and "usb" stays.
    page.chooseMicrophone(2);
    EXPECT_EQ(store.selectedMicID(), "usb");
    store.setSelectedMicID("unplugged");
    EXPECT_EQ(page.view().selectedMicrophone, -1);
    EXPECT_EQ(page.view().missingMicrophone, "unplugged (not connected)");  // never listed: its id
    // currentMicrophone is not set at this point, so the page has no replacement to name.
    EXPECT_EQ(page.view().microphoneNotice, "unplugged is not connected \u2014 there is no microphone to record from");

    // The chosen one goes away: named as listed, with what records instead.
    store.setSelectedMicID("usb");
    store.currentMicrophone = [] { return Microphone{"vmic", "Virtual mic"}; };
    store.listMicrophones = [] { return std::vector<Microphone>{{"vmic", "Virtual mic"}}; };
    // Unlike the first refresh, this one does not fall back to the first microphone: a choice
    // exists and is kept while its device is away. The name "USB headset" comes from the earlier
    // listing.
    store.refreshMicrophones();
    v = page.view();
    EXPECT_EQ(v.selectedMicrophone, -1);
    EXPECT_EQ(v.missingMicrophone, "USB headset (not connected)");
    EXPECT_EQ(v.microphoneNotice, "USB headset is not connected \u2014 recording from Virtual mic");
    EXPECT_EQ(store.selectedMicID(), "usb");  // kept for when it comes back
    store.listMicrophones = [] {
        return std::vector<Microphone>{{"vmic", "Virtual mic"}, {"usb", "USB headset"}};
    };
    store.refreshMicrophones();
    v = page.view();
    EXPECT_EQ(v.selectedMicrophone, 1);
    EXPECT_FALSE(v.missingMicrophone);
    EXPECT_FALSE(v.microphoneNotice);
    EXPECT_TRUE(v.peakNormalization);
    EXPECT_TRUE(v.silenceTrimming);
    EXPECT_FALSE(v.audioDucking);
    page.setAudioDucking(true);
    EXPECT_TRUE(UserDefaults(dir / "defaults.json").boolValue("audioDucking"));
}

// ---- Models

// The page follows the Models folder every second while it is shown: before the
// folder exists that finds no model and logs nothing, and a model copied in shows.
TEST_F(SettingsPagesTest, FollowingTheModelsFolderBeforeItExistsLogsNothing) {
    const PathSet saved = paths();
    PathSet p = saved;
    p.appSupportDirectory = dir / "data";
    overridePathsForTesting(p);
    // Restores the shared paths in its destructor, so they are also put back when a failed ASSERT
    // returns early from the test.
    struct Restore {
        PathSet paths;
        ~Restore() { overridePathsForTesting(paths); }
    } restore{saved};
    // The loader yields no model because none is needed: the test is about listing the folder, not
    // about running speech recognition.
    ModelManager manager(defaults, [](const fs::path&) -> std::shared_ptr<runtime::SpeechToTextModel> {
        return nullptr;
    });
    ModelsPageModel page(store, &manager);
    // Created after the manager and the page, so only what the polling itself logs is checked.
    LogCapture log;
    // Three polls in a row, since a message per poll would fill the log. False means that the list
    // did not change.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(page.followModelsFolder());
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_TRUE(store.availableModels().empty());

    fs::create_directories(dir / "data" / "Models" / "m");
    dir.write("data/Models/m/config.json", "{}");
    // An empty weights file next to config.json is enough for the folder to be listed; its
    // contents are not examined at this stage.
    dir.write("data/Models/m/model.safetensors", "");
    EXPECT_TRUE(page.followModelsFolder());
    ASSERT_EQ(store.availableModels().size(), 1u);
    EXPECT_EQ(store.availableModels()[0].name, "m");
}

TEST_F(SettingsPagesTest, ModelSizesAndDetailLines) {
    // Units are decimal. KB and MB are cut off, not rounded: 999,999 bytes give "999 KB" and
    // 1,000,999,999 give "1000 MB". GB begins only above a whole 1000 MB and has one decimal, so
    // 1,001,000,000 becomes "1.0 GB". One byte shows as "1 KB", but zero as "0 MB".
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0 MB"},              {1, "1 KB"},                {300000, "300 KB"},
        {999999, "999 KB"},       {1000000, "1 MB"},          {1000999999, "1000 MB"},
        {1001000000, "1.0 GB"},   {1234567890, "1.2 GB"},     {2500000000, "2.5 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(ModelsPageModel::formatModelSize(bytes), text) << bytes;

    auto folder = dir / "m";
    fs::create_directories(folder);
    // No weights file exists yet, which counts as size 0 and is not an error.
    EXPECT_EQ(ModelsPageModel::installedModelDetail("plain", folder), "0 MB · English");
    // Sets the file's length directly, so sizes up to 600 MB can be tested without writing that
    // much data.
    fs::resize_file(dir.write("m/model.safetensors", ""), 300000);
    EXPECT_EQ(ModelsPageModel::installedModelDetail("tiny-4bit", folder), "4-bit · 300 KB · English");
    fs::resize_file(dir.write("m/model.safetensors", ""), 600000000);
    EXPECT_EQ(ModelsPageModel::installedModelDetail("parakeet-tdt-0.6b-v2-4bit", folder), "4-bit · 600 MB · English");
    // When both markers occur in the name, "4bit" wins over "8bit". The match is case-sensitive,
    // so "4BIT" below gives no label at all.
    EXPECT_EQ(ModelsPageModel::installedModelDetail("x-8bit-4bit", folder), "4-bit · 600 MB · English");
    EXPECT_EQ(ModelsPageModel::installedModelDetail("x-8bit", folder), "8-bit · 600 MB · English");
    EXPECT_EQ(ModelsPageModel::installedModelDetail("x-4BIT", folder), "600 MB · English");

    // The percentage is cut off as well: 42.7 becomes 42, so "100%" is not shown before the value
    // reaches it.
    EXPECT_EQ(ModelsPageModel::percentText(0.427), "42%");
    EXPECT_EQ(ModelsPageModel::percentText(1.0), "100%");
}

TEST_F(SettingsPagesTest, ModelsListsInstalledAndOffersOnlyWhatIsMissing) {
    ModelInfo speech{"tiny-a", "stt", "1", "Tiny A", 5000000, "0", "", ""};
    ModelInfo other{"tiny-b", "stt", "1", "Tiny B", 2500000000, "0", "", ""};
    ModelInfo grammar{"GECToR", "grammar", "1", "Grammar", 110000000, "0", "", ""};
    // Of the remote models, tiny-a is already in this list and the grammar model is reported as
    // installed by the page's callback, which leaves tiny-b as the only offer. tiny-c is installed
    // but not offered remotely, and is still listed.
    store.setAvailableModels({{"tiny-a", dir / "a"}, {"tiny-c", dir / "c"}});
    store.setActiveModelName("tiny-a");
    store.setRemoteModels({speech, other, grammar});
    // The grammar model lives in its own folder of the data directory.
    ModelsPageModel page(store, [](const ModelInfo& m) { return m.category == "grammar"; });

    auto v = page.view();
    ASSERT_EQ(v.installed.size(), 2u);
    EXPECT_TRUE(v.installed[0].active);
    EXPECT_EQ(v.installed[0].badge, "● ACTIVE");
    EXPECT_EQ(v.installed[1].badge, "INSTALLED");
    ASSERT_EQ(v.available.size(), 1u);
    EXPECT_EQ(v.available[0].model.name, "tiny-b");
    EXPECT_EQ(v.available[0].subtitle, "Tiny B · 2.5 GB");
    EXPECT_FALSE(v.available[0].progress);

    std::vector<std::string> switches, downloads;
    store.onModelSwitch = [&](const std::string& n) { switches.push_back(n); };
    store.onDownloadModel = [&](const ModelInfo& m) { downloads.push_back(m.name); };
    // Choosing the active model must neither mark a switch nor call back.
    page.selectModel("tiny-a");  // the active one
    EXPECT_FALSE(store.modelSwitching());
    EXPECT_TRUE(switches.empty());
    page.selectModel("tiny-c");
    EXPECT_TRUE(store.modelSwitching());
    EXPECT_EQ(switches, (std::vector<std::string>{"tiny-c"}));
    page.download(other);
    EXPECT_EQ(downloads, (std::vector<std::string>{"tiny-b"}));

    // Progress is found by model name, so it appears on the row for tiny-b.
    store.setDownloadProgress({{"tiny-b", 0.427}});
    v = page.view();
    ASSERT_TRUE(v.available[0].progress);
    EXPECT_EQ(v.available[0].percentText, "42%");

    store.setAvailableModels({});
    store.setRemoteModels({});
    v = page.view();
    EXPECT_TRUE(v.installed.empty());
    EXPECT_TRUE(v.available.empty());

    // Without callbacks a switch click still marks the switch.
    store.onModelSwitch = nullptr;
    // The earlier choice of tiny-c left the mark set. Without this reset the last check would pass
    // whatever selectModel() did.
    store.setModelSwitching(false);
    page.selectModel("tiny-z");
    EXPECT_TRUE(store.modelSwitching());
}

// ---- Dictionary

// Words added while the saved ones could not be read are used but not saved, and
// the page says so.
TEST_F(SettingsPagesTest, DictionarySaysWhenWordsCannotBeSavedThisRun) {
    // The first store is the control: it has no saved words file at all, and that must not produce
    // the notice.
    DictionaryPageModel page(store);
    store.loadCustomWords();
    EXPECT_EQ(page.view().saveNotice, std::nullopt);
    // Creates a folder with an entry in it under the name of the words file, so reading it fails
    // with EISDIR.
    fs::create_directories(dir / "other" / "Config" / "custom_words.json" / "x");
    // Shares the defaults but has its own data folder, so the unreadable file does not affect the
    // first store.
    SettingsStore other(defaults, dir / "other");
    other.loadCustomWords();
    DictionaryPageModel unreadable(other);
    EXPECT_EQ(unreadable.view().saveNotice,
              "Your saved custom words could not be read at start (Is a directory). Words added now, here or learned "
              "from your corrections, are used until Vocalet quits but are not saved; the saved words are left as "
              "they are for the next start.");
}

TEST_F(SettingsPagesTest, DictionaryEditsInPlaceAndSavesOnSubmit) {
    fs::create_directories(dir / "data" / "Config");  // made at every start-up
    DictionaryPageModel page(store);
    // Sets the words in memory only; the check after addReplacement() also shows that this wrote
    // no file.
    store.setCustomWords({{"kube", "Kubernetes"}});
    page.addReplacement();
    EXPECT_EQ(page.view().rows.size(), 2u);
    EXPECT_FALSE(fs::exists(store.customWordsFile()));  // adding does not save
    page.submit();  // the empty row is left out
    EXPECT_EQ(slurp(store.customWordsFile()), R"({"kube":"Kubernetes"})");

    // Now both rows have the heard form "kube". The file is a JSON object with one value per heard
    // form, so only one of them can be saved.
    page.setHeardForm(1, "kube");
    page.setReplacement(1, "K8s");
    EXPECT_EQ(page.heardForm(1), "kube");
    EXPECT_EQ(slurp(store.customWordsFile()), R"({"kube":"Kubernetes"})");  // typing writes no file
    page.submit();
    EXPECT_EQ(slurp(store.customWordsFile()), R"({"kube":"K8s"})");  // the lower row wins

    // Row numbers can come from a view that is out of date. Indexes past the end or below zero are
    // ignored on writing and read as empty text.
    page.setHeardForm(5, "x");  // stale row: nothing
    EXPECT_EQ(page.heardForm(5), "");
    EXPECT_EQ(page.replacement(-1), "");
    page.remove(0);
    // The rows move up after a removal, so index 0 is the former second row here. Removing saves
    // at once, without submit().
    page.remove(0);
    EXPECT_TRUE(page.view().rows.empty());
    EXPECT_EQ(slurp(store.customWordsFile()), "{}");
}

// A field left (Tab, a click elsewhere) or the page left saves what was typed since
// the last save; with nothing typed nothing is written.
TEST_F(SettingsPagesTest, DictionarySavesWhatWasTypedWhenAFieldOrThePageIsLeft) {
    fs::create_directories(dir / "data" / "Config");
    // Counts completed saves through the store's callback, which also notices a rewrite with
    // identical contents that the file alone would not show.
    int saves = 0;
    store.onCustomWordsSaved = [&] { ++saves; };
    DictionaryPageModel page(store);
    page.addReplacement();
    page.fieldLeft();  // an empty row left untouched
    EXPECT_FALSE(fs::exists(store.customWordsFile()));
    EXPECT_EQ(saves, 0);

    // One step of a running sequence: edit() types, leave() ends the editing, and saves is the
    // total so far, not the number for this step.
    struct Step {
        const char* what;
        std::function<void()> edit;
        std::function<void()> leave;
        const char* file;
        int saves;
    };
    // Steps build on each other, so their order matters. Typing "kubectl" over "kubectl" keeps the
    // total at 2, because the comparison is by text. After the duplicate row is renamed to "post
    // gress", the first row's "kubectl" is written again: it was hidden in the file but not lost
    // from the page. In the last step remove(0) saves the typed "Postgres" along with the removal,
    // so fieldLeft() finds nothing to do.
    const Step steps[] = {
        {"heard form, then Tab", [&] { page.setHeardForm(0, "kube cuddle"); }, [&] { page.fieldLeft(); },
         R"({"kube cuddle":""})", 1},
        {"replacement, then a click elsewhere", [&] { page.setReplacement(0, "kubectl"); }, [&] { page.fieldLeft(); },
         R"({"kube cuddle":"kubectl"})", 2},
        {"left again without typing", [] {}, [&] { page.fieldLeft(); }, R"({"kube cuddle":"kubectl"})", 2},
        {"the same text typed again", [&] { page.setReplacement(0, "kubectl"); }, [&] { page.fieldLeft(); },
         R"({"kube cuddle":"kubectl"})", 2},
        {"a second row with the same heard form, then the page left",
         [&] {
             page.addReplacement();
             page.setHeardForm(1, "kube cuddle");
             page.setReplacement(1, "kubectl!");
         },
         [&] { page.pageLeft(); }, R"({"kube cuddle":"kubectl!"})", 3},
        {"Return, then the field left", [&] { page.setHeardForm(1, "post gress"); },
         [&] {
             page.submit();
             page.fieldLeft();
         },
         R"({"kube cuddle":"kubectl","post gress":"kubectl!"})", 4},
        {"a removal saves, the field left after it writes nothing more",
         [&] { page.setReplacement(1, "Postgres"); },
         [&] {
             page.remove(0);
             page.fieldLeft();
         },
         R"({"post gress":"Postgres"})", 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.edit();
        step.leave();
        EXPECT_EQ(slurp(store.customWordsFile()), step.file);
        EXPECT_EQ(saves, step.saves);
        // Holds also for the step in which one row hides another: the page counts as saved
        // although the file has fewer entries than the page has rows.
        EXPECT_FALSE(page.hasUnsavedEdits());
    }
    // After a restart the rows come back from the file.
    SettingsStore next(defaults, dir / "data");
    next.loadCustomWords();
    EXPECT_EQ(next.customWords(), (std::vector<CustomWord>{{"post gress", "Postgres"}}));
}

// ---- Privacy

class PrivacyPageTest : public SettingsPagesTest {
protected:
    // Uses the real clients and setup functions, with both services pointed at a loopback address,
    // so a client that is switched on does not reach an outside server.
    PrivacyPageTest()
        : reporter(makeHttpClient(), dir / "crashes", "test"), analytics(makeHttpClient(), defaults) {
        // The four hooks are the page's only connection to the clients, so a change in a client's
        // state below has come through one of them.
        hooks.startCrashReporting = [this] { startCrashReporting(defaults, reporter, "http://k@127.0.0.1:1/1"); };
        hooks.closeCrashReporting = [this] { reporter.close(); };
        hooks.setupAnalytics = [this] { setupAnalytics(defaults, analytics, {"key", "http://127.0.0.1:1"}); };
        hooks.resetAnalytics = [this] { analytics.reset(); };
    }
    CrashReporter reporter;
    Analytics analytics;
    PrivacyHooks hooks;
    FakeUrlOpener opener;
};

TEST_F(PrivacyPageTest, TogglesDriveTheClients) {
    PrivacyPageModel page(store, hooks, opener, dir / "res", dir / "data" / "Config");
    auto v = page.view();
    EXPECT_TRUE(v.crashReportingEnabled);
    EXPECT_FALSE(v.analyticsEnabled);
    // Crash reporting is on by default, but the client starts only when its hook is called.
    // Reading the view must not do that.
    EXPECT_FALSE(reporter.isEnabled());  // showing the page starts nothing
    EXPECT_FALSE(analytics.isSetUp());

    // Switching off comes first on purpose: the reporter was never started, and closing it then
    // must do no harm.
    page.setCrashReportingEnabled(false);
    EXPECT_FALSE(defaults.boolValue("crashReportingEnabled"));
    EXPECT_FALSE(reporter.isEnabled());
    page.setCrashReportingEnabled(true);
    EXPECT_TRUE(defaults.boolValue("crashReportingEnabled"));
    EXPECT_TRUE(reporter.isEnabled());
    page.setCrashReportingEnabled(false);
    EXPECT_FALSE(reporter.isEnabled());

    page.setAnalyticsEnabled(true);
    EXPECT_TRUE(defaults.boolValue("analyticsEnabled"));
    EXPECT_TRUE(analytics.isSetUp());
    page.setAnalyticsEnabled(false);
    EXPECT_FALSE(defaults.boolValue("analyticsEnabled"));
    // Switching analytics off resets the client as well as storing the choice, so it stops within
    // the same run.
    EXPECT_FALSE(analytics.isSetUp());
}

// Two places are tried, the resources folder and then the Config folder, and only a regular file
// counts.
TEST_F(PrivacyPageTest, LicencesOpenOnlyAnExistingFile) {
    PrivacyPageModel page(store, hooks, opener, dir / "res" / "DefaultConfig", dir / "data" / "Config");
    page.openThirdPartyLicenses();  // neither file: nothing
    EXPECT_TRUE(opener.opened.empty());

    fs::create_directories(dir / "res" / "DefaultConfig" / "ThirdPartyLicenses.txt");  // a folder, not a file
    page.openThirdPartyLicenses();
    EXPECT_TRUE(opener.opened.empty());

    // The folder of the same name is still in the resources, so this also shows that an unsuitable
    // first candidate is skipped and does not end the search.
    dir.write("data/Config/ThirdPartyLicenses.txt", "copy");
    page.openThirdPartyLicenses();
    ASSERT_EQ(opener.opened.size(), 1u);
    EXPECT_EQ(opener.opened[0], "file://" + (dir / "data" / "Config" / "ThirdPartyLicenses.txt").string());

    // The empty folder must be removed before a file can take its name. The Config copy stays, so
    // both candidates now exist and the order decides.
    fs::remove(dir / "res" / "DefaultConfig" / "ThirdPartyLicenses.txt");
    dir.write("res/DefaultConfig/ThirdPartyLicenses.txt", "bundle");
    page.openThirdPartyLicenses();  // the resources' copy comes first
    ASSERT_EQ(opener.opened.size(), 2u);
    EXPECT_EQ(opener.opened[1], "file://" + (dir / "res" / "DefaultConfig" / "ThirdPartyLicenses.txt").string());
}

TEST(FileUrlTest, EscapesWhatAUrlCannotHold) {
    // A space is not allowed in a URL and "#" would begin a fragment and cut the path short, so
    // they become %20 and %23. The slashes stay as separators.
    EXPECT_EQ(fileUrl("/tmp/a b/Licenses #1.txt"), "file:///tmp/a%20b/Licenses%20%231.txt");
}

}  // namespace
}  // namespace vocalet

namespace vocalet {
namespace {

// The real sound server: two microphones (remapped sources), no monitor, the first chosen.
TEST(AudioPageMicrophonesTest, PulseAudioListsBothMicrophonesWithoutMonitors) {
    std::string why;
    auto pulse = testing::PulseSession::start(why);
    // Machines on which no sound server can be started skip the test, with the reason given,
    // instead of failing it.
    if (!pulse) GTEST_SKIP() << why;
    // Adds a second source on top of the monitor of vsink. The monitor itself is a source too, and
    // the expected list shows that it must be filtered out.
    ASSERT_EQ(pulse->pactl({"load-module", "module-remap-source", "source_name=vmic2", "master=vsink.monitor",
                            "source_properties=device.description=Second_mic"}),
              0);
    TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    SettingsStore store(defaults, dir / "data");
    store.listMicrophones = [] { return systemMicrophones(); };
    store.refreshMicrophones();
    std::vector<std::string> ids;
    for (const auto& m : store.availableMics()) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"vmic", "vmic2"}));
    // Nothing was chosen before, so the refresh stores the first microphone listed, as it does
    // with the fixed list above.
    EXPECT_EQ(store.selectedMicID(), "vmic");
    AudioPageModel page(store);
    EXPECT_EQ(page.view().selectedMicrophone, 0);
}

TEST(AudioPageMicrophonesTest, NoSoundServerGivesAnEmptyListAndOneLine) {
    TempDir dir;
    const char* old = std::getenv("PULSE_SERVER");
    // Copies the value, since the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    std::string saved = old ? old : "";
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-such-socket").string()).c_str(), 1);
    LogCapture log;
    auto mics = systemMicrophones();
    // Restored before the checks, so that later tests find the environment as it was. A variable
    // that was not set is removed, because set to empty is not the same as unset.
    if (old) ::setenv("PULSE_SERVER", saved.c_str(), 1); else ::unsetenv("PULSE_SERVER");
    EXPECT_TRUE(mics.empty());
    EXPECT_EQ(log.count("SettingsStore: no microphones listed: "), 1u);
    // Together with the count above, this shows that the failure logs its one line and nothing
    // else.
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace vocalet
