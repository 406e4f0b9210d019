// The status menu as plain data, and the delegate's menu, settings-window, model and
// history actions on fakes, the virtual clock and a loopback content server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <thread>

#include "app/app_delegate.h"
#include "app/models_page_model.h"
#include "app/status_menu_model.h"
#include "base/background_pool.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "platform/fake/fake_pasteboard.h"
#include "app/tooltip_surface.h"
#include "support/http_server.h"
#include "support/model_test_support.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipEntry;

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- The menu model

TEST(StatusMenuModelTest, RecentTitlesCutAtFiftyUserPerceivedCharacters) {
    // Each of these is one perceived character made of several code points: the accent is 3 bytes
    // and 2 code points, the coder 11 bytes and 3. So 48 letters plus both make 50 characters and
    // stay whole, although they are 53 code points and 62 bytes.
    const std::string accent = "e\xCC\x81";                                            // e + combining acute
    const std::string coder = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";           // woman, ZWJ, laptop
    struct Case {
        std::string text, title;
    } cases[] = {
        {repeat("a", 50), repeat("a", 50)},
        {repeat("a", 51), repeat("a", 50) + "..."},
        {repeat("a", 49) + accent + "b", repeat("a", 49) + accent + "..."},
        {repeat("a", 49) + coder + "b", repeat("a", 49) + coder + "..."},
        {repeat("a", 48) + coder + accent, repeat("a", 48) + coder + accent},
        {"", "(empty)"},
        {"Tom & Jerry\tagain", "Tom & Jerry\tagain"},  // the tray escapes these, the model keeps them
    };
    for (const auto& c : cases) EXPECT_EQ(StatusMenuModel::recentTitle(c.text), c.title) << c.text;
}

// Flattens a menu into its titles, with "---" for a separator, so that one comparison covers both
// the order and the blocks. Submenu entries are left out.
std::vector<std::string> titles(const std::vector<MenuEntry>& menu) {
    std::vector<std::string> out;
    for (const auto& e : menu) out.push_back(e.isSeparator() ? "---" : e.title);
    return out;
}

TEST(StatusMenuModelTest, BlocksFollowWhatIsInstalledAndRecorded) {
    // The actions write into these locals by reference, so the built menus may only be used while
    // this test runs.
    std::vector<std::optional<std::string>> copied, switched;
    int settings = 0, updates = 0, quits = 0;
    StatusMenuModel::Actions actions;
    actions.copyRecording = [&](const auto& o) { copied.push_back(o); };
    actions.switchModel = [&](const auto& o) { switched.push_back(o); };
    actions.openSettings = [&](const auto&) { ++settings; };
    actions.checkForUpdates = [&](const auto&) { ++updates; };
    actions.quit = [&](const auto&) { ++quits; };

    // Default inputs have no models and no transcripts, so neither a Model nor a Recent block
    // appears and one separator is enough.
    StatusMenuModel::Inputs bare;
    auto menu = StatusMenuModel::build(bare, actions);
    EXPECT_EQ(titles(menu), (std::vector<std::string>{"Loading model...", "---", "Settings...",
                                                      "Check for Updates...", "Quit"}));
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_FALSE(menu[0].action);
    // No key shortcut is shown: none would reach an open tray menu.
    for (const auto& entry : menu) EXPECT_EQ(entry.shortcut, "") << entry.title;
    // These entries stand for commands, not for items, so there is no object to hand over and
    // nullopt is passed.
    menu[2].action(std::nullopt);
    menu[3].action(std::nullopt);
    menu[4].action(std::nullopt);
    EXPECT_EQ(settings + updates + quits, 3);

    // After a failed first download the status line says so, until a model is loaded.
    StatusMenuModel::Inputs failed;
    failed.modelDownloadFailed = true;
    EXPECT_EQ(StatusMenuModel::build(failed, actions)[0].title, "Download failed — check connection");
    EXPECT_FALSE(StatusMenuModel::build(failed, actions)[0].enabled);
    // The failure flag stays set on purpose: a loaded model outranks it, so the ready line must
    // win.
    failed.modelLoaded = true;
    EXPECT_EQ(StatusMenuModel::build(failed, actions)[0].title, "Ready — Hold Right Alt to speak");

    StatusMenuModel::Inputs full;
    full.modelLoaded = true;
    full.modelNames = {"only"};
    full.activeModelName = "only";
    for (int i = 0; i < 10; ++i) full.transcripts.push_back("text " + std::to_string(i));
    menu = StatusMenuModel::build(full, actions);
    // The sum follows the blocks: status line and separator, Model and separator, the Recent
    // heading, ten transcripts, a separator, and the three closing commands, 19 entries in all.
    // The fixed indexes below rest on this layout.
    ASSERT_EQ(menu.size(), 2u + 2u + 1u + 10u + 1u + 3u);
    EXPECT_EQ(menu[0].title, "Ready — Hold Right Alt to speak");
    EXPECT_EQ(menu[2].title, "Model");
    ASSERT_EQ(menu[2].submenu.size(), 1u);
    EXPECT_TRUE(menu[2].submenu[0].checked);
    EXPECT_EQ(menu[2].submenu[0].representedObject, "only");
    EXPECT_TRUE(menu[3].isSeparator());
    EXPECT_EQ(menu[4].title, "Recent");
    EXPECT_FALSE(menu[4].enabled);
    EXPECT_EQ(menu[5].title, "text 0");
    EXPECT_EQ(menu[14].title, "text 9");
    EXPECT_TRUE(menu[15].isSeparator());
    // An action gets its entry's represented object back from the caller, as a presenter would do
    // it. The transcripts begin at index 5, so index 7 is the third one, "text 2".
    menu[2].submenu[0].action(menu[2].submenu[0].representedObject);
    menu[7].action(menu[7].representedObject);
    EXPECT_EQ(switched, (std::vector<std::optional<std::string>>{"only"}));
    EXPECT_EQ(copied, (std::vector<std::optional<std::string>>{"text 2"}));
}

// What keeps a model from loading comes first; a damaged model is named in the list.
TEST(StatusMenuModelTest, AModelProblemLeadsAndDamagedModelsAreMarked) {
    StatusMenuModel::Actions actions;
    StatusMenuModel::Inputs in;
    in.modelNames = {"a", "b"};
    in.activeModelName = "a";
    in.damagedModels = {"b"};
    // Both lesser problems stay set for the whole table. The microphone line is never expected,
    // which shows that the hotkey problem ranks above it, and the model problem above both while
    // no model is loaded.
    in.soundProblem = StatusMenuModel::kNoMicrophoneLine;
    in.hotkeyUnavailable = true;
    struct Case {
        std::optional<std::string> problem;
        bool loaded;
        std::string line;
    };
    const Case cases[] = {
        {StatusMenuModel::kModelDamagedLine, false, "Model damaged \u2014 see docs"},
        {StatusMenuModel::noModelLine("~/m"), false, "No speech model \u2014 put one in ~/m"},
        {std::nullopt, false, "Hotkey unavailable \u2014 see docs"},
        // A stand-in model serves: the problem of the chosen one no longer holds dictation up.
        {StatusMenuModel::kModelDamagedLine, true, "Hotkey unavailable \u2014 see docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        in.modelProblem = c.problem;
        in.modelLoaded = c.loaded;
        auto menu = StatusMenuModel::build(in, actions);
        EXPECT_EQ(menu[0].title, c.line);
        ASSERT_EQ(menu[2].submenu.size(), 2u);
        EXPECT_EQ(menu[2].submenu[0].title, "a");
        EXPECT_EQ(menu[2].submenu[1].title, "b (damaged)");
        // The mark belongs to the title only. The represented object stays the plain name, so
        // choosing the entry asks for "b" and not for "b (damaged)".
        EXPECT_EQ(menu[2].submenu[1].representedObject, "b");
        // Only a model in use is checked.
        EXPECT_EQ(menu[2].submenu[0].checked, c.loaded);
    }
}

// With everything else working, the first line says what serves: the ready line, a
// stand-in for the damaged choice for as long as it stands in, a switch loading.
TEST(StatusMenuModelTest, AStandInForADamagedChoiceIsNamedWhileItServes) {
    // No sound, hotkey or download problem is set, so the first line depends on the model fields
    // alone.
    StatusMenuModel::Inputs in;
    in.modelNames = {"a", "b"};
    in.modelLoaded = true;
    struct Case {
        const char* chosen;
        const char* active;
        std::vector<std::string> damaged;
        bool switching;
        std::string line;
    };
    const Case cases[] = {
        {"b", "a", {"b"}, false, "b is damaged \u2014 using a"},
        {"a", "a", {"b"}, false, "Ready \u2014 Hold Right Alt to speak"},
        // The chosen one is only missing (never installed here): no stand-in to name.
        {"parakeet-tdt-0.6b-v2-4bit", "a", {}, false, "Ready \u2014 Hold Right Alt to speak"},
        {"b", "a", {"b"}, true, "Loading model..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // All four varying fields are written for each case, since the inputs object is shared and
        // would otherwise carry values over from the case before.
        in.chosenModelName = c.chosen;
        in.activeModelName = c.active;
        in.damagedModels = c.damaged;
        in.modelSwitching = c.switching;
        // Empty actions are enough because only titles and check marks are read and no entry is
        // run.
        auto menu = StatusMenuModel::build(in, {});
        EXPECT_EQ(menu[0].title, c.line);
        // The first submenu entry is "a", the active model in all four cases; its check mark
        // disappears only while a switch is under way.
        EXPECT_EQ(menu[2].submenu[0].checked, !c.switching);
    }
}

// ---- The delegate

// A model that answers with a fixed text, or throws when told to.
class ScriptedModel final : public runtime::SpeechToTextModel {
public:
    // The answer is fixed when the model is made. A test that changes the spoken text has to load
    // a model again before the new text can come out.
    explicit ScriptedModel(std::string text, bool fails = false) : text_(std::move(text)), fails_(fails) {}
    runtime::GenerationOutput generate(std::span<const float>, const runtime::GenerationParameters&) const override {
        if (fails_) throw Error("the model fell over");
        runtime::GenerationOutput out;
        out.text = text_;
        return out;
    }

private:
    std::string text_;
    bool fails_;
};

// Stands in for the tray: it keeps the latest menu and counts how often one was set. Tests run
// entries straight from the kept menu, which takes the place of a click.
class RecordingMenu final : public StatusMenuPresenter {
public:
    void createStatusItem(std::function<void()> onActivated) override { activate = std::move(onActivated); }
    void setMenu(std::vector<MenuEntry> e) override {
        entries = std::move(e);
        ++rebuilds;
    }
    // Looks through the top level only and returns null when no title matches. The pointer leads
    // into the current entries, so it must be fetched again after a rebuild, because setMenu
    // replaces the whole vector.
    const MenuEntry* find(const std::string& title) const {
        for (const auto& e : entries)
            if (e.title == title) return &e;
        return nullptr;
    }
    std::vector<MenuEntry> entries;
    int rebuilds = 0;
    std::function<void()> activate;
};

// Counts each request to show the window, also when it is visible already, so bringing it forward
// a second time can be seen as a second show.
class CountingWindow final : public SettingsWindowPresenter {
public:
    void showSettingsWindow() override {
        ++shows;
        visible = true;
    }
    void hideSettingsWindow() override { visible = false; }
    bool isSettingsWindowVisible() const override { return visible; }
    int shows = 0;
    bool visible = false;
};

// Title and message are joined with " | " so that a single string comparison checks both.
class RecordingDialog final : public UpdateDialogPresenter {
public:
    void showUpdateMessage(const std::string& title, const std::string& message) override {
        shown.push_back(title + " | " + message);
    }
    std::vector<std::string> shown;
};

// Bytes that do not compress, so an archive arrives in several blocks.
std::string noise(size_t size) {
    std::string out(size, '\0');
    // The fixed seed makes the bytes the same in every run. The multiplication wraps in 32 bits,
    // which is well defined for unsigned numbers, and the top byte is taken because the low bits
    // of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// Builds a real delegate on fakes, a virtual clock, one background worker and a loopback server.
// Creation is a separate step from SetUp so that a test can first install models, set defaults and
// choose what the server answers. Paths and the main queue are process-wide, so both are replaced
// in SetUp and put back in TearDown.
class DelegateActions : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = paths();
        PathSet p = saved_;
        p.appSupportDirectory = data_;
        p.defaultsFile = dir_ / "defaults.json";
        p.runtimeDirectory = dir_ / "run";
        overridePathsForTesting(p);
        fs::create_directories(dir_ / "run");
        // The former queue is kept for TearDown; leaving this one installed would carry it over
        // into later tests.
        previousQueue_ = setMainQueue(queue_);
    }
    void TearDown() override {
        // The order matters: running work finishes while the delegate still exists, then the
        // delegate goes, and only after that are the process-wide queue and paths restored. A test
        // that ends before creating a delegate has nothing to wait for.
        if (delegate_) waitIdle();
        delegate_.reset();
        setMainQueue(previousQueue_);
        overridePathsForTesting(saved_);
    }

    // Makes a folder with the two files of an installed model. Their contents are mere fillers,
    // since the loader given to the delegate here goes by the folder name and does not read them.
    void installModel(const std::string& name) {
        dir_.write("data/Models/" + name + "/model.safetensors", "w");
        dir_.write("data/Models/" + name + "/config.json", "{}");
    }

    void create() {
        AppServices s;
        // Queue, pool and defaults are handed over as plain pointers, so the fixture keeps them
        // alive for as long as the delegate exists.
        s.queue = queue_.get();
        s.pool = &pool_;
        s.defaults = &defaults_;
        s.dataDirectory = data_;
        s.makeModelManager = [this](UserDefaults& d) {
            return std::make_unique<ModelManager>(d, [this](const fs::path& folder) {
                // Counts attempts, including those that fail. The folder name picks the behaviour:
                // "broken" fails to load until it is mended, "throws" loads but fails when asked
                // to transcribe, and other names give a model that answers with the text spoken_
                // holds at that moment.
                ++loads_;
                const std::string name = folder.filename().string();
                if (name == "broken" && !brokenMended_) throw Error("the weights are damaged");
                return std::make_shared<ScriptedModel>(spoken_, name == "throws");
            });
        };
        // The manifest is checked with the public half of the fixture's signing key, so a test has
        // to sign what it serves with the same key.
        s.manifest = ModelManifest(server_.baseUrl(), key_.publicKeyBase64(), makeHttpClient());
        s.http = makeHttpClient();
        s.loadVoiceActivityModel = [] { return nullptr; };
        s.makeSecureStore = [this] { return std::make_unique<SecureStateStore>(dir_ / "state", "hw"); };
        s.makeUpdateManager = [this] {
            return std::make_unique<UpdateManager>(makeHttpClient(), server_.baseUrl(), "1.0.0");
        };
        s.appVersion = "1.0.0";
        s.statusMenu = menu_;
        s.indicatorSurface = std::make_shared<testing::TooltipSurface>();
        s.pasteboard = pasteboard_;
        s.settingsWindow = window_;
        s.updateDialog = dialog_;
        // The services are moved into the delegate, so changes after this point go through the
        // delegate or through the objects the fixture still shares with it.
        delegate_ = AppDelegate::create(std::move(s));
        // A hidden indicator only records its state: no drawing timers of its own,
        // so the states seen are the ones the delegate set.
        defaults_.setBool("hideIndicator", true);
        delegate_->indicator().isHidden = true;
        // Replaces the real device listing with one fixed microphone and counts the calls, which
        // lets a test prove that a second opening does not list again.
        delegate_->settingsStore().listMicrophones = [this] {
            ++micListings_;
            return std::vector<Microphone>{{"mic-1", "Desk"}};
        };
    }

    // Runs the main queue until `done` holds (the background pool works in real time).
    bool waitFor(const std::function<bool()>& done, double seconds = 20) {
        // The deadline uses the real clock because the worker runs in real time; the virtual clock
        // moves only when a test advances it. On timeout the result is false, which is why callers
        // assert it.
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            queue_->runPending();
            // Looks again right after the queue has run, so a condition met by that work does not
            // cost another pause.
            if (done()) break;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The one worker has finished what it was given, and the main queue what came back.
    void waitIdle() {
        // With one worker, the empty job can finish only after the jobs queued ahead of it. The
        // rounds repeat because a result handled on the main queue may start another background
        // job, whose own result then needs the queue again.
        for (int i = 0; i < 3; ++i) {
            pool_.run([] {}).wait();
            queue_->runPending();
        }
    }

    IndicatorState::Kind indicator() { return delegate_->indicator().currentState().kind; }

    // Members are built in this order, and the data folder and the defaults file below are derived
    // from this directory, so it has to stay ahead of them.
    TempDir dir_;
    fs::path data_ = dir_ / "data";
    PathSet saved_;
    UserDefaults defaults_{dir_ / "defaults.json"};
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue_;
    // A single worker is a requirement and not a saving: waitIdle takes the end of its own empty
    // job as proof that earlier jobs have ended.
    BackgroundPool pool_{1};
    HttpServer server_;
    testing::SigningKey key_;
    std::shared_ptr<RecordingMenu> menu_ = std::make_shared<RecordingMenu>();
    std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();
    std::shared_ptr<CountingWindow> window_ = std::make_shared<CountingWindow>();
    std::shared_ptr<RecordingDialog> dialog_ = std::make_shared<RecordingDialog>();
    std::string spoken_ = "um the build is green";
    // Atomic because a load may run on the worker while the test's thread reads the count; the
    // mended flag below is shared the same way in the other direction.
    std::atomic<int> loads_{0};
    std::atomic<bool> brokenMended_{false};  // "broken" loads from then on
    int micListings_ = 0;
    // Declared last so that it would also be destroyed first, ahead of the queue, pool and
    // defaults it points to.
    std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(DelegateActions, MenuNamesTheKeyInUseAndCopiesTheWholeText) {
    installModel("alpha");
    installModel("beta");
    defaults_.setInt("hotkeyKeyCode", 55);  // Left Super
    create();
    delegate_->modelManager().loadModel("beta");
    // Twelve short recordings and one long one make 13, more than the menu lists. Newest first,
    // the ten shown are the long one and then "dictation 11" down to "dictation 3".
    for (int i = 0; i < 12; ++i) delegate_->store().addRecording("dictation " + std::to_string(i), "prose", {}, 1.0);
    const std::string longText = repeat("x", 60);
    delegate_->store().addRecording(longText, "prose", {}, 1.0);
    delegate_->rebuildMenu();

    const auto& m = menu_->entries;
    EXPECT_EQ(m[0].title, "Ready — Hold Left Super to speak");
    const MenuEntry* model = menu_->find("Model");
    ASSERT_TRUE(model);
    ASSERT_EQ(model->submenu.size(), 2u);
    EXPECT_FALSE(model->submenu[0].checked);
    EXPECT_TRUE(model->submenu[1].checked);
    auto recent = std::find_if(m.begin(), m.end(), [](const MenuEntry& e) { return e.title == "Recent"; });
    ASSERT_NE(recent, m.end());
    std::vector<std::string> items;
    // Collects titles from just after the heading up to the next separator, so the commands that
    // close the menu are not counted as transcripts.
    for (auto it = recent + 1; it != m.end() && !it->isSeparator(); ++it) items.push_back(it->title);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items[0], repeat("x", 50) + "...");
    EXPECT_EQ(items[1], "dictation 11");
    EXPECT_EQ(items[9], "dictation 3");

    // Both a plain and a rich text are put there first: a copy that replaced only the plain text
    // would leave the old rich text behind, and the last check would see it.
    pasteboard_->setContents("old", "{\\rtf1 old}");
    (recent + 1)->action((recent + 1)->representedObject);
    // The title was cut to 50 letters and dots, yet the copy brings all 60.
    EXPECT_EQ(pasteboard_->string(), longText);
    EXPECT_EQ(pasteboard_->richText(), std::nullopt);
}

TEST_F(DelegateActions, SwitchingModelsFromTheMenuAndTheModelsPage) {
    installModel("alpha");
    installModel("beta");
    installModel("broken");
    create();
    delegate_->modelManager().loadModel("alpha");
    delegate_->rebuildMenu();
    // Baselines for the checks below, which count only what the switches themselves cause.
    const int rebuildsBefore = menu_->rebuilds;
    const int loadsBefore = loads_;

    // The active model: nothing at all.
    delegate_->switchToModel(std::string("alpha"));
    delegate_->switchToModel(std::nullopt);
    // An unwanted load would run in the background, so the count is compared only after the worker
    // has had its turn.
    waitIdle();
    EXPECT_EQ(loads_, loadsBefore);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);

    // Another one: loading (the menu says so too), then done with the check mark
    // moved, idle 1.5 s later.
    delegate_->settingsStore().setModelSwitching(true);
    delegate_->switchToModel(std::string("beta"));
    EXPECT_EQ(indicator(), IndicatorState::Kind::loading);
    EXPECT_EQ(menu_->entries[0].title, "Loading model...");
    // The result comes back through the main queue, which runs only inside this wait; that is why
    // the loading state above could be checked without a race.
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::done; }));
    EXPECT_EQ(delegate_->settingsStore().activeModelName(), "beta");
    EXPECT_FALSE(delegate_->settingsStore().modelSwitching());
    // One rebuild shows the loading line, the second the finished switch with its moved check
    // mark.
    EXPECT_EQ(menu_->rebuilds, rebuildsBefore + 2);
    EXPECT_EQ(menu_->entries[0].title, "Ready \u2014 Hold Right Alt to speak");
    EXPECT_TRUE(menu_->find("Model")->submenu[1].checked);
    EXPECT_FALSE(menu_->find("Model")->submenu[0].checked);
    // The two steps bracket the 1.5 s: at 1.4 s the message still stands, at 1.6 s it is gone.
    queue_->advance(1.4);
    EXPECT_EQ(indicator(), IndicatorState::Kind::done);
    queue_->advance(0.2);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);

    // A failing one through the Models page: logged, the indicator names it for 3 s,
    // and while no model is loaded the menu, a press and the page say why.
    delegate_->applicationDidFinishLaunching();
    waitIdle();
    queue_->advance(10);  // the start-up's own indicator messages come and go
    // The page hands its choice on through this callback, so without it the selection below would
    // start nothing and the wait would run to its limit.
    ASSERT_TRUE(delegate_->settingsStore().onModelSwitch);
    LogCapture log;
    auto& st = delegate_->settingsStore();
    ModelsPageModel page(st, &delegate_->modelManager());
    page.selectModel("broken");
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::error; }));
    EXPECT_EQ(delegate_->indicator().currentState().message, "Switch failed \u2014 broken is damaged");
    EXPECT_TRUE(log.contains("Model switch failed: the weights are damaged")) << log.text();
    EXPECT_FALSE(st.modelSwitching());
    // A failed switch does not fall back by itself: beta, which served until now, is no longer
    // loaded either, so no entry and no row may be marked as active.
    EXPECT_FALSE(delegate_->modelManager().isModelLoaded());
    const std::string line = "broken is damaged \u2014 choose another model";
    EXPECT_EQ(menu_->entries[0].title, line);
    EXPECT_EQ(delegate_->modelProblem(), line);
    const MenuEntry* model = menu_->find("Model");
    ASSERT_TRUE(model);
    // The submenu is in name order: alpha, beta, broken. The damaged one is therefore at index 2
    // here and in the page's rows.
    ASSERT_EQ(model->submenu.size(), 3u);
    EXPECT_EQ(model->submenu[2].title, "broken (damaged)");
    for (const auto& item : model->submenu) EXPECT_FALSE(item.checked) << item.title;
    auto rows = page.view().installed;
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) EXPECT_FALSE(row.active) << row.name;
    EXPECT_EQ(rows[2].badge, "DAMAGED");
    EXPECT_EQ(rows[2].damage, "the weights are damaged");
    EXPECT_EQ(rows[1].badge, "INSTALLED");
    // At 2.9 s the error is still up and at 3.1 s it has gone, which is longer than the 1.5 s
    // given to a success.
    queue_->advance(2.9);
    EXPECT_EQ(indicator(), IndicatorState::Kind::error);
    queue_->advance(0.2);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);
    // The indicator's message is temporary, but the menu's line and the page's reason last beyond
    // it.
    EXPECT_EQ(menu_->entries[0].title, line);
    EXPECT_EQ(page.view().installed[2].damage, "the weights are damaged");

    // The model used before can be chosen again from the menu; nothing more is said
    // of the damaged one but its mark (no keyboard hook here: the hotkey's line is next).
    model->submenu[1].action(model->submenu[1].representedObject);
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().isModelLoaded(); }));
    // The model counts as loaded before the menu has necessarily been rebuilt, so the remaining
    // work is drained before the titles are read.
    waitIdle();
    EXPECT_EQ(delegate_->modelManager().activeModelName(), "beta");
    EXPECT_EQ(st.activeModelName(), "beta");
    EXPECT_EQ(menu_->entries[0].title, "Hotkey unavailable \u2014 see docs");
    EXPECT_TRUE(menu_->find("Model")->submenu[1].checked);
    EXPECT_EQ(delegate_->modelProblem(), std::nullopt);
    EXPECT_TRUE(page.view().installed[1].active);
    // Loading another model does not clear the mark; the damage belongs to the folder and not to
    // the current choice.
    EXPECT_EQ(page.view().installed[2].badge, "DAMAGED");
}


// A recording with a second of audio, first dictated into a code editor.
std::string addRecordingWithAudio(RecordingStore& store, const std::string& text) {
    // The 16000 samples go with the stated length of 1.0 s. A quiet sine is used so that the
    // stored audio is not silence.
    std::vector<float> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    store.addRecording(text, "code", samples, 1.0);
    // A new recording goes to the front of the list, so the first entry is the one just added.
    return store.recordings.front().id;
}

TEST_F(DelegateActions, RetranscriptionOutcomes) {
    installModel("alpha");
    installModel("throws");
    create();
    auto& store = delegate_->store();
    const std::string id = addRecordingWithAudio(store, "old text");
    // Added second, so the recording without audio is at index 0 and the one with audio at index
    // 1, where the checks below look for it.
    store.addRecording("no audio", "prose", {}, 1.0);
    const std::string silentID = store.recordings.front().id;
    int announcements = 0;
    auto subscription = delegate_->settingsStore().observe([&](const std::string& member) {
        // Only notices without a member name are counted; the settings set along the way report
        // under their own names and must not disturb the number.
        if (member.empty()) ++announcements;
    });
    LogCapture log;

    // No audio: one line, nothing else.
    delegate_->retranscribe(silentID);
    EXPECT_TRUE(log.contains("Retranscribe: no audio found for " + silentID + "\n"));
    // No model: silence.
    delegate_->retranscribe(id);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);
    // Still the one line from the recording without audio: the attempt without a model added
    // nothing.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();

    // No text processor: transcribing stays.
    delegate_->modelManager().loadModel("alpha");
    delegate_->retranscribe(id);
    EXPECT_EQ(indicator(), IndicatorState::Kind::transcribing);
    EXPECT_TRUE(log.contains("Retranscribe: text processor not initialized\n"));
    waitIdle();
    // The stored text is untouched even though the indicator went to transcribing, because the
    // attempt stopped at the absent text processor.
    EXPECT_EQ(store.recordings[1].transcription, "old text");

    // Success: prose formatting whatever the first context, the fillers go, the history
    // announces it; the menu keeps its old text until its next rebuild.
    const int rebuilds = menu_->rebuilds;
    delegate_->textProcessor() = TextProcessor(fs::path(VOCALET_SOURCE_DIR) / "resources" / "DefaultConfig");
    delegate_->textProcessor()->setDynamicVocab(nullptr);
    delegate_->settingsStore().setRemoveFillers(false);  // the clean-up runs whatever this says
    delegate_->retranscribe(id);
    EXPECT_EQ(indicator(), IndicatorState::Kind::transcribing);
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::done; }));
    // The model says "um the build is green": the filler goes, a capital and a full stop are
    // added, and the word count becomes 4.
    EXPECT_EQ(store.recordings[1].transcription, "The build is green.");
    EXPECT_EQ(store.recordings[1].wordCount, 4);
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(menu_->rebuilds, rebuilds);
    // Reads the file on disk, so the new text is known to be saved and not only changed in memory.
    EXPECT_NE(testing::slurp(store.metadataFile()).find("The build is green."), std::string::npos);
    queue_->advance(1.6);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);

    // An empty result: "Retranscription failed", the old text stays.
    spoken_ = "";
    // Loading again is what makes the empty answer take effect, since the model loaded before
    // still holds the earlier text.
    delegate_->modelManager().loadModel("alpha");
    delegate_->retranscribe(id);
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::error; }));
    EXPECT_EQ(delegate_->indicator().currentState().message, "Retranscription failed");
    EXPECT_EQ(store.recordings[1].transcription, "The build is green.");
    queue_->advance(1.6);
    EXPECT_EQ(indicator(), IndicatorState::Kind::idle);

    // The model throws: logged, the same failure.
    delegate_->modelManager().loadModel("throws");
    log.clear();
    delegate_->retranscribe(id);
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::error; }));
    waitIdle();
    EXPECT_TRUE(log.contains("Retranscription error: the model fell over\n")) << log.text();
    EXPECT_EQ(store.recordings[1].transcription, "The build is green.");
    // Still the single announcement of the success: neither the empty result nor the thrown error
    // changed the history.
    EXPECT_EQ(announcements, 1);
}

TEST_F(DelegateActions, SettingsWindowOpensOnceWithSortedWordsAndAnEmptyRemoteListOffline) {
    installModel("beta");
    installModel("alpha");
    dir_.write("data/Config/custom_words.json", R"({"b": "B", "a": "A"})");
    // The server answers, but with an error status and a body that is no manifest, which stands
    // for being offline.
    server_.serve("/models/manifest.json", "not reachable today", 503);
    create();
    // An old entry is planted so that the empty list at the end proves a reset; a list that was
    // empty from the beginning would prove nothing.
    delegate_->settingsStore().setRemoteModels({ModelInfo{"stale"}});
    delegate_->showSettingsWindow();
    EXPECT_EQ(window_->shows, 1);
    const auto& st = delegate_->settingsStore();
    ASSERT_EQ(st.availableModels().size(), 2u);
    EXPECT_EQ(st.availableModels()[0].name, "alpha");
    // The file has b before a, so this order can only come from sorting.
    EXPECT_EQ(st.customWords(), (std::vector<CustomWord>{{"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(st.availableMics().size(), 1u);
    EXPECT_EQ(st.selectedMicID(), "mic-1");
    // The request count shows only that the question has arrived at the server. The drain that
    // follows lets the failed answer be handled before the list is read.
    ASSERT_TRUE(waitFor([&] { return server_.requestCount("/models/manifest.json") == 1; }));
    waitIdle();
    EXPECT_TRUE(st.remoteModels().empty());

    // The second opening brings the same window forward and reads nothing again.
    installModel("gamma");
    dir_.write("data/Config/custom_words.json", R"({"z": "Z"})");
    delegate_->showSettingsWindow();
    waitIdle();
    EXPECT_EQ(window_->shows, 2);
    // A third model and a different words file are on disk by now, so two of each shows that
    // neither was read again.
    EXPECT_EQ(st.availableModels().size(), 2u);
    EXPECT_EQ(st.customWords().size(), 2u);
    EXPECT_EQ(micListings_, 1);
    EXPECT_EQ(server_.requestCount("/models/manifest.json"), 1u);

    // The tray icon's click opens it only while it is not shown.
    delegate_->applicationShouldHandleReopen(true);
    EXPECT_EQ(window_->shows, 2);
    // The argument says whether a window is showing already: true left the count at 2, false
    // raises it to 3.
    delegate_->applicationShouldHandleReopen(false);
    EXPECT_EQ(window_->shows, 3);
}

TEST_F(DelegateActions, AnUnreadableWordsFileKeepsTheListAndTheManifestFillsTheRemoteModels) {
    // The file is valid JSON, but the value is a number where a replacement text belongs, so the
    // words cannot be taken from it and the list set below has to survive.
    dir_.write("data/Config/custom_words.json", R"({"a": 1})");
    ModelInfo remote = testing::modelEntry("remote", "stt", "zip", server_.url("/archives/remote.zip"));
    // The signature is made with the fixture's key, whose public half the delegate was given, so
    // this list is accepted.
    server_.serve("/models/manifest.json", testing::signedManifest({remote}, key_), 200, "application/json");
    create();
    delegate_->settingsStore().setCustomWords({{"kept", "Kept"}});
    delegate_->showSettingsWindow();
    EXPECT_EQ(delegate_->settingsStore().customWords(), (std::vector<CustomWord>{{"kept", "Kept"}}));
    ASSERT_TRUE(waitFor([&] { return !delegate_->settingsStore().remoteModels().empty(); }));
    EXPECT_EQ(delegate_->settingsStore().remoteModels(), std::vector<ModelInfo>{remote});
}

struct DownloadCase {
    ModelInfo info;
    std::string archive;
};

TEST_F(DelegateActions, DownloadsReportFractionsAndLandInTheirCategorysFolder) {
    create();
    // The 400000 bytes of noise keep the archive large, which gives the download several steps to
    // report.
    const std::string speechZip = testing::makeZip(
        {ZipEntry::file("model.safetensors", noise(400000)), ZipEntry::file("config.json", "{}")});
    server_.serve("/archives/speech.zip", speechZip);
    ModelInfo speech = testing::modelEntry("speech", "stt", speechZip, server_.url("/archives/speech.zip"));
    const std::string grammarZip = testing::makeZip({ZipEntry::file("weights.safetensors", "g"),
                                                     ZipEntry::file("vocab.txt", "[PAD]"),
                                                     ZipEntry::file("tag_vocab.json", "{}")});
    server_.serve("/archives/gector.zip", grammarZip);
    ModelInfo grammar = testing::modelEntry("GECToR", "grammar", grammarZip, server_.url("/archives/gector.zip"));
    server_.serve("/models/manifest.json", testing::signedManifest({speech, grammar}, key_), 200,
                  "application/json");

    auto& st = delegate_->settingsStore();
    std::vector<double> fractions;
    // An entry exists only while its download runs, so the fraction is read only after checking
    // that it is there.
    auto subscription = st.observe([&](const std::string& member) {
        if (member == "downloadProgress" && st.downloadProgress().contains("speech"))
            fractions.push_back(st.downloadProgress().at("speech"));
    });
    const int rebuilds = menu_->rebuilds;
    delegate_->downloadModel(speech);
    delegate_->downloadModel(speech);  // already under way: ignored
    // The entry is set at once when a download starts and removed when it ends, whether well or
    // badly. Its absence therefore means finished, and the results have to be checked separately.
    ASSERT_TRUE(waitFor([&] { return !st.downloadProgress().contains("speech"); }));
    EXPECT_EQ(server_.requestCount("/archives/speech.zip"), 1u);
    // At least the initial 0.0 and two later values are needed, or the rising order below would
    // say little. The last value seen need not be 1.0, because the entry is removed at the end.
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_EQ(fractions.front(), 0.0);
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
    EXPECT_GT(fractions.back(), 0.5);
    ASSERT_EQ(st.availableModels().size(), 1u);
    EXPECT_EQ(st.availableModels()[0].name, "speech");
    // The menu lists the new model at once.
    EXPECT_GT(menu_->rebuilds, rebuilds);
    const MenuEntry* modelMenu = menu_->find("Model");
    ASSERT_TRUE(modelMenu);
    ASSERT_EQ(modelMenu->submenu.size(), 1u);
    EXPECT_EQ(modelMenu->submenu[0].title, "speech");

    // The grammar model goes where the grammar pass looks for it, not under Models.
    const auto installedBefore = st.availableModels();
    EXPECT_FALSE(delegate_->modelManager().isModelInstalled(grammar));
    delegate_->downloadModel(grammar);
    ASSERT_TRUE(waitFor([&] { return st.downloadProgress().empty(); }));
    EXPECT_TRUE(fs::exists(data_ / "GECToR" / "weights.safetensors"));
    EXPECT_FALSE(fs::exists(data_ / "Models" / "GECToR"));
    // The installed check follows the category too: it was false before the download and is true
    // now, although nothing lies under Models.
    EXPECT_TRUE(delegate_->modelManager().isModelInstalled(grammar));
    EXPECT_EQ(st.availableModels(), installedBefore);

    // A failed download: logged, its entry gone, nothing installed.
    ModelInfo bad = testing::modelEntry("bad", "stt", speechZip, server_.url("/archives/missing.zip"));
    LogCapture log;
    delegate_->downloadModel(bad);
    // The entry is there at once, so the wait for an empty map cannot succeed before the download
    // has even begun.
    EXPECT_TRUE(st.downloadProgress().contains("bad"));
    ASSERT_TRUE(waitFor([&] { return st.downloadProgress().empty(); }));
    EXPECT_TRUE(log.contains("Model download failed: ")) << log.text();
    EXPECT_FALSE(fs::exists(data_ / "Models" / "bad"));

    // A name that is not one folder name never becomes a path.
    ModelInfo escaping = testing::modelEntry("../escape", "stt", speechZip, server_.url("/archives/speech.zip"));
    log.clear();
    delegate_->downloadModel(escaping);
    ASSERT_TRUE(waitFor([&] { return st.downloadProgress().empty(); }));
    EXPECT_TRUE(log.contains("Model download failed: ")) << log.text();
    // Joined to the Models folder, "../escape" would lead to this very path one level up, so this
    // is where a stray folder would turn up.
    EXPECT_FALSE(fs::exists(data_ / "escape"));
}

TEST_F(DelegateActions, AFailedFirstDownloadIsNamedAndModelsInstalledLaterAreListed) {
    server_.serve("/models/manifest.json", "not reachable today", 503);
    create();
    delegate_->modelLoader().loadInitialModel();
    ASSERT_TRUE(waitFor([&] { return indicator() == IndicatorState::Kind::error; }));
    // The indicator may change before the menu does, so the remaining queue work runs before the
    // entries are read.
    waitIdle();
    ASSERT_FALSE(menu_->entries.empty());
    EXPECT_EQ(menu_->entries[0].title, "Download failed — check connection");
    EXPECT_FALSE(menu_->entries[0].enabled);
    EXPECT_FALSE(menu_->find("Model"));

    // The Models page installs one: the menu offers it (still without a loaded model).
    const std::string zip = testing::makeZip(
        {ZipEntry::file("model.safetensors", "w"), ZipEntry::file("config.json", "{}")});
    server_.serve("/archives/late.zip", zip);
    auto& st = delegate_->settingsStore();
    // The entry carries its own address, so this works even though the manifest still answers with
    // an error.
    delegate_->downloadModel(testing::modelEntry("late", "stt", zip, server_.url("/archives/late.zip")));
    ASSERT_TRUE(waitFor([&] { return st.downloadProgress().empty(); }));
    const MenuEntry* model = menu_->find("Model");
    ASSERT_TRUE(model);
    ASSERT_EQ(model->submenu.size(), 1u);
    EXPECT_EQ(model->submenu[0].title, "late");
    // Installing is not loading: with no model in use the failure line stays, and only a later
    // choice replaces it.
    EXPECT_EQ(menu_->entries[0].title, "Download failed — check connection");

    // A folder put in place by hand shows at the next rebuild, in the menu and on the page.
    installModel("handmade");
    delegate_->rebuildMenu();
    // The rebuild replaced the entries, so the earlier pointer must not be used any more.
    model = menu_->find("Model");
    ASSERT_TRUE(model);
    ASSERT_EQ(model->submenu.size(), 2u);
    // The list is sorted by name, so "handmade" comes ahead of "late" although it arrived later.
    EXPECT_EQ(model->submenu[0].title, "handmade");
    ASSERT_EQ(st.availableModels().size(), 2u);
    EXPECT_EQ(st.availableModels()[0].name, "handmade");

    // Choosing it loads it; the status line is the ready one from then on.
    model->submenu[0].action(model->submenu[0].representedObject);
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().isModelLoaded(); }));
    waitIdle();
    EXPECT_EQ(menu_->entries[0].title, "Ready — Hold Right Alt to speak");
}

// The chosen model is damaged and another is installed: the indicator says so and
// names it, the other one serves this run, and the choice stays for the next start.
TEST_F(DelegateActions, ADamagedModelIsNamedAndAnotherServesThisRun) {
    installModel("broken");
    installModel("good");
    // Records the damaged model as the user's choice before the delegate exists, as a former run
    // would have left it.
    defaults_.setString("activeModelName", "broken");
    create();
    LogCapture log;
    delegate_->modelLoader().loadInitialModel();
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().isModelLoaded(); }));
    waitIdle();
    EXPECT_EQ(delegate_->indicator().currentState().kind, IndicatorState::Kind::error);
    EXPECT_EQ(delegate_->indicator().currentState().message, "Model damaged \u2014 see docs");
    EXPECT_TRUE(log.contains("Model damaged: broken \u2014 using good for now")) << log.text();
    EXPECT_EQ(delegate_->modelManager().activeModelName(), "good");
    // The active model is now "good", but the saved choice is not overwritten, so a repaired
    // "broken" would be tried again at the next start.
    EXPECT_EQ(defaults_.stringValue("activeModelName"), "broken");
    // The menu says so for as long as the stand-in serves; the Models page names why.
    EXPECT_EQ(menu_->entries[0].title, "broken is damaged \u2014 using good");
    ASSERT_EQ(delegate_->settingsStore().availableModels().size(), 2u);
    // Sorted by name, "broken" is first and "good" second; an empty reason means that no damage is
    // known.
    EXPECT_EQ(delegate_->settingsStore().availableModels()[0].damage, "the weights are damaged");
    EXPECT_EQ(delegate_->settingsStore().availableModels()[1].damage, "");
    const MenuEntry* model = menu_->find("Model");
    ASSERT_TRUE(model);
    ASSERT_EQ(model->submenu.size(), 2u);
    EXPECT_EQ(model->submenu[0].title, "broken (damaged)");
    EXPECT_FALSE(model->submenu[0].checked);
    EXPECT_TRUE(model->submenu[1].checked);

    // Mended and chosen again: it loads, and the menu no longer calls it damaged.
    brokenMended_ = true;
    // The entry still carries the title with the mark, but its represented object is the plain
    // name, so a model marked as damaged can be chosen again.
    model->submenu[0].action(model->submenu[0].representedObject);
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().activeModelName() == "broken"; }));
    waitIdle();
    model = menu_->find("Model");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->submenu[0].title, "broken");
    EXPECT_TRUE(model->submenu[0].checked);
    EXPECT_EQ(menu_->entries[0].title, "Ready \u2014 Hold Right Alt to speak");
    // A successful load clears the recorded reason, and with it the mark in the menu.
    EXPECT_EQ(delegate_->settingsStore().availableModels()[0].damage, "");
}

// Only damaged models: nothing loads, the menu and a press say the model is damaged
// (not "still loading"); a model installed later is loaded at the next look.
TEST_F(DelegateActions, OnlyADamagedModelIsSaidUntilAGoodOneIsInstalled) {
    installModel("broken");
    create();
    delegate_->modelLoader().loadInitialModel();
    ASSERT_TRUE(waitFor([&] { return delegate_->modelLoader().problem().has_value(); }));
    waitIdle();
    EXPECT_FALSE(delegate_->modelManager().isModelLoaded());
    EXPECT_EQ(menu_->entries[0].title, "Model damaged \u2014 see docs");
    EXPECT_EQ(delegate_->modelProblem(), "Model damaged \u2014 see docs");
    EXPECT_EQ(delegate_->modelManager().damagedModels(), std::vector<std::string>{"broken"});
    delegate_->modelLoader().loadIfModelAppeared();  // nothing new: no second attempt
    waitIdle();
    // Every attempt raises this count, failed ones too, so 1 means that the second look did not
    // try the known damaged model again.
    EXPECT_EQ(loads_, 1);

    installModel("good");
    EXPECT_EQ(delegate_->modelProblem(), std::nullopt);  // the look finds it and starts the load
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().isModelLoaded(); }));
    waitIdle();
    EXPECT_EQ(delegate_->modelManager().activeModelName(), "good");
    EXPECT_EQ(menu_->entries[0].title, "Ready \u2014 Hold Right Alt to speak");
}

// A build without a content server and no model installed: no download is tried,
// and the menu says that no model is installed and where one goes.
TEST_F(DelegateActions, WithoutAContentServerTheMenuSaysWhereAModelGoes) {
    AppServices s;
    s.queue = queue_.get();
    s.pool = &pool_;
    s.defaults = &defaults_;
    s.dataDirectory = data_;
    // The empty address is what makes this a build without a content server; the same manifest is
    // also passed to the model manager below.
    s.manifest = ModelManifest("", key_.publicKeyBase64(), makeHttpClient());
    // The manifest is copied into the factory at this point, so it has to be assigned on the line
    // before; in the other order the manager would get a default one.
    s.makeModelManager = [this, m = s.manifest](UserDefaults& d) {
        return std::make_unique<ModelManager>(
            d, [this](const fs::path&) { return std::make_shared<ScriptedModel>(spoken_); }, m);
    };
    s.loadVoiceActivityModel = [] { return nullptr; };
    s.makeSecureStore = [this] { return std::make_unique<SecureStateStore>(dir_ / "state", "hw"); };
    s.makeUpdateManager = [] { return std::make_unique<UpdateManager>(makeHttpClient(), "", "1.0.0"); };
    s.statusMenu = menu_;
    s.indicatorSurface = std::make_shared<testing::TooltipSurface>();
    delegate_ = AppDelegate::create(std::move(s));
    delegate_->indicator().isHidden = true;
    EXPECT_TRUE(InitialModelLoader::speechModelUnavailable(ModelManifest("", key_.publicKeyBase64(), makeHttpClient())));
    delegate_->modelLoader().loadInitialModel();
    waitIdle();
    const std::string line = "No speech model \u2014 put one in " + InitialModelLoader::modelsFolderForDisplay();
    EXPECT_EQ(delegate_->indicator().currentState().message, line);
    ASSERT_FALSE(menu_->entries.empty());
    EXPECT_EQ(menu_->entries[0].title, line);
    EXPECT_NE(line.find("Models"), std::string::npos);
    EXPECT_FALSE(delegate_->modelLoader().downloadFailed());
    // The fixture's server is running but was not asked, so the message comes from knowing there
    // is no address and not from a failed attempt.
    EXPECT_EQ(server_.requestCount("/models/manifest.json"), 0u);

    installModel("good");
    // A model on disk is enough to change the answer, though there is still no server to download
    // from.
    EXPECT_FALSE(InitialModelLoader::speechModelUnavailable(ModelManifest("", key_.publicKeyBase64(), makeHttpClient())));
    delegate_->modelLoader().loadIfModelAppeared();
    ASSERT_TRUE(waitFor([&] { return delegate_->modelManager().isModelLoaded(); }));
}

TEST(InitialModelLoaderTest, TheModelsFolderIsWrittenFromHome) {
    TempDir dir;
    PathSet saved = paths();
    PathSet p = saved;
    // The folder lies below this test's own home directory, so changing HOME alone decides whether
    // the short form with a tilde applies.
    p.appSupportDirectory = dir / "home/.local/share/Vocalet";
    overridePathsForTesting(p);
    const char* oldHome = std::getenv("HOME");
    // The old value is copied before it is changed, because setenv may invalidate what getenv
    // returned.
    std::string keep = oldHome ? oldHome : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    EXPECT_EQ(InitialModelLoader::modelsFolderForDisplay(), "~/.local/share/Vocalet/Models");
    setenv("HOME", (dir / "elsewhere").c_str(), 1);
    EXPECT_EQ(InitialModelLoader::modelsFolderForDisplay(), (dir / "home/.local/share/Vocalet/Models").string());
    // A variable that was not set before is removed again and not left as an empty one, which
    // programs can tell apart.
    if (oldHome) setenv("HOME", keep.c_str(), 1); else unsetenv("HOME");
    overridePathsForTesting(saved);
}

TEST_F(DelegateActions, UpdateChecksShowTheirAnswerAndAnAutomaticFindOncePerVersion) {
    create();
    // Each check's answer is on the main queue once its future is ready.
    auto check = [&](bool user) {
        if (user) {
            // A check the user asks for and the automatic one take different calls, and only the
            // first has to report when there is nothing new.
            delegate_->updateManager().checkForUpdates().wait();
        } else {
            delegate_->updateManager().start().wait();
        }
        // The future being ready means the answer has been posted; running the queue delivers it
        // to the dialog.
        queue_->runPending();
    };
    auto appcast = [&](const std::string& version) {
        // Serving the same path again replaces the former answer, so each call changes what the
        // next check finds.
        server_.serve("/releases/appcast-stable.xml",
                      "<?xml version=\"1.0\"?><rss xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/"
                      "sparkle\"><channel><item><title>Vocalet</title><sparkle:version>" +
                          version + "</sparkle:version></item></channel></rss>",
                      200, "application/xml");
    };
    appcast("1.0.0");
    check(false);
    EXPECT_TRUE(dialog_->shown.empty()) << "an automatic check that finds nothing stays quiet";
    delegate_->rebuildMenu();
    // The automatic check has already asked once, so the menu's request is measured against this
    // number and not against zero.
    const size_t requests = server_.requestCount("/releases/appcast-stable.xml");
    menu_->find("Check for Updates...")->action(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return dialog_->shown.size() == 1; }));
    EXPECT_EQ(server_.requestCount("/releases/appcast-stable.xml"), requests + 1);
    EXPECT_EQ(dialog_->shown[0], "You're Up to Date | Vocalet 1.0.0 is the newest version.");

    appcast("1.2.0");
    check(false);
    check(false);
    // Two automatic checks found the same 1.2.0, but only one message was added to the earlier
    // one.
    ASSERT_EQ(dialog_->shown.size(), 2u);
    EXPECT_EQ(dialog_->shown[1],
              "Update Available | Vocalet 1.2.0 is available (you have 1.0.0). Install it with your package manager.");
    check(true);
    EXPECT_EQ(dialog_->shown.size(), 3u) << "the user's own check always answers";

    server_.serve("/releases/appcast-stable.xml", "gone", 500);
    check(false);
    // A failing automatic check shows nothing, so the count stays at 3; the same failure in the
    // user's own check below is reported with its status.
    EXPECT_EQ(dialog_->shown.size(), 3u);
    check(true);
    ASSERT_EQ(dialog_->shown.size(), 4u);
    EXPECT_EQ(dialog_->shown[3], "Update Check Failed | The update check failed: The update feed answered with status 500");
}

}  // namespace
}  // namespace vocalet
