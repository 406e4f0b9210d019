// The application delegate built on fakes of the desktop, a scripted speech
// runtime, the loopback server for every network peer and the manual main queue:
// what start-up does, in which order, and what the callbacks, observers and
// shut-down do afterwards.
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/audio_page_model.h"
#include "app/dictation_flow.h"
#include "app/dictionary_page_model.h"
#include "app/screen_vocabulary_walker.h"
#include "base/background_pool.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "pipeline/audio_ducker.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_button_devices.h"
#include "platform/fake/fake_key_sender.h"
#include "platform/fake/fake_output_volume.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_permissions.h"
#include "platform/fake/fake_sound_player.h"
#include "platform/fake/fake_workspace.h"
#include "runtime/speech_runtime.h"
#include "app/tooltip_surface.h"
#include "support/http_server.h"
#include "support/model_test_support.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "text/phonetic_matcher.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipEntry;
using Kind = IndicatorState::Kind;

// ---- Fakes of the parts the delegate is given

// A speech model that answers nothing and counts its calls.
class CountingModel final : public runtime::SpeechToTextModel {
public:
    runtime::GenerationOutput generate(std::span<const float>, const runtime::GenerationParameters&) const override {
        ++calls;
        return {};
    }
    // Mutable because generate is const. The count is atomic as the model may be called off the
    // test's thread while the test reads it; empty output is enough, since the tests look at how
    // often the model ran.
    mutable std::atomic<int> calls{0};
};

// The speech runtime's loader: optionally held until released, optionally failing.
class ScriptedLoader {
public:
    // Counts the load before waiting, so a test can see that a held load has begun. The wait
    // passes at once unless hold() came first; after it a set failure is thrown as the runtime's
    // error, and otherwise each load makes a new model and leaves it in the model field for the
    // test.
    std::shared_ptr<runtime::SpeechToTextModel> load(const fs::path&) {
        std::unique_lock lock(mutex_);
        ++loads;
        cv_.wait(lock, [&] { return !held_; });
        if (failure) throw Error(*failure);
        model = std::make_shared<CountingModel>();
        return model;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            // The flag changes under the lock, so a loader between its check and its sleep cannot
            // miss it. Releasing what was never held does nothing, and the rig's destructor relies
            // on that.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Set before launch. The lock covers the write of the model in load(), but tests read that
    // pointer directly, so they first wait for a sign that the load is over.
    std::optional<std::string> failure;
    std::shared_ptr<CountingModel> model;
    std::atomic<int> loads{0};

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
};

// A keyboard hook that always runs; it reports each start.
class StubHook final : public KeyboardHook {
public:
    explicit StubHook(std::function<void()> onStart, std::optional<std::string> failure = std::nullopt)
        : onStart_(std::move(onStart)), failure_(std::move(failure)) {}
    // A failing hook returns its text and reports no start, so the rig's list of effects then
    // lacks the hotkey line. An empty result means the hook runs.
    std::optional<std::string> start(uint16_t, Handler) override {
        if (failure_) return failure_;
        if (onStart_) onStart_();
        return std::nullopt;
    }
    void stop() override {}

private:
    std::function<void()> onStart_;
    std::optional<std::string> failure_;
};

// Microphone answers in turn: the start-up check first, then the request's probe.
class ScriptedMicrophone final : public FakePermissions {
public:
    // Calls the base so that the check is counted, and ignores its answer. Each call uses up the
    // front answer, but the last one stays: {0, 3} gives 0, then 3 for every later call. The list
    // must never be empty, as front() needs an element.
    int microphoneStatus(const std::string& source) override {
        FakePermissions::microphoneStatus(source);
        std::lock_guard lock(mutex_);
        int status = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return status;
    }
    std::vector<int> answers{3};

private:
    std::mutex mutex_;
};

// The order of what start-up shows, as one list of effects.
using Effects = std::vector<std::string>;

// Stands in for the tray. It shares one list of effects with the onboarding recorder, which is
// what makes the order between the two visible; the list is held by reference and must outlive
// both.
class MenuRecorder final : public StatusMenuPresenter {
public:
    explicit MenuRecorder(Effects& effects) : effects_(effects) {}
    void createStatusItem(std::function<void()> onActivated) override {
        activate = std::move(onActivated);
        effects_.push_back("status item");
    }
    void setMenu(std::vector<MenuEntry> entries) override {
        // The title is taken before the entries are moved away below. An empty menu is recorded as
        // an empty line, since front() needs an entry.
        statusLines.push_back(entries.empty() ? "" : entries.front().title);
        effects_.push_back("menu: " + statusLines.back());
        last = std::move(entries);
    }
    void setMenuAboutToShow(std::function<void()> handler) override { aboutToShow = std::move(handler); }
    std::function<void()> activate;
    std::function<void()> aboutToShow;
    std::vector<std::string> statusLines;
    std::vector<MenuEntry> last;

private:
    Effects& effects_;
};

// Shows nothing and never calls the completion by itself; the test does that in the user's place.
// A completion that is still empty also tells that the window was never asked for.
class OnboardingRecorder final : public OnboardingPresenter {
public:
    explicit OnboardingRecorder(Effects& effects) : effects_(effects) {}
    void showOnboarding(std::function<void(std::optional<std::string>)> done) override {
        completion = std::move(done);
        effects_.push_back("onboarding");
    }
    std::function<void(std::optional<std::string>)> completion;

private:
    Effects& effects_;
};

// Once shown, the window counts as visible until a test says otherwise, which is what the reopen
// test uses to tell its two clicks apart.
class SettingsWindowRecorder final : public SettingsWindowPresenter {
public:
    void showSettingsWindow() override {
        ++shows;
        visible = true;
    }
    bool isSettingsWindowVisible() const override { return visible; }
    int shows = 0;
    bool visible = false;
};

// The walk of the front window: each build is counted and gives a vocabulary of
// the given age.
class CountingWalker final : public VocabularyWalker {
public:
    void loadKnownWords(const fs::path&) override { ++knownWordLoads; }
    // Can run on a background thread while tests poll buildCount, hence the lock. The time stamp
    // is set back by ageSeconds, so a value of 60 gives an entry that is one minute old the moment
    // it is built, without waiting or moving a clock.
    std::optional<DynamicVocabulary> buildDynamicVocabulary(pid_t pid, const std::string& bundle) override {
        std::lock_guard lock(mutex_);
        builds.push_back(bundle + "@" + std::to_string(pid));
        DynamicVocabulary v;
        v.appBundleID = bundle;
        v.timestamp = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                             std::chrono::duration<double>(ageSeconds));
        return v;
    }
    size_t buildCount() {
        std::lock_guard lock(mutex_);
        return builds.size();
    }
    std::atomic<double> ageSeconds{0};
    std::atomic<int> knownWordLoads{0};
    // Entries read bundle@pid, as in org.example.Editor@77. Read the list directly only once
    // buildCount has shown the build.
    std::vector<std::string> builds;

private:
    std::mutex mutex_;
};

// The user's contacts: an access answer and the names, each request counted.
class ScriptedContacts final : public ContactNames {
public:
    // Counts the request before answering, so a refusal is counted too and a test can wait for
    // either outcome in the same way.
    bool requestAccess() override {
        ++requests;
        return granted;
    }
    std::map<std::string, std::string> loadContactNames() override { return names; }
    std::atomic<bool> granted{true};
    std::map<std::string, std::string> names;
    std::atomic<int> requests{0};
};

// Keeps the handler that start-up installs, so a test can report a learned pair as the tracker
// would. An empty handler means start-up never connected it.
class LearningRecorder final : public CorrectionLearning {
public:
    void setOnCorrectionLearned(std::function<void(const std::string&, const std::string&)> handler) override {
        learned = std::move(handler);
    }
    std::function<void(const std::string&, const std::string&)> learned;
};

// ---- The rig: one delegate on a temporary data folder

constexpr pid_t kOwnPid = 4242;
const char* kCrashKey = "0123456789abcdef0123456789abcdef";

// Members are ordered by dependence: savedPaths is read before the constructor changes the paths,
// effects exists before the recorders that refer to it, and the fakes exist before the delegate
// that uses them. Options such as withFlow, realSound, hookFailure and walker are read in
// create(), so a test sets them before launch.
struct Rig {
    TempDir dir;
    PathSet savedPaths = paths();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue;
    std::unique_ptr<UserDefaults> defaults;
    HttpServer server;
    testing::SigningKey key;
    Effects effects;

    ScriptedLoader loader;
    std::shared_ptr<ScriptedMicrophone> permissions = std::make_shared<ScriptedMicrophone>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeAudioSystem> audio = FakeAudioSystem::create();
    std::shared_ptr<testing::TooltipSurface> surface = std::make_shared<testing::TooltipSurface>();
    std::shared_ptr<MenuRecorder> menu = std::make_shared<MenuRecorder>(effects);
    std::shared_ptr<OnboardingRecorder> onboarding = std::make_shared<OnboardingRecorder>(effects);
    std::shared_ptr<SettingsWindowRecorder> settingsWindow = std::make_shared<SettingsWindowRecorder>();
    std::shared_ptr<VocabularyWalker> walker;
    std::shared_ptr<LearningRecorder> learning = std::make_shared<LearningRecorder>();
    std::shared_ptr<ScriptedContacts> contacts = std::make_shared<ScriptedContacts>();
    // Points into the object handed over to the delegate; null until create() and not to be used
    // after the delegate is gone.
    FakeButtonDevices* buttons = nullptr;
    std::unique_ptr<CrashReporter> crash;
    bool quitAsked = false;
    bool withFlow = false;  // the dictation flow behind the hotkey and the device buttons
    bool realSound = false;  // capture through the PulseAudio server instead of `audio`
    std::optional<std::string> hookFailure;  // the keyboard hook cannot start

    std::shared_ptr<AppDelegate> delegate;
    std::unique_ptr<BackgroundPool> pool = std::make_unique<BackgroundPool>(2);

    // The process-wide paths and main queue are replaced first, so that what is made afterwards
    // lands in the temporary folder and on the manual queue. Of the paths set here, only the
    // resources point to the source tree. Onboarding counts as seen and the permissions as
    // trusted, the state of an ordinary later start; tests of a first launch remove the flag.
    Rig() {
        PathSet p = savedPaths;
        p.home = dir / "home";
        p.appSupportDirectory = dir / "data";
        p.logFilePath = (dir / "Vocalet.log").string();
        p.defaultsFile = dir / "defaults.json";
        p.runtimeDirectory = dir / "run";
        p.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
        overridePathsForTesting(p);
        previousQueue = setMainQueue(queue);
        defaults = std::make_unique<UserDefaults>(dir / "defaults.json");
        defaults->setBool("hasSeenOnboarding", true);
        server.post("/api/42/store/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        crash = std::make_unique<CrashReporter>(makeHttpClient(), dir / "Crashes", "9.9.9");
        permissions->trusted = true;
    }

    ~Rig() {
        // The order matters. A load still held would keep the pool's shutdown waiting for ever, so
        // it is released first; the pool then finishes its work, the callbacks that work queued
        // run while the delegate still exists, and only then does the delegate go. The global
        // volume, queue and paths are put back last.
        loader.release();
        if (crash) crash->close();
        pool.reset();  // finishes the background work first
        queue->runPending();
        delegate.reset();
        AudioDucker::setOutputVolume(nullptr);
        setMainQueue(previousQueue);
        overridePathsForTesting(savedPaths);
    }

    // Checked against the rig's own key, so the lists that publish() signs are accepted. A test
    // that never publishes has a server without a manifest, which is how a failed lookup is
    // arranged.
    ModelManifest manifest() { return ModelManifest(server.baseUrl(), key.publicKeyBase64(), makeHttpClient()); }
    void publish(const std::vector<ModelInfo>& models) {
        server.serve("/models/manifest.json", testing::signedManifest(models, key), 200, "application/json");
    }
    // Serves the archive and returns its entry but lists it nowhere: it takes publish() to put the
    // entry in the manifest. The entry is made from the same bytes that are served, so a test can
    // spoil either side afterwards.
    ModelInfo speechArchive(const std::string& name) {
        std::string archive =
            testing::makeZip({ZipEntry::file("model.safetensors", "w"), ZipEntry::file("config.json", "{}")});
        server.serve("/archives/" + name + ".zip", archive);
        return testing::modelEntry(name, "stt", archive, server.url("/archives/" + name + ".zip"));
    }
    // The category is a parameter so that a test can offer the same archive under a spelling that
    // must not match.
    ModelInfo grammarArchive(const std::string& name, const std::string& category = "grammar") {
        std::string archive = testing::makeZip({ZipEntry::file("weights.safetensors", "g"),
                                                ZipEntry::file("vocab.txt", "[PAD]"),
                                                ZipEntry::file("tag_vocab.json", "{}")});
        server.serve("/archives/" + name + ".zip", archive);
        return testing::modelEntry(name, category, archive, server.url("/archives/" + name + ".zip"));
    }
    // The contents are placeholders, as the scripted loader never reads the folder; the two files
    // are what makes it look like an installed model.
    void installModel(const std::string& name) {
        dir.write("data/Models/" + name + "/model.safetensors", "w");
        dir.write("data/Models/" + name + "/config.json", "{}");
    }
    size_t requestsUnder(const std::string& prefix) const {
        size_t n = 0;
        // rfind with position 0 can match at the start only, so this counts the paths that begin
        // with the prefix.
        for (const auto& r : server.requests())
            if (r.path.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    // Builds the delegate; `launch` also runs start-up.
    void create() {
        // Gathers the fakes and hands them over. Start-up proper waits for
        // applicationDidFinishLaunching, so a test can call create() by itself, change settings or
        // add observers, and launch afterwards.
        AppServices s;
        s.queue = queue.get();
        s.pool = pool.get();
        s.defaults = defaults.get();
        s.dataDirectory = dir / "data";
        s.keyboardHook = std::make_unique<StubHook>(
            [this] {
                // Notes whether text processing was ready at the moment the hook started. The
                // delegate pointer is still empty while AppDelegate::create runs, so it is tested
                // first.
                effects.push_back(std::string("hotkey, text processor ") +
                                  (delegate && delegate->textProcessor() ? "ready" : "missing"));
            },
            hookFailure);
        auto devices = std::make_unique<FakeButtonDevices>();
        // The raw pointer is taken before ownership moves on, so a test can still steer the fake.
        buttons = devices.get();
        s.buttonDevices = std::move(devices);
        if (realSound)
            s.makeAudioInput = [] { return makePulseAudioInput(); };
        else
            s.makeAudioInput = [audio = audio] { return audio->makeInput(); };
        s.indicatorSurface = surface;
        s.soundPlayer = std::make_shared<FakeSoundPlayer>();
        s.soundFolders = {fs::path(VOCALET_SOURCE_DIR) / "resources" / "Sounds"};
        s.pasteboard = std::make_shared<FakePasteboard>();
        s.workspace = workspace;
        s.accessibility = accessibility;
        s.keySender = std::make_shared<FakeKeySender>();
        s.permissions = permissions;
        s.loginItem = std::make_shared<XdgLoginItem>(dir / "autostart", "/usr/bin/vocalet");
        s.manifest = manifest();
        // Gives the real model manager the scripted loader in place of the speech runtime, and
        // passes on a captured copy of the manifest.
        s.makeModelManager = [this, m = s.manifest](UserDefaults& d) {
            return std::make_unique<ModelManager>(
                d, [this](const fs::path& folder) { return loader.load(folder); }, m);
        };
        s.makeSecureStore = [this] { return std::make_unique<SecureStateStore>(dir / "data" / ".secure_state", "test-machine"); };
        s.http = makeHttpClient();
        s.crashReporter = crash.get();
        // The key goes in the user part and 42 is the project; reports then arrive at
        // /api/42/store/ on the loopback server, the route the constructor opened.
        s.crashProjectAddress =
            "http://" + std::string(kCrashKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
        s.heartbeat = std::make_unique<Heartbeat>(*defaults, s.http, server.baseUrl());
        s.makeUpdateManager = [this] { return std::make_unique<UpdateManager>(makeHttpClient(), server.baseUrl(), "9.9.9"); };
        s.appVersion = "9.9.9";
        s.statusMenu = menu;
        s.onboarding = onboarding;
        s.settingsWindow = settingsWindow;
        s.quitApplication = [this] { quitAsked = true; };
        s.vocabularyWalker = walker;
        s.correctionLearning = learning;
        s.contacts = contacts;
        s.ownProcessIdentifier = kOwnPid;
        if (withFlow) s.makeDictation = makeDictationFlowFactory();
        delegate = AppDelegate::create(std::move(s));
    }
    void launch() {
        if (!delegate) create();
        delegate->applicationDidFinishLaunching();
    }

    // Runs the main queue (without moving its clock) until `done` or 10 s of real time.
    bool pumpUntil(const std::function<bool()>& done, double seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Queued work runs before the condition is asked, and the condition is asked at least
            // once even when the time is already up. The limit is real time, as the pool's threads
            // run on it; delayed work on the manual queue does not come due here, however long
            // this waits.
            queue->runPending();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Lets background work that leaves no trace finish.
    void settle(double seconds = 0.3) {
        // A condition that never holds makes pumpUntil use its whole time. Tests call this before
        // claiming that something did not happen, since there is then no event to wait for.
        pumpUntil([] { return false; }, seconds);
    }
    Kind state() const { return delegate->indicator().currentState().kind; }
    std::string stateMessage() const { return delegate->indicator().currentState().message; }
};

fs::path configFolder(Rig& rig) { return rig.dir / "data" / "Config"; }

// ---- Start-up order

TEST(AppDelegateStart, StepsRunInOrderAndLaunchingReturnsWhileTheModelLoads) {
    Rig rig;
    // A first launch, so the onboarding belongs to the expected order; the rig otherwise marks it
    // as seen.
    rig.defaults->remove("hasSeenOnboarding");
    rig.installModel("tiny");
    // With the load held, a start-up that waited for the model would hang in launch() below. That
    // it returns at all is the proof that loading happens in the background.
    rig.loader.hold();
    auto walker = std::make_shared<CountingWalker>();
    rig.walker = walker;
    rig.workspace->setFrontmostApplication(RunningApplication{77, "org.example.Editor", "editor"});
    LogCapture log;
    rig.launch();  // returns while the load is held

    // The whole list is compared, so an extra or repeated step fails as well. The onboarding comes
    // before the status item, and the text processor is ready by the time the hotkey starts.
    EXPECT_EQ(rig.effects, (Effects{"onboarding", "status item", "menu: Loading model...",
                                    "hotkey, text processor ready"}));
    EXPECT_EQ(rig.state(), Kind::loading);
    EXPECT_EQ(rig.workspace->activityReasons(),
              std::vector<std::string>{"Global hotkey monitoring requires immediate event delivery"});
    EXPECT_TRUE(rig.workspace->activityHeld());
    // Construction, then the microphone check: "SileroVAD: loaded" comes first.
    auto lines = log.lines();
    // Gives the index of the first line with that prefix, or -1. The check for 0 or more has to
    // come before the comparison, because a missing line's -1 would count as earlier than
    // anything.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return int(i);
        return -1;
    };
    ASSERT_GE(at("SileroVAD: loaded"), 0) << log.text();
    EXPECT_LT(at("SileroVAD: loaded"), at("Mic permission status: 3 (0=notDetermined"));
    EXPECT_EQ(rig.permissions->microphoneChecks.load(), 1) << "authorised: no request";
    EXPECT_TRUE(fs::exists(rig.dir / "autostart" / "com.vocalet.app.desktop"));
    EXPECT_TRUE(rig.pumpUntil([&] { return walker->knownWordLoads.load() == 1; }));

    // The first vocabulary is built 2.0 s after start-up, not before.
    rig.queue->advance(1.99);
    // The manual clock stands at 1.99 s. The short real wait gives a build started too early time
    // to show; the next 0.01 s then reaches 2.0 s.
    rig.settle(0.1);
    EXPECT_EQ(walker->buildCount(), 0u);
    rig.queue->advance(0.01);
    EXPECT_TRUE(rig.pumpUntil([&] { return walker->buildCount() == 1; }));
    EXPECT_EQ(walker->builds, std::vector<std::string>{"org.example.Editor@77"});
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.delegate->vocabularyCache().keys().size() == 1; }));

    // Still loading: the menu keeps its loading line until the load ends.
    EXPECT_EQ(rig.menu->statusLines.back(), "Loading model...");
    EXPECT_FALSE(log.contains("Model pre-warmed"));
    rig.loader.release();
    ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Model pre-warmed"); })) << log.text();
    EXPECT_EQ(rig.menu->statusLines.back(), "Ready — Hold Right Alt to speak");
    EXPECT_EQ(rig.effects.back(), "menu: Ready — Hold Right Alt to speak");
}

TEST(AppDelegateStart, TheMenuIsBroughtUpToDateEachTimeItOpens) {
    Rig rig;
    rig.defaults->setBool("hideIndicator", true);  // states only, no animation
    rig.launch();  // no model installed, no manifest: the download fails
    // With nothing installed and nothing published the start ends in a failed download, which
    // leaves the menu with an error line and an empty list of models.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.state() == Kind::error; }));
    ASSERT_TRUE(rig.menu->aboutToShow);
    EXPECT_EQ(rig.menu->statusLines.back(), "Download failed — check connection");
    // Collects the titles under the entry called Model from the menu last set; it gives an empty
    // list when that entry is missing or has no submenu.
    auto modelItems = [&] {
        std::vector<std::string> names;
        for (const auto& e : rig.menu->last)
            if (e.title == "Model")
                for (const auto& item : e.submenu) names.push_back(item.title);
        return names;
    };
    EXPECT_TRUE(modelItems().empty());
    // A model folder put in place while the application runs.
    rig.installModel("handmade");
    // Nothing tells the application about the new folder, so it must be found by the look at the
    // disk that opening the menu causes.
    rig.menu->aboutToShow();
    EXPECT_EQ(modelItems(), std::vector<std::string>{"handmade"});
    ASSERT_EQ(rig.delegate->settingsStore().availableModels().size(), 1u);
    EXPECT_EQ(rig.delegate->settingsStore().availableModels()[0].name, "handmade");
}

// ---- Model loading and warm-up: the four indicator paths

struct LoadRow {
    const char* name;
    bool installed;           // a model in Models before start
    bool loadFails;           // the runtime refuses the model
    bool downloadFails;       // the archive is missing on the server
    bool crashReporting;      // "crashReportingEnabled"
    Kind result;              // the indicator after the work
    const char* errorText;    // its text for an error
    double idleAfter;         // seconds to idle
    const char* logLine;      // the line the path logs
    const char* stage;        // the crash report's stage; null: none sent
};

TEST(AppDelegateModelLoad, TheFourIndicatorPaths) {
    const std::vector<LoadRow> rows = {
        {"installed, loads", true, false, false, true, Kind::done, "", 1.5, "Model pre-warmed", nullptr},
        {"installed, loads, no crash reports", true, false, false, false, Kind::done, "", 1.5, "Model pre-warmed",
         nullptr},
        {"installed, load fails", true, true, false, true, Kind::error, "Model damaged — see docs", 5.0,
         "Failed to load model: weights are broken", "model_load"},
        {"installed, load fails, no crash reports", true, true, false, false, Kind::error,
         "Model damaged — see docs", 5.0, "Failed to load model: weights are broken", nullptr},
        {"downloaded, loads", false, false, false, true, Kind::done, "", 1.5, "Model pre-warmed", nullptr},
        {"download fails", false, false, true, true, Kind::error, "Download failed — check connection", 5.0,
         "Model download failed: ", "model_download"},
        {"download fails, no crash reports", false, false, true, false, Kind::error,
         "Download failed — check connection", 5.0, "Model download failed: ", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.defaults->setBool("crashReportingEnabled", row.crashReporting);
        // A hidden indicator records its states without animating them (no resets of
        // its own), so the loader's delayed resets show.
        rig.defaults->setBool("hideIndicator", true);
        if (row.installed) rig.installModel("tiny");
        if (row.loadFails) rig.loader.failure = "weights are broken";
        ModelInfo speech = rig.speechArchive("tiny");
        // Replaces the archive after its entry was made. The manifest still lists the model, so
        // the failure falls in the download itself and not in the lookup.
        if (row.downloadFails) rig.server.serve("/archives/tiny.zip", "Not Found", 404, "text/plain");
        rig.publish({speech});
        LogCapture log;
        rig.launch();
        EXPECT_TRUE(rig.delegate->indicator().isHidden);
        EXPECT_EQ(rig.state(), Kind::loading);
        if (!row.installed) {
            ASSERT_FALSE(rig.surface->tooltips.empty());
            EXPECT_EQ(rig.surface->tooltips.front(), "Downloading speech model...");
        }
        ASSERT_TRUE(rig.pumpUntil([&] { return rig.state() == row.result; })) << log.text();
        EXPECT_EQ(rig.stateMessage(), row.errorText);
        EXPECT_TRUE(log.contains(row.logLine)) << log.text();

        const bool loaded = row.result == Kind::done;
        // A model that failed to load or to arrive must not be recorded as the active one.
        EXPECT_EQ(rig.delegate->settingsStore().activeModelName(), loaded ? "tiny" : "");
        // The menu's line says what the indicator says.
        EXPECT_EQ(rig.menu->statusLines.back(), loaded ? std::string("Ready — Hold Right Alt to speak")
                                                       : std::string(row.errorText));
        if (loaded) {
            // The loader's model is set by a successful load only, so it is read inside this
            // branch. One call is the warm-up; a second would mean double work at start-up.
            EXPECT_EQ(rig.loader.model->calls.load(), 1) << "one warm-up";
            EXPECT_GT(rig.delegate->modelLoader().wordListSeconds(), 0.0);
        }
        if (!row.installed && !row.downloadFails) {
            // Looks through all the tooltips, since later ones may already have replaced the last
            // progress step.
            EXPECT_TRUE(std::count(rig.surface->tooltips.begin(), rig.surface->tooltips.end(),
                                   "Downloading tiny... 100%"))
                << rig.surface->tooltips.back();
        }
        // Tags only with crash reports on.
        std::map<std::string, std::string> tags;
        rig.crash->configureScope([&](CrashScope& scope) { tags = scope.tags(); });
        // The tags need both a loaded model and crash reports switched on; every other combination
        // must leave the model untagged.
        if (loaded && row.crashReporting) {
            EXPECT_EQ(tags["app_version"], "9.9.9");
            EXPECT_EQ(tags["model"], "tiny");
        } else {
            EXPECT_FALSE(tags.count("model"));
        }
        if (row.stage) {
            ASSERT_TRUE(rig.pumpUntil([&] { return rig.requestsUnder("/api/42/store/") == 1; }));
            // Other requests (the heartbeat, analytics) may arrive after the report.
            std::string report;
            for (const auto& r : rig.server.requests())
                if (r.path.rfind("/api/42/store/", 0) == 0) report = r.body;
            auto body = nlohmann::json::parse(report);
            EXPECT_EQ(body["extra"]["stage"], row.stage);
        } else {
            // No event marks a report that is not sent, so the test waits a little before counting
            // none.
            rig.settle(0.2);
            EXPECT_EQ(rig.requestsUnder("/api/42/store/"), 0u);
        }

        // Brackets the reset: with idleAfter 1.5 the clock goes to 1.45, where the result still
        // stands, and then to 1.55, past the reset to idle. A reset outside that span fails one of
        // the two checks.
        rig.queue->advance(row.idleAfter - 0.05);
        EXPECT_EQ(rig.state(), row.result);
        rig.queue->advance(0.1);
        EXPECT_EQ(rig.state(), Kind::idle);
    }
}

// ---- The grammar model beside the speech model

struct GrammarRow {
    const char* name;
    std::function<std::vector<ModelInfo>(Rig&)> manifest;  // none: the manifest is missing
    bool preinstalled;                                     // "gector" is in the data folder already
    std::vector<std::string> lines;                        // lines expected
    bool downloads;                                        // the archive is fetched
    bool lands;                                            // and unpacked under the manifest name
};

TEST(AppDelegateGrammarModel, DownloadedInTheBackgroundOnlyWhenListedAndMissing) {
    const std::vector<GrammarRow> rows = {
        {"no grammar entry", [](Rig& r) { return std::vector<ModelInfo>{r.speechArchive("tiny")}; }, false, {},
         false, false},
        {"category Grammar is not grammar",
         [](Rig& r) { return std::vector<ModelInfo>{r.grammarArchive("gector", "Grammar")}; }, false, {}, false,
         false},
        {"installed already", [](Rig& r) { return std::vector<ModelInfo>{r.grammarArchive("gector")}; }, true, {},
         false, false},
        {"missing: downloaded", [](Rig& r) { return std::vector<ModelInfo>{r.grammarArchive("gector")}; }, false,
         {"ModelManager: background-downloading grammar model"}, true, true},
        {"download fails",
         [](Rig& r) {
             // The checksum no longer fits the archive already served, so the archive is fetched
             // but refused: downloads is true and lands is false.
             ModelInfo m = r.grammarArchive("gector");
             m.sha256 = std::string(64, '0');
             return std::vector<ModelInfo>{m};
         },
         false,
         {"ModelManager: background-downloading grammar model", "Grammar model download failed: "},
         true, false},
        {"no manifest", nullptr, false, {"Grammar model download skipped: "}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.installModel("tiny");
        if (row.manifest) rig.publish(row.manifest(rig));
        // Writes the weights only. The check for vocab.txt below can therefore tell this folder
        // from an unpacked archive, which brings that file too.
        if (row.preinstalled) rig.dir.write("data/gector/weights.safetensors", "installed");
        LogCapture log;
        rig.launch();
        ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Model pre-warmed"); }));
        // The manifest is requested in every row, even where the grammar model is installed or no
        // manifest is published. Waiting for the request also makes sure the lookup has got going
        // before the negative checks.
        ASSERT_TRUE(rig.pumpUntil([&] { return rig.requestsUnder("/models/manifest.json") == 1; }));
        for (const auto& line : row.lines)
            EXPECT_TRUE(rig.pumpUntil([&] { return log.contains(line); })) << line << "\n" << log.text();
        rig.settle();
        EXPECT_EQ(rig.requestsUnder("/archives/") > 0, row.downloads);
        EXPECT_EQ(fs::exists(rig.dir / "data/gector/vocab.txt"), row.lands);
        // A row without lines stands for silence: the log must not mention the model in either
        // spelling.
        if (row.lines.empty()) {
            EXPECT_FALSE(log.contains("Grammar model"));
            EXPECT_FALSE(log.contains("grammar model"));
        }
        // The grammar model belongs in the data folder itself, beside Models and not inside it.
        EXPECT_FALSE(fs::exists(rig.dir / "data/Models/gector"));
        EXPECT_EQ(rig.state(), Kind::done) << "the grammar task leaves the indicator alone";
    }
}

// ---- Microphone at start-up

struct MicrophoneRow {
    std::vector<int> answers;  // the start-up check, then the request's probe
    std::vector<std::string> lines;
    bool requested;
    bool showsError;
    std::optional<std::string> noSoundServer = std::nullopt;  // why the sound server cannot be reached
    std::string error = "Mic access required";
    std::optional<std::string> noMicrophone = std::nullopt;  // why the server offers nothing to record from
};

// Walks the start-up check through its outcomes. A status of 3 ends the matter with one check; the
// others lead to a request, whose probe takes the second answer and decides between a re-warmed
// recorder and an error. The last rows keep a missing server and a missing microphone apart from a
// refusal.
TEST(AppDelegateMicrophone, AuthorisedDeniedAndNotDetermined) {
    const std::vector<MicrophoneRow> rows = {
        {{3}, {"Mic permission status: 3 (0=notDetermined, 1=restricted, 2=denied, 3=authorized)"}, false, false},
        {{2, 2},
         {"Mic permission status: 2 (", "Mic permission callback: granted=false", "Microphone permission denied"},
         true,
         true},
        {{0, 3},
         {"Mic permission status: 0 (", "Mic permission callback: granted=true",
          "AudioRecorder: re-warmed after mic permission granted"},
         true,
         false},
        // No sound server: reported as what it is, not as a refusal.
        {{0, 0},
         {"Mic permission status: 0 (", "Mic permission callback: granted=false",
          "Microphone unavailable — cannot reach the PulseAudio sound server (Connection refused)"},
         true,
         true,
         "Connection refused",
         "No sound server — see docs"},
        // A sound server with only the monitors of its outputs: no microphone, no refusal.
        {{0, 0},
         {"Mic permission status: 0 (", "Mic permission callback: granted=false",
          "No microphone found — only monitor sources are available"},
         true,
         true,
         std::nullopt,
         "No microphone — see docs",
         "only monitor sources are available"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answers.front());
        Rig rig;
        rig.permissions->answers = row.answers;
        rig.permissions->noSoundServer = row.noSoundServer;
        rig.permissions->noMicrophone = row.noMicrophone;
        rig.installModel("tiny");
        rig.loader.hold();  // the indicator stays with the microphone
        LogCapture log;
        rig.launch();
        for (const auto& line : row.lines)
            EXPECT_TRUE(rig.pumpUntil([&] { return log.contains(line); })) << line << "\n" << log.text();
        rig.settle(0.1);
        EXPECT_EQ(rig.permissions->microphoneChecks.load(), row.requested ? 2 : 1);
        // Looks for the opposite outcome: where an error is expected no grant may be logged, and
        // elsewhere no refusal.
        EXPECT_FALSE(log.contains(row.showsError ? "granted=true" : "Microphone permission denied"));
        if (row.noSoundServer || row.noMicrophone) EXPECT_FALSE(log.contains("Microphone permission denied"));
        if (row.showsError) {
            EXPECT_EQ(rig.state(), Kind::error);
            EXPECT_EQ(rig.stateMessage(), row.error);
            // 2.95 s is just short of the 3 s the error stays, and the next 0.1 s takes the clock
            // past them. The load is still held, so no model state covers the change to idle.
            rig.queue->advance(2.95);
            EXPECT_EQ(rig.state(), Kind::error);
            rig.queue->advance(0.1);
            EXPECT_EQ(rig.state(), Kind::idle);
        }
    }
}

// ---- The menu's status line

// Each state the application can be in, as the indicator names it and as the first
// line of the tray menu says it when the user opens the menu.
struct StatusRow {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string line;        // the menu's first line
    bool indicatorShowsIt;   // the indicator showed the same words as an error
    bool installed = true;   // a model in Models before start
};

// Each row arranges one state, starts, waits for the background work to settle and then opens the
// menu. Where problems overlap the rows also fix which is named: a microphone or hotkey problem
// goes before the loading line, and a damaged model before a missing sound server.
TEST(AppDelegateStatusLine, TheMenuSaysWhatTheIndicatorSaysAndNamesTheKeyInUse) {
    auto noSoundServer = [](Rig& rig) {
        rig.permissions->answers = {0, 0};
        rig.permissions->noSoundServer = "Connection refused";
    };
    auto hookFails = [](Rig& rig) { rig.hookFailure = "the X server refused the grab"; };
    const std::vector<StatusRow> rows = {
        {"model loading", [](Rig& rig) { rig.loader.hold(); }, "Loading model...", false},
        {"ready", [](Rig&) {}, "Ready — Hold Right Alt to speak", false},
        {"another key stored without its display text",
         [](Rig& rig) { rig.defaults->setInt("hotkeyKeyCode", 59); }, "Ready — Hold Left Control to speak", false},
        {"a stale display text beside the key",
         [](Rig& rig) {
             // The code and the stored text disagree on purpose: 55 with the text Right Alt must
             // still be shown as Left Super, so the menu goes by the code.
             rig.defaults->setInt("hotkeyKeyCode", 55);
             rig.defaults->setString("hotkeyDisplay", "Right Alt");
         },
         "Ready — Hold Left Super to speak", false},
        {"a device button assigned",
         [](Rig& rig) {
             // With the input method set to device the menu names the button by its stored name
             // and leaves the keyboard key out.
             rig.defaults->setString("inputMethod", "device");
             rig.defaults->setInt("deviceButtonNumber", 3);
             rig.defaults->setString("deviceButtonName", "Foot Pedal — Button 3");
         },
         "Ready — Hold Foot Pedal — Button 3 to speak", false},
        {"hook fails", hookFails, "Hotkey unavailable — see docs", true},
        {"hook fails while the model loads",
         [&](Rig& rig) {
             hookFails(rig);
             rig.loader.hold();
         },
         "Hotkey unavailable — see docs", true},
        {"no sound server", noSoundServer, "No sound server — see docs", true},
        {"no microphone",
         [](Rig& rig) {
             rig.permissions->answers = {0, 0};
             rig.permissions->noMicrophone = "only monitor sources are available";
         },
         "No microphone — see docs", true},
        {"microphone refused", [](Rig& rig) { rig.permissions->answers = {2, 2}; }, "Mic access required", true},
        {"no sound server while the model loads",
         [&](Rig& rig) {
             noSoundServer(rig);
             rig.loader.hold();
         },
         "No sound server — see docs", true},
        {"model cannot load", [](Rig& rig) { rig.loader.failure = "weights are broken"; },
         "Model damaged — see docs", true},
        {"model cannot load, no sound server",
         [&](Rig& rig) {
             noSoundServer(rig);
             rig.loader.failure = "weights are broken";
         },
         "Model damaged — see docs", true},
        {"first download fails", [](Rig&) {}, "Download failed — check connection", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.defaults->setBool("hideIndicator", true);  // states only, no animation
        if (row.installed) rig.installModel("tiny");
        row.arrange(rig);
        // Creates without launching, so the observer below is in place before start-up's state
        // changes and no early error is missed.
        rig.create();
        std::set<std::string> shown;
        // Collects each error ever shown, because a later state may replace it before the test
        // looks.
        rig.delegate->indicator().onStateChange = [&](const IndicatorState& state) {
            if (state.kind == Kind::error) shown.insert(state.message);
        };
        rig.launch();
        // Start-up's background work answers (the held load does not).
        auto& loader = rig.delegate->modelLoader();
        const bool expectsSound = rig.permissions->answers.front() != 3;
        // Derived from the row's wording: a new row with a held load has to expect the loading
        // line or end its name in these words, or the wait below looks for a load that never ends.
        const bool held = row.line == "Loading model..." || std::string(row.name).ends_with("while the model loads");
        // A held load counts as answered once it has begun; any other must end in a loaded model,
        // a failed load or a failed download. Where the microphone is not authorised, its problem
        // must be known too.
        rig.pumpUntil([&] {
            const bool model = held ? rig.loader.loads.load() > 0
                                    : rig.delegate->modelManager().isModelLoaded() || loader.loadFailed() ||
                                          loader.downloadFailed();
            return model && (!expectsSound || rig.delegate->microphoneCheck().problem());
        });
        rig.settle();
        ASSERT_TRUE(rig.menu->aboutToShow);
        rig.menu->aboutToShow();  // the user opens the menu
        EXPECT_EQ(rig.menu->statusLines.back(), row.line);
        EXPECT_FALSE(rig.menu->last.front().enabled);
        // Compares both ways: lines such as Ready must not have appeared as an error, and problems
        // must have.
        EXPECT_EQ(shown.count(row.line) == 1, row.indicatorShowsIt) << "the indicator showed the line";
    }
}

// A problem mended while the application runs is not reported any longer: the
// opening of the menu probes again, and the next opening says so.
TEST(AppDelegateStatusLine, ASoundServerStartedLaterIsNoticedWhenTheMenuOpens) {
    Rig rig;
    rig.defaults->setBool("hideIndicator", true);
    rig.installModel("tiny");
    rig.permissions->answers = {0, 0, 0};
    rig.permissions->noSoundServer = "Connection refused";
    LogCapture log;
    rig.launch();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.delegate->microphoneCheck().problem().has_value(); }));
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.delegate->modelManager().isModelLoaded(); }));
    rig.menu->aboutToShow();
    EXPECT_EQ(rig.menu->statusLines.back(), "No sound server — see docs");
    rig.settle();
    rig.menu->aboutToShow();  // the server is still missing
    EXPECT_EQ(rig.menu->statusLines.back(), "No sound server — see docs");

    // The reason and the status are mended together, since the fake keeps them apart: the first
    // says why the server is missing, the second is what the next probes return.
    rig.permissions->noSoundServer.reset();
    rig.permissions->answers = {3};
    rig.settle();
    rig.menu->aboutToShow();  // the opening that follows the mend says so
    EXPECT_EQ(rig.menu->statusLines.back(), "Ready — Hold Right Alt to speak");
    EXPECT_FALSE(rig.delegate->microphoneCheck().problem());
    EXPECT_TRUE(log.contains("Microphone available again")) << log.text();
}

// After a good start the sound server stops, then the microphone goes: each opening
// of the menu and each press that cannot record say what is missing, in the words
// start-up would have used; the opening after the mend says "Ready".
TEST(AppDelegateStatusLine, ProblemsThatBeginWhileRunningAreNamedByTheMenuAndThePress) {
    Rig rig;
    rig.withFlow = true;
    rig.defaults->setBool("hideIndicator", true);
    rig.installModel("tiny");
    rig.permissions->answers = {3};
    LogCapture log;
    rig.launch();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.delegate->modelManager().isModelLoaded() && rig.delegate->textProcessor(); }));
    rig.settle();
    rig.menu->aboutToShow();
    EXPECT_EQ(rig.menu->statusLines.back(), "Ready — Hold Right Alt to speak");

    struct Step {
        const char* what;
        int status;
        std::optional<std::string> noServer, noMicrophone;
        std::string line;
    };
    // Each step changes the world, opens the menu and, unless the microphone is back, presses the
    // key. The reason changes between the first two steps while the status stays 0, so the words
    // must come from the reason.
    const Step steps[] = {
        {"the server stops", 0, "Connection refused", std::nullopt, "No sound server — see docs"},
        {"the server is back without a microphone", 0, std::nullopt, "only monitor sources are available",
         "No microphone — see docs"},
        {"a microphone is plugged in", 3, std::nullopt, std::nullopt, "Ready — Hold Right Alt to speak"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        rig.permissions->answers = {step.status};
        rig.permissions->noSoundServer = step.noServer;
        rig.permissions->noMicrophone = step.noMicrophone;
        // Keeps the audio fake in step with the permissions fake: where the probe finds no source,
        // starting a capture fails as well.
        rig.audio->startFailure = step.status == 3 ? std::nullopt : std::optional<std::string>("no source");
        rig.menu->aboutToShow();
        EXPECT_EQ(rig.menu->statusLines.back(), step.line);
        if (step.status == 3) break;
        // The press probes again too, and shows the menu's words.
        rig.permissions->answers = {step.status};
        rig.queue->advance(1.0);
        rig.delegate->dictation()->handleHotkeyDown();
        rig.queue->runPending();
        EXPECT_EQ(rig.stateMessage(), step.line);
        rig.delegate->dictation()->handleHotkeyUp();
        rig.queue->advance(3.0);
    }
    EXPECT_TRUE(log.contains("Microphone unavailable now — No sound server — see docs")) << log.text();
    EXPECT_TRUE(log.contains("Microphone available again")) << log.text();
}

// ---- Onboarding

TEST(AppDelegateOnboarding, FirstLaunchOnlyAndTheCompletionStoresTheUseCase) {
    // Runs once without an answer and once with one: skipping the question must still mark the
    // onboarding as seen, but leave primaryUseCase absent rather than empty.
    for (const std::optional<std::string> useCase : {std::optional<std::string>(), std::optional<std::string>("coding")}) {
        SCOPED_TRACE(useCase.value_or("none"));
        Rig rig;
        rig.defaults->remove("hasSeenOnboarding");
        rig.launch();
        ASSERT_TRUE(rig.onboarding->completion);
        EXPECT_TRUE(rig.delegate->hasOnboardingWindow());
        rig.onboarding->completion(useCase);
        EXPECT_TRUE(rig.defaults->boolValue("hasSeenOnboarding"));
        EXPECT_EQ(rig.defaults->hasKey("primaryUseCase"), useCase.has_value());
        if (useCase) EXPECT_EQ(rig.defaults->stringValue("primaryUseCase"), *useCase);
    }
    Rig later;  // "hasSeenOnboarding" set
    later.launch();
    EXPECT_FALSE(later.onboarding->completion);
    EXPECT_FALSE(later.delegate->hasOnboardingWindow());
}

// ---- Settings read at launch

TEST(AppDelegateLaunchSettings, OldRecordingsGoOnlyWithAutoDeleteAndTheHiddenFlagIsReadOnce) {
    // The same flag drives both settings. They have nothing to do with each other; one loop simply
    // covers on and off for both.
    for (bool autoDelete : {false, true}) {
        SCOPED_TRACE(autoDelete);
        Rig rig;
        {
            // A store of its own writes the index to disk and is gone before launch, so the
            // delegate finds the recordings as an earlier run would have left them.
            RecordingStore before(rig.dir / "data");
            auto entry = [](const std::string& id, int daysAgo) {
                Recording r;
                r.id = id;
                r.timestamp = std::chrono::system_clock::now() - std::chrono::hours(24 * daysAgo);
                r.transcription = "said " + std::to_string(daysAgo) + " days ago";
                return r;
            };
            // One day and 400 days lie on either side of the 30-day limit, so one recording goes
            // and one stays when the clean-up is on.
            before.recordings = {entry("6F9619FF-8B86-D011-B42D-00C04FC964FF", 1),
                                 entry("7F9619FF-8B86-D011-B42D-00C04FC964FF", 400)};
            before.persist();
        }
        rig.defaults->setBool("autoDeleteTranscripts", autoDelete);
        rig.defaults->setBool("hideIndicator", autoDelete);
        LogCapture log;
        rig.launch();
        EXPECT_EQ(rig.delegate->store().recordings.size(), autoDelete ? 1u : 2u);
        EXPECT_EQ(log.contains("RecordingStore: auto-cleaned 1 recordings older than 30 days"), autoDelete);
        // The settings pages work on the delegate's own store, not on a second copy of the list.
        EXPECT_EQ(rig.delegate->settingsStore().recordingStore, &rig.delegate->store());

        EXPECT_EQ(rig.delegate->indicator().isHidden, autoDelete);
        rig.delegate->settingsStore().setHideIndicator(!autoDelete);  // applies at the next launch only
        EXPECT_EQ(rig.delegate->indicator().isHidden, autoDelete);
    }
}

// ---- Wake, reopen, quit

TEST(AppDelegateLifecycle, WakeRewarmsOnlyALoadedModel) {
    Rig rig;
    rig.loader.hold();
    rig.installModel("tiny");
    LogCapture log;
    rig.launch();
    rig.workspace->simulateWake();  // no model yet: nothing started, nothing logged
    rig.settle(0.2);
    EXPECT_FALSE(log.contains("Wake: "));

    rig.loader.release();
    ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Model pre-warmed"); }));
    // The baseline is the one warm-up at start-up; the wake below must add exactly one more, which
    // also shows that the earlier wake left nothing pending.
    EXPECT_EQ(rig.loader.model->calls.load(), 1);
    rig.workspace->simulateWake();
    ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Wake: re-warmed audio engine and model"); }));
    EXPECT_EQ(rig.loader.model->calls.load(), 2);
}

TEST(AppDelegateLifecycle, ReopenOpensSettingsOnlyWithoutAVisibleWindowAndClosingNeverQuits) {
    Rig rig;
    rig.launch();
    EXPECT_FALSE(rig.delegate->applicationShouldTerminateAfterLastWindowClosed());
    ASSERT_TRUE(rig.menu->activate);
    rig.menu->activate();  // the tray icon, nothing visible
    EXPECT_EQ(rig.settingsWindow->shows, 1);
    rig.menu->activate();  // the window is visible now
    EXPECT_EQ(rig.settingsWindow->shows, 1);
    EXPECT_TRUE(rig.delegate->applicationShouldHandleReopen(true));
    EXPECT_FALSE(rig.quitAsked);
}

TEST(AppDelegateLifecycle, QuittingWhileDuckedPutsTheVolumeBackQuietlyAndReleasesTheModel) {
    Rig rig;
    auto volume = std::make_shared<FakeOutputVolume>();
    volume->defaultDevice = "speakers";
    // Three elements at the same level, so the check after the quit can tell whether each one was
    // put back.
    volume->devices["speakers"] = {{0, 0.8f}, {1, 0.8f}, {2, 0.8f}};
    AudioDucker::setOutputVolume(volume);
    rig.installModel("tiny");
    LogCapture log;
    rig.launch();
    // Start-up's model work is over (the load, the warm-up and their lines).
    ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Model pre-warmed"); }));
    AudioDucker::duck();
    ASSERT_TRUE(AudioDucker::isDucked());
    // Lowered from the main queue once the level to put back is kept in the data folder.
    ASSERT_TRUE(rig.pumpUntil([&] { return *volume->volume("speakers", 1) == 0.15f; }));
    // Drops what start-up and ducking logged, so the empty log below speaks for the termination
    // alone.
    log.clear();

    // The queue is not run again after this call: the volume must be back and the model released
    // by the time it returns.
    rig.delegate->applicationWillTerminate();
    EXPECT_FALSE(AudioDucker::isDucked());
    for (int element : {0, 1, 2}) EXPECT_FLOAT_EQ(*volume->volume("speakers", element), 0.8f) << element;
    EXPECT_FALSE(rig.delegate->modelManager().isModelLoaded());
    EXPECT_EQ(log.text(), "") << "the restore at termination logs nothing";
}

// A quit right after a tap, on a slow disk (tests/preload/slow_fsync.c, preloaded in
// "@slow-fsync"): the level the tap kept and its removal are still on their way to the
// disk; the quit waits for both, and leaves neither a record nor a half-written copy.
TEST(DuckingOnASlowDisk, AQuitRightAfterATapWaitsForTheDuckersFileWork) {
    // The symbol exists only in a process started with the preload library, so its absence means
    // an ordinary run, which cannot test this.
    if (!dlsym(RTLD_DEFAULT, "vocalet_slow_fsync_on_main_thread"))
        GTEST_SKIP() << "runs with the slow-fsync preload (ctest runs it as <test>@slow-fsync)";
    Rig rig;
    auto volume = std::make_shared<FakeOutputVolume>();
    volume->defaultDevice = "speakers";
    volume->devices["speakers"] = {{0, 0.8f}, {1, 0.8f}, {2, 0.8f}};
    AudioDucker::setOutputVolume(volume);
    rig.launch();
    const fs::path data = rig.dir / "data";
    // The ducker's syncs are held for a while: whatever the quit itself syncs, its file
    // work is not done before they are let through.
    auto hold = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "vocalet_slow_fsync_hold"));
    ASSERT_TRUE(hold);
    hold(1);
    // Lets the syncs through after 1.5 s from another thread, as this one is meant to be waiting
    // inside applicationWillTerminate by then.
    std::thread letThrough([hold] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        hold(0);
    });
    AudioDucker::duck();  // the key-down
    AudioDucker::restore();  // its key-up, before the level is kept
    rig.delegate->applicationWillTerminate();
    letThrough.join();
    std::vector<std::string> left;
    // Any name containing ducked_volume counts, so a half-written copy is found as well as the
    // record itself.
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().find("ducked_volume") != std::string::npos)
            left.push_back(entry.path().filename().string());
    // The message is evaluated on failure only; with an empty list front() would have nothing to
    // return.
    EXPECT_TRUE(left.empty()) << left.front();
    for (int element : {0, 1, 2}) EXPECT_EQ(*volume->volume("speakers", element), 0.8f) << element;
    AudioDucker::setOutputVolume(nullptr);
}

// ---- Settings callbacks and learned words

TEST(AppDelegateCallbacks, DeletingARecordingWhoseIdOccursTwiceRemovesBothAndRebuildsTheMenu) {
    Rig rig;
    rig.launch();
    auto& store = rig.delegate->store();
    auto entry = [](const std::string& id, const std::string& text) {
        Recording r;
        r.id = id;
        r.timestamp = std::chrono::system_clock::now();
        r.transcription = text;
        r.hasAudio = true;
        return r;
    };
    const std::string a = "6F9619FF-8B86-D011-B42D-00C04FC964FF", b = "7F9619FF-8B86-D011-B42D-00C04FC964FF",
                      c = "8F9619FF-8B86-D011-B42D-00C04FC964FF";
    // The same id at positions 0 and 2 with another between: a removal that stops at the first
    // match, or goes by position, fails here.
    store.recordings = {entry(a, "first"), entry(b, "second"), entry(a, "again"), entry(c, "third")};
    rig.dir.write("data/Recordings/" + a + ".wav", "RIFF");
    rig.dir.write("data/Recordings/" + b + ".wav", "RIFF");
    const size_t menus = rig.menu->statusLines.size();
    // The history pages hear of it after the menu is rebuilt.
    std::vector<std::string> told;
    auto subscription = rig.delegate->settingsStore().observe([&](const std::string& member) {
        // Notes how many menus had been set when the notice came. The expected text begins with a
        // space because the member name is empty, and 1 shows that the rebuild went before the
        // notice.
        told.push_back(member + " after " + std::to_string(rig.menu->statusLines.size() - menus) + " menus");
    });
    ASSERT_TRUE(rig.delegate->settingsStore().onDeleteRecording);
    rig.delegate->settingsStore().onDeleteRecording(a);
    EXPECT_EQ(told, std::vector<std::string>{" after 1 menus"});
    ASSERT_EQ(store.recordings.size(), 2u);
    EXPECT_EQ(store.recordings[0].id, b);
    EXPECT_EQ(store.recordings[1].id, c);
    EXPECT_FALSE(fs::exists(rig.dir / "data/Recordings" / (a + ".wav")));
    EXPECT_TRUE(fs::exists(rig.dir / "data/Recordings" / (b + ".wav")));
    EXPECT_EQ(rig.menu->statusLines.size(), menus + 1);
    // Reads the index back from disk, as the list in memory would look right even if the removal
    // had not been saved.
    auto index = nlohmann::json::parse(testing::slurp(rig.dir / "data/recordings.json"));
    EXPECT_EQ(index.size(), 2u);
}

TEST(AppDelegateCallbacks, ALearnedPairBecomesACustomWordAtOnceAndOnDisk) {
    Rig rig;
    rig.launch();
    ASSERT_TRUE(rig.learning->learned) << "start-up connects the tracker";
    LogCapture log;
    rig.learning->learned("cubernetes", "Kubernetes");
    rig.learning->learned("cubernetes", "Kubernetes");  // a second pair with the same key
    const auto& words = rig.delegate->settingsStore().customWords();
    // Two reports of one pair give two rows in the list, both with the same key. The file is a
    // JSON object keyed by the heard form, so it holds the pair once.
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[words.size() - 2].key, "cubernetes");
    EXPECT_EQ(words.back().key, "cubernetes");
    EXPECT_EQ(words.back().value, "Kubernetes");
    EXPECT_EQ(log.count("CorrectionTracker: persisted \"cubernetes\" → \"Kubernetes\" to custom_words.json + "
                        "phonetic matcher"),
              2u);
    auto file = nlohmann::json::parse(testing::slurp(configFolder(rig) / "custom_words.json"));
    EXPECT_EQ(file["cubernetes"], "Kubernetes");
    // The word applies at once: the running processor already knows it, with no restart and no
    // visit to the settings.
    ASSERT_TRUE(rig.delegate->textProcessor());
    EXPECT_NE(rig.delegate->textProcessor()->process("deploy it on cubernetes", TranscriptionContext::prose)
                  .find("Kubernetes"),
              std::string::npos);
}

// The data folder made beforehand by a tool (mode 0755) is owner-only after start-up,
// with one line in the log.
TEST(AppDelegateStartUp, ADataFolderReadableByOthersIsMadeOwnerOnly) {
    Rig rig;
    const fs::path data = rig.dir / "data";
    fs::create_directories(data);
    // Set explicitly, since the mode create_directories gives depends on the process's umask.
    fs::permissions(data, fs::perms(0755));
    LogCapture log;
    rig.launch();
    EXPECT_EQ(testing::fileMode(data), 0700u);
    EXPECT_EQ(log.count("Paths: tightened the data folder " + data.string() + " from 0755 to 0700"), 1u)
        << log.text();
}

// The words of custom_words.json are the store's from start-up: a learned pair in a
// run where the settings window never opens is added to them, and a damaged file is
// kept aside before anything is written over it.
TEST(AppDelegateCallbacks, ALearnedPairJoinsTheWordsTheFileHeldAndADamagedFileIsKeptAside) {
    struct Row {
        const char* name;
        std::string file;
        // A readable file keeps its words and gains the learned one; from a damaged file nothing
        // is taken over, so the learned pair stands alone.
        std::map<std::string, std::string> afterLearning;
        std::string reason;  // empty: the file is read
    };
    const std::vector<Row> rows = {
        {"two words", R"({"teh": "the", "vocalet": "Vocalet"})",
         {{"teh", "the"}, {"vocalet", "Vocalet"}, {"cubernetes", "Kubernetes"}}, ""},
        {"a trailing comma", R"({"teh": "the", "vocalet": "Vocalet",})", {{"cubernetes", "Kubernetes"}},
         "parse error at line 1"},
        {"a value that is not a text", R"({"teh": 3})", {{"cubernetes", "Kubernetes"}}, "\"teh\" is not a text"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        const fs::path file = configFolder(rig) / "custom_words.json";
        rig.dir.write("data/Config/custom_words.json", row.file);
        LogCapture log;
        rig.launch();
        if (row.reason.empty()) {
            EXPECT_EQ(rig.delegate->settingsStore().customWords(),
                      (std::vector<CustomWord>{{"teh", "the"}, {"vocalet", "Vocalet"}}));
            EXPECT_FALSE(fs::exists(file.string() + ".corrupt"));
        } else {
            EXPECT_TRUE(log.contains("SettingsStore: cannot read the custom words in " + file.string() + ": "))
                << log.text();
            EXPECT_TRUE(log.contains(row.reason)) << log.text();
            EXPECT_TRUE(log.contains("SettingsStore: kept the damaged " + file.string() + " as " + file.string() +
                                     ".corrupt"))
                << log.text();
            EXPECT_TRUE(rig.delegate->settingsStore().customWords().empty());
        }
        ASSERT_TRUE(rig.learning->learned);
        rig.learning->learned("cubernetes", "Kubernetes");
        // The handler has saved by the time it returns, so the file is read without running the
        // queue.
        auto words = nlohmann::json::parse(testing::slurp(file));
        const auto onDisk = words.get<std::map<std::string, std::string>>();
        EXPECT_EQ(onDisk, row.afterLearning) << words.dump();
        // The copy kept aside must match the damaged file byte for byte, so that nothing the user
        // wrote in it is lost.
        if (!row.reason.empty()) EXPECT_EQ(testing::slurp(file.string() + ".corrupt"), row.file);
        // Opening the settings window later shows the same list and reads nothing again.
        const auto before = rig.delegate->settingsStore().customWords();
        // The list to compare with was taken after the learned pair came in. A second read of the
        // file on opening could double or drop words, and this comparison would show it.
        rig.delegate->showSettingsWindow();
        EXPECT_EQ(rig.delegate->settingsStore().customWords(), before);
    }
}

// ---- Text processing and contact names

TEST(AppDelegateTextProcessing, CustomWordNamesOnceAndContactNamesInMemoryOnly) {
    // The rows differ only in what the contacts may add; the custom words are the same, so any
    // other difference is an error.
    struct Row {
        const char* name;
        bool granted;
        std::map<std::string, std::string> contacts;
        bool learnsChris;  // "kris" becomes "Chris" afterwards
    };
    const std::vector<Row> rows = {
        {"access refused", false, {{"kris", "Chris"}}, false},
        {"no contacts", true, {}, false},
        {"contacts", true, {{"kris", "Chris"}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        // Two heard forms lead to Jonathan, so the check below can tell that the name is filed
        // once and not once per form.
        const std::string words = R"({"jon": "Jonathan", "johnny": "Jonathan", "teh": "the"})";
        rig.dir.write("data/Config/custom_words.json", words);
        rig.contacts->granted = row.granted;
        rig.contacts->names = row.contacts;
        rig.launch();
        ASSERT_TRUE(rig.delegate->textProcessor());
        auto& processor = *rig.delegate->textProcessor();
        const auto& known = processor.phoneticMatcher().knownNames();
        // Names are filed under a phonetic key, so the lookup goes through phoneticKey and counts
        // the name within its group.
        auto filed = known.find(PhoneticMatcher::phoneticKey("Jonathan"));
        ASSERT_NE(filed, known.end());
        EXPECT_EQ(std::count(filed->second.begin(), filed->second.end(), "Jonathan"), 1);
        EXPECT_TRUE(processor.phoneticMatcher().canonicalSet().count("the"));
        EXPECT_FALSE(processor.phoneticMatcher().canonicalSet().count("johnny")) << "only the values become names";
        // Taken before the import, so the later sizes show exactly what the contacts added: one
        // name in the last row, none in the others.
        const size_t names = processor.phoneticMatcher().canonicalSet().size();
        const auto settingsWords = rig.delegate->settingsStore().customWords();

        rig.delegate->importContactNames();
        // The request is counted even when refused, so this wait suits all rows; the short
        // settling after it gives the names time to reach the processor.
        EXPECT_TRUE(rig.pumpUntil([&] { return rig.contacts->requests.load() == 1; }));
        rig.settle(0.1);
        // Fetched again, as the import may have put another processor in place of the one held
        // above.
        auto& after = *rig.delegate->textProcessor();
        EXPECT_EQ(after.phoneticMatcher().canonicalSet().count("chris"), row.learnsChris ? 1u : 0u);
        EXPECT_EQ(after.phoneticMatcher().canonicalSet().size(), names + (row.learnsChris ? 1 : 0));
        EXPECT_EQ(after.process("call kris tomorrow", TranscriptionContext::prose).find("Chris") != std::string::npos,
                  row.learnsChris);
        // A name from the custom words keeps the word after it.
        EXPECT_EQ(after.applyVocabulary("give Jonathan the keys", TranscriptionContext::prose), "give Jonathan the keys");
        // In memory only: neither the file nor the settings list learns the contacts.
        EXPECT_EQ(testing::slurp(configFolder(rig) / "custom_words.json"), words);
        EXPECT_EQ(rig.delegate->settingsStore().customWords().size(), settingsWords.size());
    }
}

TEST(AppDelegateTextProcessing, DictionaryPageWordsReachTheRunningProcessorWhenSaved) {
    Rig rig;
    rig.dir.write("data/Config/custom_words.json", R"({"zorbly": "Zorblax"})");
    rig.contacts->names = {{"kris", "Chris"}};
    rig.launch();
    rig.delegate->importContactNames();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.contacts->requests.load() == 1; }));
    rig.settle(0.1);
    rig.delegate->showSettingsWindow();  // fills the page's list from the file
    ASSERT_TRUE(rig.delegate->textProcessor());
    // Asks the delegate for its processor at every call, so the words are judged by the processor
    // in use at that moment.
    auto heard = [&](const std::string& text) {
        return rig.delegate->textProcessor()->process(text, TranscriptionContext::prose);
    };
    auto has = [](const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; };
    DictionaryPageModel page(rig.delegate->settingsStore());

    // Added: typing alone changes nothing, Return applies it.
    page.addReplacement();
    // Row 0 is the pair read from the file, so the added row has index 1.
    page.setHeardForm(1, "cubernetes");
    page.setReplacement(1, "Kubernetes");
    // The fields change the page's own row; the running processor hears of it at submit().
    EXPECT_FALSE(has(heard("deploy on cubernetes"), "Kubernetes"));
    page.submit();
    EXPECT_TRUE(has(heard("deploy on cubernetes"), "Kubernetes"));
    EXPECT_TRUE(rig.delegate->textProcessor()->phoneticMatcher().canonicalSet().count("kubernetes"));

    // Changed.
    page.setReplacement(1, "K8s");
    page.submit();
    EXPECT_TRUE(has(heard("deploy on cubernetes"), "K8s"));
    EXPECT_FALSE(has(heard("deploy on cubernetes"), "Kubernetes"));

    // An empty row saved beside them adds nothing; nor does a heard form left with Tab
    // before its written form is typed (the file keeps the row): dictation keeps the
    // words. A removal takes the pair away.
    page.addReplacement();
    page.submit();
    EXPECT_EQ(rig.delegate->textProcessor()->customWords().count(""), 0u);
    page.setHeardForm(2, "deploy");
    page.fieldLeft();
    EXPECT_EQ(rig.delegate->textProcessor()->customWords().count("deploy"), 0u);
    // Leaves off the first letter, because the processor may capitalise the start of a sentence;
    // what counts is that the word survived.
    EXPECT_TRUE(has(heard("deploy on cubernetes"), "eploy on"));
    // The higher index goes first, so that index 1 still means the cubernetes pair afterwards.
    page.remove(2);
    page.remove(1);
    EXPECT_FALSE(has(heard("deploy on cubernetes"), "K8s"));
    // The other words, and the contacts imported in memory, still apply.
    EXPECT_TRUE(has(heard("call kris about zorbly"), "Chris"));
    EXPECT_TRUE(has(heard("call kris about zorbly"), "Zorblax"));
    // The pair from the file goes last: zorbly then stays as heard, while the contact name, which
    // belongs to no row, still applies.
    page.remove(0);
    EXPECT_TRUE(has(heard("call kris about zorbly"), "zorbly"));
    EXPECT_TRUE(has(heard("call kris about zorbly"), "Chris"));
}

// A bundle without the voice-activity model and with a broken app_contexts.json:
// both are reported and start-up goes on to a ready model.
TEST(AppDelegateTextProcessing, AMissingVoiceModelAndABrokenAppContextFileAreLoggedAndStartUpGoesOn) {
    Rig rig;
    // The bundle holds this one broken file and nothing else, so the voice model is missing as
    // well.
    rig.dir.write("bundle/DefaultConfig/app_contexts.json", "{ not json");
    // Starts from the rig's paths and changes the resources alone; the rig's destructor restores
    // the saved ones.
    PathSet p = paths();
    p.resourcesDirectory = rig.dir / "bundle";
    overridePathsForTesting(p);
    rig.installModel("tiny");
    LogCapture log;
    rig.launch();
    ASSERT_TRUE(rig.pumpUntil([&] { return log.contains("Model pre-warmed"); })) << log.text();
    EXPECT_TRUE(log.contains("SileroVAD: failed to load — ")) << log.text();
    EXPECT_FALSE(log.contains("SileroVAD: loaded"));
    // The path in the message is the one in the Config folder, although the broken text was
    // written to the bundle's DefaultConfig.
    EXPECT_TRUE(log.contains("AppContext: failed to load config from " +
                             (configFolder(rig) / "app_contexts.json").string()))
        << log.text();
    // Neither failure stops the later steps: text processing exists and the hotkey runs.
    EXPECT_TRUE(rig.delegate->textProcessor());
    EXPECT_TRUE(rig.delegate->hotkeyManager().isRunning());
}

// ---- Screen vocabulary prefetch

struct PrefetchRow {
    const char* name;
    bool contextAware;
    bool trusted;
    pid_t frontPid;
    double ageOfFirstBuild;  // seconds
    size_t buildsAfterTwoSwitches;
};

// An entry younger than 60 s is reused: 59 gives one build for two switches, 60 gives two. The
// rows after that each take away one condition, and then no build may happen at all. The manual
// clock never moves, so the build start-up plans for 2.0 s later stays out of the counts.
TEST(AppDelegatePrefetch, FrontApplicationSwitchesBuildOnlyWhatIsMissingOrStale) {
    const std::vector<PrefetchRow> rows = {
        {"twice within 60 s", true, true, 77, 0, 1},
        {"59 s old", true, true, 77, 59, 1},
        {"60 s old", true, true, 77, 60, 2},
        {"this application in front", true, true, kOwnPid, 0, 0},
        {"context-aware formatting off", false, true, 77, 0, 0},
        {"no accessibility trust", true, false, 77, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto walker = std::make_shared<CountingWalker>();
        walker->ageSeconds = row.ageOfFirstBuild;
        rig.walker = walker;
        // Created first, so that the context-aware setting is in place before start-up.
        rig.create();
        rig.delegate->settingsStore().setContextAwareFormatting(row.contextAware);
        rig.accessibility->setTrusted(row.trusted);
        rig.launch();
        rig.workspace->setFrontmostApplication(RunningApplication{row.frontPid, "org.example.Editor", "editor"});
        // 1 where the first switch should build, 0 where nothing may; it is also the expected size
        // of the cache, because a rebuild for the same application adds no second key.
        const size_t first = row.buildsAfterTwoSwitches > 0 ? 1 : 0;
        // For the 60 s row the pair is 1 then 2, for the 59 s row 1 then 1, for the refused rows 0
        // then 0.
        for (size_t expected : {first, row.buildsAfterTwoSwitches}) {
            rig.workspace->simulateFrontApplicationChange();
            // Where no new build is expected this holds at once, so the settling after it is what
            // would reveal an unwanted one.
            EXPECT_TRUE(rig.pumpUntil([&] {
                return walker->buildCount() == expected && rig.delegate->vocabularyCache().keys().size() == first;
            }, 2));
            rig.settle(0.03);
        }
        EXPECT_EQ(walker->buildCount(), row.buildsAfterTwoSwitches);
        EXPECT_EQ(rig.delegate->vocabularyCache().keys().size(), row.buildsAfterTwoSwitches ? 1u : 0u);
        // A stale entry is still handed out; an unknown application finds nothing and starts nothing.
        const size_t builds = walker->buildCount();
        EXPECT_EQ(rig.delegate->dynamicVocabulary("org.example.Editor") != nullptr, builds > 0);
        EXPECT_FALSE(rig.delegate->dynamicVocabulary("org.example.Other"));
        rig.settle(0.05);
        EXPECT_EQ(walker->buildCount(), builds);
    }
}

// The walk of the running application itself: the front window's files reach the cache.
TEST(AppDelegatePrefetch, TheAccessibilityWalkFeedsTheCache) {
    Rig rig;
    rig.walker = std::make_shared<AXVocabularyWalker>(rig.accessibility);
    auto app = rig.accessibility->addApplication(77);
    auto window = app->addChild();
    window->set(ax::role, std::string("AXWindow"));
    window->set(ax::title, std::string("report_draft.md — Notes"));
    // Names the window that has the focus; being a child of the application does not say that by
    // itself.
    app->set(ax::focusedWindow, ElementRef(window));
    auto list = window->addChild();
    list->set(ax::role, std::string("AXGroup"));
    list->set(ax::title, std::string("Files"));
    for (const char* file : {"quarterly_summary.pdf", "meeting_notes.txt"}) {
        auto row = list->addChild();
        row->set(ax::role, std::string("AXStaticText"));
        row->set(ax::title, std::string(file));
    }
    rig.workspace->setFrontmostApplication(RunningApplication{77, "org.example.Notes", "notes"});
    rig.launch();
    // Reaches the first build, which start-up plans for 2.0 s later; no switch of application is
    // needed.
    rig.queue->advance(2.0);
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.delegate->vocabularyCache().keys().empty(); }));
    auto vocabulary = rig.delegate->dynamicVocabulary("org.example.Notes");
    ASSERT_TRUE(vocabulary);
    EXPECT_TRUE(vocabulary->filenames.count("quarterly_summary.pdf"));
    EXPECT_TRUE(vocabulary->filenames.count("meeting_notes.txt"));
    EXPECT_EQ(vocabulary->windowTitle, "report_draft.md — Notes");
}

// ---- Microphones and device buttons for the settings pages

TEST(AppDelegateSettingsHooks, MicrophonesAreListedAndAnUnreadableButtonIsReported) {
    Rig rig;
    rig.withFlow = true;
    rig.audio->devices = {{"usb-mic", "USB Microphone", false}, {"fake-mic", "Fake Microphone", false}};
    rig.launch();
    auto& settings = rig.delegate->settingsStore();
    settings.refreshMicrophones();
    ASSERT_EQ(settings.availableMics().size(), 2u);
    EXPECT_EQ(settings.availableMics()[0].id, "usb-mic");
    EXPECT_EQ(settings.availableMics()[0].name, "USB Microphone");

    // A capture that cannot read the devices ends at once with the reason shown.
    rig.buttons->failure = "permission denied on /dev/input/event3";
    // Starts listening for a button; as the devices cannot be read, it has to end by itself, or
    // the page would wait for a press that never comes.
    settings.setIsListeningDevice(true);
    rig.pumpUntil([&] { return !settings.isListeningDevice(); }, 2);
    EXPECT_FALSE(settings.isListeningDevice());
    EXPECT_EQ(settings.deviceButtonError(), "permission denied on /dev/input/event3");

    // An armed button waits for access and clears the reason once the devices open.
    settings.setDeviceVendorID(0x46d);
    settings.setDeviceProductID(0xc52b);
    settings.setDeviceButtonNumber(4);
    LogCapture log;
    // Comes last: choosing the device method is what arms the button, and the ids and the number
    // must be known by then.
    settings.setInputMethod("device");
    EXPECT_TRUE(rig.delegate->deviceButtonManager().isWaitingForAccess()) << log.text();
    // The next try comes by itself once the clock has moved 2.0 s; nothing else tells the manager
    // that access is back.
    rig.buttons->failure.reset();
    rig.queue->advance(2.0);
    EXPECT_TRUE(rig.buttons->isOpen());
    EXPECT_EQ(settings.deviceButtonError(), std::nullopt);
}

// With the settings open, the Audio page follows the sound server: a microphone
// plugged in appears, one unplugged goes, and the chosen one, gone, is named with
// the one that records instead until it comes back.
TEST(AppDelegateSettingsHooks, TheMicrophoneListFollowsTheSoundServer) {
    std::string why;
    auto pulse = testing::PulseSession::start(why);
    // Needs a sound server of its own; where none can be started the test is skipped with the
    // reason.
    if (!pulse) GTEST_SKIP() << why;
    Rig rig;
    rig.realSound = true;
    rig.launch();
    rig.delegate->showSettingsWindow();
    auto& settings = rig.delegate->settingsStore();
    AudioPageModel page(settings);
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& m : settings.availableMics()) out.push_back(m.id);
        return out;
    };
    using Ids = std::vector<std::string>;
    ASSERT_EQ(ids(), Ids{"vmic"});
    ASSERT_EQ(settings.selectedMicID(), "vmic");
    const std::string vmicName = settings.availableMics()[0].name;
    // pactl prints the number of the loaded module and a line end; unload-module needs the number
    // alone.
    auto moduleOf = [](const std::string& out) { return out.substr(0, out.find_first_of("\r\n")); };

    // Plugged in while the page is open: a source of its own, and a remapped one.
    std::string nullModule, usbModule;
    ASSERT_EQ(pulse->pactl({"load-module", "module-null-source", "source_name=deskmic",
                            "description=Desk_Mic"}, &nullModule), 0);
    ASSERT_EQ(pulse->pactl({"load-module", "module-remap-source", "source_name=usbmic", "master=vsink.monitor",
                            "source_properties=device.description=USB_Mic"}, &usbModule), 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return ids().size() == 3; })) << ::testing::PrintToString(ids());
    EXPECT_EQ(ids(), (Ids{"vmic", "deskmic", "usbmic"}));
    EXPECT_EQ(page.view().microphones[2].name, "USB_Mic");
    page.chooseMicrophone(2);
    EXPECT_EQ(settings.selectedMicID(), "usbmic");

    // The one not chosen goes: gone from the list, nothing to say.
    ASSERT_EQ(pulse->pactl({"unload-module", moduleOf(nullModule)}), 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return ids() == Ids{"vmic", "usbmic"}; })) << ::testing::PrintToString(ids());
    // Still usbmic: it moved from index 2 to 1 when deskmic left the list.
    EXPECT_EQ(page.view().selectedMicrophone, 1);
    EXPECT_FALSE(page.view().microphoneNotice);

    // The chosen one goes: named, with the microphone recording uses instead.
    ASSERT_EQ(pulse->pactl({"unload-module", moduleOf(usbModule)}), 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return ids() == Ids{"vmic"}; })) << ::testing::PrintToString(ids());
    // No row of the list is selected now, but the stored choice stays usbmic. That is what lets
    // the microphone be named while it is away and picked again when it returns.
    auto v = page.view();
    EXPECT_EQ(v.selectedMicrophone, -1);
    EXPECT_EQ(v.missingMicrophone, "USB_Mic (not connected)");
    EXPECT_EQ(v.microphoneNotice, "USB_Mic is not connected \u2014 recording from " + vmicName);
    EXPECT_EQ(settings.selectedMicID(), "usbmic");

    // Back again: chosen as before, nothing more to say.
    ASSERT_EQ(pulse->pactl({"load-module", "module-remap-source", "source_name=usbmic", "master=vsink.monitor",
                            "source_properties=device.description=USB_Mic"}), 0);
    // It comes back under the same source name, which is the id the stored choice holds; the page
    // needs no new choice.
    ASSERT_TRUE(rig.pumpUntil([&] { return ids().size() == 2; })) << ::testing::PrintToString(ids());
    v = page.view();
    EXPECT_EQ(v.selectedMicrophone, 1);
    EXPECT_FALSE(v.missingMicrophone);
    EXPECT_FALSE(v.microphoneNotice);
}

}  // namespace
}  // namespace vocalet
