/*
 * Keeps the application's settings and tells observers by name when one changes. Stored settings
 * are read from the user defaults on each call and checked there, so a value of the wrong type or
 * range reads as the default while staying on disk; setters write without checking, then notify.
 * Published state lives in members and notifies the same way without being saved. The custom words
 * have their own JSON file: loadCustomWords() takes it in once, and saveCustomWords() replaces it
 * whole, so loading has to come before the first save.
 */
#include "app/settings_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/key_codes.h"
#include "base/damaged_file.h"
#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "refine/cloud_provider.h"

namespace vocalet {

// The store's list owns the entry, while the Subscription only refers to it weakly. Clearing
// `active` is therefore enough to silence an observer without touching the list.
struct SettingsStore::Subscription::Entry {
    Observer fn;
    bool active = true;
};

SettingsStore::Subscription& SettingsStore::Subscription::operator=(Subscription&& other) noexcept {
    // Moving a subscription onto itself must not cancel it. Otherwise the one held so far is
    // cancelled first, or its observer would go on being called with no handle left to stop it.
    if (this != &other) {
        cancel();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

SettingsStore::Subscription::~Subscription() { cancel(); }

// The entry stays in the store's list until the next observe() sweeps it out. When the store is
// already gone the lock fails and nothing happens, so a subscription may outlive the store. A
// second call finds an empty reference.
void SettingsStore::Subscription::cancel() {
    if (auto e = entry_.lock()) e->active = false;
    entry_.reset();
}

namespace {

// Upper bound for settings returned as int, so the narrowing cast after readInt() cannot change
// the value.
constexpr long long kIntMax = std::numeric_limits<int>::max();
constexpr long long kLongMax = std::numeric_limits<long long>::max();

}  // namespace

SettingsStore::SettingsStore(UserDefaults& defaults, std::filesystem::path dataDirectory)
    : defaults_(defaults),
      dataDirectory_(std::move(dataDirectory)),
      observers_(std::make_shared<std::vector<std::shared_ptr<Subscription::Entry>>>()) {
    // Read from the defaults only here; afterwards the member is what counts, until
    // persistInputMethod() writes it back.
    auto stored = defaults_.value("inputMethod");
    inputMethod_ = (stored && stored->is_string()) ? stored->get<std::string>() : "keyboard";
}

// ---- Observation

SettingsStore::Subscription SettingsStore::observe(Observer observer) {
    auto& list = *observers_;
    // Cancelled entries are dropped here rather than in cancel(), which has no access to the list.
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& e) { return !e->active; }), list.end());
    auto entry = std::make_shared<Subscription::Entry>();
    entry->fn = std::move(observer);
    list.push_back(entry);
    return Subscription(entry);
}

void SettingsStore::announceChange() { notify(""); }

void SettingsStore::notify(const std::string& member) {
    // A copy: observers may subscribe, cancel or write settings while being told.
    auto entries = *observers_;
    // `active` is tested at each entry's turn, so an observer cancelled by an earlier one in the
    // same round is skipped. One added during the round is not in the copy and first hears of the
    // next change. The copied pointers also keep an entry alive while its function runs.
    for (const auto& e : entries)
        if (e->active && e->fn) e->fn(member);
}

// ---- Typed reads of stored values

bool SettingsStore::readBool(const char* key, bool fallback) const {
    auto v = defaults_.value(key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer()) {
        // 0 and 1 are how some writers store a Boolean.
        auto n = v->get<long long>();
        // Another integer, such as 2, is not taken as true but gives the fallback.
        if (n == 0 || n == 1) return n == 1;
    }
    return fallback;
}

std::optional<long long> SettingsStore::readInteger(const char* key) const {
    auto v = defaults_.value(key);
    if (!v) return std::nullopt;
    // Tested before the general integer case, which is true for unsigned values too. There,
    // 9223372036854775808 would turn negative instead of being refused.
    if (v->is_number_unsigned()) {
        auto n = v->get<unsigned long long>();
        if (n > static_cast<unsigned long long>(kLongMax)) return std::nullopt;
        return static_cast<long long>(n);
    }
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Takes 61.0 as 61 but refuses 61.5. The 9e18 limit stays below the largest long long
        // (about 9.22e18), because casting a double beyond that range is undefined.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

// Both limits are included. A value outside them is replaced by the fallback, not clamped: a
// deviceVendorID of 70000 reads as 0, not as 65535.
long long SettingsStore::readInt(const char* key, long long fallback, long long min, long long max) const {
    auto n = readInteger(key);
    if (!n || *n < min || *n > max) return fallback;
    return *n;
}

std::string SettingsStore::readString(const char* key, const std::string& fallback) const {
    auto v = defaults_.value(key);
    if (!v || !v->is_string()) return fallback;
    return v->get<std::string>();
}

// Stores first, so an observer that reads the setting back gets the new value. The key doubles as
// the name observers receive, and they are told even when the value is the same as before.
void SettingsStore::write(const char* key, nlohmann::json value) {
    defaults_.set(key, std::move(value));
    notify(key);
}

// ---- Settings

#define VOCALET_BOOL_SETTING(name, setter, fallback)                     \
    bool SettingsStore::name() const { return readBool(#name, fallback); } \
    void SettingsStore::setter(bool v) { write(#name, v); }

// The first argument becomes both the getter's name and the stored key, so renaming a setting here
// makes values saved under the old name unreachable.
VOCALET_BOOL_SETTING(launchAtLogin, setLaunchAtLogin, true)
VOCALET_BOOL_SETTING(soundEffects, setSoundEffects, false)
VOCALET_BOOL_SETTING(removeFillers, setRemoveFillers, true)
VOCALET_BOOL_SETTING(contextAwareFormatting, setContextAwareFormatting, true)
VOCALET_BOOL_SETTING(clearClipboard, setClearClipboard, true)
VOCALET_BOOL_SETTING(hideIndicator, setHideIndicator, false)
VOCALET_BOOL_SETTING(hasShownBluetoothMicWarning, setHasShownBluetoothMicWarning, false)
VOCALET_BOOL_SETTING(audioDucking, setAudioDucking, false)
VOCALET_BOOL_SETTING(autoDeleteTranscripts, setAutoDeleteTranscripts, false)
VOCALET_BOOL_SETTING(grammarCorrection, setGrammarCorrection, true)
VOCALET_BOOL_SETTING(singlePassTranscription, setSinglePassTranscription, false)
VOCALET_BOOL_SETTING(cloudAIEnabled, setCloudAIEnabled, false)
VOCALET_BOOL_SETTING(cloudAIEmoji, setCloudAIEmoji, true)
VOCALET_BOOL_SETTING(peakNormalization, setPeakNormalization, true)
VOCALET_BOOL_SETTING(silenceTrimming, setSilenceTrimming, true)
VOCALET_BOOL_SETTING(crashReportingEnabled, setCrashReportingEnabled, true)
VOCALET_BOOL_SETTING(analyticsEnabled, setAnalyticsEnabled, false)
#undef VOCALET_BOOL_SETTING

#define VOCALET_STRING_SETTING(name, setter, fallback)                           \
    std::string SettingsStore::name() const { return readString(#name, fallback); } \
    void SettingsStore::setter(const std::string& v) { write(#name, v); }

VOCALET_STRING_SETTING(deviceButtonName, setDeviceButtonName, "")
VOCALET_STRING_SETTING(cloudAIProvider, setCloudAIProvider, "Cerebras")
VOCALET_STRING_SETTING(cloudAIModel, setCloudAIModel, "")
VOCALET_STRING_SETTING(cloudAICustomBaseURL, setCloudAICustomBaseURL, "")
VOCALET_STRING_SETTING(selectedMicID, setSelectedMicID, "")
#undef VOCALET_STRING_SETTING

// Integer settings with the range a usable value lies in.
#define VOCALET_INT_SETTING(type, name, setter, fallback, min, max)                                  \
    type SettingsStore::name() const { return static_cast<type>(readInt(#name, fallback, min, max)); } \
    void SettingsStore::setter(type v) { write(#name, v); }

VOCALET_INT_SETTING(int, deviceVendorID, setDeviceVendorID, 0, 0, 0xFFFF)
VOCALET_INT_SETTING(int, deviceProductID, setDeviceProductID, 0, 0, 0xFFFF)
VOCALET_INT_SETTING(int, deviceButtonNumber, setDeviceButtonNumber, 0, 0, 0xFFFF)
VOCALET_INT_SETTING(int, triggerHelpShown, setTriggerHelpShown, 0, 0, kIntMax)
VOCALET_INT_SETTING(int, transcriptRetentionDays, setTranscriptRetentionDays, kDefaultTranscriptRetentionDays, 1,
                    kMaxTranscriptRetentionDays)
VOCALET_INT_SETTING(int64_t, totalWordsTranscribed, setTotalWordsTranscribed, 0, 0, kLongMax)
VOCALET_INT_SETTING(int64_t, totalRecordings, setTotalRecordings, 0, 0, kLongMax)
VOCALET_INT_SETTING(int64_t, fillersCaught, setFillersCaught, 0, 0, kLongMax)
#undef VOCALET_INT_SETTING

bool SettingsStore::isUsableHotkeyKeyCode(long long keyCode) { return keyCode >= 54 && keyCode <= 63; }

// A code outside 54..63 reads as the default key. hotkeyDisplay() applies the same test, and the
// two must agree or the name shown would belong to another key.
int SettingsStore::hotkeyKeyCode() const {
    auto n = readInteger("hotkeyKeyCode");
    if (!n || !isUsableHotkeyKeyCode(*n)) return kDefaultHotkeyKeyCode;
    return static_cast<int>(*n);
}

void SettingsStore::setHotkeyKeyCode(int v) { write("hotkeyKeyCode", v); }

std::string SettingsStore::hotkeyDisplay() const {
    // A display name that belongs to a key code the store does not use would name the wrong key.
    if (defaults_.hasKey("hotkeyKeyCode")) {
        // With 70 stored, both the key code and the display name fall back to their defaults,
        // whatever name was saved beside it.
        auto n = readInteger("hotkeyKeyCode");
        if (!n || !isUsableHotkeyKeyCode(*n)) return kDefaultHotkeyDisplay;
    }
    return readString("hotkeyDisplay", kDefaultHotkeyDisplay);
}

void SettingsStore::setHotkeyDisplay(const std::string& v) { write("hotkeyDisplay", v); }

std::string SettingsStore::spellingVariant() const {
    std::string v = readString("spellingVariant", "american");
    // The match is exact: "British" with a capital reads as "american".
    return (v == "american" || v == "british") ? v : "american";
}

void SettingsStore::setSpellingVariant(const std::string& v) { write("spellingVariant", v); }

double SettingsStore::totalAudioSeconds() const {
    auto v = defaults_.value("totalAudioSeconds");
    if (!v || !v->is_number()) return 0.0;
    // Whole numbers are accepted as well, so 12 reads as 12.0. A negative or non-finite total
    // counts as 0.
    double d = v->get<double>();
    return (std::isfinite(d) && d >= 0) ? d : 0.0;
}

void SettingsStore::setTotalAudioSeconds(double v) { write("totalAudioSeconds", v); }

// ---- Published state

void SettingsStore::setInputMethod(const std::string& v) {
    // Changes memory only; the choice survives a restart once persistInputMethod() has been
    // called.
    inputMethod_ = v;
    notify("inputMethod");
}

void SettingsStore::setCloudAILastLatencyMs(int v) {
    cloudAILastLatencyMs_ = v;
    notify("cloudAILastLatencyMs");
}

void SettingsStore::setCloudAILastError(std::optional<std::string> v) {
    cloudAILastError_ = std::move(v);
    notify("cloudAILastError");
}

void SettingsStore::setActiveModelName(const std::string& v) {
    activeModelName_ = v;
    notify("activeModelName");
}

void SettingsStore::setAvailableModels(std::vector<InstalledModel> v) {
    availableModels_ = std::move(v);
    notify("availableModels");
}

void SettingsStore::setAvailableMics(std::vector<Microphone> v) {
    availableMics_ = std::move(v);
    notify("availableMics");
}

void SettingsStore::setCustomWords(std::vector<CustomWord> v) {
    // Replaces the list without writing the file; a caller that wants the change kept calls
    // saveCustomWords() afterwards.
    customWords_ = std::move(v);
    notify("customWords");
}

void SettingsStore::setIsRecordingHotkey(bool v) {
    isRecordingHotkey_ = v;
    notify("isRecordingHotkey");
}

void SettingsStore::setIsListeningDevice(bool v) {
    isListeningDevice_ = v;
    notify("isListeningDevice");
}

void SettingsStore::setDeviceButtonError(std::optional<std::string> v) {
    deviceButtonError_ = std::move(v);
    notify("deviceButtonError");
}

void SettingsStore::setModelSwitching(bool v) {
    modelSwitching_ = v;
    notify("modelSwitching");
}

void SettingsStore::setRemoteModels(std::vector<ModelInfo> v) {
    remoteModels_ = std::move(v);
    notify("remoteModels");
}

void SettingsStore::setDownloadProgress(std::map<std::string, double> v) {
    downloadProgress_ = std::move(v);
    notify("downloadProgress");
}

// ---- Operations

std::string SettingsStore::effectiveBaseURL() const {
    CloudProvider provider = cloudProviderOrGroq(cloudAIProvider());
    // The user's own address is returned as stored, which is an empty string until one has been
    // set.
    if (provider == CloudProvider::custom) return cloudAICustomBaseURL();
    return cloudProviderBaseURL(provider);
}

std::string SettingsStore::effectiveModel() const {
    std::string model = cloudAIModel();
    // One model name is stored for all providers, and setCloudAIProvider() leaves it in place. The
    // provider's default applies only while that name is empty.
    if (!model.empty()) return model;
    return std::string(cloudProviderDefaultModel(cloudProviderOrGroq(cloudAIProvider())));
}

std::filesystem::path SettingsStore::customWordsFile() const {
    return dataDirectory_ / "Config" / "custom_words.json";
}

void SettingsStore::loadCustomWords() {
    if (customWordsLoaded_) return;
    // Set before the read, so a failed load is not tried again and a later call cannot replace
    // words edited in memory.
    customWordsLoaded_ = true;
    const std::filesystem::path file = customWordsFile();
    const FileRead read = readWholeFile(file);
    if (read.missing) return;
    if (!read.bytes) {
        // The user's words may be fine on disk: the list keeps its value and the
        // file is left for the next start.
        logUnreadableFile(file, read.error, "SettingsStore");
        // Makes saveCustomWords() withhold its writes, since saving a list that never took in the
        // file would wipe the words on disk.
        customWordsUnreadable_ = true;
        customWordsReadError_ = errnoText(read.error);
        return;
    }
    // Collected apart from the member, so a bad entry halfway leaves the current list untouched.
    // For {"a":"b","c":3} the error at "c" discards "a" as well.
    std::vector<CustomWord> words;
    try {
        const auto json = parseJson(*read.bytes);
        if (!json.is_object()) throw Error("not a JSON object");
        for (auto it = json.begin(); it != json.end(); ++it) {
            if (!it.value().is_string()) throw Error("the value of \"" + it.key() + "\" is not a text");
            words.push_back(CustomWord{it.key(), it.value().get<std::string>()});
        }
    } catch (const std::exception& e) {
        logLine("SettingsStore", "cannot read the custom words in " + file.string() + ": " + e.what());
        // The next save would replace the user's words: the file goes aside whole.
        keepDamagedFileAside(file, "SettingsStore");
        return;
    }
    // Keys compare byte by byte, so "Zebra" comes before "apple".
    sortCustomWordsByKey(words);
    setCustomWords(std::move(words));
}

void SettingsStore::saveCustomWords() {
    if (customWordsUnreadable_) {
        logWriteWithheld(customWordsFile(), "SettingsStore");
        return;
    }
    try {
        // First appearance decides a key's place; a later pair with the same key wins.
        nlohmann::ordered_json map = nlohmann::ordered_json::object();
        // The pairs a=1, b=2, a=3 are written as {"a":"3","b":"2"}. Pairs with an empty key are
        // left out of the file but stay in the list in memory.
        for (const auto& w : customWords_)
            if (!w.key.empty()) map[w.key] = w.value;
        writeFileAtomically(customWordsFile(), map.dump());
    } catch (const std::exception& e) {
        // Also reached when a word is not valid UTF-8, which dump() refuses by throwing. The list
        // in memory keeps the change.
        logLine("SettingsStore", std::string("failed to save custom words: ") + e.what());
    }
}

void SettingsStore::removeCustomWord(long long index) {
    // The size is cast to a signed type so that the comparison stays signed; an index outside the
    // list is ignored.
    if (index < 0 || index >= static_cast<long long>(customWords_.size())) return;
    customWords_.erase(customWords_.begin() + index);
    // The list was edited in place, not through setCustomWords(), so observers have to be told
    // here. They hear of it before the file is written, and a failed save does not bring the word
    // back.
    notify("customWords");
    saveCustomWords();
}

void SettingsStore::refreshMicrophones() {
    std::vector<Microphone> mics;
    if (listMicrophones) mics = listMicrophones();
    // Names are added or updated but not removed, so microphoneName() can still name a device that
    // has since been unplugged.
    for (const auto& m : mics) microphoneNames_[m.id] = m.name;
    setAvailableMics(std::move(mics));
    // Picks the first microphone only when none was ever chosen. A chosen one that is absent stays
    // selected, and selectedMicMissing() reports it. The list is read from the member because
    // `mics` has been moved from.
    if (selectedMicID().empty() && !availableMics_.empty()) setSelectedMicID(availableMics_.front().id);
}

std::optional<Microphone> SettingsStore::microphoneInUse() const {
    return currentMicrophone ? currentMicrophone() : std::nullopt;
}

bool SettingsStore::selectedMicMissing() const {
    const std::string selected = selectedMicID();
    // No selection does not count as missing. While the list of microphones is empty, any
    // selection does.
    return !selected.empty() && std::none_of(availableMics_.begin(), availableMics_.end(),
                                             [&](const Microphone& m) { return m.id == selected; });
}

std::string SettingsStore::microphoneName(const std::string& id) const {
    auto it = microphoneNames_.find(id);
    // An id not seen in any refresh is shown as it is.
    return it != microphoneNames_.end() ? it->second : id;
}

std::string SettingsStore::hotkeyDisplayName(int keyCode) {
    // Every key the capture offers has its Linux name; only a hand-edited code has none.
    if (keyCode >= 0 && keyCode <= 0xFFFF)
        if (auto key = hotkeyKeyForMacCode(static_cast<uint16_t>(keyCode))) return std::string(key->name);
    // Codes without a known name end here. The range check above matters for the cast: 65597 would
    // wrap to 61 and get that key's name, but gives "Key 65597" instead.
    return fmt::format("Key {}", keyCode);
}

void SettingsStore::handleHotkeyCapture(uint16_t keyCode) {
    // Key presses outside a capture must not change the hotkey.
    if (!isRecordingHotkey_) return;
    // This code ends the capture with the stored hotkey unchanged, and onHotkeyChanged does not
    // run.
    if (keyCode == 53) {
        setIsRecordingHotkey(false);
        return;
    }
    const int code = keyCode;
    const std::string name = hotkeyDisplayName(code);
    // Each of the next three calls notifies observers, so one told of the key code still reads the
    // old display name. The callback comes last, when both values are stored and the capture is
    // over.
    setHotkeyKeyCode(code);
    setHotkeyDisplay(name);
    setIsRecordingHotkey(false);
    if (onHotkeyChanged) onHotkeyChanged(code, name);
}

// Goes to the defaults directly instead of through write(), because observers were already told by
// setInputMethod().
void SettingsStore::persistInputMethod() { defaults_.setString("inputMethod", inputMethod_); }

void SettingsStore::sortCustomWordsByKey(std::vector<CustomWord>& words) {
    // The stable sort keeps pairs with equal keys in their order, which decides the value
    // saveCustomWords() writes: the later one wins.
    std::stable_sort(words.begin(), words.end(), [](const CustomWord& a, const CustomWord& b) { return a.key < b.key; });
}

}  // namespace vocalet
