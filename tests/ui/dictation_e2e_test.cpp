// Whole dictations on a real desktop, with the application delegate in this
// process: Xvfb with openbox, an accessibility bus, a PulseAudio daemon whose
// microphone hears what is played into its null sink, Qt's clipboard and loop,
// a tiny speech model, and the paste_target window holding the keyboard focus.
// XTest holds Right Alt while espeak-ng speech plays into the microphone.
#include <QApplication>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/app_delegate.h"
#include "app/custom_word.h"
#include "app/dictation_flow.h"
#include "app/neighbour_services.h"
#include "app/dictionary_page_model.h"
#include "app/floating_indicator.h"
#include "app/settings_store.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/user_defaults.h"
#include "history/recording_store.h"
#include "pipeline/pasteboard_manager.h"
#include "pipeline/model_manager.h"
#include "refine/gector_folder_writer.h"
#include "runtime/speech_runtime.h"
#include "platform/login_item.h"
#include "platform/permissions.h"
#include "ui/select_all.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "ui/qt_main_queue.h"
#include "ui/system_services.h"
#include "ui/status_tray.h"
#include "ui/offscreen_app.h"
#include "context/screen_context.h"
#include "app/dictation_services.h"
#include <QMenu>
#include <QScreen>
#include <QGuiApplication>

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::PasteTarget;

const std::string kMakeTinyModel = VOCALET_BINARY_DIR "/tools/make_tiny_model";
const std::string kSpoken = "um the meeting is at three thirty pm";
const std::string kExpected = "The meeting is at 3:30 PM.";
const std::string kCodeExpected = "the meeting is at 3:30 PM";
constexpr int kRightAltKeycode = 108;

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Pumps the Qt loop (and with it the main queue) for a while.
void pumpFor(double seconds) {
    PasteTarget::waitUntil([] { return false; }, seconds, pump);
}

// The speech model of the folder, which can be made to wait inside a transcription
// until the test lets it go.
class GatedModel final : public runtime::SpeechToTextModel {
public:
    explicit GatedModel(std::shared_ptr<runtime::SpeechToTextModel> model) : model_(std::move(model)) {}
    runtime::GenerationOutput generate(std::span<const float> samples,
                                       const runtime::GenerationParameters& params) const override {
        {
            std::unique_lock lock(mutex_);
            ++started_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !held_; });
        }
        return model_->generate(samples, params);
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
    int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::shared_ptr<runtime::SpeechToTextModel> model_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool held_ = false;
    mutable int started_ = 0;
};

// Every key press and release the X server processes, from any client (XTest
// included) and whatever grabs are active, through the RECORD extension.
class ServerKeyLog {
public:
    struct Event {
        int keycode;
        bool press;
    };

    explicit ServerKeyLog(const std::string& displayName) {
        control_ = XOpenDisplay(displayName.c_str());
        data_ = XOpenDisplay(displayName.c_str());
        int major = 0, minor = 0;
        if (!control_ || !data_ || !XRecordQueryVersion(control_, &major, &minor)) return;
        XRecordRange* range = XRecordAllocRange();
        range->device_events.first = KeyPress;
        range->device_events.last = KeyRelease;
        XRecordClientSpec clients = XRecordAllClients;
        context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
        XFree(range);
        if (!context_) return;
        XSync(control_, False);
        recorder_ = std::thread([this] {
            XRecordEnableContext(data_, context_, &ServerKeyLog::intercept, reinterpret_cast<XPointer>(this));
        });
        // The server's first reply on the data connection says that recording has begun.
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return started_; });
    }
    ~ServerKeyLog() {
        stop();
        if (context_) XRecordFreeContext(control_, context_);
        if (data_) XCloseDisplay(data_);
        if (control_) XCloseDisplay(control_);
    }
    bool started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

    void stop() {
        if (!recorder_.joinable()) return;
        XRecordDisableContext(control_, context_);
        XSync(control_, False);
        recorder_.join();
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    static void intercept(XPointer closure, XRecordInterceptData* data) {
        auto* self = reinterpret_cast<ServerKeyLog*>(closure);
        if (data->category == XRecordStartOfData) {
            std::lock_guard lock(self->mutex_);
            self->started_ = true;
            self->cv_.notify_all();
        } else if (data->category == XRecordFromServer && data->data_len > 0) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data->data);
            int type = bytes[0] & 0x7f;
            if (type == KeyPress || type == KeyRelease) {
                std::lock_guard lock(self->mutex_);
                self->events_.push_back({bytes[1], type == KeyPress});
            }
        }
        XRecordFreeData(data);
    }

    Display* control_ = nullptr;
    Display* data_ = nullptr;
    XRecordContext context_ = 0;
    std::thread recorder_;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

class DictationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        desktop_ = testing::sharedDesktop(whyNot);
        if (!desktop_) GTEST_SKIP() << whyNot;
        if (!testing::speechToolsAvailable(whyNot)) GTEST_SKIP() << whyNot;
        pulse_ = testing::PulseSession::start(whyNot);
        if (!pulse_) GTEST_SKIP() << whyNot;
        pulse_->pactl({"set-default-source", "vmic"});

        static int argc = 1;
        static char name[] = "dictation_e2e";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            new QApplication(argc, argv);
        }
        queue_ = std::make_shared<QtMainQueue>();
        previousQueue_ = setMainQueue(queue_);

        PathSet p = savedPaths_;
        p.home = dir_ / "home";
        p.appSupportDirectory = data_;
        p.logFilePath = (dir_ / "Vocalet.log").string();
        p.defaultsFile = dir_ / "defaults.json";
        p.runtimeDirectory = dir_ / "run";
        p.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
        overridePathsForTesting(p);
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);

        ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", kSpoken, (data_ / "Models" / "tiny").string()}), 0);
        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
        defaults_->setBool("hasSeenOnboarding", true);
        display_ = XOpenDisplay(desktop_->display->display().c_str());
        ASSERT_NE(display_, nullptr);
    }

    void TearDown() override {
        if (delegate_) delegate_->applicationWillTerminate();
        delegate_.reset();
        target_.reset();
        if (display_) XCloseDisplay(display_);
        if (queue_) {
            pumpFor(0.2);
            setMainQueue(previousQueue_);
        }
        overridePathsForTesting(savedPaths_);
    }

    // Builds and starts the application; waits until a dictation can start.
    void launch() {
        AppServices services = makeSystemAppServices(grammarDimensions_);
        services.queue = queue_.get();
        services.defaults = defaults_.get();
        services.dataDirectory = data_;
        services.crashProjectAddress = "";
        services.makeModelManager = [this](UserDefaults& defaults) {
            return std::make_unique<ModelManager>(defaults, [this](const fs::path& folder) {
                gate_ = std::make_shared<GatedModel>(runtime::loadSpeechModel(folder));
                return gate_;
            });
        };
        // Launch at login writes into a folder of the test, not the user's autostart folder.
        services.loginItem = std::make_shared<XdgLoginItem>(dir_ / "autostart", "/bin/true");
        if (adjustServices_) adjustServices_(services);
        delegate_ = AppDelegate::create(std::move(services));
        ASSERT_TRUE(delegate_->dictation());
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(PasteTarget::waitUntil(
            [&] {
                return delegate_->modelManager().isModelLoaded() && delegate_->textProcessor() &&
                       delegate_->hotkeyManager().isRunning();
            },
            30, pump))
            << "the application never became ready";
        flow_ = static_cast<DictationFlow*>(delegate_->dictation());
    }

    // The paste_target window (or a copy of it under another name), optionally with a
    // line of text above its field.
    void openTarget(const std::string& program = VOCALET_PASTE_TARGET, const std::string& label = {}) {
        target_ = std::make_unique<PasteTarget>(program, "", 0, std::nullopt, label);
        auto workspace = makeSystemWorkspace();
        ASSERT_TRUE(target_->waitUntilFront(*workspace, "", pump))
            << "the test window never became the active window";
        pumpFor(0.5);
    }

    void key(bool press) {
        XTestFakeKeyEvent(display_, hotkeyKeycode_, press ? True : False, CurrentTime);
        XSync(display_, False);
    }
    // Presses and releases a key that is not the hotkey.
    void type(KeySym symbol) {
        const int code = XKeysymToKeycode(display_, symbol);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        XSync(display_, False);
    }

    // A speech WAV of the text, with `leading` seconds of silence before it.
    fs::path speechWav(const std::string& text, double leading = 0.0, double trailing = 0.3) {
        auto samples = testing::synthesizeSpeech(text);
        EXPECT_FALSE(samples.empty());
        std::vector<float> all(size_t(leading * 16000), 0.0f);
        all.insert(all.end(), samples.begin(), samples.end());
        all.resize(all.size() + size_t(trailing * 16000), 0.0f);
        auto file = dir_ / fmt::format("speech{}.wav", wavs_++);
        testing::writeWav16(file, all, 16000, 1);
        return file;
    }
    fs::path silenceWav(double seconds) {
        auto file = dir_ / fmt::format("silence{}.wav", wavs_++);
        testing::writeWav16(file, std::vector<float>(size_t(seconds * 16000), 0.0f), 16000, 1);
        return file;
    }

    // Plays the WAV into the microphone while the Qt loop keeps running.
    void play(const fs::path& wav) {
        std::atomic<bool> done{false};
        std::thread player([&] {
            pulse_->play(wav);
            done = true;
        });
        PasteTarget::waitUntil([&] { return done.load(); }, 60, pump);
        player.join();
        pumpFor(0.3);
    }

    // Hold Right Alt, speak, let go.
    void holdAndSpeak(const fs::path& wav) {
        key(true);
        pumpFor(0.4);
        play(wav);
        key(false);
    }

    // Dictates `spoken` (a sentence with "john" that ends with "tomorrow") and gives
    // the pasted text with the name written "Jon", as the user would correct it;
    // empty, with a failure, when the text never arrived or lacks the name.
    std::string dictateANameToCorrect(const std::string& spoken) {
        holdAndSpeak(speechWav(spoken));
        if (!PasteTarget::waitUntil([&] { return target_->text().value_or("").ends_with("tomorrow."); }, 30, pump)) {
            ADD_FAILURE() << "the field holds \"" << target_->text().value_or("") << "\"";
            return "";
        }
        const std::string pasted = *target_->text();
        const size_t name = toLower(pasted).find("john");
        if (name == std::string::npos) {
            ADD_FAILURE() << pasted;
            return "";
        }
        return pasted.substr(0, name) + "Jon" + pasted.substr(name + 4);
    }

    // The user selects the field's line and pastes `text` over it, as a correction.
    void pasteOverTheField(const std::string& text) {
        testing::selectAll(display_);
        pumpFor(0.3);
        PasteboardManager user(makeSystemPasteboard(), makeSystemWorkspace(), makeSystemAccessibility(),
                               makeSystemKeySender(), *queue_);
        user.paste(text, false);
        pumpFor(PasteboardManager::kKeyPauseSeconds + 0.02);  // until the key-up went out
    }

    bool waitForEntries(size_t count, double seconds = 30) {
        return PasteTarget::waitUntil(
            [&] { return delegate_->store().recordings.size() >= count && !flow_->isTranscribing(); }, seconds, pump);
    }
    bool waitForText(const std::string& text, double seconds = 30) {
        return PasteTarget::waitUntil([&] { return target_->text() == text; }, seconds, pump);
    }

    void expectOneDeliveredDictation() {
        ASSERT_TRUE(waitForText(kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
        ASSERT_TRUE(waitForEntries(1));
        pumpFor(0.5);
        EXPECT_EQ(target_->text(), kExpected);  // pasted once
        auto& store = delegate_->store();
        ASSERT_EQ(store.recordings.size(), 1u);
        const Recording& entry = store.recordings[0];
        EXPECT_EQ(entry.transcription, kExpected);
        EXPECT_EQ(entry.context, "prose");
        EXPECT_TRUE(entry.hasAudio);
        auto audioFile = store.audioURL(entry.id);
        ASSERT_TRUE(audioFile);
        EXPECT_TRUE(fs::exists(*audioFile));
        EXPECT_EQ(audioFile->parent_path(), data_ / "Recordings");
        auto audio = store.loadAudio(entry.id);
        ASSERT_TRUE(audio);
        // The AAC stream ends on a whole 1,024-sample frame, so the decoded audio may run up to
        // one frame (64 ms) past the recorded length.
        EXPECT_NEAR(double(audio->size()) / 16000.0, entry.audioDuration, 1024.0 / 16000.0 + 0.01);
        auto& settings = delegate_->settingsStore();
        EXPECT_EQ(settings.totalRecordings(), 1);
        EXPECT_EQ(settings.totalWordsTranscribed(), 6);
        EXPECT_EQ(settings.fillersCaught(), 1);
        EXPECT_DOUBLE_EQ(settings.totalAudioSeconds(), entry.audioDuration);
    }

    PathSet savedPaths_ = paths();
    testing::DesktopSession* desktop_ = nullptr;
    std::unique_ptr<testing::PulseSession> pulse_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<MainQueue> previousQueue_;
    testing::TempDir dir_;
    fs::path data_ = dir_ / "data";
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<AppDelegate> delegate_;
    DictationFlow* flow_ = nullptr;
    std::unique_ptr<PasteTarget> target_;
    Display* display_ = nullptr;
    int wavs_ = 0;
    int hotkeyKeycode_ = kRightAltKeycode;  // the X keycode that key() presses
    std::shared_ptr<GatedModel> gate_;
    GECToRDimensions grammarDimensions_ = GECToRDimensions::base();
    std::function<void(AppServices&)> adjustServices_;  // applied before the delegate is made
};

TEST_F(DictationEndToEnd, HoldSpeakAndReleasePastesTheFinishedText) {
    launch();
    openTarget();
    holdAndSpeak(speechWav(kSpoken));
    expectOneDeliveredDictation();
}

TEST_F(DictationEndToEnd, AQuickTapTogglesAndTheNextPressStops) {
    launch();
    openTarget();
    key(true);
    pumpFor(0.1);
    key(false);
    pumpFor(0.2);
    EXPECT_TRUE(flow_->isToggleRecording());
    play(speechWav(kSpoken));
    key(true);
    pumpFor(0.1);
    key(false);
    expectOneDeliveredDictation();
}

TEST_F(DictationEndToEnd, AHoldOnSilenceIsTooShortAndTheNextDictationWorks) {
    launch();
    openTarget();
    holdAndSpeak(silenceWav(1.0));
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return delegate_->indicator().currentState().message == "Too short \u2014 hold longer"; }, 10, pump));
    pumpFor(0.5);
    EXPECT_TRUE(delegate_->store().recordings.empty());
    EXPECT_EQ(target_->text(), "");
    holdAndSpeak(speechWav(kSpoken));
    expectOneDeliveredDictation();
}

TEST_F(DictationEndToEnd, WithoutSilenceTrimmingSilenceIsStoredAsNoSpeech) {
    launch();
    delegate_->settingsStore().setSilenceTrimming(false);
    // The notice stays for 2 s only: every state the indicator takes is kept, so that a
    // slow machine cannot miss it between two looks.
    auto messages = std::make_shared<std::vector<std::string>>();
    delegate_->indicator().onStateChange = [messages](const IndicatorState& state) {
        messages->push_back(state.message);
    };
    openTarget();
    holdAndSpeak(silenceWav(1.0));
    ASSERT_TRUE(waitForEntries(1));
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return std::ranges::find(*messages, "No speech detected") != messages->end(); }, 30, pump))
        << fmt::format("the indicator showed \"{}\"", fmt::join(*messages, "\", \""));
    EXPECT_EQ(delegate_->store().recordings[0].transcription, "");
    EXPECT_TRUE(delegate_->store().recordings[0].hasAudio);
    EXPECT_EQ(target_->text(), "");
    EXPECT_EQ(delegate_->settingsStore().totalRecordings(), 0);
}

TEST_F(DictationEndToEnd, AChunkIsTranscribedBeforeTheRelease) {
    launch();
    openTarget();
    LogCapture log;
    // Five seconds of speech, a 1.5 s pause, more speech: the chunker cuts at the pause.
    auto first = testing::synthesizeSpeech("the meeting is at three thirty pm and we will talk about the plan for "
                                           "next week with everyone");
    auto second = testing::synthesizeSpeech("see you there");
    ASSERT_FALSE(first.empty());
    while (first.size() < 5 * 16000) first.insert(first.end(), first.begin(), first.begin() + 16000);
    std::vector<float> all = first;
    all.resize(all.size() + 24000, 0.0f);
    all.insert(all.end(), second.begin(), second.end());
    all.resize(all.size() + 4800, 0.0f);
    auto wav = dir_ / "paused.wav";
    testing::writeWav16(wav, all, 16000, 1);
    key(true);
    pumpFor(0.4);
    play(wav);
    pumpFor(0.5);
    bool chunkBeforeRelease = log.contains("Transcribed ");
    key(false);
    ASSERT_TRUE(waitForEntries(1));
    EXPECT_TRUE(chunkBeforeRelease) << log.text();
}

TEST_F(DictationEndToEnd, APressWhileTranscribingStartsNothingAndTheFirstTextIsPastedOnce) {
    launch();
    openTarget();
    ASSERT_TRUE(gate_);
    gate_->hold();
    int before = gate_->started();
    holdAndSpeak(speechWav(kSpoken));
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return gate_->started() > before; }, 20, pump));
    EXPECT_TRUE(flow_->isTranscribing());
    // A second held press starts nothing; its release sets the indicator idle.
    key(true);
    pumpFor(0.5);
    EXPECT_FALSE(delegate_->recorder().isRecording());
    key(false);
    // The release reaches the application through the X server and the hook's thread:
    // waited for, not a fixed pause, which a busy machine can outlast.
    EXPECT_TRUE(PasteTarget::waitUntil(
        [&] { return delegate_->indicator().currentState().kind == IndicatorState::Kind::idle; }, 5, pump))
        << int(delegate_->indicator().currentState().kind);
    EXPECT_TRUE(flow_->isTranscribing());
    gate_->release();
    expectOneDeliveredDictation();
}

TEST_F(DictationEndToEnd, WithoutASoundServerThePressFailsAndWorksOnceTheServerRuns) {
    pulse_.reset();
    setenv("PULSE_SERVER", "unix:/nonexistent", 1);
    launch();
    openTarget();
    key(true);
    // The press names the problem as the tray menu does.
    EXPECT_TRUE(PasteTarget::waitUntil(
        [&] { return delegate_->indicator().currentState().message == "No sound server \u2014 see docs"; }, 10, pump))
        << delegate_->indicator().currentState().message;
    pumpFor(0.5);  // held: the release is a stop, not a toggle
    key(false);
    pumpFor(0.5);
    EXPECT_TRUE(delegate_->store().recordings.empty());
    EXPECT_EQ(target_->text(), "");

    std::string whyNot;
    pulse_ = testing::PulseSession::start(whyNot);
    ASSERT_TRUE(pulse_) << whyNot;
    pulse_->pactl({"set-default-source", "vmic"});
    pumpFor(2.5);  // the error goes back to idle
    holdAndSpeak(speechWav(kSpoken));

    expectOneDeliveredDictation();
    unsetenv("PULSE_SERVER");
}

TEST_F(DictationEndToEnd, ContactsJoinAfterTheFirstDictationAndANameCorrectedInTheFieldIsLearned) {
    const std::string spoken = "please send the report to john tomorrow";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", spoken, (data_ / "Models" / "tiny").string()}), 0);
    // The address book beside the data directory (the data home's contacts folder).
    dir_.write("contacts/people.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nguyen;Lan;;;\r\nX-PHONETIC-LAST-NAME:Win\r\nEND:VCARD\r\n");
    launch();
    openTarget();
    const std::string corrected = dictateANameToCorrect(spoken);
    ASSERT_FALSE(corrected.empty());
    // The dictation that produced text started the one-time import of the contact names.
    EXPECT_TRUE(PasteTarget::waitUntil(
        [&] {
            const auto& words = delegate_->textProcessor()->customWords();
            auto it = words.find("lan win");
            return it != words.end() && it->second == "Lan Nguyen";
        },
        10, pump));

    pasteOverTheField(corrected);
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return target_->text().value_or("").find("Jon") != std::string::npos; },
                                       10, pump))
        << "the field holds \"" << target_->text().value_or("") << "\"";

    LogCapture log;
    const fs::path customWords = data_ / "Config" / "custom_words.json";
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return log.contains("CorrectionTracker: persisted \"john\" → \"Jon\" to custom_words.json"); }, 15, pump))
        << log.text();
    EXPECT_TRUE(log.contains("CorrectionTracker: detected proper noun \"Jon\"")) << log.text();
    auto words = nlohmann::json::parse(testing::slurp(customWords));
    EXPECT_EQ(words.value("john", ""), "Jon") << words.dump();
    const auto& list = delegate_->settingsStore().customWords();
    EXPECT_NE(std::find(list.begin(), list.end(), CustomWord{"john", "Jon"}), list.end());
}

// A damaged custom-word file is kept aside at start-up, a word the user then adds on
// the Dictionary page starts a new file, and a correction learned from the field
// afterwards joins that word: neither the damaged copy nor the added word is lost.
TEST_F(DictationEndToEnd, ADamagedWordFileAndAnAddedWordSurviveALearnedCorrection) {
    const std::string spoken = "please send the report to john tomorrow";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", spoken, (data_ / "Models" / "tiny").string()}), 0);
    const fs::path customWords = data_ / "Config" / "custom_words.json";
    const fs::path keptCopy = customWords.string() + ".corrupt";
    const std::string damaged = R"({"teh": "the", "vocalet": "Vocalet",})";
    dir_.write("data/Config/custom_words.json", damaged);
    LogCapture log;
    launch();
    EXPECT_TRUE(log.contains("SettingsStore: kept the damaged " + customWords.string() + " as " + keptCopy.string()))
        << log.text();
    EXPECT_EQ(testing::slurp(keptCopy), damaged);

    DictionaryPageModel page(delegate_->settingsStore());
    page.addReplacement();
    page.setHeardForm(0, "cube");
    page.setReplacement(0, "kube");
    page.submit();

    openTarget();
    const std::string corrected = dictateANameToCorrect(spoken);
    ASSERT_FALSE(corrected.empty());
    pasteOverTheField(corrected);
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return log.contains("CorrectionTracker: persisted \"john\" → \"Jon\" to custom_words.json"); }, 20,
        pump))
        << log.text();
    auto words = nlohmann::json::parse(testing::slurp(customWords));
    const auto onDisk = words.get<std::map<std::string, std::string>>();
    EXPECT_EQ(onDisk, (std::map<std::string, std::string>{{"cube", "kube"}, {"john", "Jon"}})) << words.dump();
    EXPECT_EQ(testing::slurp(keptCopy), damaged);
}

// A custom word's value is a known name; dictated before "and", the name is pasted
// with the "and" after it.
TEST_F(DictationEndToEnd, ANameFromTheCustomWordsKeepsTheWordAfterIt) {
    const std::string spoken = "I met Christopher and John";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", spoken, (data_ / "Models" / "tiny").string()}), 0);
    dir_.write("data/Config/custom_words.json", R"({"kristopher": "Christopher"})");
    launch();
    openTarget();
    holdAndSpeak(speechWav(spoken));
    EXPECT_TRUE(waitForText("I met Christopher and John.")) << "the field holds \"" << target_->text().value_or("")
                                                            << "\"";
}

// A program named like an editor: the capture at key-down classifies the focused
// field as an editor's, and the text is formatted as code.
TEST_F(DictationEndToEnd, InAnEditorTheTextIsFormattedAsCode) {
    const fs::path editor = dir_ / "bin" / "code";
    fs::create_directories(editor.parent_path());
    fs::copy_file(VOCALET_PASTE_TARGET, editor);
    fs::permissions(editor, fs::perms::owner_all);
    launch();
    LogCapture log;
    openTarget(editor.string());
    holdAndSpeak(speechWav(kSpoken));
    ASSERT_TRUE(waitForEntries(1));
    EXPECT_TRUE(log.contains("Recording: context=code sub=ide-other app=code")) << log.text();
    EXPECT_EQ(delegate_->store().recordings[0].context, "code");
    EXPECT_EQ(delegate_->store().recordings[0].transcription, kCodeExpected);
    EXPECT_TRUE(waitForText(kCodeExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
}

// A word shown in the front window is pasted in the window's own spelling: the
// window's vocabulary is walked when it comes to the front and handed to the text
// pipeline at key-down (here with the screen vocabulary switched on for prose).
TEST_F(DictationEndToEnd, AWordOfTheFrontWindowIsPastedAsShown) {
    const std::string spoken = "ask zorblax about the plan";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", spoken, (data_ / "Models" / "tiny").string()}), 0);
    // The bundled rules, with the screen vocabulary on for prose.
    const fs::path resources = dir_ / "resources";
    fs::copy(fs::path(VOCALET_SOURCE_DIR) / "resources", resources, fs::copy_options::recursive);
    const fs::path rulesFile = resources / "DefaultConfig" / "context_rules.json";
    auto rules = nlohmann::json::parse(testing::slurp(rulesFile));
    rules["prose"]["dynamicVocabEnabled"] = true;
    fs::remove(rulesFile);
    std::ofstream(rulesFile) << rules.dump();
    PathSet p = paths();
    p.resourcesDirectory = resources;
    overridePathsForTesting(p);

    launch();
    openTarget(VOCALET_PASTE_TARGET, "Ask ZorbLax");
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return delegate_->dynamicVocabulary("paste_target") != nullptr; }, 15,
                                       pump))
        << "the front window's vocabulary was never cached";
    auto vocabulary = delegate_->dynamicVocabulary("paste_target");
    EXPECT_TRUE(vocabulary->identifiers.count("ZorbLax"));
    LogCapture log;
    holdAndSpeak(speechWav(spoken));
    EXPECT_TRUE(waitForText("Ask ZorbLax about the plan.")) << "the field holds \"" << target_->text().value_or("")
                                                            << "\"";
    EXPECT_TRUE(log.contains("Recording: dynamic vocab injected")) << log.text();
}

// The start of capture loses nothing: a marker tone played as the key goes down is
// in the first 150 ms of the stored audio. The tone starts as soon as the key-down
// has started the recorder: a playback that begins while the capture stream is
// still being set up can stall the sound server's null-sink monitor for the rest
// of that stream, a fault of the test's loopback, not of a microphone.
TEST_F(DictationEndToEnd, AToneFromTheKeyDownIsAtTheStartOfTheStoredAudio) {
    launch();
    openTarget();
    constexpr double kToneHz = 1000;
    std::vector<float> all = testing::sineTone(kToneHz, 0.4, 0.2, 16000);
    auto speech = testing::synthesizeSpeech(kSpoken);
    ASSERT_FALSE(speech.empty());
    all.insert(all.end(), speech.begin(), speech.end());
    all.resize(all.size() + 4800, 0.0f);
    auto wav = dir_ / "marked.wav";
    testing::writeWav16(wav, all, 16000, 1);
    key(true);
    // The tone plays once the capture stream delivers its first block, not merely once
    // the recording is asked for.
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return delegate_->recorder().isRecording() && delegate_->recorder().recordedSampleCount() > 0; }, 5,
        pump));
    play(wav);
    key(false);
    ASSERT_TRUE(waitForEntries(1)) << delegate_->indicator().currentState().message;
    auto& store = delegate_->store();
    ASSERT_EQ(store.recordings.size(), 1u);
    auto audio = store.loadAudio(store.recordings[0].id);
    ASSERT_TRUE(audio);
    // 20 ms windows, 10 ms apart: the tone begins within the 300 ms of silence that
    // trimming keeps before the first sound, plus two steps (how long the player takes
    // to start after the first block depends on the machine's load), and is not a
    // remnant (a capture that starts 250 ms late keeps 20 ms of it). The loopback's
    // monitor misses about the first 90 ms of a playback that starts while a capture
    // stream already runs, so the test cannot ask for the whole 200 ms.
    constexpr size_t kWindow = 320, kStep = 160, kWithin = 4800 + 2 * kStep;
    auto isTone = [&](size_t at, std::string* seen) {
        std::vector<float> window(audio->begin() + std::ptrdiff_t(at), audio->begin() + std::ptrdiff_t(at + kWindow));
        double level = testing::rms(window);
        double hz = testing::zeroCrossingFrequency(window, 16000);
        if (seen) *seen += fmt::format(" {}ms: rms {:.3f} {:.0f} Hz;", at / 16, level, hz);
        return level > 0.05 && std::abs(hz - kToneHz) < 100;
    };
    std::string seen;
    std::optional<size_t> onset;
    for (size_t at = 0; at <= kWithin && at + kWindow <= audio->size() && !onset; at += kStep)
        if (isTone(at, &seen)) onset = at;
    ASSERT_TRUE(onset) << "the stored audio starts with" << seen;
    size_t last = *onset;
    while (last + kStep + kWindow <= audio->size() && isTone(last + kStep, nullptr)) last += kStep;
    EXPECT_GE(double(last + kWindow - *onset) / 16.0, 60.0) << "the tone from " << *onset / 16 << " ms lasts only to "
                                                            << (last + kWindow) / 16 << " ms";
}

// The paste reaches the X server as Control+V alone: the hotkey (Right Alt) is up
// before Control goes down, and no Alt key is held while V is pressed.
TEST_F(DictationEndToEnd, ThePasteIsControlVWithTheHotkeyReleased) {
    launch();
    openTarget();
    ServerKeyLog keys(desktop_->display->display());
    ASSERT_TRUE(keys.started()) << "the X server records no key events";
    holdAndSpeak(speechWav(kSpoken));
    expectOneDeliveredDictation();
    pumpFor(0.3);
    keys.stop();

    const int v = XKeysymToKeycode(display_, XK_v);
    std::set<int> controls, alts{kRightAltKeycode};
    for (KeySym sym : {XK_Control_L, XK_Control_R}) controls.insert(XKeysymToKeycode(display_, sym));
    for (KeySym sym : {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R, XK_ISO_Level3_Shift})
        if (int code = XKeysymToKeycode(display_, sym)) alts.insert(code);
    std::set<int> held;
    std::vector<std::set<int>> heldAtV;
    bool hotkeySeen = false;
    std::string sequence;
    for (const auto& e : keys.events()) {
        sequence += fmt::format(" {}{}", e.press ? "+" : "-", e.keycode);
        if (e.keycode == kRightAltKeycode) hotkeySeen = true;
        if (e.press) {
            if (e.keycode == v) heldAtV.push_back(held);
            held.insert(e.keycode);
        } else {
            held.erase(e.keycode);
        }
    }
    EXPECT_TRUE(hotkeySeen) << sequence;
    ASSERT_EQ(heldAtV.size(), 1u) << sequence;  // one paste
    bool control = false, alt = false;
    for (int code : heldAtV[0]) {
        control = control || controls.count(code);
        alt = alt || alts.count(code);
    }
    EXPECT_TRUE(control) << sequence;
    EXPECT_FALSE(alt) << sequence;
    EXPECT_EQ(heldAtV[0].size(), 1u) << sequence;  // Control and nothing else
    EXPECT_TRUE(held.empty()) << sequence;  // every key sent was let go
}

// With grammar correction on, the corrector mends the verb before the paste.
TEST_F(DictationEndToEnd, GrammarCorrectionMendsTheTextBeforeThePaste) {
    const std::string spoken = "she go to school";
    ASSERT_EQ(testing::runCommand({kMakeTinyModel, "--text", spoken, (data_ / "Models" / "tiny").string()}), 0);
    GECToRFolderOptions grammar;
    grammar.tags = {{"go", "$TRANSFORM_VERB_VB_VBZ"}};
    writeGECToRFolder(data_ / "GECToR", grammar);
    grammarDimensions_ = GECToRDimensions::tiny();
    launch();
    delegate_->settingsStore().setGrammarCorrection(true);
    openTarget();
    holdAndSpeak(speechWav(spoken));
    const std::string expected = "She goes to school.";
    ASSERT_TRUE(waitForText(expected)) << "the field holds \"" << target_->text().value_or("") << "\"";
    ASSERT_TRUE(waitForEntries(1));
    pumpFor(0.3);
    EXPECT_EQ(target_->text(), expected);
    EXPECT_EQ(delegate_->store().recordings[0].transcription, expected);
}

}  // namespace
}  // namespace vocalet

namespace vocalet {
namespace {

// A key typed while the hotkey is held reaches the focused field at once (the
// hotkey's press does not keep the keyboard), and the dictation still works.
TEST_F(DictationEndToEnd, AKeyTypedDuringAHoldReachesTheFocusedField) {
    launch();
    openTarget();
    key(true);
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return delegate_->recorder().isRecording(); }, 5, pump));
    type(XK_x);
    EXPECT_TRUE(waitForText("x", 5)) << "the field holds \"" << target_->text().value_or("") << "\"";
    play(speechWav(kSpoken));
    key(false);
    EXPECT_TRUE(waitForText("x " + kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
    ASSERT_TRUE(waitForEntries(1));
    EXPECT_EQ(delegate_->store().recordings[0].transcription, kExpected);
}

// With a Control key as the hotkey, the paste's own Control key is the other one:
// the text is pasted, and the next press records again.
class ControlHotkey : public DictationEndToEnd {
public:
    void dictateTwice(int storedKeyCode, KeySym hotkey) {
        defaults_->setInt("hotkeyKeyCode", storedKeyCode);
        hotkeyKeycode_ = XKeysymToKeycode(display_, hotkey);
        ASSERT_NE(hotkeyKeycode_, 0);
        launch();
        openTarget();
        holdAndSpeak(speechWav(kSpoken));
        ASSERT_TRUE(waitForText(kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
        ASSERT_TRUE(waitForEntries(1));
        pumpFor(0.5);
        holdAndSpeak(speechWav(kSpoken));
        const std::string twice = kExpected + " " + kExpected;
        EXPECT_TRUE(waitForText(twice)) << "the field holds \"" << target_->text().value_or("") << "\"";
        ASSERT_TRUE(waitForEntries(2));
        EXPECT_EQ(delegate_->store().recordings.size(), 2u);
        EXPECT_FALSE(flow_->isToggleRecording());
    }
};

TEST_F(ControlHotkey, LeftControlPastesAndTheNextPressRecords) { dictateTwice(59, XK_Control_L); }
TEST_F(ControlHotkey, RightControlPastesAndTheNextPressRecords) { dictateTwice(62, XK_Control_R); }

// The accessibility walk of the front window, run again and again on the real
// registry until the test lets it end: the start-up vocabulary pass lasts as long
// as the test needs to press the hotkey during it.
class LingeringWalker final : public VocabularyWalker {
public:
    explicit LingeringWalker(std::shared_ptr<VocabularyWalker> walker) : walker_(std::move(walker)) {}
    void loadKnownWords(const fs::path& folder) override { walker_->loadKnownWords(folder); }
    std::optional<DynamicVocabulary> buildDynamicVocabulary(pid_t pid, const std::string& bundle) override {
        std::optional<DynamicVocabulary> built;
        walking_ = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            built = walker_->buildDynamicVocabulary(pid, bundle);
            ++walks_;
        } while (!released_ && std::chrono::steady_clock::now() < until);
        walking_ = false;
        return built;
    }
    bool walking() const { return walking_; }
    int walks() const { return walks_; }
    void release() { released_ = true; }

private:
    std::shared_ptr<VocabularyWalker> walker_;
    std::atomic<bool> walking_{false};
    std::atomic<bool> released_{false};
    std::atomic<int> walks_{0};
};

// A press while the start-up vocabulary pass walks the front window is handled at
// once: the pass runs beside the main thread, which starts the recording (and reads
// the focused field for it) while the walk goes on. The time from the press to the
// recording's start is printed, beside that of a press after the pass.
TEST_F(DictationEndToEnd, AKeyDownDuringTheStartUpVocabularyPassIsHandledWhileThePassRuns) {
    if (!desktop_->bus) GTEST_SKIP() << "no accessibility bus: " << desktop_->busWhyNot;
    std::shared_ptr<LingeringWalker> walker;
    adjustServices_ = [&](AppServices& services) {
        walker = std::make_shared<LingeringWalker>(services.vocabularyWalker);
        services.vocabularyWalker = walker;
    };
    openTarget(VOCALET_PASTE_TARGET, "Ask ZorbLax about the plan");
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    launch();
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return walker->walking() && walker->walks() >= 1; }, 20, pump))
        << "the start-up pass never walked the front window\n" << log.text();
    const double passAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // Presses the hotkey; the seconds until the recording started, or none.
    auto press = [&](size_t recordings) -> std::optional<double> {
        const auto pressed = std::chrono::steady_clock::now();
        key(true);
        if (!PasteTarget::waitUntil([&] { return log.count("Recording: context=") >= recordings; }, 10, pump))
            return std::nullopt;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
    };
    auto speakAndLetGo = [&] {
        play(speechWav(kSpoken));
        key(false);
    };

    const auto during = press(1);
    const bool stillWalking = walker->walking();
    const int walksBefore = walker->walks();
    ASSERT_TRUE(during) << log.text();
    EXPECT_TRUE(stillWalking) << "the press was handled only after the pass";
    speakAndLetGo();
    ASSERT_TRUE(waitForText(kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
    EXPECT_GT(walker->walks(), walksBefore) << "the pass went on during the dictation";

    walker->release();
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return !walker->walking(); }, 20, pump));
    ASSERT_TRUE(waitForEntries(1));
    pumpFor(0.5);
    const auto after = press(2);
    ASSERT_TRUE(after) << log.text();
    speakAndLetGo();
    ASSERT_TRUE(waitForEntries(2));
    std::cout << fmt::format("key-down to recording start: {:.1f} ms during the vocabulary pass ({} walks, the pass "
                             "began {:.2f} s after launch), {:.1f} ms after it\n",
                             *during * 1000.0, walker->walks(), passAt, *after * 1000.0);
}

// The first dictation a moment after the warm-up, with the accessibility switch
// off (the hotkey runs without it), keeps all of its audio.
TEST_F(DictationEndToEnd, AFirstDictationJustAfterTheWarmUpKeepsAllItsAudio) {
    auto permissions = makeSystemPermissions(nullptr);
    if (permissions->accessibilityEnabled().value_or(false)) permissions->setAccessibilityEnabled(false);
    openTarget();
    LogCapture log;
    launch();
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return log.contains("Model pre-warmed"); }, 30, pump));
    const auto warmed = std::chrono::steady_clock::now();
    auto wav = speechWav(kSpoken);
    const double spoken = double(testing::synthesizeSpeech(kSpoken).size()) / 16000.0;
    PasteTarget::waitUntil([&] { return std::chrono::steady_clock::now() - warmed > std::chrono::milliseconds(2500); },
                           5, pump);
    holdAndSpeak(wav);
    ASSERT_TRUE(waitForEntries(1));
    const Recording& entry = delegate_->store().recordings[0];
    EXPECT_GE(entry.audioDuration, 0.9 * spoken) << log.text();
    EXPECT_EQ(entry.transcription, kExpected);
    EXPECT_TRUE(waitForText(kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
}

// A front-window reading as slow as a walk over a large window's accessibility tree.
class SlowScreen final : public ScreenContextService {
public:
    SlowScreen(std::shared_ptr<Workspace> workspace, std::shared_ptr<Accessibility> accessibility, double seconds)
        : workspace_(workspace), context_(std::move(workspace), std::move(accessibility)), seconds_(seconds) {}
    TranscriptionEnvironment captureEnvironment() override { return prepareCapture()(); }
    std::function<TranscriptionEnvironment()> prepareCapture() override {
        auto front = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
        return [context = context_, front, seconds = seconds_]() mutable {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return context.captureEnvironment(front);
        };
    }

private:
    std::shared_ptr<Workspace> workspace_;
    ScreenContext context_;
    double seconds_;
};

void screenshot(const std::string& name) {
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QString::fromStdString((testing::screenshotDir() / ("e2e_" + name + ".png")).string()));
}

// Presses at several moments of the start-up's passes (the vocabulary pass two
// seconds in, the grammar download, the warm-up just done), with a front-window
// reading that takes 0.8 s: each recording is as long as its hold, since the
// recorder runs from the key-down and the reading goes on beside it.
TEST_F(DictationEndToEnd, PressesDuringTheStartUpPassesRecordTheWholeHold) {
    adjustServices_ = [](AppServices& services) {
        DictationNeighbours neighbours;
        neighbours.screenContext = std::make_shared<SlowScreen>(services.workspace, services.accessibility, 0.8);
        services.makeDictation = makeDictationFlowFactory(neighbours);
    };
    openTarget();
    LogCapture log;
    launch();
    delegate_->settingsStore().setSilenceTrimming(false);
    std::string states;
    delegate_->indicator().onStateChange = [&](const IndicatorState& state) {
        states += fmt::format("{}:{} ", int(state.kind), state.message);
    };
    const auto ready = std::chrono::steady_clock::now();
    // The user speaks from the key-down on: a 1.5 s tone starts with the press, and the
    // key is let go just after it. (The loopback delivers samples only while something
    // plays, and misses about the first 90 ms of a playback.) The tone is played at a
    // low latency, as a microphone delivers it: buffered whole, as a short file is by
    // default, the first playback of the session sometimes reached no recorder at all.
    constexpr double kTone = 1.5;
    auto tone = dir_ / "hold.wav";
    testing::writeWav16(tone, testing::sineTone(440, 0.3, kTone, 16000), 16000, 1);
    const double offsets[] = {0.0, 0.7, 1.6, 2.6};
    std::string figures;
    for (size_t i = 0; i < std::size(offsets); ++i) {
        SCOPED_TRACE(fmt::format("press {} s after ready", offsets[i]));
        PasteTarget::waitUntil(
            [&] { return std::chrono::steady_clock::now() - ready >= std::chrono::duration<double>(offsets[i]); }, 10,
            pump);
        const auto down = std::chrono::steady_clock::now();
        key(true);
        std::atomic<bool> played{false};
        std::atomic<bool> playedWhole{false};
        std::thread player([&] {
            playedWhole = pulse_->play(tone, 100);
            played = true;
        });
        PasteTarget::waitUntil([&] { return played.load(); }, 20, pump);
        player.join();
        EXPECT_TRUE(playedWhole) << "paplay failed";
        pumpFor(0.2);
        key(false);
        const double hold = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count();
        ASSERT_TRUE(waitForEntries(i + 1)) << "states " << states << "\n" << log.text();
        const double recorded = delegate_->store().recordings[0].audioDuration;
        figures += fmt::format(" {:.1f}s: held {:.2f}s, recorded {:.2f}s;", offsets[i], hold, recorded);
        // All of the tone is there, and nothing from before the press. (The loopback
        // hands a playback on 1.1–1.3 s after paplay starts, so a recorder that waited
        // for the 0.8 s reading would pass here too: the order itself is held by
        // DictationFlowStart.TheRecorderStartsBeforeTheScreenIsReadAndNothingSaidIsLost.)
        EXPECT_GE(recorded, kTone - 0.25) << figures << "\n" << log.text();
        EXPECT_LE(recorded, hold + 0.3) << figures;
    }
    EXPECT_GE(log.count("Recording: context="), std::size(offsets)) << log.text();
    std::cout << "hold and recording:" << figures << "\n";
}

// A dictation that ends while the tray menu is open (the menu holds the keyboard)
// is pasted once the menu has closed; the menu stays open meanwhile, even though the
// new history entry changes its recent list.
TEST_F(DictationEndToEnd, ADictationEndingWhileTheTrayMenuIsOpenIsPastedWhenItCloses) {
    std::shared_ptr<StatusTray> tray;
    adjustServices_ = [&](AppServices& services) { tray = std::dynamic_pointer_cast<StatusTray>(services.statusMenu); };
    launch();
    ASSERT_TRUE(tray);
    openTarget();
    ASSERT_TRUE(tray->menu());
    // The user holds the key, opens the tray menu while speaking, lets go of the key.
    key(true);
    pumpFor(0.4);
    tray->menu()->popup(QPoint(900, 60));
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return tray->isMenuOpen() && tray->menu()->isVisible(); }, 5, pump));
    play(speechWav(kSpoken));
    key(false);
    ASSERT_TRUE(waitForEntries(1));
    pumpFor(1.0);
    screenshot("menu_open_after_dictation");
    EXPECT_TRUE(tray->menu()->isVisible()) << "the new entry closed the menu";
    EXPECT_EQ(target_->text().value_or(""), "") << "pasted into the open menu";
    bool listed = false;
    for (QAction* action : tray->menu()->actions()) listed = listed || action->text().toStdString() == kExpected;
    EXPECT_TRUE(listed) << "the open menu does not list the new transcript";

    type(XK_Escape);  // the user closes the menu
    ASSERT_TRUE(waitForText(kExpected)) << "the field holds \"" << target_->text().value_or("") << "\"";
    pumpFor(0.5);
    EXPECT_EQ(target_->text(), kExpected);  // once
    screenshot("menu_closed_pasted");
}

// The same on a StatusNotifierItem panel (KDE Plasma, GNOME's AppIndicator extension),
// played by the stand-in watcher: the panel draws the menu over DBusMenu and the QMenu
// is never shown, so only the panel's "opened" and "closed" tell that the menu holds
// the keyboard. The AboutToShow the panel sends when it first reads the menu holds
// nothing; a panel that dies with the menu open sends no "closed", and the paste goes
// ahead once it has gone.
TEST_F(DictationEndToEnd, ADictationEndingWhileAStatusNotifierPanelShowsTheMenuIsPastedWhenItCloses) {
    if (!desktop_->bus) GTEST_SKIP() << "no session bus: " << desktop_->busWhyNot;
    const std::string out = (dir_ / "panel.txt").string();
    auto panel = std::make_unique<testing::ChildProcess>(std::vector<std::string>{VOCALET_SNI_WATCHER, out});
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return testing::slurp(out).find("ready") != std::string::npos; }, 10, pump));
    auto command = [&](const std::string& line) { std::ofstream(out + ".cmd", std::ios::app) << line << "\n"; };
    auto count = [&](const std::string& line) {
        const std::string text = testing::slurp(out);
        size_t n = 0;
        for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
        return n;
    };
    std::shared_ptr<StatusTray> tray;
    adjustServices_ = [&](AppServices& services) { tray = std::dynamic_pointer_cast<StatusTray>(services.statusMenu); };
    launch();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return count("attached") == 1; }, 20, pump)) << testing::slurp(out);

    struct Case {
        const char* name;
        bool panelDies;  // else the panel closes the menu
    };
    const Case cases[] = {{"the panel closes the menu", false}, {"the panel dies with the menu open", true}};
    size_t dictations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openTarget();
        EXPECT_FALSE(tray->isMenuOpen());
        // The user holds the key, opens the tray menu while speaking, lets go of the key.
        key(true);
        pumpFor(0.4);
        command("open");
        ASSERT_TRUE(PasteTarget::waitUntil([&] { return count("opened") == dictations + 1 && tray->isMenuOpen(); },
                                           10, pump));
        play(speechWav(kSpoken));
        key(false);
        ASSERT_TRUE(waitForEntries(++dictations));
        pumpFor(1.0);
        EXPECT_EQ(target_->text().value_or(""), "") << "pasted into the panel's menu";
        EXPECT_FALSE(tray->menu()->isVisible());
        screenshot(c.panelDies ? "sni_menu_open_panel_dies" : "sni_menu_open_after_dictation");
        if (c.panelDies) {
            ::kill(panel->pid(), SIGKILL);
        } else {
            command("close");
        }
        ASSERT_TRUE(waitForText(kExpected, 10)) << "the field holds \"" << target_->text().value_or("") << "\"";
        pumpFor(0.5);
        EXPECT_EQ(target_->text(), kExpected);  // once
    }
    screenshot("sni_menu_closed_pasted");
}

}  // namespace
}  // namespace vocalet
