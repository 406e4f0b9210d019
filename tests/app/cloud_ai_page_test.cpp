// The Cloud AI page model and its cost estimate on a real settings store, a real
// secure state file and a real recording store.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/cloud_ai_page_model.h"
#include "app/secure_state_store.h"
#include "app/settings_store.h"
#include "base/log.h"
#include "history/recording_store.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Each test gets its own temporary folder with the preferences in defaults.json and the sealed
// keys in data/.secure_state. A test usually builds a page on store and &secure, acts on it as the
// user would, and compares view() with what the stores hold. Unless fillHistory() is called, the
// fixture attaches no recording store and the estimates rest on a default of 30 words per
// dictation.
class CloudAIPageTest : public ::testing::Test {
protected:
    CloudAIPageTest()
        : defaults(dir / "defaults.json"),
          store(defaults, dir / "data"),
          secure(dir / "data" / ".secure_state", "test-machine") {}

    // Opens the state file afresh, so a test sees what reached the disk and not what secure holds
    // in memory. The machine identifier must equal the one given to secure, because a store with
    // another one cannot open the file.
    SecureStateStore reread() { return SecureStateStore(dir / "data" / ".secure_state", "test-machine"); }
    // `count` dictations of `words` words each, all made now.
    void fillHistory(int count, int words) {
        // The recordings go straight into the in-memory list. wordCount is set by hand and must
        // agree with the text: for three words the loop builds "w w w".
        history = std::make_unique<RecordingStore>(dir / "data");
        std::string text;
        for (int i = 0; i < words; ++i) text += (i ? " w" : "w");
        for (int i = 0; i < count; ++i) {
            Recording r;
            r.id = makeRecordingId();
            r.timestamp = history->now();
            r.transcription = text;
            r.context = "prose";
            r.wordCount = words;
            r.audioDuration = 3.0;
            history->recordings.push_back(r);
        }
        // The settings store gets a plain pointer, so history has to stay alive for as long as a
        // page works out estimates.
        store.recordingStore = history.get();
    }

    // Members are built in this order: the folder comes first because the paths of the others are
    // formed from it, and defaults comes before the store that is built on it.
    TempDir dir;
    UserDefaults defaults;
    SettingsStore store;
    SecureStateStore secure;
    std::unique_ptr<RecordingStore> history;
};

TEST_F(CloudAIPageTest, FirstDisplayWithNothingStored) {
    CloudAIPageModel page(store, &secure);
    auto v = page.view();
    EXPECT_FALSE(v.enabled);
    EXPECT_TRUE(v.emoji);
    // pageShown() writes the provider's default model into the empty preference. Without a model
    // there would be no selected card and no cost box further down.
    page.pageShown();
    EXPECT_EQ(defaults.stringValue("cloudAIModel"), "qwen-3-235b-a22b-instruct-2507");
    page.setEnabled(true);
    v = page.view();
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.providerIndex, 0);
    EXPECT_EQ(v.apiKey, "");
    EXPECT_FALSE(v.showKey);
    EXPECT_EQ(v.eyeSymbol, "eye");
    EXPECT_EQ(v.keyLinkText, "Get a key at Cerebras");
    EXPECT_TRUE(CloudAIPageModel::isUsableWebAddress(v.keyLinkURL));
    EXPECT_FALSE(v.showBaseURL);
    EXPECT_FALSE(v.showStatus);
    ASSERT_EQ(v.cards.size(), 3u);
    EXPECT_TRUE(v.cards[0].selected);
    EXPECT_EQ(v.cards[0].tag, ModelTag::recommended);
    ASSERT_TRUE(v.costBox);
    EXPECT_EQ(v.costBox->title, "Estimated monthly cost with Qwen3 235B");
    EXPECT_EQ(v.costBox->presets[0].title, "Light use");
    // At 30 words per dictation, 3,000 words a day are 100 dictations, and 0.00252 × 100 × 30 days
    // = 7.56 is shown as $7.6. The card line below repeats this figure. The 533 in the footnote's
    // sum is 16,000 / 30 rounded down.
    EXPECT_EQ(v.costBox->presets[1], (CloudAIPageModel::PresetColumn{"$7.6", "Average", "3K words/day"}));
    EXPECT_EQ(v.costBox->presets[2].title, "Heavy");
    // 0.00252 × 533 × 30 = 40.2948
    EXPECT_EQ(v.costBox->footnote,
              "Studies show the average person speaks ~16,000 words/day. Even if you dictated all of them, it would "
              "cost ~$40.3/mo.");
    EXPECT_EQ(v.cards[0].detail, "2100 t/s · $0.50/M in · ~$7.6/mo at 3K words/day");
}

// The key field holds the text of one provider at a time. chooseProvider() swaps in the stored key
// of the new provider, or an empty text when it has none, and setAPIKey() saves under that
// provider's own entry. Switching away and back must neither lose a key nor copy it to the other
// entry.
TEST_F(CloudAIPageTest, EachProviderKeepsItsOwnKey) {
    store.setCloudAIProvider("Groq");
    CloudAIPageModel page(store, &secure);
    page.setAPIKey("gsk-typed-before-load");  // the initial empty text never erases or writes a key
    EXPECT_TRUE(secure.state.empty());
    page.pageShown();
    page.setAPIKey("gsk-groq");
    page.chooseProvider(3);  // OpenAI
    EXPECT_EQ(page.apiKey(), "");
    EXPECT_EQ(store.cloudAIModel(), "gpt-4o-mini");
    page.setAPIKey("sk-openai");
    page.chooseProvider(1);  // Groq again
    EXPECT_EQ(page.view().apiKey, "gsk-groq");
    // The whole map is compared, so a key saved under a wrong or additional name fails here too.
    auto onDisk = reread();
    EXPECT_EQ(onDisk.state, (std::map<std::string, std::string>{{"cloudAIKey_Groq", "gsk-groq"},
                                                                {"cloudAIKey_OpenAI", "sk-openai"}}));
    page.setAPIKey("");  // clearing removes the entry
    EXPECT_EQ(reread().state, (std::map<std::string, std::string>{{"cloudAIKey_OpenAI", "sk-openai"}}));
    // The text is stored exactly as typed.
    page.setAPIKey(" gsk key ");
    EXPECT_EQ(reread().state.at("cloudAIKey_Groq"), " gsk key ");
}

// The field's text belongs to one provider's entry: an edit is saved there even when
// the stored provider changed under the page, and the next redraw loads the key of
// the provider now chosen.
TEST_F(CloudAIPageTest, AnEditGoesToTheProviderItWasTypedFor) {
    // This fills the memory only, with no save. The first edit below writes the whole map, which
    // is why the reread state also holds the untouched Groq entry.
    secure.state = {{"cloudAIKey_Cerebras", "csk-one"}, {"cloudAIKey_Groq", "gsk-two"}};
    CloudAIPageModel page(store, &secure);
    page.followProvider();  // nothing loaded yet: nothing happens
    EXPECT_EQ(page.apiKey(), "");
    page.pageShown();
    EXPECT_EQ(page.view().apiKey, "csk-one");
    store.setCloudAIProvider("Groq");  // not through the menu
    // The field was loaded from the Cerebras entry, so the edit goes back there although the
    // settings already name Groq. Saving by the current provider would overwrite gsk-two with a
    // Cerebras key.
    page.setAPIKey("csk-one-edited");
    EXPECT_EQ(reread().state, (std::map<std::string, std::string>{{"cloudAIKey_Cerebras", "csk-one-edited"},
                                                                {"cloudAIKey_Groq", "gsk-two"}}));
    // From here on the field belongs to Groq: followProvider() loads gsk-two, and the next edit
    // changes that entry and leaves csk-one-edited alone.
    page.followProvider();
    EXPECT_EQ(page.view().apiKey, "gsk-two");
    page.setAPIKey("gsk-three");
    EXPECT_EQ(reread().state.at("cloudAIKey_Groq"), "gsk-three");
    EXPECT_EQ(reread().state.at("cloudAIKey_Cerebras"), "csk-one-edited");
}

// Even a model id typed by hand is replaced by the new provider's default. Custom has no default
// and no model list, hence the empty id, no cards and no cost box.
TEST_F(CloudAIPageTest, ProviderChangeAlwaysReplacesTheModel) {
    CloudAIPageModel page(store, &secure);
    page.pageShown();
    page.setModelID("my-own-model");
    page.chooseProvider(2);
    EXPECT_EQ(store.cloudAIModel(), "google/gemini-2.5-flash");
    page.chooseProvider(4);  // Custom
    EXPECT_EQ(store.cloudAIModel(), "");
    auto v = page.view();
    EXPECT_TRUE(v.showBaseURL);
    EXPECT_EQ(v.baseURLHint, "OpenAI-compatible endpoint (e.g., https://api.example.com/v1)");
    EXPECT_EQ(v.keyLinkText, "");
    EXPECT_EQ(v.keyHint, "Enter your API key");
    EXPECT_FALSE(v.hasModelList);
    EXPECT_TRUE(v.cards.empty());
    EXPECT_FALSE(v.costBox);
    page.setBaseURL("http://localhost:8080/v1");
    EXPECT_EQ(defaults.stringValue("cloudAICustomBaseURL"), "http://localhost:8080/v1");
}

// The menu index and the provider in effect part ways here: -1 matches no menu entry, while the
// key entry, the key link and the default model are those of Groq. Showing the page must not
// rewrite the unknown text in the settings.
TEST_F(CloudAIPageTest, AProviderTextThatNamesNoneCountsAsGroq) {
    store.setCloudAIProvider("Other");
    secure.state["cloudAIKey_Groq"] = "gsk-stored";
    CloudAIPageModel page(store, &secure);
    page.pageShown();
    auto v = page.view();
    EXPECT_EQ(v.providerIndex, -1);
    EXPECT_EQ(v.apiKey, "gsk-stored");
    EXPECT_EQ(v.keyLinkText, "Get a key at Groq");
    EXPECT_EQ(store.cloudAIModel(), "llama-3.3-70b-versatile");
    EXPECT_FALSE(v.showBaseURL);
    EXPECT_EQ(store.cloudAIProvider(), "Other");  // kept as stored
}

// With neither a latency nor an error there is no status line. The latency is set again before the
// error, so both are present at the last check and the error has to win.
TEST_F(CloudAIPageTest, StatusShowsTheErrorOverTheLatency) {
    CloudAIPageModel page(store, &secure);
    EXPECT_FALSE(page.view().showStatus);
    store.setCloudAILastLatencyMs(412);
    auto v = page.view();
    EXPECT_TRUE(v.showStatus);
    EXPECT_FALSE(v.statusIsError);
    EXPECT_EQ(v.statusText, "Last response: 412ms");
    store.setCloudAILastLatencyMs(350);
    store.setCloudAILastError("HTTP 401: invalid key");
    v = page.view();
    EXPECT_TRUE(v.statusIsError);
    EXPECT_EQ(v.statusText, "HTTP 401: invalid key");
}

TEST_F(CloudAIPageTest, EyeButtonShowsTheKeyAndSavesNothing) {
    CloudAIPageModel page(store, &secure);
    page.pageShown();
    page.setAPIKey("csk-secret");
    // The key was saved just above, so the file exists; last_write_time() would throw without it.
    // An unchanged time after toggleShowKey() shows that the file was not written again.
    auto stamp = fs::last_write_time(dir / "data" / ".secure_state");
    page.toggleShowKey();
    auto v = page.view();
    EXPECT_TRUE(v.showKey);
    EXPECT_EQ(v.eyeSymbol, "eye.slash");
    EXPECT_EQ(v.apiKey, "csk-secret");
    EXPECT_EQ(fs::last_write_time(dir / "data" / ".secure_state"), stamp);
    // A page built again starts masked and reloads the key.
    CloudAIPageModel again(store, &secure);
    again.pageShown();
    EXPECT_FALSE(again.view().showKey);
    EXPECT_EQ(again.apiKey(), "csk-secret");
}

TEST_F(CloudAIPageTest, NoKeyReachesTheLogThePreferencesOrAFailedSave) {
    LogCapture log;
    // The state file's folder becomes a plain file after the start: every save fails.
    SecureStateStore failing(dir / "blocked" / ".secure_state", "test-machine");
    dir.write("blocked", "");
    CloudAIPageModel page(store, &failing);
    page.pageShown();
    // Typing arrives as a growing text, one setAPIKey() call per step. The last two texts contain
    // "csk-", so the searches below would also find a key that was logged or stored only in part.
    for (const char* text : {"c", "cs", "csk-", "csk-very-secret-1234"}) page.setAPIKey(text);
    page.toggleShowKey();
    EXPECT_TRUE(log.contains("SecureStateStore: failed to save: "));
    EXPECT_FALSE(log.contains("csk-"));
    EXPECT_EQ(failing.state.at("cloudAIKey_Cerebras"), "csk-very-secret-1234");  // kept in memory
    EXPECT_EQ(testing::slurp(dir / "defaults.json").find("csk-"), std::string::npos);
    // Without a secure store the field takes text and stores nothing.
    CloudAIPageModel none(store, nullptr);
    none.pageShown();
    none.setAPIKey("csk-x");
    EXPECT_EQ(none.view().apiKey, "csk-x");
}

// A key file the start could not take in is named on the page with what becomes of it.
TEST_F(CloudAIPageTest, TheKeyBoxSaysWhatHappensToSavedKeysThatCouldNotBeTakenIn) {
    store.setCloudAIEnabled(true);
    {
        // A store that could open its file gives no notice, even after a save. This page also
        // creates the key file that the stores below run into.
        CloudAIPageModel page(store, &secure);
        page.pageShown();
        page.setAPIKey("csk-saved");
        EXPECT_EQ(page.view().keyStorageNotice, std::nullopt);
    }
    const fs::path file = dir / "data" / ".secure_state";
    const std::string saved = testing::slurp(file);
    // The optional lets the store be built while no descriptor is free and be used after that
    // scope ends. The store keeps the reason of the failed read, and slurp() below can open files
    // again.
    std::optional<SecureStateStore> unreadable;
    {
        testing::NoFreeDescriptors noneLeft;
        unreadable.emplace(file, "test-machine");
    }
    {
        CloudAIPageModel page(store, &*unreadable);
        page.pageShown();
        EXPECT_EQ(page.view().apiKey, "");
        // The saved keys are intact and merely could not be read, so a save would destroy them.
        // The typed key stays in memory and the file must keep its exact bytes.
        page.setAPIKey("csk-typed");
        EXPECT_EQ(page.view().keyStorageNotice,
                  "Your saved API keys could not be read (Too many open files). A key entered now is used until "
                  "Vocalet quits but is not saved; the saved keys are left as they are for the next start.");
        EXPECT_EQ(testing::slurp(file), saved);
    }
    // Here the file can be read, but its content does not open under another identifier. Saving is
    // allowed in this case because the old file is moved aside first: the notice announces that
    // before the save and names the kept file after it.
    SecureStateStore foreign(file, "another-machine");
    {
        CloudAIPageModel page(store, &foreign);
        page.pageShown();
        EXPECT_EQ(page.view().keyStorageNotice,
                  "Your saved API keys could not be opened (it is damaged or was sealed on another machine). Saving a "
                  "key keeps that file aside instead of replacing it.");
        page.setAPIKey("csk-new");
        EXPECT_EQ(page.view().keyStorageNotice,
                  "Your earlier API keys could not be opened (it is damaged or was sealed on another machine); that "
                  "file is kept as " + file.string() + ".corrupt.");
    }
    EXPECT_EQ(testing::slurp(file.string() + ".corrupt"), saved);

    // Without the machine identifier a key would be sealed under a stand-in: with no
    // key file yet, the page says that nothing is saved, and nothing is.
    const fs::path fresh = dir / "fresh" / ".secure_state";
    // The store is handed a failed identifier lookup, and the notice turns EACCES into "Permission
    // denied". No file exists at this path, so the text mentions no saved keys, and the check of
    // exists() shows that typing a key did not create one.
    SecureStateStore noIdentifier(fresh, SecureStateStore::HardwareId{"unknown-hardware", EACCES, "/etc/machine-id"});
    {
        CloudAIPageModel page(store, &noIdentifier);
        page.pageShown();
        page.setAPIKey("csk-typed");
        EXPECT_EQ(page.view().apiKey, "csk-typed");
        EXPECT_EQ(page.view().keyStorageNotice,
                  "API keys cannot be saved in this run (the machine identifier could not be read: Permission "
                  "denied). A key entered now is used until Vocalet quits but is not saved.");
        EXPECT_FALSE(fs::exists(fresh));
    }
    // With a key file, it is named as left for the next start.
    SecureStateStore noIdentifierWithFile(file, SecureStateStore::HardwareId{"unknown-hardware", EACCES});
    // The failure is the same as above, but now a file exists, so the notice takes the wording of
    // the unreadable file with the identifier as the reason in brackets.
    CloudAIPageModel page(store, &noIdentifierWithFile);
    page.pageShown();
    EXPECT_EQ(page.view().keyStorageNotice,
              "Your saved API keys could not be read (the machine identifier could not be read: Permission denied). "
              "A key entered now is used until Vocalet quits but is not saved; the saved keys are left as they are "
              "for the next start.");
}

// An id from Groq's list selects its card, an unknown id adds a sixth card that is custom and
// selected, and an empty id takes that card away and selects nothing. The cost box appears in the
// first case alone, where the listed model brings its prices. The page is never shown here: model
// edits and view() work without pageShown().
TEST_F(CloudAIPageTest, TypedModelIdsAndCards) {
    store.setCloudAIProvider("Groq");
    CloudAIPageModel page(store, &secure);
    page.setModelID("openai/gpt-oss-20b");
    auto v = page.view();
    ASSERT_EQ(v.cards.size(), 5u);
    EXPECT_TRUE(v.cards[1].selected);
    ASSERT_TRUE(v.costBox);
    // Prices have two decimals and a third where it is needed: $0.075 here, $0.15 on the next
    // card, $0.50 for the Cerebras model in the first test.
    EXPECT_EQ(v.cards[1].detail, "920 t/s · $0.075/M in · ~$1.2/mo at 3K words/day");
    EXPECT_NE(v.cards[2].detail->find("$0.15/M in"), std::string::npos);

    page.setModelID("not-listed");
    v = page.view();
    ASSERT_EQ(v.cards.size(), 6u);
    EXPECT_TRUE(v.cards.back().custom);
    EXPECT_TRUE(v.cards.back().selected);
    EXPECT_EQ(v.cards.back().name, "Custom");
    EXPECT_FALSE(v.cards.back().detail);
    EXPECT_FALSE(v.costBox);

    page.setModelID("");
    v = page.view();
    EXPECT_EQ(v.cards.size(), 5u);
    for (const auto& c : v.cards) EXPECT_FALSE(c.selected);
    EXPECT_FALSE(v.costBox);

    // With no speed and zeros for its prices the model has nothing to show, so the result is no
    // line at all and not an empty text. Once the speed is set it stands alone, without a
    // separator or a price part.
    RecommendedModel free{"Free", "free", "", 0, 0, std::nullopt};
    EXPECT_FALSE(page.modelDetailLine(free));
    free.speed = "10 t/s";
    EXPECT_EQ(page.modelDetailLine(free), "10 t/s");
}

TEST_F(CloudAIPageTest, EstimateFollowsTheUsersOwnHabits) {
    fillHistory(200, 12);  // 200 dictations of 12 words today: 2,400 words a day
    store.setCloudAIProvider("Cerebras");
    store.setCloudAIModel("qwen-3-235b-a22b-instruct-2507");
    CloudAIPageModel page(store, &secure);
    auto u = page.usage();
    ASSERT_FALSE(u.tooFew);
    EXPECT_EQ(u.wordsPerDictation, 12);
    EXPECT_EQ(u.wordsPerDay, 2400);
    // The division rounds down: 1000 / 12 = 83.3 gives 83, and 5000 / 12 = 416.7 gives 416.
    EXPECT_EQ(cloud_cost::dictationsPerDay(1000, 12), 83);
    EXPECT_EQ(cloud_cost::dictationsPerDay(2400, 12), 200);
    EXPECT_EQ(cloud_cost::dictationsPerDay(5000, 12), 416);
    auto box = page.view().costBox;
    ASSERT_TRUE(box);
    EXPECT_EQ(box->title, "Estimated monthly cost with Qwen3 235B · based on your usage (~12 words/dictation)");
    // A dictation costs the same 0.00252 at 12 words as at 30, so only the count matters: over 30
    // days 83 a day cost 6.2748, 200 cost 15.12 and 416 cost 31.4496. The middle column uses the
    // user's own 2,400 words in place of the fixed 3K.
    EXPECT_EQ(box->presets[0], (CloudAIPageModel::PresetColumn{"$6.3", "Light use", "1K words/day"}));   // 83
    EXPECT_EQ(box->presets[1], (CloudAIPageModel::PresetColumn{"$15.1", "Your usage", "~2K words/day"}));  // 200
    EXPECT_EQ(box->presets[2], (CloudAIPageModel::PresetColumn{"$31.4", "Heavy", "5K words/day"}));     // 416
}

TEST_F(CloudAIPageTest, EstimateNeverDividesByZero) {
    // 2,000 words per dictation: 1 dictation for light, average and the card line, 2 heavy, 8 for 16K.
    CloudUsage heavy{2000, 2000, false};
    // 1000 / 2000 is 0 in whole numbers and is raised to 1, so a preset never shows a cost of
    // nothing.
    EXPECT_EQ(cloud_cost::dictationsPerDay(1000, cloud_cost::wordsPerDictation(heavy)), 1);
    EXPECT_EQ(cloud_cost::dictationsPerDay(3000, cloud_cost::wordsPerDictation(heavy)), 1);
    EXPECT_EQ(cloud_cost::dictationsPerDay(5000, cloud_cost::wordsPerDictation(heavy)), 2);
    EXPECT_EQ(cloud_cost::dictationsPerDay(16000, cloud_cost::wordsPerDictation(heavy)), 8);
    CloudUsage zero{0, 0, false};
    // There are two separate guards: the average is raised to 1 word, and dictationsPerDay()
    // itself also accepts 0 words per dictation.
    EXPECT_EQ(cloud_cost::wordsPerDictation(zero), 1);
    EXPECT_EQ(cloud_cost::dictationsPerDay(0, 0), 1);
    // Under 1,000 words a day: "~0K", the cost still at the user's own volume.
    fillHistory(20, 12);
    store.setCloudAIModel("qwen-3-235b-a22b-instruct-2507");
    CloudAIPageModel page(store, &secure);
    auto box = page.view().costBox;
    ASSERT_TRUE(box);
    EXPECT_EQ(box->presets[1].volume, "~0K words/day");
    EXPECT_EQ(box->presets[1].cost, "$1.5");  // 0.00252 × 20 × 30

    // Under one cent the text is a bound instead of a rounded $0.00. The rows then show two
    // decimals up to 0.378 and one decimal from 7.56 on.
    const std::pair<double, const char*> costs[] = {
        {0.004, "<$0.01"}, {0.01, "$0.01"}, {0.378, "$0.38"}, {7.56, "$7.6"}, {151.2, "$151.2"}};
    for (const auto& [x, text] : costs) EXPECT_EQ(cloud_cost::formatMonthlyCost(x), text) << x;
}

TEST_F(CloudAIPageTest, BadgeColours) {
    // The shades are pinned as exact numbers, so a change of colour has to be made here too.
    EXPECT_EQ(badgeColor(ModelTag::recommended), (std::array<int, 3>{102, 187, 106}));
    EXPECT_EQ(badgeColor(ModelTag::quality), (std::array<int, 3>{126, 156, 255}));
    EXPECT_EQ(badgeColor(ModelTag::cheapest), (std::array<int, 3>{255, 183, 77}));
}

}  // namespace
}  // namespace vocalet
