#pragma once
// One dictation from the push-to-talk key to pasted text. Holding the key (or an
// assigned device button) records until it is let go; a quick press starts a
// recording that the next press stops. While the user speaks, the chunks cut at
// pauses are already transcribed; after the stop the transcript passes the
// vocabulary, grammar, cloud and formatting passes, is pasted into the focused
// field, counted in the totals and added with its audio to the history.
//
// Main thread, except the two audio-thread hand-overs (samples to the chunker,
// chunks to the transcriber) and the background steps of the transcription task,
// which hop back to the main queue. The flow is held by a shared pointer; every
// callback it installs holds it weakly.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dictation_seam.h"
#include "app/dictation_services.h"
#include "app/settings_store.h"
#include "base/write_failure.h"
#include "base/main_queue.h"
#include "base/serial_queue.h"
#include "context/transcription_environment.h"
#include "text/context_rules.h"
#include "text/dynamic_vocabulary.h"
#include "text/transcription_context.h"

namespace vocalet {

class AudioRecorder;
class BackgroundPool;
class ChunkTranscriber;
class DeviceButtonManager;
class FloatingIndicator;
class HotkeyManager;
class ModelManager;
class PasteboardManager;
class RecordingStore;
class SecureStateStore;
class SilenceChunker;
class SoundEffects;
class TextProcessor;
class UserDefaults;

class DictationFlow final : public DictationHandler, public std::enable_shared_from_this<DictationFlow> {
public:
    // Timings of the press handling, in seconds.
    static constexpr double kHoldDelay = 0.3;         // a press held this long is a hold
    static constexpr double kPressDebounce = 0.3;     // key-downs this close to the last one are ignored
    static constexpr double kPasteDebounce = 0.2;     // key-downs this close to a paste are ignored
    static constexpr double kRewarmIdle = 180.0;      // idle time after which a start warms the model again
    static constexpr size_t kMaxVocabTerms = 30;      // screen terms sent to the cloud polish
    static constexpr double kFallbackPricePer1M = 0.5;
    // How long a recording start names the missing microphone and the one used instead.
    static constexpr double kMissingMicrophoneNoticeSeconds = 4.0;
    // How long the first recording from a Bluetooth microphone shows its tip.
    static constexpr double kBluetoothTipSeconds = 3.0;
    // The screen context is read beside the running recording; a reading that has not
    // answered this long after the key-down is given up (the dictation is prose).
    static constexpr double kContextWaitSeconds = 1.5;

    // The components the flow works with; the owner keeps them alive while the flow
    // lives. The pointers may be null: that part is then absent.
    struct Dependencies {
        MainQueue& queue;
        BackgroundPool& pool;
        UserDefaults& defaults;
        SettingsStore& settings;
        AudioRecorder& recorder;
        FloatingIndicator& indicator;
        ModelManager& modelManager;
        SilenceChunker& chunker;
        PasteboardManager& pasteboard;
        // The history; without one no entry is kept.
        RecordingStore* store = nullptr;
        // The owner's text processor; none until it is built. Modified in place at each start.
        std::optional<TextProcessor>& textProcessor;
        // The data directory (the grammar model is read from its GECToR folder).
        std::filesystem::path dataDirectory;
        HotkeyManager* hotkeyManager = nullptr;
        DeviceButtonManager* deviceButtons = nullptr;
        SoundEffects* sounds = nullptr;
        SecureStateStore* secureStore = nullptr;
        std::shared_ptr<GrammarService> grammar;
        std::shared_ptr<CloudRefinementService> cloud;
        std::shared_ptr<ScreenContextService> screenContext;
        std::shared_ptr<CorrectionService> corrections;
        // The cached screen vocabulary of an application (by its bundle identifier).
        std::function<std::shared_ptr<const DynamicVocabulary>(const std::string& bundleID)> dynamicVocabulary;
        // Adds the contact names to the name matching; started once per launch.
        std::function<void()> importContactNames;
        // Shows the new history entry in the status menu.
        std::function<void()> rebuildMenu;
        // Why recording cannot start, probed again now; none when nothing is found.
        std::function<std::optional<std::string>()> recordingProblem;
        // Why no speech model is loaded, when it is not merely still loading.
        std::function<std::optional<std::string>()> modelProblem;
        // Sends the usage event of a delivered dictation (words, model name, seconds);
        // by default the analytics client's, on `defaults`.
        std::function<void(int words, const std::string& model, double seconds)> trackTranscription;
    };

    static std::shared_ptr<DictationFlow> create(Dependencies dependencies);
    ~DictationFlow() override;
    DictationFlow(const DictationFlow&) = delete;
    DictationFlow& operator=(const DictationFlow&) = delete;

    // ---- Wiring, once at start-up

    // Closures for the key and button callbacks; they hold the flow weakly.
    std::function<void()> keyDownHandler();
    std::function<void()> keyUpHandler();
    // Device-button callbacks, the two settings subscriptions and a stored button.
    void setupInputMethod() override;
    // The recorder's audio-reset and level callbacks.
    void setupRecorderCallbacks() override;

    // ---- Presses

    void handleHotkeyDown() override;
    void handleHotkeyUp() override;
    void startRecording();
    void stopRecordingAndTranscribe();

    // ---- Input method and recorder reactions

    void deviceButtonAssigned(long long vendor, long long product, long long button, const std::string& productName);
    void listeningDeviceChanged(bool listening);
    void inputMethodChanged(const std::string& method);
    void handleAudioReset();
    void updateAudioLevel(float level);

    // ---- The end of a dictation

    // What the transcription task hands over.
    struct Delivery {
        std::string text;
        bool failed = false;
        int wordCount = 0;
        std::vector<float> samples;
        int fillerCount = 0;
        TranscriptionContext context = TranscriptionContext::prose;
        bool clearClipboard = false;
        bool soundEffects = false;
        std::optional<double> cloudCostUSD;
        std::optional<std::string> cloudProvider;
        std::optional<std::string> cloudModel;
    };
    void finishTranscription(Delivery delivery);
    // What a delivered dictation adds to the running totals.
    struct Totals {
        int words = 0;
        double seconds = 0;
        int fillers = 0;
    };
    // A delivered dictation's history entry, its audio saved (or being saved) under `id`.
    struct HistoryEntry {
        std::string id;
        bool hasAudio = false;
        std::string text;
        TranscriptionContext context{};
        double audioDuration = 0;
        std::optional<double> cloudCostUSD;
        std::optional<std::string> cloudProvider;
        std::optional<std::string> cloudModel;
        std::optional<Totals> totals;  // none for a dictation without text
        // Why its audio could not be saved (the entry then has none).
        std::optional<WriteFailure> audioFailure;
    };
    // Adds the history entry, then the totals: a process killed between the two
    // writes leaves the counter behind the history, never ahead of it. With a saver
    // (the store's, or the defaults') both are written on its worker, and the main
    // thread waits for no disk. A failed write of the audio, the index or the totals
    // is shown once, in the indicator (once the writes have ended).
    // While the history cannot be saved (it could not be read at start) the entry
    // is kept for this run only, the totals leave it out and the first such entry
    // says so in the indicator.
    void saveRecording(HistoryEntry entry);
    // "Could not save the recording — the disk is full" and the like.
    static std::string saveFailureMessage(const WriteFailure& failure);
    // Adds every delivered dictation's entry and totals not added yet, oldest first,
    // after waiting at most `bound` for the audio still being written (logged when
    // the wait runs out: those entries are added without audio, and their unfinished
    // files removed); then waits until the history's and the defaults' writes queued
    // so far are on the disk.
    void finishHistorySaves(std::chrono::milliseconds bound) override;
    // Delivered dictations whose entry is not in the history yet.
    size_t historySavesInFlight() const { return pendingHistory_.size(); }

    // The grammar setting and the rules of the dictation's field.
    struct GrammarSnapshot {
        bool grammarCorrection = false;
        ContextRules rules;
    };
    GrammarSnapshot grammarSnapshot(TranscriptionContext context) const;

    // What the cloud polish needs from the settings and the screen.
    struct CloudRequestSnapshot {
        std::string apiKey;
        std::string baseURL;
        std::string model;
        CloudProvider provider = CloudProvider::groq;
        std::vector<std::string> vocabTerms;
        std::string subContext;
        std::optional<std::string> appName;
        bool emojiEnabled = false;
    };
    CloudRequestSnapshot cloudRequestSnapshot(TranscriptionContext context) const;
    // Cost in US dollars of a call's token usage at the given prices (0.5 and 0.5
    // per million tokens when the model has no listed prices).
    static double refinementCost(std::optional<CloudModelPrices> prices, int promptTokens, int completionTokens);

    // Number of non-empty pieces of the text split at the space character.
    static int countWords(const std::string& text);

    // ---- State (read-only from outside)

    bool isToggleRecording() const { return isToggleRecording_; }
    bool holdMode() const { return holdMode_; }
    bool hasHoldTimer() const { return holdTimer_.has_value(); }
    double lastHotkeyTime() const { return lastHotkeyTime_; }
    double lastPasteTime() const { return lastPasteTime_; }
    bool isTranscribing() const { return isTranscribing_; }
    double lastInferenceTime() const { return lastInferenceTime_; }
    TranscriptionContext currentContext() const { return currentContext_; }
    const std::optional<TranscriptionEnvironment>& currentEnvironment() const { return currentEnvironment_; }
    const std::shared_ptr<ChunkTranscriber>& chunkTranscriber() const { return chunkTranscriber_; }
    bool hasLoadedContacts() const { return hasLoadedContacts_; }
    // The screen context of the running recording is still being read.
    bool contextPending() const { return contextPending_; }

private:
    struct Task;
    struct ChunkGate;
    struct PendingHistory;
    struct AudioWrites;
    void addPendingHistory(const std::shared_ptr<PendingHistory>& pending);
    void addTotals(const HistoryEntry& entry);
    // Waits for the history's and the defaults' queued writes.
    void finishSaves();
    void showSaveFailure(const WriteFailure& failure);
    explicit DictationFlow(Dependencies dependencies);

    std::weak_ptr<DictationFlow> weak() { return weak_from_this(); }
    void resetIndicatorAfter(double seconds);
    void armButton(long long vendor, long long product, long long button);
    void holdTimerFired();
    void rewarmModel(double idle);
    void injectDynamicVocabulary();
    // Starts reading the screen context beside the recording (or settles it at once).
    void beginContext();
    // The context is known (or given up): the vocabulary, the chunk transcriber and a
    // transcription that waited for it go ahead.
    void contextSettled(uint64_t generation, std::optional<TranscriptionEnvironment> environment, bool timedOut);
    void startTranscription(std::shared_ptr<Task> task);

    // The transcription task, one step per hop.
    void runTranscriptionTask(std::shared_ptr<Task> task);
    void vocabularyStep(std::shared_ptr<Task> task);
    void grammarStep(std::shared_ptr<Task> task);
    void cloudStep(std::shared_ptr<Task> task);
    void formattingStep(std::shared_ptr<Task> task);

    Dependencies d_;

    bool isToggleRecording_ = false;
    bool holdMode_ = false;
    std::optional<TimerHandle> holdTimer_;
    double lastHotkeyTime_ = 0;
    double lastPasteTime_ = 0;
    bool isTranscribing_ = false;
    double lastInferenceTime_ = 0;
    TranscriptionContext currentContext_ = TranscriptionContext::prose;
    std::optional<TranscriptionEnvironment> currentEnvironment_;
    std::shared_ptr<ChunkTranscriber> chunkTranscriber_;
    bool hasLoadedContacts_ = false;
    bool contextPending_ = false;
    bool startFailed_ = false;  // the last accepted press could not start a recording
    bool pressIgnored_ = false;  // the key is down for a press that was ignored
    bool startNoticeShown_ = false;  // the last start showed a notice of its own
    uint64_t contextGeneration_ = 0;
    uint64_t settledGeneration_ = 0;
    TimerHandle contextTimer_;
    std::shared_ptr<ChunkGate> chunkGate_;
    std::shared_ptr<Task> waitingForContext_;  // stopped before its context was known
    std::unique_ptr<SerialQueue> contextQueue_;
    std::vector<SettingsStore::Subscription> cancellables_;
    // Delivered dictations waiting for their entry, oldest first (main thread).
    std::vector<std::shared_ptr<PendingHistory>> pendingHistory_;
    std::shared_ptr<AudioWrites> audioWrites_;
    bool historyUnsavedShown_ = false;
};

// The components of later features that the flow calls; null = absent.
struct DictationNeighbours {
    std::shared_ptr<GrammarService> grammar;
    std::shared_ptr<CloudRefinementService> cloud;
    std::shared_ptr<ScreenContextService> screenContext;
    std::shared_ptr<CorrectionService> corrections;
};

// Builds the delegate's dictation flow from its components; the flow reaches the
// delegate's vocabulary cache, menu and contact import through the weakly held host.
DictationFactory makeDictationFlowFactory(DictationNeighbours neighbours = {});

}  // namespace vocalet
