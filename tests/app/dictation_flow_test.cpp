// The dictation flow on a manual main queue: fake audio, clipboard and keys, a
// scripted speech model behind the real ModelManager, the real text processor,
// chunker, chunk transcriber, recorder and recording store.
#include "app/dictation_flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <future>
#include <thread>
#include <utility>

#include <dlfcn.h>
#include <signal.h>

#include "app/cloud_refinement_service.h"
#include "app/device_button_manager.h"
#include "app/floating_indicator.h"
#include "app/hotkey_manager.h"
#include "app/secure_state_store.h"
#include "app/settings_store.h"
#include "app/sound_effects.h"
#include "base/background_pool.h"
#include "base/error.h"
#include "base/file_saver.h"
#include "base/write_failure.h"
#include "base/serial_queue.h"
#include <fmt/format.h>
#include "base/log.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "history/insights_page_model.h"
#include "history/recording_store.h"
#include "pipeline/audio_ducker.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/chunk_transcriber.h"
#include "pipeline/model_manager.h"
#include "pipeline/pasteboard_manager.h"
#include "pipeline/silence_chunker.h"
#include "platform/audio_file.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_audio_input.h"
#include "platform/fake/fake_key_sender.h"
#include "platform/fake/fake_output_volume.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_sound_player.h"
#include "platform/fake/fake_workspace.h"
#include "app/tooltip_surface.h"
#include "support/http_server.h"
#include "support/services.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "text/text_processor.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using Kind = IndicatorState::Kind;
using testing::sineTone;

const fs::path kDefaultConfig = fs::path(VOCALET_SOURCE_DIR) / "resources" / "DefaultConfig";

// A speech model that answers each call with the next scripted text (then the
// fallback) and can be held inside a call until released.
class ScriptModel final : public runtime::SpeechToTextModel {
public:
    runtime::GenerationOutput generate(std::span<const float> samples,
                                       const runtime::GenerationParameters&) const override {
        std::unique_lock lock(mutex_);
        calls_.push_back(samples.size());
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
        if (texts_.empty()) return {fallback_};
        std::string text = texts_.front();
        texts_.pop_front();
        return {text};
    }
    void script(std::vector<std::string> texts, std::string fallback = "") {
        std::lock_guard lock(mutex_);
        texts_.assign(texts.begin(), texts.end());
        fallback_ = std::move(fallback);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    std::vector<size_t> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool waitForCalls(size_t count) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    mutable std::deque<std::string> texts_;
    std::string fallback_;
    mutable std::vector<size_t> calls_;
    bool held_ = false;
};

class ScriptedGrammar final : public GrammarService {
public:
    void perform(std::function<void()> work) override { queue.async(std::move(work)); }
    bool isLoaded() override { return loaded; }
    void loadModel(const fs::path& folder) override {
        loads.push_back(folder);
        if (loadFailure) throw Error(*loadFailure);
        loaded = true;
    }
    std::string correct(const std::string& text, TranscriptionContext context) override {
        seen.push_back(text);
        contexts.push_back(context);
        return text + " [grammar]";
    }
    SerialQueue queue{"test.grammar"};
    bool loaded = false;
    std::optional<std::string> loadFailure;
    std::vector<fs::path> loads;
    std::vector<std::string> seen;
    std::vector<TranscriptionContext> contexts;
};

class ScriptedCloud final : public CloudRefinementService {
public:
    CloudRefinementOutcome refine(const CloudRefinementRequest& request) override {
        std::lock_guard lock(mutex);
        requests.push_back(request);
        CloudRefinementOutcome outcome = answer;
        outcome.text = request.text + " [cloud]";
        return outcome;
    }
    std::optional<CloudModelPrices> prices(CloudProvider provider, const std::string& model) override {
        if (provider == CloudProvider::groq && model == "listed-model") return CloudModelPrices{0.1, 0.2};
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<CloudRefinementRequest> requests;
    CloudRefinementOutcome answer{"", 120, std::nullopt, 0, 0, 0};
};

class ScriptedScreen final : public ScreenContextService {
public:
    TranscriptionEnvironment captureEnvironment() override {
        ++captures;
        return environment;
    }
    TranscriptionEnvironment environment{SubContext::textInput, "org.example.editor", "Editor", "Doc", "AXTextArea"};
    int captures = 0;
};

// A screen whose reading waits until the test lets it answer; it notes whether the
// recorder was already running when the reading was asked for.
class HeldScreen final : public ScreenContextService {
public:
    explicit HeldScreen(const AudioRecorder& recorder) : recorder_(recorder) {}
    ~HeldScreen() override { answer(); }
    TranscriptionEnvironment captureEnvironment() override { return environment; }
    std::function<TranscriptionEnvironment()> prepareCapture() override {
        recordingAtRead = recorder_.isRecording();
        return [this] {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return open_; });
            return environment;
        };
    }
    void answer() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    TranscriptionEnvironment environment{SubContext::terminal, "org.example.term", "Term", "shell", "AXTextArea"};
    bool recordingAtRead = false;

private:
    const AudioRecorder& recorder_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

class RecordingCorrections final : public CorrectionService {
public:
    void recordPaste(const std::string& text) override { pastes.push_back(text); }
    std::vector<std::string> pastes;
};

// The real audio files, with writes that can be held back until let through, and
// the thread of the last AAC write.
class GatedAudioFile final : public AudioFile {
public:
    // Holds writes made on other threads than the caller's (a write on the caller's
    // own thread would never be let through).
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
        holder_ = std::this_thread::get_id();
    }
    void letThrough() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    std::thread::id aacThread() {
        std::lock_guard lock(mutex_);
        return aacThread_;
    }
    // Writes stop part-way and fail as on a full disk (the error carries ENOSPC).
    std::atomic<bool> diskFull{false};
    // A held write has written half of its file when it waits.
    std::atomic<bool> holdMidway{false};
    void writeAac(const fs::path& file, std::span<const float> samples, int sampleRate) override {
        if (holdMidway) real_->writeAac(file, samples.first(samples.size() / 2), sampleRate);
        {
            std::unique_lock lock(mutex_);
            aacThread_ = std::this_thread::get_id();
            ++waiting_;
            changed_.wait(lock, [&] { return open_ || aacThread_ == holder_; });
            --waiting_;
        }
        if (diskFull) {
            real_->writeAac(file, samples.first(samples.size() / 3), sampleRate);
            throw SystemError("cannot write audio: No space left on device", ENOSPC);
        }
        real_->writeAac(file, samples, sampleRate);
    }
    void writeWav(const fs::path& file, std::span<const float> samples, int sampleRate) override {
        if (diskFull) {
            real_->writeWav(file, samples.first(samples.size() / 3), sampleRate);
            throw SystemError("short write: No space left on device", ENOSPC);
        }
        real_->writeWav(file, samples, sampleRate);
    }
    AudioData read(const fs::path& file) override { return real_->read(file); }

private:
    std::shared_ptr<AudioFile> real_ = makeAudioFile();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
    std::thread::id aacThread_;
    std::thread::id holder_;
};

// The names in the history's audio folder, temporary ones included.
std::set<std::string> audioFolderEntries(const fs::path& data) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(data / "Recordings", ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// Everything one flow works with, on a temporary data folder.
struct Rig {
    explicit Rig(bool withProcessor = true, const fs::path& config = kDefaultConfig) {
        previousQueue = setMainQueue(queue);
        PathSet p = savedPaths;
        p.home = dir.path();
        p.appSupportDirectory = data;
        p.defaultsFile = dir / "defaults.json";
        p.runtimeDirectory = dir / "run";
        p.resourcesDirectory = dir / "bundle";
        overridePathsForTesting(p);
        queue->advance(1000);  // a clock well past the press and paste windows of time 0

        audio->format = {16000, 1};
        AudioDucker::setOutputVolume(volume);
        volume->defaultDevice = "speakers";
        volume->devices["speakers"] = {{1, 0.8f}};
        dir.write("data/Models/tiny/model.safetensors", "w");
        dir.write("data/Models/tiny/config.json", "{}");
        models = std::make_unique<ModelManager>(defaults, [m = model](const fs::path&) { return m; });
        models->loadModel("tiny");
        if (withProcessor) processor.emplace(config);
        store.saveOn(&saver);
        workspace->setFrontmostApplication(RunningApplication{4242, "org.example.editor", "Editor"});
        makeFlow();
    }
    ~Rig() {
        flow.reset();
        settleBackground();
        AudioDucker::setOutputVolume(nullptr);
        overridePathsForTesting(savedPaths);
        setMainQueue(previousQueue);
    }

    void makeFlow() {
        flow = DictationFlow::create(DictationFlow::Dependencies{
            .queue = *queue,
            .pool = pool,
            .defaults = defaults,
            .settings = settings,
            .recorder = recorder,
            .indicator = indicator,
            .modelManager = *models,
            .chunker = chunker,
            .pasteboard = pasteboardManager,
            .store = storeInUse,
            .textProcessor = processor,
            .dataDirectory = data,
            .hotkeyManager = nullptr,
            .deviceButtons = &buttons,
            .sounds = &sounds,
            .secureStore = &secure,
            .grammar = grammar,
            .cloud = cloudService ? cloudService : std::shared_ptr<CloudRefinementService>(cloud),
            .screenContext = screenService ? screenService : std::shared_ptr<ScreenContextService>(screen),
            .corrections = corrections,
            .dynamicVocabulary = [this](const std::string& id) -> std::shared_ptr<const DynamicVocabulary> {
                auto it = vocabularies.find(id);
                return it == vocabularies.end() ? nullptr : it->second;
            },
            .importContactNames = [this] { ++contactImports; },
            .rebuildMenu = [this] { ++menuRebuilds; },
            .recordingProblem = [this] { return recordingProblem; },
            .modelProblem = [this] { return modelProblem; },
            .trackTranscription = [this](int words, const std::string& m,
                                         double seconds) { tracked.push_back({words, m, seconds}); },
        });
        flow->setupRecorderCallbacks();
    }

    // Runs main-queue work until `done` holds (real time passes for the worker threads).
    bool runUntil(const std::function<bool()>& done, double seconds = 10) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            queue->runPending();
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        queue->runPending();
        return true;
    }
    // Until the files asked to be written are, and what their writes report has run.
    void settleSaves() {
        saver.finish();
        queue->runPending();
    }
    void settleBackground() {
        for (int i = 0; i < 50; ++i) {
            queue->runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Until the dictation is stored (its files written, what they report shown),
    // then, when it pasted, past the shortcut's key pause.
    bool waitForDictation(size_t entries = 1) {
        bool done = runUntil([&] { return !flow->isTranscribing() && store.recordings.size() >= entries; });
        settleSaves();
        if (!keys->events().empty() && keys->events().back().down) queue->advance(PasteboardManager::kKeyPauseSeconds);
        return done;
    }

    void down() {
        flow->handleHotkeyDown();
        queue->runPending();
        // The screen context is read beside the recording: its answer comes back soon.
        runUntil([&] { return !flow->contextPending(); });
    }
    void up() {
        flow->handleHotkeyUp();
        queue->runPending();
    }
    void wait(double seconds) { queue->advance(seconds); }
    // Audio into the running capture.
    void speak(double seconds) { audio->play(sineTone(300, 0.3, seconds, 16000)); }
    void silence(double seconds) { audio->play(std::vector<float>(size_t(seconds * 16000), 0.0f)); }

    // A whole held dictation: press, `seconds` of tone, release, wait for the entry.
    void dictate(double seconds = 1.0) {
        size_t before = store.recordings.size();
        down();
        wait(0.35);
        speak(seconds);
        up();
        ASSERT_TRUE(waitForDictation(before + 1));
    }

    // A held dictation of `text` whose audio encode is held back: press, tone,
    // release, until the encoder waits (the text is pasted meanwhile).
    bool dictateWithTheEncodeHeld(const std::string& text) {
        audioFile->hold();
        model->script({}, text);
        down();
        wait(0.35);
        speak(1.0);
        up();
        return runUntil([&] { return audioFile->waiting(); });
    }

    Kind state() const { return indicator.currentState().kind; }
    std::string message() const { return indicator.currentState().message; }

    PathSet savedPaths = paths();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue;
    testing::TempDir dir;
    fs::path data = dir / "data";
    BackgroundPool pool{2};
    // The settings and the history are written on a worker, as in the application.
    FileSaver saver{"test.saves"};
    UserDefaults defaults{dir / "defaults.json", &saver};
    SettingsStore settings{defaults, data};
    std::shared_ptr<FakeAudioSystem> audio = FakeAudioSystem::create();
    AudioRecorder recorder{[a = audio] { return a->makeInput(); }, *queue};
    std::shared_ptr<testing::TooltipSurface> surface = std::make_shared<testing::TooltipSurface>();
    FloatingIndicator indicator{surface, *queue};
    std::shared_ptr<ScriptModel> model = std::make_shared<ScriptModel>();
    std::unique_ptr<ModelManager> models;
    SilenceChunker chunker{nullptr};
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeKeySender> keys = std::make_shared<FakeKeySender>();
    PasteboardManager pasteboardManager{pasteboard, workspace, accessibility, keys, *queue};
    std::shared_ptr<GatedAudioFile> audioFile = std::make_shared<GatedAudioFile>();
    RecordingStore store{data, {}, audioFile};
    RecordingStore* storeInUse = &store;  // the flow's history (makeFlow)
    std::optional<TextProcessor> processor;
    std::shared_ptr<FakeOutputVolume> volume = std::make_shared<FakeOutputVolume>();
    std::shared_ptr<FakeSoundPlayer> player = std::make_shared<FakeSoundPlayer>();
    SoundEffects sounds{player, {fs::path(VOCALET_SOURCE_DIR) / "resources" / "Sounds"}};
    DeviceButtonManager buttons{nullptr, *queue};
    SecureStateStore secure{dir / "secure", "test-hardware"};
    std::shared_ptr<ScriptedGrammar> grammar;
    std::shared_ptr<ScriptedCloud> cloud;
    std::shared_ptr<CloudRefinementService> cloudService;  // takes the place of `cloud` when set
    std::shared_ptr<ScriptedScreen> screen;
    std::shared_ptr<ScreenContextService> screenService;  // takes the place of `screen` when set
    std::optional<std::string> recordingProblem;
    std::optional<std::string> modelProblem;
    std::shared_ptr<RecordingCorrections> corrections = std::make_shared<RecordingCorrections>();
    std::map<std::string, std::shared_ptr<const DynamicVocabulary>> vocabularies;
    int contactImports = 0;
    int menuRebuilds = 0;
    struct Tracked {
        int words;
        std::string model;
        double seconds;
    };
    std::vector<Tracked> tracked;
    std::shared_ptr<DictationFlow> flow;
};

// ---- Presses

struct PressRow {
    const char* name;
    // Press events: time after the start (seconds), down or up.
    std::vector<std::pair<double, bool>> presses;
    int triggerHelpBefore = 0;
    int recorderStarts;
    bool recordingAtEnd;
    bool toggleAtEnd;
    size_t helpTooltips;
    int triggerHelpAfter;
};

TEST(DictationFlowPresses, PressPatternsStartAndStopRecordings) {
    const std::vector<PressRow> rows = {
        {"hold 0.31 s stops at release", {{0, true}, {0.31, false}}, 0, 1, false, false, 1, 1},
        {"release after 0.29 s goes on as a toggle", {{0, true}, {0.29, false}}, 0, 1, true, true, 1, 1},
        {"toggle, then a stop press", {{0, true}, {0.1, false}, {1.0, true}, {1.1, false}}, 0, 1, false, false, 1, 1},
        {"a long stop press also stops", {{0, true}, {0.1, false}, {1.0, true}, {2.0, false}}, 0, 1, false, false, 1, 1},
        {"second press at 0.25 s: ignored with its release, the toggle goes on",
         {{0, true}, {0.1, false}, {0.25, true}, {0.35, false}}, 0, 1, true, true, 1, 1},
        {"a hold, then a press 0.25 s after its key-down: ignored with its release",
         {{0, true}, {0.2, false}, {0.25, true}, {0.9, false}}, 0, 1, true, true, 1, 1},
        {"three quick presses: toggle, stop, new toggle",
         {{0, true}, {0.1, false}, {0.5, true}, {0.6, false}, {1.0, true}, {1.1, false}}, 0, 2, true, true, 2, 2},
        {"help shown twice before: once more", {{0, true}, {0.1, false}, {0.5, true}, {0.6, false}, {1.0, true},
                                               {1.1, false}}, 2, 2, true, true, 1, 3},
        {"help shown three times: never again", {{0, true}, {0.31, false}}, 3, 1, false, false, 0, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.settings.setTriggerHelpShown(row.triggerHelpBefore);
        double t = 0;
        for (auto [at, isDown] : row.presses) {
            rig.wait(at - t);
            t = at;
            isDown ? rig.down() : rig.up();
        }
        EXPECT_EQ(rig.audio->starts, row.recorderStarts);
        EXPECT_EQ(rig.recorder.isRecording(), row.recordingAtEnd);
        EXPECT_EQ(rig.flow->isToggleRecording(), row.toggleAtEnd);
        EXPECT_FALSE(rig.flow->holdMode());
        EXPECT_EQ(rig.surface->count("Quick press = toggle | Hold = push-to-talk"), row.helpTooltips);
        EXPECT_EQ(rig.settings.triggerHelpShown(), row.triggerHelpAfter);
        if (!row.recordingAtEnd) {
            // Nothing was played: the stop finds an empty recording.
            EXPECT_EQ(rig.state(), Kind::error);
            EXPECT_EQ(rig.message(), "Too short \u2014 hold longer");
            rig.wait(1.5);
            EXPECT_EQ(rig.state(), Kind::idle);
        } else {
            EXPECT_EQ(rig.state(), Kind::recording);
        }
    }
}

TEST(DictationFlowPresses, KeyDownsCloseToAPasteAreIgnoredWithTheirRelease) {
    // 50 ms, 120 ms and 0.20 s after the paste (less a rounding margin of the clock's
    // sums) are ignored; 0.21 s is not.
    for (double gap : {0.05, 0.12, 0.2 - 1e-9, 0.21}) {
        SCOPED_TRACE(gap);
        Rig rig;
        rig.model->script({}, "hello there");
        rig.dictate();
        ASSERT_EQ(rig.keys->pasteCount(), 1);
        double pastedAt = rig.flow->lastPasteTime();
        int starts = rig.audio->starts;
        rig.wait(pastedAt + gap - rig.queue->now());
        rig.down();
        if (gap <= 0.2) {
            EXPECT_EQ(rig.audio->starts, starts);
            EXPECT_FALSE(rig.flow->hasHoldTimer());
            // Its release is ignored too: no toggle recording without a recording.
            rig.wait(0.1);
            rig.up();
            EXPECT_FALSE(rig.flow->isToggleRecording());
            EXPECT_FALSE(rig.recorder.isRecording());
            EXPECT_EQ(rig.state(), Kind::done);
            // The next tap starts a toggle recording, and the tap after it delivers.
            rig.model->script({}, "the next one");
            rig.wait(0.5);
            rig.down();
            EXPECT_EQ(rig.audio->starts, starts + 1);
            rig.wait(0.1);
            rig.up();
            EXPECT_TRUE(rig.flow->isToggleRecording());
            EXPECT_TRUE(rig.recorder.isRecording());
            EXPECT_EQ(rig.state(), Kind::recording);
            rig.speak(1.0);
            rig.wait(0.5);
            rig.down();
            rig.wait(0.1);
            rig.up();
            EXPECT_NE(rig.state(), Kind::error) << rig.message();  // transcribing, or done by now
            ASSERT_TRUE(rig.waitForDictation(2));
            EXPECT_EQ(rig.keys->pasteCount(), 2);
            EXPECT_EQ(rig.pasteboard->string(), rig.store.recordings.front().transcription);
            EXPECT_NE(rig.store.recordings.front().transcription, "");
        } else {
            EXPECT_EQ(rig.audio->starts, starts + 1);
            EXPECT_TRUE(rig.recorder.isRecording());
        }
    }
}

TEST(DictationFlowPresses, AStartAfterMoreThanThreeMinutesIdleWarmsTheModelAgain) {
    for (double idle : {180.0, 181.0}) {
        SCOPED_TRACE(idle);
        Rig rig;
        LogCapture log;
        double created = rig.flow->lastInferenceTime();
        rig.wait(created + idle - rig.queue->now());
        rig.down();
        if (idle > 180) {
            ASSERT_TRUE(rig.model->waitForCalls(1));
            ASSERT_TRUE(rig.runUntil([&] { return log.contains("re-warmed"); }));
            EXPECT_EQ(rig.model->calls(), std::vector<size_t>{16000});
            EXPECT_TRUE(log.contains("Key-down: re-warmed model after 181s idle")) << log.text();
            // The warm-up is not a dictation.
            EXPECT_EQ(rig.flow->lastInferenceTime(), created);
        } else {
            rig.settleBackground();
            EXPECT_TRUE(rig.model->calls().empty());
            EXPECT_FALSE(log.contains("re-warmed"));
        }
        EXPECT_TRUE(rig.recorder.isRecording());
    }
}

// ---- Start

TEST(DictationFlowStart, RefusalsComeInOrder) {
    {
        SCOPED_TRACE("no model: the model check comes before the processor check");
        Rig rig(false);
        rig.models->releaseModel();
        rig.chunker.append(std::vector<float>(1000, 0.2f));
        rig.down();
        EXPECT_EQ(rig.message(), "Model still loading...");
        EXPECT_EQ(rig.audio->starts, 0);
        EXPECT_EQ(rig.chunker.state().accumulatedSamples.size(), 1000u);  // not reset
        rig.wait(1.49);
        EXPECT_EQ(rig.state(), Kind::error);
        rig.wait(0.02);
        EXPECT_EQ(rig.state(), Kind::idle);
    }
    {
        SCOPED_TRACE("no text processor: only the chunker is reset");
        Rig rig(false);
        rig.chunker.append(std::vector<float>(1000, 0.2f));
        rig.down();
        EXPECT_TRUE(rig.chunker.state().accumulatedSamples.empty());
        EXPECT_EQ(rig.audio->starts, 0);
        EXPECT_EQ(rig.state(), Kind::idle);
        EXPECT_FALSE(rig.flow->chunkTranscriber());
    }
    {
        SCOPED_TRACE("recorder failure: the volume never lowered, error sound, idle after 2 s");
        Rig rig;
        rig.settings.setAudioDucking(true);
        rig.settings.setSoundEffects(true);
        rig.audio->startFailure = "device busy";
        rig.down();
        EXPECT_EQ(rig.message(), "Engine start failed: device busy");
        EXPECT_FALSE(AudioDucker::isDucked());
        EXPECT_TRUE(rig.volume->writes.empty());
        ASSERT_EQ(rig.player->plays().size(), 1u);
        EXPECT_EQ(rig.player->plays()[0].sound, rig.sounds.errorSound());
        rig.wait(1.99);
        EXPECT_EQ(rig.state(), Kind::error);
        rig.wait(0.02);
        EXPECT_EQ(rig.state(), Kind::idle);
        // The next press after the failure works.
        rig.audio->startFailure.reset();
        rig.wait(1);
        rig.down();
        EXPECT_EQ(rig.state(), Kind::recording);
    }
    {
        SCOPED_TRACE("transcribing: a second held press starts nothing, its release only resets the indicator");
        Rig rig;
        rig.model->script({}, "first text");
        rig.down();
        rig.wait(0.35);
        rig.speak(1);
        rig.model->hold();
        rig.up();
        ASSERT_TRUE(rig.model->waitForCalls(1));
        EXPECT_TRUE(rig.flow->isTranscribing());
        rig.wait(1);
        rig.down();
        EXPECT_EQ(rig.audio->starts, 1);
        EXPECT_NE(rig.state(), Kind::recording);
        rig.wait(0.35);
        rig.up();
        EXPECT_EQ(rig.state(), Kind::idle);
        EXPECT_TRUE(rig.flow->isTranscribing());
        rig.model->release();
        ASSERT_TRUE(rig.waitForDictation());
        rig.settleBackground();
        EXPECT_EQ(rig.keys->pasteCount(), 1);
        EXPECT_EQ(rig.store.recordings.size(), 1u);
        EXPECT_EQ(rig.store.recordings[0].transcription, "First text.");
    }
}

// The recorder runs from the key-down on; the screen context is read beside it.
// Speech made while the reading is slow is all in the recording, and the chunks cut
// meanwhile wait for the transcriber the context chooses.
TEST(DictationFlowStart, TheRecorderStartsBeforeTheScreenIsReadAndNothingSaidIsLost) {
    Rig rig;
    auto screen = std::make_shared<HeldScreen>(rig.recorder);
    rig.screenService = screen;
    rig.makeFlow();
    rig.model->script({"first part", "second part"});
    LogCapture log;
    rig.flow->handleHotkeyDown();
    rig.queue->runPending();
    EXPECT_TRUE(screen->recordingAtRead);
    EXPECT_TRUE(rig.recorder.isRecording());
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_TRUE(rig.flow->contextPending());
    EXPECT_FALSE(rig.flow->chunkTranscriber());
    rig.wait(0.35);
    rig.speak(5.5);
    rig.silence(1.2);  // a chunk is cut while the context is still unknown
    rig.settleBackground();
    EXPECT_TRUE(rig.model->calls().empty());

    screen->answer();
    ASSERT_TRUE(rig.runUntil([&] { return !rig.flow->contextPending(); }));
    EXPECT_EQ(rig.flow->currentContext(), TranscriptionContext::code);
    ASSERT_TRUE(rig.flow->chunkTranscriber());
    ASSERT_TRUE(rig.model->waitForCalls(1));  // the held chunk goes to the transcriber
    EXPECT_TRUE(log.contains("Recording: context=code sub=terminal app=Term")) << log.text();
    rig.speak(1.5);
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    EXPECT_EQ(rig.model->calls().size(), 2u);
    EXPECT_NEAR(rig.store.recordings[0].audioDuration, 5.5 + 1.2 + 1.5, 0.3);
    EXPECT_EQ(rig.store.recordings[0].context, "code");
}

// The output that went down at a start comes back at the stop, also when ducking was
// turned off during the toggle recording; one that did not go down is not touched,
// also when ducking was turned on meanwhile.
TEST(DictationFlowPresses, TheStopPutsBackWhatTheStartLoweredWhateverTheSettingIsNow) {
    for (bool onAtStart : {false, true}) {
        SCOPED_TRACE(onAtStart ? "turned off during the recording" : "turned on during the recording");
        Rig rig;
        rig.settings.setAudioDucking(onAtStart);
        rig.down();
        rig.wait(0.1);
        rig.up();  // a quick press: a toggle recording
        ASSERT_TRUE(rig.flow->isToggleRecording());
        EXPECT_EQ(rig.volume->devices["speakers"][1], onAtStart ? 0.15f : 0.8f);
        rig.settings.setAudioDucking(!onAtStart);
        rig.speak(1.0);
        rig.wait(1);
        rig.volume->writes.clear();
        rig.down();  // the stop
        rig.wait(0.1);
        rig.up();
        EXPECT_FALSE(rig.flow->isToggleRecording());
        EXPECT_EQ(rig.volume->devices["speakers"][1], 0.8f);
        EXPECT_EQ(rig.volume->writes.size(), onAtStart ? 1u : 0u);
        EXPECT_FALSE(AudioDucker::isDucked());
        rig.waitForDictation();
        AudioDucker::restoreQuietly();  // nothing of this case left for the next
    }
}

// ---- Ducking on a slow disk (tests/preload/slow_fsync.c, preloaded in "@slow-fsync")

// The preloaded slow disk: each fsync takes 400 ms, and the syncs of other threads than
// the main one can be held until let through.
struct SlowDisk {
    long (*finished)() = nullptr;      // on other threads than the main one
    long (*onMainThread)() = nullptr;  // begun there
    void (*holdSyncs)(int) = nullptr;

    static std::optional<SlowDisk> find() {
        SlowDisk d;
        d.finished = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "vocalet_slow_fsync_finished_off_main"));
        d.onMainThread = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "vocalet_slow_fsync_on_main_thread"));
        d.holdSyncs = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "vocalet_slow_fsync_hold"));
        if (!d.finished || !d.onMainThread || !d.holdSyncs) return std::nullopt;
        return d;
    }
    // Holds the other threads' syncs while it lives.
    struct Hold {
        explicit Hold(const SlowDisk& d) : disk(d) { disk.holdSyncs(1); }
        ~Hold() { release(); }
        void release() { disk.holdSyncs(0); }
        const SlowDisk& disk;
    };
};

// Notes, when the screen is asked for (after the recorder started and the duck was
// asked for), how many syncs the main thread had made.
class SyncNotingScreen final : public ScreenContextService {
public:
    SyncNotingScreen(const AudioRecorder& recorder, const SlowDisk& disk) : recorder_(recorder), disk_(disk) {}
    TranscriptionEnvironment captureEnvironment() override { return {}; }
    std::function<TranscriptionEnvironment()> prepareCapture() override {
        recordingAtRead = recorder_.isRecording();
        mainThreadSyncsAtRead = disk_.onMainThread();
        return [] { return TranscriptionEnvironment{}; };
    }
    bool recordingAtRead = false;
    long mainThreadSyncsAtRead = -1;

private:
    const AudioRecorder& recorder_;
    const SlowDisk& disk_;
};

// A press records from its key-down on: the level to put back is written and synced
// on the ducker's worker, and the output goes down only once it is kept. A release
// before that leaves the volume as it was; a press while an earlier level is still
// being kept keeps the level from before any lowering.
TEST(DuckingOnASlowDisk, ThePressRecordsAtOnceAndTheVolumeGoesDownOnlyOnceTheLevelIsSynced) {
    auto disk = SlowDisk::find();
    if (!disk) GTEST_SKIP() << "runs with the slow-fsync preload (ctest runs it as <test>@slow-fsync)";
    Rig rig;
    rig.settings.setAudioDucking(true);
    auto screen = std::make_shared<SyncNotingScreen>(rig.recorder, *disk);
    rig.screenService = screen;
    rig.makeFlow();
    const fs::path kept = rig.data / "ducked_volume.json";
    AudioDucker::keepSavedVolumeIn(kept);
    struct Done {
        ~Done() {
            AudioDucker::restoreQuietly();
            AudioDucker::keepSavedVolumeIn({});
        }
    } done;
    const auto keptLevel = [&]() -> std::optional<double> {
        if (!fs::exists(kept)) return std::nullopt;
        return nlohmann::json::parse(testing::slurp(kept)).at("outputs").at(0).at("volume").get<double>();
    };
    // What the disk held when the volume went down.
    long syncsAtLowering = -1;
    std::optional<double> keptAtLowering;
    rig.volume->onSet = [&] {
        if (rig.volume->writes.empty() || rig.volume->writes.back().volume != 0.15f) {
            syncsAtLowering = disk->finished();
            keptAtLowering = keptLevel();
        }
    };
    const int all = FakeOutputVolume::allChannels;
    const std::vector<FakeOutputVolume::Write> lowered{{"speakers", all, 0.15f}};
    const std::vector<FakeOutputVolume::Write> loweredAndBack{{"speakers", all, 0.15f}, {"speakers", all, 0.8f}};

    {
        SCOPED_TRACE("a held press");
        const long mainSyncsBefore = disk->onMainThread();
        const long syncsBefore = disk->finished();
        SlowDisk::Hold hold(*disk);
        rig.down();
        EXPECT_TRUE(screen->recordingAtRead);
        EXPECT_EQ(screen->mainThreadSyncsAtRead, mainSyncsBefore) << "a sync on the main thread before recording";
        EXPECT_EQ(rig.audio->starts, 1);
        EXPECT_EQ(rig.state(), Kind::recording);
        rig.wait(0.35);
        rig.speak(0.5);
        // The first samples are in while the level to put back is not synced yet.
        EXPECT_GT(rig.recorder.recordedSampleCount(), 0u);
        EXPECT_EQ(disk->finished(), syncsBefore);
        EXPECT_FALSE(fs::exists(kept));
        EXPECT_TRUE(rig.volume->writes.empty()) << "lowered before the level was kept";
        hold.release();
        ASSERT_TRUE(rig.runUntil([&] { return !rig.volume->writes.empty(); }));
        EXPECT_EQ(rig.volume->writes, lowered);
        EXPECT_GE(syncsAtLowering - syncsBefore, 2) << "the file and its folder are synced first";
        EXPECT_EQ(keptAtLowering, 0.8);
        rig.speak(0.5);
        rig.up();
        EXPECT_EQ(rig.volume->writes, loweredAndBack);
        ASSERT_TRUE(rig.waitForDictation());
        AudioDucker::waitForFileWork();
        EXPECT_FALSE(fs::exists(kept));
    }
    {
        SCOPED_TRACE("released before the level was kept: the volume is never touched");
        rig.volume->writes.clear();
        rig.wait(1);
        SlowDisk::Hold hold(*disk);
        rig.down();
        rig.wait(0.35);
        rig.up();  // nothing said: "too short", nothing transcribed
        EXPECT_FALSE(AudioDucker::isDucked());
        hold.release();
        AudioDucker::waitForFileWork();
        rig.settleBackground();
        EXPECT_TRUE(rig.volume->writes.empty());
        EXPECT_EQ(rig.volume->devices["speakers"][1], 0.8f);
        EXPECT_FALSE(fs::exists(kept));
    }
    {
        SCOPED_TRACE("pressed again while the first press's level is still being kept");
        rig.volume->writes.clear();
        rig.wait(1);
        SlowDisk::Hold hold(*disk);
        rig.down();
        rig.wait(0.35);
        rig.up();
        rig.wait(0.35);
        rig.down();
        rig.wait(0.35);
        hold.release();
        ASSERT_TRUE(rig.runUntil([&] { return !rig.volume->writes.empty(); }));
        AudioDucker::waitForFileWork();
        rig.settleBackground();
        EXPECT_EQ(rig.volume->writes, lowered) << "lowered once";
        EXPECT_EQ(keptLevel(), 0.8) << "the level before any lowering";
        rig.up();
        EXPECT_EQ(rig.volume->writes, loweredAndBack);
        AudioDucker::waitForFileWork();
        EXPECT_FALSE(fs::exists(kept));
    }
}

// Nothing the main thread does between a paste and the next press, or between a
// key-down and its key-up, waits for the disk: the history's index, the totals and
// the hint's count are written on a worker. While the worker's syncs are held, a
// first start's first dictation pastes, the next press right after it records and
// shows the hint, its release after a hold stops it; the files come out whole, in
// order, once the disk lets them through.
TEST(PressesOnASlowDisk, NoSyncOnTheMainThreadFromAPasteToTheNextPressOrWithinAPress) {
    auto disk = SlowDisk::find();
    if (!disk) GTEST_SKIP() << "runs with the slow-fsync preload (ctest runs it as <test>@slow-fsync)";
    Rig rig;  // a first start: the hint not shown yet, no dictation done
    SlowDisk::Hold hold(*disk);
    const long mainSyncsBefore = disk->onMainThread();
    long syncsAtPress = -1;
    struct Press {
        long atDown, atUp;
    };
    std::vector<Press> presses;
    const auto press = [&](double heldFor, double speech) {
        Press p{};
        rig.down();
        p.atDown = disk->onMainThread();
        if (speech > 0) rig.speak(speech);
        rig.wait(heldFor);
        rig.up();
        p.atUp = disk->onMainThread();
        presses.push_back(p);
    };

    // Until the n-th paste's shortcut is let go (its key pause is virtual time).
    const auto untilPasted = [&](int n) {
        return rig.runUntil([&] {
            if (rig.keys->pasteCount() < n) rig.wait(0.005);
            return rig.keys->pasteCount() == n && !rig.flow->isTranscribing();
        });
    };

    rig.model->script({"first words"}, "");
    press(1.0, 1.0);
    // Pasted and delivered while the audio's sync is still held.
    ASSERT_TRUE(untilPasted(1));
    const double pastedAt = rig.flow->lastPasteTime();
    syncsAtPress = disk->onMainThread();
    // The next press 0.25 s after the paste, held 3 s, with speech all along.
    rig.wait(pastedAt + 0.25 - rig.queue->now());
    rig.model->script({"second words"}, "");
    press(3.0, 2.5);
    EXPECT_NE(rig.state(), Kind::error) << rig.message();  // a hold: transcribing, or done by now
    // And a third, a quick press: a toggle recording until the next press.
    ASSERT_TRUE(untilPasted(2));
    rig.wait(1.0);
    rig.model->script({"third words"}, "");
    press(0.1, 0);
    EXPECT_TRUE(rig.flow->isToggleRecording());
    EXPECT_EQ(rig.surface->count("Quick press = toggle | Hold = push-to-talk"), 3u);

    EXPECT_EQ(syncsAtPress, mainSyncsBefore) << "the main thread synced between the paste and the next press";
    for (size_t i = 0; i < presses.size(); ++i) {
        SCOPED_TRACE("press " + std::to_string(i + 1));
        EXPECT_EQ(presses[i].atDown, mainSyncsBefore) << "synced on the main thread by the key-down";
        EXPECT_EQ(presses[i].atUp, mainSyncsBefore) << "synced on the main thread within the press";
    }
    EXPECT_EQ(disk->onMainThread(), mainSyncsBefore);

    // Once the disk lets them through, everything is saved.
    hold.release();
    ASSERT_TRUE(rig.runUntil([&] { return rig.store.recordings.size() == 2; }));
    rig.settleSaves();
    const auto onDisk = nlohmann::json::parse(testing::slurp(rig.data / "recordings.json"));
    ASSERT_EQ(onDisk.size(), 2u);
    EXPECT_EQ(onDisk[0].at("transcription"), rig.store.recordings[0].transcription);
    EXPECT_TRUE(onDisk[0].at("hasAudio").get<bool>());
    EXPECT_TRUE(fs::exists(rig.data / "Recordings" / (rig.store.recordings[0].id + ".m4a")));
    UserDefaults reread(rig.dir / "defaults.json");
    EXPECT_EQ(reread.intValue("totalRecordings"), 2);
    EXPECT_EQ(reread.intValue("triggerHelpShown"), 3);
    EXPECT_TRUE(reread.boolValue("hasCompletedFirstDictation"));
    EXPECT_EQ(disk->onMainThread(), mainSyncsBefore);
}


// A release before the context is known: the transcription waits for it (and only
// until the time-out); a reading that never answers makes the dictation prose.
TEST(DictationFlowStart, AReleaseBeforeTheContextWaitsForItOrForTheTimeOut) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the context answers after the release" : "the context never answers");
        Rig rig;
        auto screen = std::make_shared<HeldScreen>(rig.recorder);
        rig.screenService = screen;
        rig.makeFlow();
        rig.model->script({}, "short words");
        LogCapture log;
        rig.flow->handleHotkeyDown();
        rig.queue->runPending();
        rig.wait(0.35);
        rig.speak(1.0);
        rig.up();
        EXPECT_FALSE(rig.recorder.isRecording());
        EXPECT_TRUE(rig.flow->isTranscribing());
        rig.settleBackground();
        EXPECT_TRUE(rig.model->calls().empty());  // waiting for the context
        if (answers) {
            screen->answer();
        } else {
            rig.wait(DictationFlow::kContextWaitSeconds);
        }
        ASSERT_TRUE(rig.waitForDictation());
        EXPECT_EQ(rig.store.recordings[0].context, answers ? "code" : "prose");
        EXPECT_EQ(log.contains("did not answer within 1.5s"), !answers) << log.text();
        if (!answers) {
            screen->answer();  // the late answer changes nothing
            rig.settleBackground();
            EXPECT_EQ(rig.flow->currentContext(), TranscriptionContext::prose);
        }
    }
}

// A press that cannot record or finds no model says why, as the tray menu says it.
TEST(DictationFlowStart, AFailedPressNamesTheProblemTheMenuNames) {
    {
        Rig rig;
        rig.audio->startFailure = "connection refused";
        rig.recordingProblem = "No sound server \u2014 see docs";
        rig.makeFlow();
        rig.down();
        EXPECT_EQ(rig.message(), "No sound server \u2014 see docs");
        EXPECT_FALSE(rig.recorder.isRecording());
        rig.recordingProblem.reset();  // the probe found nothing: the recorder's own reason
        rig.wait(2.1);
        rig.down();
        EXPECT_EQ(rig.message(), "Engine start failed: connection refused");
    }
    {
        Rig rig;
        rig.models->releaseModel();
        rig.modelProblem = "Model damaged \u2014 see docs";
        rig.makeFlow();
        rig.down();
        EXPECT_EQ(rig.message(), "Model damaged \u2014 see docs");
        EXPECT_EQ(rig.audio->starts, 0);
    }
}

// A new user without a model: every press says why it cannot record, the whole time
// the message is up (no first-use hint takes its place, and no earlier press's
// return to idle cuts it short); the hint comes with the first presses that record.
TEST(DictationFlowStart, EveryPressThatCannotRecordSaysWhyAndTheHintWaitsForOneThatDoes) {
    const std::string hint = "Quick press = toggle | Hold = push-to-talk";
    const std::string problem = "No speech model \u2014 put one in ~/.local/share/Vocalet/Models";
    Rig rig;
    rig.models->releaseModel();
    rig.modelProblem = problem;
    rig.makeFlow();
    for (int press = 1; press <= 4; ++press) {
        SCOPED_TRACE(press);
        rig.down();
        EXPECT_EQ(rig.state(), Kind::error);
        EXPECT_EQ(rig.surface->shown, problem);
        rig.wait(0.1);
        rig.up();
        rig.wait(1.5);  // the next press comes while this one's message is still up
        EXPECT_EQ(rig.surface->shown, problem);
    }
    rig.wait(3.1);
    EXPECT_EQ(rig.state(), Kind::idle);
    EXPECT_EQ(rig.surface->shown, "");
    EXPECT_EQ(rig.surface->count(hint), 0u);
    EXPECT_EQ(rig.settings.triggerHelpShown(), 0);
    EXPECT_EQ(rig.audio->starts, 0);

    // A model is there now: the next press records, and the hint comes with it.
    rig.modelProblem.reset();
    rig.models->loadModel("tiny");
    rig.down();
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, hint);
    EXPECT_EQ(rig.settings.triggerHelpShown(), 1);
}

// The chosen microphone was unplugged: the recording goes on from the one used
// instead, and the indicator names both as the Audio page does.
TEST(DictationFlowStart, AChosenMicrophoneThatIsNotConnectedIsNamedWithTheOneThatRecords) {
    Rig rig;
    rig.audio->devices.push_back({"usb-mic", "USB Mic", false});
    rig.settings.listMicrophones = [&] {
        std::vector<Microphone> mics;
        for (const auto& d : rig.audio->devices) mics.push_back({d.uid, d.name});
        return mics;
    };
    rig.settings.refreshMicrophones();
    rig.settings.setSelectedMicID("usb-mic");
    rig.audio->devices.pop_back();  // unplugged
    rig.settings.refreshMicrophones();

    rig.down();
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, "USB Mic is not connected \u2014 recording from Fake Microphone");
    EXPECT_EQ(rig.surface->count("Quick press = toggle | Hold = push-to-talk"), 0u);
    rig.wait(0.35);
    rig.speak(1.0);
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    EXPECT_NEAR(rig.store.recordings[0].audioDuration, 1.0, 0.2);

    // Plugged in again: it records, and nothing is said.
    rig.audio->devices.push_back({"usb-mic", "USB Mic", false});
    rig.surface->tooltips.clear();
    rig.wait(1);
    rig.down();
    EXPECT_EQ(rig.audio->selectedDevice, "usb-mic");
    EXPECT_EQ(rig.surface->count("USB Mic is not connected \u2014 recording from Fake Microphone"), 0u);
}

// The first recording from a Bluetooth microphone shows its tip for 3 s, the
// recording going on under it; the trigger hint waits for the next press.
TEST(DictationFlowStart, TheBluetoothTipShowsThreeSecondsOfTheFirstRecordingOnly) {
    const std::string tip = "Tip: Use built-in or wired mic for best accuracy";
    const std::string hint = "Quick press = toggle | Hold = push-to-talk";
    Rig rig;
    rig.audio->devices[0].bluetooth = true;
    rig.down();
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, tip);
    EXPECT_TRUE(rig.settings.hasShownBluetoothMicWarning());
    EXPECT_EQ(rig.surface->count(hint), 0u);
    rig.wait(2.9);
    EXPECT_EQ(rig.surface->shown, tip);
    rig.wait(0.2);
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, "");
    rig.speak(1.0);
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());

    rig.wait(1);
    rig.down();
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, hint);
    EXPECT_EQ(rig.surface->count(tip), 1u);
}

// A press that records soon after one that could not takes the earlier press's
// reason down with it.
TEST(DictationFlowStart, ARecordingStartedSoonAfterAFailedPressDropsItsMessage) {
    Rig rig;
    rig.settings.setTriggerHelpShown(3);  // no hint in the way
    rig.audio->startFailure = "connection refused";
    rig.down();
    EXPECT_EQ(rig.surface->shown, "Engine start failed: connection refused");
    rig.audio->startFailure.reset();
    rig.wait(1);
    rig.down();
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, "");
    rig.wait(5);
    EXPECT_EQ(rig.state(), Kind::recording);
    EXPECT_EQ(rig.surface->shown, "");
}

TEST(DictationFlowStart, SinglePassTranscribesTheWholeRecordingOnceWithoutCleanup) {
    Rig rig;
    rig.settings.setSinglePassTranscription(true);
    rig.model->script({}, "um the meeting is at three thirty pm");
    rig.down();
    EXPECT_FALSE(rig.flow->chunkTranscriber());
    rig.wait(0.35);
    rig.speak(6);
    rig.silence(1.5);  // the chunker cuts here, but no transcriber takes the chunk
    rig.speak(1);
    rig.settleBackground();
    EXPECT_TRUE(rig.model->calls().empty());
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    ASSERT_EQ(rig.model->calls().size(), 1u);
    EXPECT_EQ(double(rig.model->calls()[0]), rig.store.recordings[0].audioDuration * 16000);
    // No cleanup pass: the filler and the spoken time stay.
    EXPECT_EQ(rig.store.recordings[0].transcription, "Um the meeting is at three thirty pm.");
    EXPECT_EQ(rig.settings.fillersCaught(), 0);
}

TEST(DictationFlowStart, ChunksAreTranscribedWhileSpeaking) {
    Rig rig;
    rig.model->script({"um the meeting is", "at three thirty pm"});
    rig.down();
    ASSERT_TRUE(rig.flow->chunkTranscriber());
    rig.wait(0.35);
    rig.speak(5.5);
    rig.silence(1.2);
    ASSERT_TRUE(rig.model->waitForCalls(1));  // before the release
    rig.speak(1.5);
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    EXPECT_EQ(rig.model->calls().size(), 2u);
    EXPECT_EQ(rig.keys->pasteCount(), 1);
    EXPECT_EQ(rig.pasteboard->string(), "The meeting is at 3:30 PM.");
    EXPECT_EQ(rig.settings.fillersCaught(), 1);
}

TEST(DictationFlowStart, ContextAwareFormattingOffMeansProseAndNoScreenVocabulary) {
    Rig rig;
    rig.screen = std::make_shared<ScriptedScreen>();
    rig.screen->environment.subContext = SubContext::terminal;
    rig.makeFlow();
    rig.settings.setContextAwareFormatting(false);
    auto vocabulary = std::make_shared<DynamicVocabulary>();
    rig.processor->setDynamicVocab(vocabulary);
    rig.down();
    EXPECT_EQ(rig.screen->captures, 0);
    EXPECT_EQ(rig.flow->currentContext(), TranscriptionContext::prose);
    EXPECT_FALSE(rig.flow->currentEnvironment());
    EXPECT_EQ(rig.processor->dynamicVocab(), nullptr);
    EXPECT_TRUE(rig.processor->compiledDynamicVocab().tokenMap.empty());
}

TEST(DictationFlowStart, ScreenContextChoosesTheContextAndInjectsTheVocabulary) {
    Rig rig;
    rig.screen = std::make_shared<ScriptedScreen>();
    rig.screen->environment = {SubContext::terminal, "org.example.term", "Term", "shell", "AXTextArea"};
    auto vocabulary = std::make_shared<DynamicVocabulary>();
    vocabulary->people = {"Ann Lee", "Bob"};
    vocabulary->filenames = {"index.ts"};
    auto compiled = std::make_shared<CompiledDictionary>();
    compiled->tokenMap = {{"bob", "Bob"}};
    vocabulary->compiled = compiled;
    rig.vocabularies["org.example.term"] = vocabulary;
    rig.makeFlow();
    LogCapture log;
    rig.down();
    EXPECT_EQ(rig.flow->currentContext(), TranscriptionContext::code);
    EXPECT_EQ(rig.processor->dynamicVocab(), vocabulary);
    EXPECT_EQ(rig.processor->compiledDynamicVocab().tokenMap.size(), 1u);
    EXPECT_TRUE(log.contains("Recording: context=code sub=terminal app=Term")) << log.text();
    EXPECT_TRUE(log.contains("Recording: dynamic vocab injected (3 classified, 1 tokens, 2 names)")) << log.text();
}

TEST(DictationFlowStart, AnAudioResetDuringAHoldKeepsTheSamplesForTheRelease) {
    Rig rig;
    rig.model->script({}, "kept words");
    rig.down();
    rig.wait(0.35);
    rig.speak(1.0);
    rig.audio->changeConfiguration();
    rig.queue->runPending();
    EXPECT_EQ(rig.message(), "Audio reset \u2014 try again");
    EXPECT_TRUE(rig.flow->holdMode());
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    EXPECT_EQ(rig.store.recordings[0].transcription, "Kept words.");
    EXPECT_NEAR(rig.store.recordings[0].audioDuration, 1.0, 0.35);
}

// ---- The transcription task

TEST(DictationFlowTask, PassesRunInOrderWithTheContextCapturedAtStop) {
    Rig rig;
    rig.grammar = std::make_shared<ScriptedGrammar>();
    rig.grammar->loaded = true;
    rig.cloud = std::make_shared<ScriptedCloud>();
    rig.screen = std::make_shared<ScriptedScreen>();
    rig.screen->environment.subContext = SubContext::slackMessage;  // chat
    rig.makeFlow();
    rig.settings.setGrammarCorrection(true);
    rig.settings.setCloudAIEnabled(true);
    rig.settings.setCloudAIProvider("Groq");
    rig.secure.state["cloudAIKey_Groq"] = "key";
    rig.model->script({}, "um i will be there at three thirty pm");
    rig.dictate();
    ASSERT_EQ(rig.grammar->seen.size(), 1u);
    // Grammar sees the vocabulary pass's output (cleanup ran per chunk), before formatting.
    EXPECT_EQ(rig.grammar->seen[0], "i will be there at 3:30 PM");
    EXPECT_EQ(rig.grammar->contexts[0], TranscriptionContext::chat);
    ASSERT_EQ(rig.cloud->requests.size(), 1u);
    const auto& request = rig.cloud->requests[0];
    EXPECT_EQ(request.text, "i will be there at 3:30 PM [grammar]");
    EXPECT_EQ(request.rawText, "um i will be there at three thirty pm");
    EXPECT_EQ(request.context, TranscriptionContext::chat);
    EXPECT_EQ(request.subContext, "slack-message");
    EXPECT_EQ(request.appName, "Editor");
    ASSERT_TRUE(request.durationSeconds);
    EXPECT_DOUBLE_EQ(*request.durationSeconds, rig.store.recordings[0].audioDuration);
    // Formatting last: chat strips the final period.
    EXPECT_EQ(rig.store.recordings[0].transcription, "I will be there at 3:30 PM [grammar] [cloud]");
    EXPECT_EQ(rig.store.recordings[0].context, "chat");
}

struct GrammarRow {
    const char* name;
    bool setting;
    SubContext subContext;
    bool weightsFile;
    std::optional<std::string> loadFailure;
    bool loadedBefore;
    size_t loads;
    bool corrected;
    bool failureLogged;
};

TEST(DictationFlowTask, GrammarPassGating) {
    // A rules file in which the chat rule allows grammar but the Slack-thread rule does not.
    testing::TempDir config;
    for (const auto& entry : fs::directory_iterator(kDefaultConfig))
        fs::copy_file(entry.path(), config / entry.path().filename().string());
    config.write("context_rules.json", R"({
      "code": {"removeFillersEnabled": true, "expandContractionsEnabled": false, "techTermsEnabled": true,
               "modalFixesEnabled": true, "capitalization": "none", "trailingPeriod": "strip"},
      "prose": {"removeFillersEnabled": true, "expandContractionsEnabled": true, "techTermsEnabled": false,
                "modalFixesEnabled": true, "capitalization": "sentence", "trailingPeriod": "ensure"},
      "chat": {"removeFillersEnabled": true, "expandContractionsEnabled": true, "techTermsEnabled": false,
               "modalFixesEnabled": true, "capitalization": "firstOnly", "trailingPeriod": "strip",
               "grammarEnabled": true},
      "slack-thread": {"removeFillersEnabled": true, "expandContractionsEnabled": true, "techTermsEnabled": false,
                       "modalFixesEnabled": true, "capitalization": "firstOnly", "trailingPeriod": "strip",
                       "grammarEnabled": false}})");
    const std::vector<GrammarRow> rows = {
        {"setting off", false, SubContext::textInput, true, std::nullopt, true, 0, false, false},
        {"loaded corrector corrects", true, SubContext::textInput, true, std::nullopt, true, 0, true, false},
        {"the sub-context rule wins over its context's", true, SubContext::slackThread, true, std::nullopt, true, 0,
         false, false},
        {"the context rule applies without a sub-context rule", true, SubContext::slackMessage, true, std::nullopt,
         true, 0, true, false},
        {"missing weights: no load, no line", true, SubContext::textInput, false, std::nullopt, false, 0, false,
         false},
        {"weights present: loaded once, then corrects", true, SubContext::textInput, true, std::nullopt, false, 1,
         true, false},
        {"failed load is logged and skipped", true, SubContext::textInput, true, "bad tensor", false, 1, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(true, config.path());
        rig.grammar = std::make_shared<ScriptedGrammar>();
        rig.grammar->loaded = row.loadedBefore;
        rig.grammar->loadFailure = row.loadFailure;
        rig.screen = std::make_shared<ScriptedScreen>();
        rig.screen->environment.subContext = row.subContext;
        rig.makeFlow();
        rig.settings.setGrammarCorrection(row.setting);
        if (row.weightsFile) rig.dir.write("data/GECToR/weights.safetensors", "w");
        rig.model->script({}, "she go home");
        LogCapture log;
        rig.dictate();
        EXPECT_EQ(rig.grammar->loads.size(), row.loads);
        if (row.loads) EXPECT_EQ(rig.grammar->loads[0], rig.data / "GECToR");
        EXPECT_EQ(rig.grammar->seen.size(), row.corrected ? 1u : 0u);
        EXPECT_EQ(rig.store.recordings[0].transcription.find("[grammar]") != std::string::npos, row.corrected);
        EXPECT_EQ(log.contains("GrammarCorrector: failed to load: bad tensor"), row.failureLogged) << log.text();
        if (!row.failureLogged) EXPECT_FALSE(log.contains("GrammarCorrector")) << log.text();
        if (row.loadFailure) {
            // The next dictation tries again.
            rig.wait(1);
            rig.dictate();
            EXPECT_EQ(rig.grammar->loads.size(), 2u);
        }
    }
}

TEST(DictationFlowTask, CloudSnapshotTakesThirtyScreenTermsPeopleFirst) {
    Rig rig;
    rig.cloud = std::make_shared<ScriptedCloud>();
    rig.screen = std::make_shared<ScriptedScreen>();
    auto vocabulary = std::make_shared<DynamicVocabulary>();
    for (int i = 0; i < 10; ++i) vocabulary->people.insert(fmt::format("Person{:02}", i));
    for (int i = 0; i < 15; ++i) vocabulary->filenames.insert(fmt::format("file{:02}.ts", i));
    for (int i = 0; i < 15; ++i) vocabulary->identifiers.insert(fmt::format("ident{:02}", i));
    rig.vocabularies["org.example.editor"] = vocabulary;
    rig.makeFlow();
    rig.settings.setCloudAIEnabled(true);
    rig.settings.setCloudAIProvider("garbage");
    rig.settings.setCloudAIEmoji(true);
    rig.secure.state["cloudAIKey_Groq"] = "groq-key";
    rig.model->script({}, "hello");
    rig.dictate();
    ASSERT_EQ(rig.cloud->requests.size(), 1u);
    const auto& request = rig.cloud->requests[0];
    EXPECT_EQ(request.apiKey, "groq-key");
    EXPECT_EQ(request.baseURL, cloudProviderBaseURL(CloudProvider::groq));
    EXPECT_EQ(request.model, std::string(cloudProviderDefaultModel(CloudProvider::groq)));
    ASSERT_EQ(request.vocabularyTerms.size(), 30u);
    EXPECT_EQ(request.vocabularyTerms[0], "Person00");
    EXPECT_EQ(request.vocabularyTerms[9], "Person09");
    EXPECT_EQ(request.vocabularyTerms[10], "file00.ts");
    EXPECT_EQ(request.vocabularyTerms[24], "file14.ts");
    EXPECT_EQ(request.vocabularyTerms[25], "ident00");
    EXPECT_EQ(request.vocabularyTerms[29], "ident04");
    EXPECT_TRUE(request.emojiAllowed);  // prose

    // A code field never allows emoji.
    rig.screen->environment.subContext = SubContext::ideEditor;
    rig.wait(1);
    rig.dictate();
    ASSERT_EQ(rig.cloud->requests.size(), 2u);
    EXPECT_FALSE(rig.cloud->requests[1].emojiAllowed);
    EXPECT_EQ(rig.cloud->requests[1].subContext, "ide-editor");
}

struct CostRow {
    const char* name;
    std::string model;
    int promptTokens, completionTokens;
    std::optional<double> cost;
};

TEST(DictationFlowTask, CloudCostsAndLatency) {
    const std::vector<CostRow> rows = {
        {"unlisted model: 0.5 per million", "unknown-model", 1'000'000, 0, 0.5},
        {"listed prices", "listed-model", 1'000'000, 500'000, 0.1 + 0.1},
        {"no usage: no cost fields", "listed-model", 0, 0, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.cloud = std::make_shared<ScriptedCloud>();
        rig.cloud->answer = {"", 321, std::nullopt, row.promptTokens, row.completionTokens, 0};
        rig.makeFlow();
        rig.settings.setCloudAIEnabled(true);
        rig.settings.setCloudAIProvider("Groq");
        rig.settings.setCloudAIModel(row.model);
        rig.settings.setCloudAILastError("old error");
        rig.secure.state["cloudAIKey_Groq"] = "key";
        rig.model->script({}, "hello");
        rig.dictate();
        const auto& entry = rig.store.recordings[0];
        EXPECT_EQ(rig.settings.cloudAILastLatencyMs(), 321);
        EXPECT_EQ(rig.settings.cloudAILastError(), std::nullopt);
        if (row.cost) {
            ASSERT_TRUE(entry.cloudCostUSD);
            EXPECT_NEAR(*entry.cloudCostUSD, *row.cost, 1e-12);
            EXPECT_EQ(entry.cloudProvider, "Groq");
            EXPECT_EQ(entry.cloudModel, row.model);
        } else {
            EXPECT_FALSE(entry.cloudCostUSD);
            EXPECT_FALSE(entry.cloudProvider);
            EXPECT_FALSE(entry.cloudModel);
        }
    }
}

TEST(DictationFlowTask, CloudStepIsSkippedWithoutAKeyOrWhenOff) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        Rig rig;
        rig.cloud = std::make_shared<ScriptedCloud>();
        rig.makeFlow();
        rig.settings.setCloudAIEnabled(enabled);
        rig.settings.setCloudAIProvider("Groq");
        if (!enabled) rig.secure.state["cloudAIKey_Groq"] = "key";
        rig.settings.setCloudAILastLatencyMs(7);
        rig.model->script({}, "hello");
        rig.dictate();
        EXPECT_TRUE(rig.cloud->requests.empty());
        EXPECT_EQ(rig.settings.cloudAILastLatencyMs(), 7);
        EXPECT_EQ(rig.store.recordings[0].transcription, "Hello.");
    }
}

// ---- Delivery, totals and history

TEST(DictationFlowDelivery, ATextIsPastedCountedAndStoredWithItsAudio) {
    Rig rig;
    rig.settings.setSoundEffects(true);
    rig.model->script({}, "um the meeting is at three thirty pm");
    rig.dictate(1.0);
    EXPECT_EQ(rig.pasteboard->string(), "The meeting is at 3:30 PM.");
    EXPECT_EQ(rig.keys->pasteCount(), 1);
    EXPECT_EQ(rig.state(), Kind::done);
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    const auto& entry = rig.store.recordings[0];
    EXPECT_EQ(entry.transcription, "The meeting is at 3:30 PM.");
    EXPECT_EQ(entry.context, "prose");
    EXPECT_EQ(entry.wordCount, 6);
    EXPECT_TRUE(entry.hasAudio);
    auto audio = rig.store.loadAudio(entry.id);
    ASSERT_TRUE(audio);
    EXPECT_NEAR(double(audio->size()) / 16000, entry.audioDuration, 0.1);
    EXPECT_EQ(rig.settings.totalRecordings(), 1);
    EXPECT_EQ(rig.settings.totalWordsTranscribed(), 6);
    EXPECT_EQ(rig.settings.fillersCaught(), 1);
    EXPECT_DOUBLE_EQ(rig.settings.totalAudioSeconds(), entry.audioDuration);
    EXPECT_EQ(rig.corrections->pastes, std::vector<std::string>{"The meeting is at 3:30 PM."});
    ASSERT_EQ(rig.tracked.size(), 1u);
    EXPECT_EQ(rig.tracked[0].words, 6);
    EXPECT_EQ(rig.tracked[0].model, "tiny");
    EXPECT_DOUBLE_EQ(rig.tracked[0].seconds, entry.audioDuration);
    EXPECT_EQ(rig.menuRebuilds, 1);
    auto plays = rig.player->plays();
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[0].sound, rig.sounds.startSound());
    EXPECT_EQ(plays[1].sound, rig.sounds.doneSound());
    EXPECT_FALSE(rig.flow->isTranscribing());
    EXPECT_FALSE(rig.flow->chunkTranscriber());
    EXPECT_DOUBLE_EQ(rig.flow->lastInferenceTime(), rig.queue->now() - PasteboardManager::kKeyPauseSeconds);
}

TEST(DictationFlowDelivery, TheAudioIsEncodedOffTheMainThreadWhileThePasteGoesOn) {
    Rig rig;
    ASSERT_TRUE(rig.dictateWithTheEncodeHeld("hello there"));
    // The text is pasted and the main thread goes on (the shortcut's key-up is a
    // timer on it) while the encoder works; neither the entry nor the totals yet.
    EXPECT_EQ(rig.pasteboard->string(), "Hello there.");
    EXPECT_NE(rig.audioFile->aacThread(), std::this_thread::get_id());
    rig.wait(PasteboardManager::kKeyPauseSeconds);
    EXPECT_EQ(rig.keys->pasteCount(), 1);
    rig.settleBackground();
    EXPECT_TRUE(rig.store.recordings.empty());
    EXPECT_EQ(rig.settings.totalRecordings(), 0);
    EXPECT_EQ(rig.menuRebuilds, 0);

    rig.audioFile->letThrough();
    ASSERT_TRUE(rig.waitForDictation());
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    const auto& entry = rig.store.recordings[0];
    EXPECT_EQ(entry.transcription, "Hello there.");
    EXPECT_TRUE(entry.hasAudio);
    EXPECT_EQ(rig.store.audioURL(entry.id)->extension(), ".m4a");
    auto audio = rig.store.loadAudio(entry.id);
    ASSERT_TRUE(audio);
    EXPECT_NEAR(double(audio->size()) / 16000.0, entry.audioDuration, 0.1);
    EXPECT_EQ(rig.settings.totalRecordings(), 1);
    EXPECT_EQ(rig.settings.totalWordsTranscribed(), 2);
    EXPECT_EQ(rig.menuRebuilds, 1);
}

// A quit right after the paste, while the audio is still being encoded and the entry
// waits for a main loop that runs no more: termination waits for the encode (at most
// its bound) and adds the entry and the totals itself, once.
TEST(DictationFlowQuit, ADictationStillBeingSavedAtQuitIsAddedWithItsTotals) {
    struct Row {
        const char* name;
        bool encodeEnds;  // the encode ends within the bound
    };
    for (const Row row : {Row{"the encode ends in time", true}, Row{"the encode never ends", false}}) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.audioFile->holdMidway = true;
        ASSERT_TRUE(rig.dictateWithTheEncodeHeld("hello there"));
        ASSERT_EQ(rig.pasteboard->string(), "Hello there.");
        ASSERT_EQ(rig.flow->historySavesInFlight(), 1u);
        ASSERT_EQ(audioFolderEntries(rig.data).size(), 1u);  // the half-written part

        std::thread release;
        if (row.encodeEnds)
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                rig.audioFile->letThrough();
            });
        LogCapture log;
        const auto bound = row.encodeEnds ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(100);
        // No queue runs from here on: the process is quitting.
        rig.flow->finishHistorySaves(bound);
        if (release.joinable()) release.join();

        ASSERT_EQ(rig.store.recordings.size(), 1u);
        const auto entry = rig.store.recordings[0];
        EXPECT_EQ(entry.transcription, "Hello there.");
        // An encode still writing when the wait runs out gets no name: its entry
        // says it has no audio, and its half-written part is gone before the process ends.
        EXPECT_EQ(entry.hasAudio, row.encodeEnds);
        if (!row.encodeEnds) EXPECT_EQ(audioFolderEntries(rig.data), std::set<std::string>{});
        EXPECT_EQ(rig.settings.totalRecordings(), 1);
        EXPECT_EQ(rig.settings.totalWordsTranscribed(), 2);
        EXPECT_EQ(rig.flow->historySavesInFlight(), 0u);
        // On disk already: the next start has the entry.
        RecordingStore next{rig.data};
        ASSERT_EQ(next.recordings.size(), 1u);
        EXPECT_EQ(next.recordings[0].id, entry.id);
        const std::string gaveUp =
            "History: gave up after 100 ms waiting for the audio of 1 dictation at quit; its entry is added "
            "without audio\n";
        if (row.encodeEnds) {
            EXPECT_FALSE(log.contains("gave up")) << log.text();
            EXPECT_TRUE(rig.store.loadAudio(entry.id));
        } else {
            EXPECT_TRUE(log.contains(gaveUp)) << log.text();
            rig.audioFile->letThrough();
        }
        // The addition posted by the encode, should the loop still run, adds nothing
        // twice, and an encode that ends after the quit names no file.
        rig.settleBackground();
        EXPECT_EQ(rig.store.recordings.size(), 1u);
        EXPECT_EQ(rig.settings.totalRecordings(), 1);
        if (!row.encodeEnds) {
            ASSERT_TRUE(rig.runUntil([&] { return !rig.audioFile->waiting(); }));
            rig.settleBackground();
            EXPECT_EQ(audioFolderEntries(rig.data), std::set<std::string>{});
        }
    }
}

// An audio write still waiting for a pool thread when termination gives up never
// starts: its entry is added without audio rather than naming a file never written.
TEST(DictationFlowQuit, AnAudioWriteThatNeverStartedLeavesItsEntryWithoutAudio) {
    Rig rig;
    rig.model->script({}, "hello there");
    rig.down();
    rig.wait(0.35);
    rig.speak(1.0);
    rig.up();
    // Behind the last transcription, a task holds the pool's threads, so the audio
    // write the delivery submits waits in the queue.
    struct Gate {
        std::promise<void> promise;
        std::shared_future<void> opened = promise.get_future().share();
        bool isOpen = false;
        void open() {
            if (!std::exchange(isOpen, true)) promise.set_value();
        }
        ~Gate() { open(); }  // whatever fails, the pool's threads are let go
    } gate;
    for (int i = 0; i < 2; ++i) rig.pool.submit([opened = gate.opened] { opened.wait(); });
    ASSERT_TRUE(rig.runUntil([&] { return rig.pasteboard->string() == "Hello there."; }));
    ASSERT_EQ(rig.flow->historySavesInFlight(), 1u);

    LogCapture log;
    rig.flow->finishHistorySaves(std::chrono::milliseconds(100));
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    const auto entry = rig.store.recordings[0];
    EXPECT_FALSE(entry.hasAudio);
    EXPECT_TRUE(log.contains("History: gave up after 100 ms waiting for the audio of 1 dictation at quit"))
        << log.text();
    gate.open();
    rig.settleBackground();
    EXPECT_FALSE(rig.store.loadAudio(entry.id));
    EXPECT_EQ(rig.store.recordings.size(), 1u);
}

// "Clear All History" while a dictation pasted a moment before is still being
// encoded: it goes with the rest of the history (no entry, its audio removed when
// the encode ends) and stays in the totals like the dictations cleared with it.
TEST(DictationFlowDelivery, ADictationStillBeingSavedWhenTheHistoryIsClearedDoesNotComeBack) {
    Rig rig;
    rig.model->script({}, "hello there");
    rig.dictate();
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    rig.wait(1.0);
    ASSERT_TRUE(rig.dictateWithTheEncodeHeld("one more"));
    ASSERT_EQ(rig.pasteboard->string(), "One more.");

    rig.store.clearAll();
    LogCapture log;
    rig.audioFile->letThrough();
    ASSERT_TRUE(rig.runUntil([&] { return rig.flow->historySavesInFlight() == 0; }));
    rig.settleBackground();
    EXPECT_TRUE(rig.store.recordings.empty());
    EXPECT_EQ(audioFolderEntries(rig.data), std::set<std::string>{});
    EXPECT_TRUE(log.contains("History: a dictation delivered before the history was cleared is not added; its audio "
                             "was removed\n"))
        << log.text();
    EXPECT_EQ(rig.settings.totalRecordings(), 2);
    EXPECT_EQ(rig.settings.totalWordsTranscribed(), 4);
    EXPECT_TRUE(RecordingStore(rig.data).recordings.empty());

    // The same at quit: the cleared dictation is not added by the last wait either.
    rig.wait(1.0);
    ASSERT_TRUE(rig.dictateWithTheEncodeHeld("and another"));
    rig.store.clearAll();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.audioFile->letThrough();
    });
    rig.flow->finishHistorySaves(std::chrono::milliseconds(10000));
    release.join();
    EXPECT_TRUE(rig.store.recordings.empty());
    EXPECT_EQ(audioFolderEntries(rig.data), std::set<std::string>{});
    EXPECT_EQ(rig.settings.totalRecordings(), 3);
}

// A save of the audio, the index or the totals that fails is shown once, in the
// indicator; no entry claims audio that was not written whole.
TEST(DictationFlowDelivery, AFailedSaveIsShownOnceAndNoEntryClaimsMissingAudio) {
    const std::string full = "Could not save the recording \u2014 the disk is full";
    struct Row {
        const char* name;
        std::function<void(Rig&)> obstruct;
        std::string message;
        bool hasAudio;
    };
    const std::vector<Row> rows = {
        {"audio: AAC and WAV stop part-way", [](Rig& rig) { rig.audioFile->diskFull = true; }, full, false},
        {"index: a folder where it is written",
         [](Rig& rig) { fs::create_directories(rig.data / "recordings.json" / "x"); },
         "Could not save the recording \u2014 is a directory", true},
        {"preferences: a folder where they are written",
         [](Rig& rig) {
             fs::remove(rig.dir / "defaults.json");
             fs::create_directories(rig.dir / "defaults.json" / "x");
         },
         "Could not save the recording \u2014 is a directory", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.obstruct(rig);
        rig.model->script({}, "hello there");
        rig.dictate();
        ASSERT_EQ(rig.store.recordings.size(), 1u);
        const auto entry = rig.store.recordings[0];
        EXPECT_EQ(entry.hasAudio, row.hasAudio);
        EXPECT_EQ(rig.state(), Kind::error);
        EXPECT_EQ(rig.message(), row.message);
        EXPECT_EQ(rig.surface->count(row.message), 1u);
        const auto files = audioFolderEntries(rig.data);
        if (row.hasAudio)
            EXPECT_EQ(files, std::set<std::string>{entry.id + ".m4a"});
        else
            EXPECT_EQ(files, std::set<std::string>{});
    }
    EXPECT_EQ(DictationFlow::saveFailureMessage(WriteFailure{EDQUOT, ""}), full);
    EXPECT_EQ(DictationFlow::saveFailureMessage(WriteFailure{0, "x"}), "Could not save the recording");
}

// While the history cannot be read, a dictation is listed for this run only: no
// audio file that no entry would name after the quit, no totals ahead of the saved
// history, and the indicator says so once.
TEST(DictationFlowDelivery, WhileTheHistoryCannotBeReadNothingIsKeptThatNoEntryNames) {
    Rig rig;
    rig.dir.write("unreadable/recordings.json/inside", "");
    RecordingStore unreadable{rig.dir / "unreadable", {}, rig.audioFile};
    ASSERT_TRUE(unreadable.indexUnreadable());
    rig.storeInUse = &unreadable;
    rig.makeFlow();
    const std::string notice = "History not saved this run \u2014 it could not be read at start";
    for (int i = 1; i <= 2; ++i) {
        rig.model->script({}, "hello there");
        rig.down();
        rig.wait(0.35);
        rig.speak(1.0);
        rig.up();
        ASSERT_TRUE(rig.runUntil([&] { return unreadable.recordings.size() == size_t(i); }));
        rig.settleBackground();
        EXPECT_FALSE(unreadable.recordings[0].hasAudio);
        EXPECT_EQ(audioFolderEntries(rig.dir / "unreadable"), std::set<std::string>{});
        EXPECT_EQ(rig.settings.totalRecordings(), 0);
        EXPECT_EQ(rig.surface->count(notice), 1u);
        rig.wait(PasteboardManager::kKeyPauseSeconds + 1.0);
    }
}

// With nothing in flight, termination neither waits nor logs.
TEST(DictationFlowQuit, NothingInFlightEndsAtOnce) {
    Rig rig;
    rig.model->script({}, "hello there");
    rig.dictate();
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    rig.flow->finishHistorySaves(std::chrono::milliseconds(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(rig.store.recordings.size(), 1u);
}

TEST(DictationFlowDelivery, AnOpenInsightsPageSeesTheNewRecordingAfterTheLastChange) {
    Rig rig;
    rig.model->script({}, "the build is green");
    // What an open Insights page shows each time the store announces a change.
    std::vector<std::string> shown;
    auto subscription = rig.settings.observe([&](const std::string&) {
        InsightsPageModel page(&rig.store, rig.settings.fillersCaught(), rig.settings.totalWordsTranscribed());
        auto view = page.view();
        shown.push_back(view.empty ? "0" : view.overview[1].value);
    });
    rig.dictate(1.0);
    rig.settleBackground();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "1");
    rig.wait(1);
    rig.dictate(1.0);
    rig.settleBackground();
    EXPECT_EQ(shown.back(), "2");
}

TEST(DictationFlowDelivery, TrimmedRecordingLengthCountsNotTheSpeechChunks) {
    Rig rig;
    rig.model->script({}, "hello");
    rig.down();
    rig.wait(0.35);
    rig.silence(2.0);
    rig.speak(1.0);
    rig.silence(2.0);
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    // Trimming keeps 0.3 s either side of the tone.
    EXPECT_NEAR(rig.settings.totalAudioSeconds(), 1.6, 0.05);
    EXPECT_DOUBLE_EQ(rig.store.recordings[0].audioDuration, rig.settings.totalAudioSeconds());
}

TEST(DictationFlowDelivery, MentionsArePastedButNotStoredOrTracked) {
    testing::TempDir config;
    for (const auto& entry : fs::directory_iterator(kDefaultConfig))
        fs::copy_file(entry.path(), config / entry.path().filename().string());
    config.write("context_rules.json", R"({"slack-message": {"removeFillersEnabled": true,
        "expandContractionsEnabled": true, "techTermsEnabled": false, "modalFixesEnabled": true,
        "capitalization": "sentence", "trailingPeriod": "ensure", "mentionDetectionEnabled": true}})");
    for (bool contextAware : {true, false}) {
        SCOPED_TRACE(contextAware);
        Rig rig(true, config.path());
        rig.screen = std::make_shared<ScriptedScreen>();
        rig.screen->environment = {SubContext::slackMessage, "org.example.chat", "Chat", "general", "AXTextArea"};
        auto vocabulary = std::make_shared<DynamicVocabulary>();
        vocabulary->people = {"Sarah"};
        rig.vocabularies["org.example.chat"] = vocabulary;
        rig.makeFlow();
        rig.settings.setContextAwareFormatting(contextAware);
        rig.model->script({}, "ask Sarah about it");
        rig.dictate();
        EXPECT_EQ(rig.store.recordings[0].transcription, "Ask Sarah about it.");
        EXPECT_EQ(rig.corrections->pastes, std::vector<std::string>{"Ask Sarah about it."});
        EXPECT_EQ(rig.pasteboard->string(), contextAware ? "Ask @Sarah about it." : "Ask Sarah about it.");
    }
}

TEST(DictationFlowDelivery, NoSpeechStoresAnEmptyEntryWithAudioAndLeavesTotals) {
    Rig rig;
    rig.model->script({}, "");
    rig.dictate();
    EXPECT_EQ(rig.message(), "No speech detected");
    EXPECT_EQ(rig.keys->pasteCount(), 0);
    ASSERT_EQ(rig.store.recordings.size(), 1u);
    EXPECT_EQ(rig.store.recordings[0].transcription, "");
    EXPECT_EQ(rig.store.recordings[0].wordCount, 0);
    EXPECT_TRUE(rig.store.recordings[0].hasAudio);
    EXPECT_TRUE(rig.store.loadAudio(rig.store.recordings[0].id));
    EXPECT_EQ(rig.settings.totalRecordings(), 0);
    EXPECT_EQ(rig.settings.totalAudioSeconds(), 0);
    EXPECT_TRUE(rig.corrections->pastes.empty());
    EXPECT_TRUE(rig.tracked.empty());
    EXPECT_EQ(rig.contactImports, 0);
    rig.wait(1.99);
    EXPECT_EQ(rig.state(), Kind::error);
    rig.wait(0.02);
    EXPECT_EQ(rig.state(), Kind::idle);
}

TEST(DictationFlowDelivery, AFailedSinglePassTranscriptionSaysSoAndKeepsTheAudio) {
    Rig rig;
    rig.settings.setSinglePassTranscription(true);
    LogCapture log;
    rig.down();
    rig.wait(0.35);
    rig.speak(1);
    rig.models->releaseModel();
    rig.up();
    ASSERT_TRUE(rig.waitForDictation());
    EXPECT_EQ(rig.message(), "Transcription error \u2014 try again");
    EXPECT_TRUE(log.contains("Transcription error: ")) << log.text();
    EXPECT_EQ(rig.store.recordings[0].transcription, "");
    EXPECT_TRUE(rig.store.recordings[0].hasAudio);
}

TEST(DictationFlowDelivery, FirstDictationGreetingOnceAlsoAfterARestartAndContactsOncePerLaunch) {
    Rig rig;
    rig.model->script({}, "hello");
    const std::string greeting = "Your first dictation! \U0001F389";
    rig.dictate();
    EXPECT_EQ(rig.surface->count(greeting), 1u);
    EXPECT_TRUE(rig.defaults.boolValue("hasCompletedFirstDictation"));
    rig.queue->runPending();
    EXPECT_EQ(rig.contactImports, 1);
    EXPECT_TRUE(rig.flow->hasLoadedContacts());
    rig.wait(1);
    rig.dictate();
    EXPECT_EQ(rig.surface->count(greeting), 1u);
    EXPECT_EQ(rig.contactImports, 1);
    // A new launch: the greeting stays done, the contacts are imported once more.
    rig.makeFlow();
    rig.wait(1);
    rig.dictate();
    EXPECT_EQ(rig.surface->count(greeting), 1u);
    EXPECT_EQ(rig.contactImports, 2);
    EXPECT_EQ(rig.store.recordings.size(), 3u);
    EXPECT_EQ(rig.settings.totalRecordings(), 3);
}

TEST(DictationFlowDelivery, WithoutXTestTheTextStaysOnTheClipboardWithItsNotice) {
    Rig rig;
    std::vector<std::string> notices;
    rig.pasteboardManager.setNoticeCallback([&](const std::string& m) { notices.push_back(m); });
    rig.keys->setUnavailable("no XTest");
    rig.model->script({}, "hello");
    rig.dictate();
    EXPECT_EQ(rig.pasteboard->string(), "Hello.");
    EXPECT_EQ(notices, std::vector<std::string>{std::string(PasteboardManager::kCopiedNotice)});
    EXPECT_EQ(rig.settings.totalRecordings(), 1);
    EXPECT_EQ(rig.store.recordings.size(), 1u);
}

// ---- Kills during deliveries

constexpr const char* kKillReportVariable = "VOCALET_DICTATION_KILL_REPORT";

// The child of the test below: dictates forever on a folder of its own (made under
// TMPDIR), writing that folder's path and then one line per finished dictation to
// the report file.
TEST(DictationFlowKill, ChildDictatesUntilKilled) {
    const char* report = std::getenv(kKillReportVariable);
    if (!report) GTEST_SKIP() << "runs only as the child of KilledDuringDeliveriesTheCounterIsNeverAheadOfTheHistory";
    Rig rig;
    rig.model->script({}, "hello there");
    auto line = [&](const std::string& text) {
        std::ofstream(report, std::ios::app) << text << std::endl;
    };
    line(rig.dir.path().string());
    for (;;) {
        rig.wait(1);
        rig.dictate();
        line("delivered");
    }
}

// A process killed at any moment of its deliveries never leaves the recordings counter
// ahead of the history: the entry is written first, the totals after it.
TEST(DictationFlowKill, KilledDuringDeliveriesTheCounterIsNeverAheadOfTheHistory) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    testing::TempDir parent;
    std::mt19937 rng(20261215);
    // Each round lets the child finish 0 to 2 dictations, then kills it at a random
    // moment of the next one (a dictation of the rig takes about 100 ms).
    std::uniform_int_distribution<int> waitFor(0, 2);
    std::uniform_int_distribution<int> delayMs(0, 150);
    int behind = 0;
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path report = parent / ("report" + std::to_string(round));
        const fs::path tmp = parent / ("tmp" + std::to_string(round));
        fs::create_directories(tmp);
        testing::ChildProcess child({self.string(), "--gtest_filter=DictationFlowKill.ChildDictatesUntilKilled"},
                                    {std::string(kKillReportVariable) + "=" + report.string(), "TMPDIR=" + tmp.string()});
        const size_t delivered = static_cast<size_t>(waitFor(rng));
        auto lines = [&] {
            std::vector<std::string> out;
            std::istringstream in(testing::slurp(report));
            for (std::string l; std::getline(in, l);) out.push_back(l);
            return out;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lines().size() < 1 + delivered && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GE(lines().size(), 1 + delivered) << "the child never got going";
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
        ::kill(child.pid(), SIGKILL);
        child.wait(10);

        const fs::path dir = lines().front();
        UserDefaults defaults(dir / "defaults.json");
        SettingsStore settings(defaults, dir / "data");
        RecordingStore store(dir / "data");
        const int64_t entries = static_cast<int64_t>(store.recordings.size());
        EXPECT_LE(settings.totalRecordings(), entries) << "the counter is ahead of the history";
        EXPECT_GE(settings.totalRecordings(), entries - 1);
        EXPECT_GE(entries, static_cast<int64_t>(lines().size() - 1));
        if (settings.totalRecordings() < entries) ++behind;
    }
    RecordProperty("rounds_with_the_counter_one_behind", behind);
}

// ---- Input method

TEST(DictationFlowInputMethod, DeviceButtonAssignmentIsStoredAndArmed) {
    Rig rig;
    rig.flow->setupInputMethod();
    LogCapture log;
    rig.settings.setIsListeningDevice(true);
    EXPECT_TRUE(rig.buttons.isAssigning);
    rig.flow->deviceButtonAssigned(0x46d, 0xc52b, 4, "Mouse");
    EXPECT_EQ(rig.settings.deviceVendorID(), 0x46d);
    EXPECT_EQ(rig.settings.deviceProductID(), 0xc52b);
    EXPECT_EQ(rig.settings.deviceButtonNumber(), 4);
    EXPECT_EQ(rig.settings.deviceButtonName(), "Mouse \u2014 Button 4");
    EXPECT_FALSE(rig.settings.isListeningDevice());
    EXPECT_FALSE(rig.buttons.isAssigning);
    EXPECT_TRUE(rig.buttons.isMonitoring);
    EXPECT_EQ(rig.buttons.assignedButton, 4);
    EXPECT_TRUE(log.contains("Device button assigned: Mouse button 4")) << log.text();

    rig.settings.setInputMethod("keyboard");
    EXPECT_FALSE(rig.buttons.isMonitoring);
    EXPECT_TRUE(log.contains("Input method: keyboard"));
    rig.settings.setInputMethod("device");
    EXPECT_TRUE(rig.buttons.isMonitoring);
    EXPECT_TRUE(log.contains("Input method: device"));

    // The button's callbacks are the key handlers.
    rig.buttons.onButtonDown();
    rig.queue->runPending();
    EXPECT_TRUE(rig.recorder.isRecording());
}


// ---- The cloud step on the real refiner and a loopback chat-completions server

TEST(DictationFlowCloud, PolishedTextIsPastedAndItsCostStored) {
    testing::HttpServer server;
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::string pasted;
        std::optional<std::string> error;
        std::optional<double> cost;
    };
    const nlohmann::json usage = {{"prompt_tokens", 1000}, {"completion_tokens", 500}};
    auto reply = [&](const std::string& content) {
        return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", "stop"}}}},
                              {"usage", usage}}
            .dump();
    };
    const std::vector<Row> rows = {
        {"accepted", 200, reply("Polished: The meeting is at 3:30 PM in room four."),
         "The meeting is at 3:30 PM in room four.", std::nullopt, 1000 * 0.5 / 1e6 + 500 * 0.5 / 1e6},
        {"service error", 401, R"({"error":{"message":"Incorrect API key provided: sk-local-0001"}})",
         "The meeting is at 3:30 PM.", "Incorrect API key provided: ***", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.clearRequests();
        server.post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            res.status = row.status;
            res.set_content(row.body, "application/json");
        });
        Rig rig;
        CloudRefinerOptions options;
        options.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
        rig.cloudService = std::make_shared<CloudRefinerService>(
            std::make_shared<const CloudRefiner>(makeHttpClient(), options));
        rig.makeFlow();
        rig.settings.setCloudAIEnabled(true);
        rig.settings.setCloudAIProvider("Custom");
        rig.settings.setCloudAICustomBaseURL(server.url("/v1/"));
        rig.settings.setCloudAIModel("local-model");
        rig.secure.state["cloudAIKey_Custom"] = "sk-local-0001";
        rig.model->script({}, "um the meeting is at three thirty pm");
        rig.dictate();

        ASSERT_EQ(server.requests().size(), 1u);
        const auto sent = server.requests()[0];
        EXPECT_EQ(sent.header("Authorization"), "Bearer sk-local-0001");
        auto body = nlohmann::json::parse(sent.body);
        EXPECT_EQ(body["model"], "local-model");
        const std::string user = body["messages"][1]["content"];
        EXPECT_NE(user.find("<processed duration=\""), std::string::npos) << user;
        EXPECT_NE(user.find(">the meeting is at 3:30 PM</processed>"), std::string::npos) << user;

        EXPECT_EQ(rig.pasteboard->string(), row.pasted);
        ASSERT_EQ(rig.store.recordings.size(), 1u);
        const auto& entry = rig.store.recordings[0];
        EXPECT_EQ(entry.transcription, row.pasted);
        EXPECT_EQ(rig.settings.cloudAILastError(), row.error);
        if (row.cost) {
            ASSERT_TRUE(entry.cloudCostUSD);
            EXPECT_NEAR(*entry.cloudCostUSD, *row.cost, 1e-15);
            EXPECT_EQ(entry.cloudProvider, "Custom");
            EXPECT_EQ(entry.cloudModel, "local-model");
        } else {
            EXPECT_FALSE(entry.cloudCostUSD);
            EXPECT_FALSE(entry.cloudProvider);
        }
    }
}


TEST(DictationFlowCloud, PricesComeFromTheProvidersRecommendedModels) {
    CloudRefinerService service;
    auto groq = service.prices(CloudProvider::groq, "llama-3.3-70b-versatile");
    ASSERT_TRUE(groq);
    EXPECT_DOUBLE_EQ(groq->inputPer1M, 0.59);
    EXPECT_DOUBLE_EQ(groq->outputPer1M, 0.79);
    EXPECT_FALSE(service.prices(CloudProvider::openRouter, "gpt-4o-mini"));  // listed there as openai/gpt-4o-mini
    EXPECT_FALSE(service.prices(CloudProvider::custom, "anything"));
}

}  // namespace
}  // namespace vocalet
