/*
 * Exercises SettingsStore, a layer of typed getters and setters over a UserDefaults object and a
 * data folder, by reading results back through the store, through the defaults object and from
 * disk. Preferences missing from the defaults, or stored with an unusable value, read as built-in
 * defaults, while setters notify observers by member name. Custom words and the input method take
 * a separate save step after being set. Each test builds the defaults first and the store second,
 * because the store is handed a reference to them, and works under the fixture's temporary folder.
 */
#include "app/key_codes.h"
#include "app/settings_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.h"
#include "refine/cloud_provider.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::slurp;

// GoogleTest constructs a new fixture for each test, so stored preferences and word files are
// reached through that test's own TempDir.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Each call makes a separate object over the same defaults.json. Calling it again after the
    // first object is gone therefore stands in for restarting the application.
    std::unique_ptr<UserDefaults> makeDefaults() { return std::make_unique<UserDefaults>(dir / "defaults.json"); }
    std::filesystem::path data() const { return dir / "data"; }
    // Has to run before makeDefaults() so that the prepared content is already in place when the
    // defaults object is created.
    void writeDefaultsFile(const nlohmann::json& j) { dir.write("defaults.json", j.dump()); }

    TempDir dir;
};

TEST_F(SettingsStoreTest, FreshInstallReadsEveryDefaultAndWritesNothing) {
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    EXPECT_TRUE(s.launchAtLogin());
    EXPECT_FALSE(s.soundEffects());
    EXPECT_TRUE(s.removeFillers());
    EXPECT_TRUE(s.contextAwareFormatting());
    EXPECT_EQ(s.hotkeyKeyCode(), 61);
    EXPECT_EQ(s.hotkeyDisplay(), "Right Alt");
    EXPECT_EQ(s.inputMethod(), "keyboard");
    EXPECT_EQ(s.deviceButtonName(), "");
    EXPECT_EQ(s.deviceVendorID(), 0);
    EXPECT_EQ(s.deviceProductID(), 0);
    EXPECT_EQ(s.deviceButtonNumber(), 0);
    EXPECT_TRUE(s.clearClipboard());
    EXPECT_FALSE(s.hideIndicator());
    EXPECT_EQ(s.triggerHelpShown(), 0);
    EXPECT_FALSE(s.hasShownBluetoothMicWarning());
    EXPECT_FALSE(s.audioDucking());
    EXPECT_FALSE(s.autoDeleteTranscripts());
    EXPECT_EQ(s.transcriptRetentionDays(), 30);
    EXPECT_TRUE(s.grammarCorrection());
    EXPECT_FALSE(s.singlePassTranscription());
    EXPECT_EQ(s.spellingVariant(), "american");
    EXPECT_FALSE(s.cloudAIEnabled());
    EXPECT_EQ(s.cloudAIProvider(), "Cerebras");
    EXPECT_EQ(s.cloudAIModel(), "");
    EXPECT_EQ(s.cloudAICustomBaseURL(), "");
    EXPECT_TRUE(s.cloudAIEmoji());
    EXPECT_EQ(s.cloudAILastLatencyMs(), 0);
    EXPECT_FALSE(s.cloudAILastError());
    EXPECT_TRUE(s.peakNormalization());
    EXPECT_TRUE(s.silenceTrimming());
    EXPECT_EQ(s.selectedMicID(), "");
    EXPECT_EQ(s.activeModelName(), "");
    EXPECT_EQ(s.totalWordsTranscribed(), 0);
    EXPECT_EQ(s.totalRecordings(), 0);
    EXPECT_EQ(s.totalAudioSeconds(), 0.0);
    EXPECT_TRUE(s.crashReportingEnabled());
    EXPECT_FALSE(s.analyticsEnabled());
    EXPECT_EQ(s.fillersCaught(), 0);
    EXPECT_TRUE(s.availableModels().empty());
    EXPECT_TRUE(s.availableMics().empty());
    EXPECT_TRUE(s.customWords().empty());
    EXPECT_FALSE(s.isRecordingHotkey());
    EXPECT_FALSE(s.isListeningDevice());
    EXPECT_FALSE(s.modelSwitching());
    EXPECT_TRUE(s.remoteModels().empty());
    EXPECT_TRUE(s.downloadProgress().empty());
    EXPECT_EQ(s.recordingStore, nullptr);
    EXPECT_FALSE(s.onDownloadModel || s.onModelSwitch || s.onRetranscribe || s.onDeleteRecording ||
                 s.onClearHistory || s.onHotkeyChanged);

    // Defaults live only in the store: the database holds none of the keys, so a
    // direct reader sees its own absent-key values.
    EXPECT_FALSE(std::filesystem::exists(dir / "defaults.json"));
    EXPECT_FALSE(defaults->hasKey("removeFillers"));
    // The store reported true for this same preference above, while the direct read gives false.
    // The two answers differ because reading a default through the store does not write it back.
    EXPECT_FALSE(defaults->boolValue("crashReportingEnabled"));
}

TEST_F(SettingsStoreTest, WritesGoUnderTheMemberNameAndOutliveTheStore) {
    {
        // The inner scope ends the first session. Locals are destroyed in reverse order, so the
        // store goes before the defaults it refers to, and both are gone before the file is opened
        // again.
        auto defaults = makeDefaults();
        SettingsStore s(*defaults, data());
        s.setRemoveFillers(false);
        s.setHotkeyKeyCode(60);
        s.setHotkeyDisplay("Right Shift");
        s.setTranscriptRetentionDays(7);
        s.setSpellingVariant("british");
        s.setCloudAIProvider("OpenRouter");
        // Larger than 4294967295, so a counter narrowed to 32 bits anywhere on the way to disk and
        // back would fail the comparison below.
        s.setTotalWordsTranscribed(123456789012LL);
        // 12.5 has an exact binary representation, which makes the exact equality check after
        // reloading valid.
        s.setTotalAudioSeconds(12.5);
        s.setDeviceVendorID(0x046d);
        EXPECT_FALSE(defaults->boolValue("removeFillers"));
        EXPECT_EQ(defaults->intValue("hotkeyKeyCode"), 60);
    }
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    EXPECT_FALSE(s.removeFillers());
    EXPECT_EQ(s.hotkeyKeyCode(), 60);
    EXPECT_EQ(s.hotkeyDisplay(), "Right Shift");
    EXPECT_EQ(s.transcriptRetentionDays(), 7);
    EXPECT_EQ(s.spellingVariant(), "british");
    EXPECT_EQ(s.cloudAIProvider(), "OpenRouter");
    EXPECT_EQ(s.totalWordsTranscribed(), 123456789012LL);
    EXPECT_EQ(s.totalAudioSeconds(), 12.5);
    EXPECT_EQ(s.deviceVendorID(), 0x046d);
}

TEST_F(SettingsStoreTest, HandEditedValuesOutOfRangeOrOfTheWrongTypeReadAsDefaults) {
    // Mixes two kinds of unusable value: right type but out of range, such as 0 retention days,
    // and wrong type, such as the text "no" for a Boolean. The display text "Key 9999" is paired
    // with key code 9999, and both must read as the default pair, 61 and "Right Alt".
    writeDefaultsFile({
        {"transcriptRetentionDays", 0},
        {"hotkeyKeyCode", 9999},
        {"hotkeyDisplay", "Key 9999"},
        {"removeFillers", "no"},
        {"soundEffects", 2},
        {"spellingVariant", "klingon"},
        {"deviceVendorID", -4},
        {"deviceButtonNumber", 70000},
        {"triggerHelpShown", -1},
        {"totalRecordings", -10},
        {"totalAudioSeconds", -3.0},
        {"fillersCaught", "many"},
        {"cloudAIModel", 42},
        {"launchAtLogin", 0},
        {"analyticsEnabled", 1},
    });
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    EXPECT_EQ(s.transcriptRetentionDays(), 30);
    EXPECT_EQ(s.hotkeyKeyCode(), 61);
    EXPECT_EQ(s.hotkeyDisplay(), "Right Alt");
    EXPECT_TRUE(s.removeFillers());
    EXPECT_FALSE(s.soundEffects());
    EXPECT_EQ(s.spellingVariant(), "american");
    EXPECT_EQ(s.deviceVendorID(), 0);
    EXPECT_EQ(s.deviceButtonNumber(), 0);
    EXPECT_EQ(s.triggerHelpShown(), 0);
    EXPECT_EQ(s.totalRecordings(), 0);
    EXPECT_EQ(s.totalAudioSeconds(), 0.0);
    EXPECT_EQ(s.fillersCaught(), 0);
    EXPECT_EQ(s.cloudAIModel(), "");
    // 0 and 1 are Booleans written by other tools.
    EXPECT_FALSE(s.launchAtLogin());
    // Both number-as-Boolean cases store the opposite of the default: launchAtLogin defaults to
    // true and reads false from 0, analyticsEnabled defaults to false and reads true from 1. The
    // result can thus only come from the stored number, whereas 2 for soundEffects is rejected.
    EXPECT_TRUE(s.analyticsEnabled());

    struct Case {
        nlohmann::json stored;
        int expected;
    };
    // Accepted retention is a whole number from 1 to 36500, both ends included. 14.0 counts as
    // whole and gives 14, but 14.5, the text "14" and true all give 30; in particular, true is not
    // taken as 1.
    for (const Case& c : {Case{-5, 30}, Case{1, 1}, Case{36500, 36500}, Case{36501, 30}, Case{14.0, 14},
                          Case{14.5, 30}, Case{"14", 30}, Case{true, 30}, Case{nlohmann::json::array(), 30}}) {
        // Writes past the store's setter, which is how an invalid value can get in. The same store
        // object sees each new value, so the getter checks what is stored at the time of the call.
        defaults->set("transcriptRetentionDays", c.stored);
        EXPECT_EQ(s.transcriptRetentionDays(), c.expected) << c.stored.dump();
    }
    // Codes 54 to 63 are the whole accepted range; 53 and 64 in the next loop are its nearest
    // neighbours outside and fall back to 61.
    for (int code = 54; code <= 63; ++code) {
        defaults->set("hotkeyKeyCode", code);
        EXPECT_EQ(s.hotkeyKeyCode(), code);
    }
    for (const auto& bad : {nlohmann::json(53), nlohmann::json(64), nlohmann::json(-61), nlohmann::json("61")}) {
        defaults->set("hotkeyKeyCode", bad);
        EXPECT_EQ(s.hotkeyKeyCode(), 61) << bad.dump();
    }
}

TEST_F(SettingsStoreTest, ObserversRunAfterEveryWriteAndStopWhenCancelled) {
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    std::vector<std::string> seen;
    bool valueVisible = false;
    auto sub = s.observe([&](const std::string& member) {
        seen.push_back(member);
        // Runs inside the notification, so it proves the new value is already readable from both
        // the store and the defaults when observers are told. soundEffects starts as false, so
        // true can only come from this write.
        if (member == "soundEffects") valueVisible = s.soundEffects() && defaults->boolValue("soundEffects");
    });
    s.setSoundEffects(true);
    EXPECT_TRUE(valueVisible);
    s.setInputMethod("keyboard");  // unchanged value: still announced
    s.setInputMethod("keyboard");
    s.setCustomWords({{"gpt", "GPT"}});
    s.setDownloadProgress({{"model-a", 0.5}});
    s.setCloudAILastError(std::string("timeout"));
    // Announces a change tied to no particular member, so observers receive an empty name. Code
    // that filters on member names has to allow for it.
    s.announceChange();
    EXPECT_EQ(seen, (std::vector<std::string>{"soundEffects", "inputMethod", "inputMethod", "customWords",
                                              "downloadProgress", "cloudAILastError", ""}));

    // An observer that cancels itself while being told, and one added during a notification.
    int selfCancelling = 0, late = 0;
    // Both handles are declared before the callback because it captures them by reference and
    // assigns to them while it runs.
    SettingsStore::Subscription once;
    SettingsStore::Subscription added;
    once = s.observe([&](const std::string&) {
        ++selfCancelling;
        once.cancel();
        added = s.observe([&](const std::string&) { ++late; });
    });
    // On this write the callback runs once, cancels itself and adds the second observer, which is
    // not told about the write in progress. The next write reaches only the added one, so both
    // counters end at 1. Were it included at once, late would be 2; were the cancel ineffective,
    // selfCancelling would be 2.
    s.setAudioDucking(true);
    s.setAudioDucking(false);
    EXPECT_EQ(selfCancelling, 1);
    EXPECT_EQ(late, 1);

    sub.cancel();
    // The first observer also recorded the two audioDucking writes, so the list is emptied before
    // checking that nothing arrives after the cancel.
    seen.clear();
    s.setSoundEffects(false);
    EXPECT_TRUE(seen.empty());
}

TEST_F(SettingsStoreTest, SubscriptionMayOutliveTheStore) {
    auto defaults = makeDefaults();
    // Declared outside the block so that the handle is still alive once the store has been
    // destroyed.
    SettingsStore::Subscription sub;
    {
        SettingsStore s(*defaults, data());
        sub = s.observe([](const std::string&) {});
    }
    sub.cancel();  // must not touch the destroyed store
}

TEST_F(SettingsStoreTest, ProviderAddressesAndModels) {
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    struct Case {
        std::string provider, customURL, model;
        std::string baseURL, effectiveModel;
    };
    const Case cases[] = {
        {"Cerebras", "", "", "https://api.cerebras.ai/v1", "qwen-3-235b-a22b-instruct-2507"},
        {"Groq", "", "", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
        {"OpenRouter", "", "", "https://openrouter.ai/api/v1", "google/gemini-2.5-flash"},
        {"OpenAI", "", "", "https://api.openai.com/v1", "gpt-4o-mini"},
        {"OpenAI", "", "gpt-4o", "https://api.openai.com/v1", "gpt-4o"},
        {"Custom", "", "", "", ""},
        {"Custom", "http://127.0.0.1:8080/v1/", "my-model", "http://127.0.0.1:8080/v1/", "my-model"},
        {"openai", "", "", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
        {"Custom ", "http://x", "", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
        {"", "", "", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile"},
    };
    for (const auto& c : cases) {
        // All three values are set for each case because the store is shared by the loop, and a
        // model or address left from an earlier case would affect the next.
        s.setCloudAIProvider(c.provider);
        s.setCloudAICustomBaseURL(c.customURL);
        s.setCloudAIModel(c.model);
        EXPECT_EQ(s.effectiveBaseURL(), c.baseURL) << c.provider;
        EXPECT_EQ(s.effectiveModel(), c.effectiveModel) << c.provider;
        // An unknown provider text is kept as it is.
        EXPECT_EQ(s.cloudAIProvider(), c.provider);
    }
    for (CloudProvider p : kAllCloudProviders) EXPECT_EQ(cloudProviderFromRaw(rawValue(p)), p);
    EXPECT_FALSE(cloudProviderFromRaw("openai"));  // exact, case-sensitive
    EXPECT_FALSE(cloudProviderFromRaw("Custom "));
    // The last character is a lower-case L, not an I, so the name matches no provider. This lookup
    // then answers with Groq, where cloudProviderFromRaw reports no match.
    EXPECT_EQ(cloudProviderOrGroq("OpenAl"), CloudProvider::groq);
    EXPECT_EQ(cloudAIKeyName(CloudProvider::openRouter), "cloudAIKey_OpenRouter");
}

TEST_F(SettingsStoreTest, SavingCustomWordsKeepsTheLastValuePerKeyAndSkipsEmptyKeys) {
    std::filesystem::create_directories(data() / "Config");
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    // Five entries become three in the file. The repeated "vocalet" keeps its first position but
    // takes the last value, "Vocalet!"; the empty key is dropped, while an empty value is kept.
    // The order follows the list rather than the alphabet.
    s.setCustomWords({{"vocalet", "Vocalet"}, {"", "ignored"}, {"gee pee tee", "GPT"}, {"vocalet", "Vocalet!"},
                      {"blank", ""}});
    s.saveCustomWords();
    EXPECT_EQ(slurp(data() / "Config" / "custom_words.json"),
              R"({"vocalet":"Vocalet!","gee pee tee":"GPT","blank":""})");
    EXPECT_EQ(s.customWords().size(), 5u);  // the list itself is not changed
}

TEST_F(SettingsStoreTest, FailedSaveIsLoggedAndKeepsTheFileAndTheList) {
    auto defaults = makeDefaults();
    {
        // No Config folder: the store does not create it.
        SettingsStore s(*defaults, data());
        s.setCustomWords({{"a", "b"}});
        // Created just before the save so that the count covers only messages from that call.
        LogCapture log;
        s.saveCustomWords();
        EXPECT_EQ(log.count("SettingsStore: failed to save custom words: "), 1u) << log.text();
        EXPECT_FALSE(std::filesystem::exists(data() / "Config"));
    }
    std::filesystem::create_directories(data() / "Config");
    SettingsStore s(*defaults, data());
    s.setCustomWords({{"a", "b"}});
    // Puts a good file on disk first. The later failing save must leave it exactly as it is,
    // neither truncated nor holding just the valid entry.
    s.saveCustomWords();
    s.setCustomWords({{"a", "b"}, {"bad", "\xff\xfe"}});  // not UTF-8: cannot be encoded
    LogCapture log;
    s.saveCustomWords();
    EXPECT_TRUE(log.contains("SettingsStore: failed to save custom words: ")) << log.text();
    EXPECT_EQ(slurp(data() / "Config" / "custom_words.json"), R"({"a":"b"})");
    EXPECT_EQ(s.customWords().size(), 2u);
}

TEST_F(SettingsStoreTest, RemoveCustomWordIgnoresIndexesOutOfRange) {
    std::filesystem::create_directories(data() / "Config");
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    s.setCustomWords({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    int notices = 0;
    // The comparison adds 1 for a customWords notice and 0 for others. Subscribing after
    // setCustomWords keeps that first write out of the count.
    auto sub = s.observe([&](const std::string& m) { notices += m == "customWords"; });
    s.removeCustomWord(-1);
    s.removeCustomWord(3);
    EXPECT_EQ(s.customWords().size(), 3u);
    EXPECT_EQ(notices, 0);
    // Setting the list does not write the file, and neither does a rejected index, so nothing
    // exists yet.
    EXPECT_FALSE(std::filesystem::exists(s.customWordsFile()));

    // A valid removal does it all in one call: it drops the entry, notifies once and saves the
    // file without a separate saveCustomWords().
    s.removeCustomWord(1);
    EXPECT_EQ(s.customWords(), (std::vector<CustomWord>{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(slurp(s.customWordsFile()), R"({"a":"1","c":"3"})");
}

TEST_F(SettingsStoreTest, SortingCustomWordsIsStableInByteOrder) {
    // In byte order capitals come before lower-case letters, so "Zed" sorts ahead of "alpha".
    // Stability matters for the two "beta" entries because saving keeps the last value per key:
    // swapping them would change the saved value from "4" to "1".
    std::vector<CustomWord> words = {{"beta", "1"}, {"Zed", "2"}, {"alpha", "3"}, {"beta", "4"}, {"Alpha", "5"}};
    SettingsStore::sortCustomWordsByKey(words);
    EXPECT_EQ(words, (std::vector<CustomWord>{{"Alpha", "5"}, {"Zed", "2"}, {"alpha", "3"}, {"beta", "1"},
                                              {"beta", "4"}}));
}

TEST_F(SettingsStoreTest, HotkeyCapture) {
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    std::vector<std::pair<int, std::string>> changes;
    s.onHotkeyChanged = [&](int code, const std::string& name) {
        // The new key is stored and the capture over before the callback runs.
        EXPECT_EQ(s.hotkeyKeyCode(), code);
        EXPECT_FALSE(s.isRecordingHotkey());
        changes.emplace_back(code, name);
    };

    s.handleHotkeyCapture(58);  // no capture running: ignored
    EXPECT_FALSE(defaults->hasKey("hotkeyKeyCode"));
    EXPECT_TRUE(changes.empty());

    s.setIsRecordingHotkey(true);
    s.handleHotkeyCapture(53);  // Escape ends the capture and keeps the hotkey
    EXPECT_FALSE(s.isRecordingHotkey());
    EXPECT_FALSE(defaults->hasKey("hotkeyKeyCode"));
    EXPECT_TRUE(changes.empty());

    const std::pair<int, std::string> table[] = {
        {61, "Right Alt"},     {58, "Left Alt"},     {60, "Right Shift"}, {56, "Left Shift"},
        {62, "Right Control"}, {59, "Left Control"}, {63, "Fn"},          {54, "Right Super"},
        {55, "Left Super"},    {57, "Caps Lock"},
    };
    for (const auto& [code, name] : table) {
        // Every accepted key ends the capture, so it has to be switched on again for each row.
        s.setIsRecordingHotkey(true);
        s.handleHotkeyCapture(static_cast<uint16_t>(code));
        EXPECT_EQ(s.hotkeyKeyCode(), code);
        EXPECT_EQ(s.hotkeyDisplay(), name);
        // Must stop the test on failure, because back() on an empty vector is undefined behaviour.
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back(), std::make_pair(code, name));
    }
    // One callback per table row. Code 61 is counted although it equals the default, and the
    // ignored key and Escape added none.
    EXPECT_EQ(changes.size(), 10u);
}

TEST_F(SettingsStoreTest, EveryKeyTheCaptureOffersIsShownByItsName) {
    // Goes through the key list itself, so a key added there is checked without editing this test.
    // The trace puts the key code into any failure message.
    for (const auto& key : hotkeyKeys()) {
        SCOPED_TRACE(key.macKeyCode);
        EXPECT_EQ(SettingsStore::hotkeyDisplayName(key.macKeyCode), std::string(key.name));
    }
    // Only a code no capture produces (a hand-edited preference) falls back to its number.
    EXPECT_EQ(SettingsStore::hotkeyDisplayName(9999), "Key 9999");
    EXPECT_EQ(SettingsStore::hotkeyDisplayName(-3), "Key -3");
}

TEST_F(SettingsStoreTest, RefreshMicrophonesSelectsTheFirstOnlyWhenNoneIsChosen) {
    auto defaults = makeDefaults();
    SettingsStore s(*defaults, data());
    s.refreshMicrophones();  // no capture backend installed: no microphones
    EXPECT_TRUE(s.availableMics().empty());
    EXPECT_EQ(s.selectedMicID(), "");

    std::vector<Microphone> mics = {{"usb-1", "USB Mic"}, {"builtin", "Built-in"}};
    // Captures the vector by reference, so clearing it further down changes what the next refresh
    // finds.
    s.listMicrophones = [&] { return mics; };
    s.refreshMicrophones();
    EXPECT_EQ(s.availableMics(), mics);
    EXPECT_EQ(s.selectedMicID(), "usb-1");

    // This id is not in the list, yet a refresh leaves it selected. Even an empty list clears only
    // the available microphones and not the choice.
    s.setSelectedMicID("unplugged");
    s.refreshMicrophones();
    EXPECT_EQ(s.selectedMicID(), "unplugged");

    mics.clear();
    s.refreshMicrophones();
    EXPECT_TRUE(s.availableMics().empty());
    EXPECT_EQ(s.selectedMicID(), "unplugged");
}

TEST_F(SettingsStoreTest, InputMethodIsReadAtCreationAndStoredOnlyWhenPersisted) {
    auto defaults = makeDefaults();
    {
        SettingsStore s(*defaults, data());
        EXPECT_EQ(s.inputMethod(), "keyboard");
        s.setInputMethod("device");
        // The setter changes only the store's own copy; the key appears in the defaults once
        // persistInputMethod() is called.
        EXPECT_FALSE(defaults->hasKey("inputMethod"));
        s.persistInputMethod();
        EXPECT_EQ(defaults->stringValue("inputMethod"), "device");
    }
    SettingsStore again(*defaults, data());
    EXPECT_EQ(again.inputMethod(), "device");
    // Other texts are kept as stored.
    defaults->setString("inputMethod", "joystick");
    // A new store is built because the input method is read at creation. Unlike the spelling
    // variant, where an unknown text reads as "american", no fallback applies here.
    EXPECT_EQ(SettingsStore(*defaults, data()).inputMethod(), "joystick");
}

}  // namespace
}  // namespace vocalet
