#pragma once
// The application's one observable settings object. Every preference is a key of
// the user-defaults store, named like its accessor, with a fixed default that lives
// only here: creating the store writes nothing, and a reader that goes to the
// user-defaults store directly sees its own absent-key value instead. A stored value
// of the wrong type or out of range (a hand-edited file) reads as the default.
//
// Beside the settings the store holds run-time state that the settings window shows
// and the callbacks through which the settings pages ask the application to act.
// Observers are told the member's name after every write, also of an unchanged
// value. Main thread only.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/custom_word.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "pipeline/model_info.h"

namespace vocalet {

class RecordingStore;

// An installed speech model: its folder name and the folder, and why it could not
// be loaded when its last load failed (empty while it is not known to be damaged).
struct InstalledModel {
    std::string name;
    std::filesystem::path path;
    std::string damage = {};
    bool operator==(const InstalledModel&) const = default;
};

// A microphone the capture backend reports: its unique identifier and display name.
struct Microphone {
    std::string id;
    std::string name;
    bool operator==(const Microphone&) const = default;
};

class SettingsStore {
public:
    // Default values of the settings.
    static constexpr int kDefaultHotkeyKeyCode = 61;
    static constexpr const char* kDefaultHotkeyDisplay = "Right Alt";
    static constexpr int kDefaultTranscriptRetentionDays = 30;
    static constexpr int kMaxTranscriptRetentionDays = 36500;

    // The store on the given user-defaults store; custom words go to
    // `dataDirectory`/Config/custom_words.json.
    explicit SettingsStore(UserDefaults& defaults = UserDefaults::standard(),
                           std::filesystem::path dataDirectory = appSupportDirectory());
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // ---- Observation

    using Observer = std::function<void(const std::string& member)>;
    // Ends its subscription when destroyed (also after the store is gone).
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();
        void cancel();

    private:
        friend class SettingsStore;
        struct Entry;
        explicit Subscription(std::weak_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::weak_ptr<Entry> entry_;
    };
    [[nodiscard]] Subscription observe(Observer observer);
    // Tells observers that something changed without naming a member (member "").
    void announceChange();

    // ---- Settings (user-defaults key = accessor name)

    bool launchAtLogin() const;
    void setLaunchAtLogin(bool v);
    bool soundEffects() const;
    void setSoundEffects(bool v);
    bool removeFillers() const;
    void setRemoveFillers(bool v);
    bool contextAwareFormatting() const;
    void setContextAwareFormatting(bool v);
    // Virtual key code of the push-to-talk key: one of the modifier keys 54 to 63.
    int hotkeyKeyCode() const;
    void setHotkeyKeyCode(int v);
    // The key's display name; the default name while the stored key code is not usable.
    std::string hotkeyDisplay() const;
    void setHotkeyDisplay(const std::string& v);
    std::string deviceButtonName() const;
    void setDeviceButtonName(const std::string& v);
    int deviceVendorID() const;
    void setDeviceVendorID(int v);
    int deviceProductID() const;
    void setDeviceProductID(int v);
    // 0 = no button assigned.
    int deviceButtonNumber() const;
    void setDeviceButtonNumber(int v);
    bool clearClipboard() const;
    void setClearClipboard(bool v);
    bool hideIndicator() const;
    void setHideIndicator(bool v);
    int triggerHelpShown() const;
    void setTriggerHelpShown(int v);
    bool hasShownBluetoothMicWarning() const;
    void setHasShownBluetoothMicWarning(bool v);
    bool audioDucking() const;
    void setAudioDucking(bool v);
    bool autoDeleteTranscripts() const;
    void setAutoDeleteTranscripts(bool v);
    // 1 to kMaxTranscriptRetentionDays.
    int transcriptRetentionDays() const;
    void setTranscriptRetentionDays(int v);
    bool grammarCorrection() const;
    void setGrammarCorrection(bool v);
    bool singlePassTranscription() const;
    void setSinglePassTranscription(bool v);
    // "american" or "british".
    std::string spellingVariant() const;
    void setSpellingVariant(const std::string& v);
    bool cloudAIEnabled() const;
    void setCloudAIEnabled(bool v);
    // Raw value of a CloudProvider; any other text is kept and counts as "Groq".
    std::string cloudAIProvider() const;
    void setCloudAIProvider(const std::string& v);
    std::string cloudAIModel() const;
    void setCloudAIModel(const std::string& v);
    std::string cloudAICustomBaseURL() const;
    void setCloudAICustomBaseURL(const std::string& v);
    bool cloudAIEmoji() const;
    void setCloudAIEmoji(bool v);
    bool peakNormalization() const;
    void setPeakNormalization(bool v);
    bool silenceTrimming() const;
    void setSilenceTrimming(bool v);
    std::string selectedMicID() const;
    void setSelectedMicID(const std::string& v);
    int64_t totalWordsTranscribed() const;
    void setTotalWordsTranscribed(int64_t v);
    int64_t totalRecordings() const;
    void setTotalRecordings(int64_t v);
    double totalAudioSeconds() const;
    void setTotalAudioSeconds(double v);
    bool crashReportingEnabled() const;
    void setCrashReportingEnabled(bool v);
    bool analyticsEnabled() const;
    void setAnalyticsEnabled(bool v);
    int64_t fillersCaught() const;
    void setFillersCaught(int64_t v);

    // ---- Published run-time state

    // "keyboard" or "device"; read from "inputMethod" at creation, stored by persistInputMethod.
    const std::string& inputMethod() const { return inputMethod_; }
    void setInputMethod(const std::string& v);
    int cloudAILastLatencyMs() const { return cloudAILastLatencyMs_; }
    void setCloudAILastLatencyMs(int v);
    const std::optional<std::string>& cloudAILastError() const { return cloudAILastError_; }
    void setCloudAILastError(std::optional<std::string> v);
    const std::string& activeModelName() const { return activeModelName_; }
    void setActiveModelName(const std::string& v);
    const std::vector<InstalledModel>& availableModels() const { return availableModels_; }
    void setAvailableModels(std::vector<InstalledModel> v);
    const std::vector<Microphone>& availableMics() const { return availableMics_; }
    void setAvailableMics(std::vector<Microphone> v);
    // The microphone a recording would use now (currentMicrophone); none without one.
    std::optional<Microphone> microphoneInUse() const;
    // Whether the chosen microphone is missing from availableMics.
    bool selectedMicMissing() const;
    // A microphone's name as last listed in this run, else its identifier.
    std::string microphoneName(const std::string& id) const;
    const std::vector<CustomWord>& customWords() const { return customWords_; }
    void setCustomWords(std::vector<CustomWord> v);
    bool isRecordingHotkey() const { return isRecordingHotkey_; }
    void setIsRecordingHotkey(bool v);
    bool isListeningDevice() const { return isListeningDevice_; }
    void setIsListeningDevice(bool v);
    // Why the input devices could not be opened for a button assignment; none
    // while they could (or nobody tried).
    const std::optional<std::string>& deviceButtonError() const { return deviceButtonError_; }
    void setDeviceButtonError(std::optional<std::string> v);
    bool modelSwitching() const { return modelSwitching_; }
    void setModelSwitching(bool v);
    const std::vector<ModelInfo>& remoteModels() const { return remoteModels_; }
    void setRemoteModels(std::vector<ModelInfo> v);
    // Fraction 0 to 1 of each running download, by model name.
    const std::map<std::string, double>& downloadProgress() const { return downloadProgress_; }
    void setDownloadProgress(std::map<std::string, double> v);

    // The history, set at start-up for the history pages; not owned.
    RecordingStore* recordingStore = nullptr;

    // ---- Callbacks installed by the application

    std::function<void(const ModelInfo&)> onDownloadModel;
    std::function<void(const std::string& modelName)> onModelSwitch;
    std::function<void(const std::string& recordingID)> onRetranscribe;
    std::function<void(const std::string& recordingID)> onDeleteRecording;
    std::function<void()> onClearHistory;
    std::function<void(int keyCode, const std::string& display)> onHotkeyChanged;
    // The Dictionary page saved its list (Return in a field, a removal).
    std::function<void()> onCustomWordsSaved;
    // The capture backend's microphone list, used by refreshMicrophones.
    std::function<std::vector<Microphone>()> listMicrophones;
    // The microphone a recording would use now, used by refreshMicrophones.
    std::function<std::optional<Microphone>()> currentMicrophone;

    // ---- Operations

    // The chosen provider's API base address; cloudAICustomBaseURL for "Custom".
    std::string effectiveBaseURL() const;
    // cloudAIModel when set, else the provider's default model (empty for "Custom").
    std::string effectiveModel() const;
    // Reads Config/custom_words.json into customWords, sorted by key, at its first
    // call (start-up); later calls do nothing, so every writer appends to the list the
    // file held. A file that was read but is not a JSON object of texts is logged
    // with its path and the reason and kept aside (keepDamagedFileAside); a file
    // that cannot be read (a read error) is logged and left alone, and no save
    // writes over it in this run. customWords keeps its value in both cases.
    void loadCustomWords();
    // Writes customWords to Config/custom_words.json; logs a failure. Left out
    // (logged) after a read error: the list then lives in memory until quit.
    void saveCustomWords();
    // Whether the custom words could not be read at start (and are not saved in this
    // run), and why ("Too many open files").
    bool customWordsUnreadable() const { return customWordsUnreadable_; }
    const std::string& customWordsReadError() const { return customWordsReadError_; }
    // Removes the pair at `index` and saves; an index out of range does nothing.
    void removeCustomWord(long long index);
    // Fills availableMics; selects the first microphone when none is selected. Run
    // again whenever a microphone is connected or goes away.
    void refreshMicrophones();
    // Takes a captured modifier key as the new hotkey while a capture runs; 53 (Escape) ends it.
    void handleHotkeyCapture(uint16_t keyCode);
    void persistInputMethod();
    // Stable ascending sort by key in plain byte order.
    static void sortCustomWordsByKey(std::vector<CustomWord>& words);

    // Display name of a hotkey key code: "Right Alt", "Left Super", ... or "Key <code>".
    static std::string hotkeyDisplayName(int keyCode);
    // Key codes the hotkey can watch: the modifier keys (54 to 63, Caps Lock included).
    static bool isUsableHotkeyKeyCode(long long keyCode);

    std::filesystem::path customWordsFile() const;

private:
    bool readBool(const char* key, bool fallback) const;
    std::optional<long long> readInteger(const char* key) const;
    long long readInt(const char* key, long long fallback, long long min, long long max) const;
    std::string readString(const char* key, const std::string& fallback) const;
    void write(const char* key, nlohmann::json value);
    void notify(const std::string& member);

    UserDefaults& defaults_;
    std::filesystem::path dataDirectory_;

    std::shared_ptr<std::vector<std::shared_ptr<Subscription::Entry>>> observers_;

    std::string inputMethod_;
    int cloudAILastLatencyMs_ = 0;
    std::optional<std::string> cloudAILastError_;
    std::string activeModelName_;
    std::vector<InstalledModel> availableModels_;
    std::vector<Microphone> availableMics_;
    std::map<std::string, std::string> microphoneNames_;  // id → name, of every microphone listed
    std::vector<CustomWord> customWords_;
    bool customWordsLoaded_ = false;
    // The file could not be read: saves are left out in this run.
    bool customWordsUnreadable_ = false;
    std::string customWordsReadError_;
    bool isRecordingHotkey_ = false;
    bool isListeningDevice_ = false;
    std::optional<std::string> deviceButtonError_;
    bool modelSwitching_ = false;
    std::vector<ModelInfo> remoteModels_;
    std::map<std::string, double> downloadProgress_;
};

}  // namespace vocalet
