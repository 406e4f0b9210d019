#include "app/dictation_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>

#include "app/app_components.h"
#include "app/audio_page_model.h"
#include "app/device_button_manager.h"
#include "app/floating_indicator.h"
#include "app/hotkey_manager.h"
#include "app/secure_state_store.h"
#include "services/service_hooks.h"
#include "app/sound_effects.h"
#include "base/background_pool.h"
#include "base/file_saver.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/user_defaults.h"
#include "history/recording_store.h"
#include "pipeline/audio_ducker.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/chunk_transcriber.h"
#include "pipeline/model_manager.h"
#include "pipeline/pasteboard_manager.h"
#include "pipeline/silence_chunker.h"
#include "runtime/speech_runtime.h"
#include "text/mention_detection.h"
#include "text/text_processor.h"

namespace vocalet {

namespace {

constexpr double kSampleRate = 16000.0;
constexpr const char* kFirstDictationKey = "hasCompletedFirstDictation";
constexpr const char* kHistoryUnsavedNotice = "History not saved this run \u2014 it could not be read at start";

// Rules with every switch off and both texts empty: the grammar snapshot without a
// text processor.
ContextRules allRulesOff() {
    ContextRules rules;
    rules.removeFillersEnabled = false;
    rules.expandContractionsEnabled = false;
    rules.techTermsEnabled = false;
    rules.modalFixesEnabled = false;
    rules.capitalization.clear();
    rules.trailingPeriod.clear();
    rules.grammarEnabled = false;
    rules.dynamicVocabEnabled = false;
    rules.pathAssemblyEnabled = false;
    rules.mentionDetectionEnabled = false;
    return rules;
}

double durationOf(const std::vector<float>& samples) { return double(samples.size()) / kSampleRate; }

}  // namespace

// The values one transcription task carries from the stop to the hand-off.
struct DictationFlow::Task {
    std::vector<float> samples;
    std::shared_ptr<ChunkTranscriber> transcriber;
    std::vector<float> tail;
    TranscriptionContext context = TranscriptionContext::prose;
    bool clearClipboard = false;
    bool soundEffects = false;

    std::string text;
    std::string rawText;
    int fillerCount = 0;
    bool failed = false;
    int wordCount = 0;
    std::optional<double> cloudCostUSD;
    std::optional<std::string> cloudProvider;
    std::optional<std::string> cloudModel;
};

// A delivered dictation until its history entry is added.
struct DictationFlow::PendingHistory {
    HistoryEntry entry;  // main thread
    // The history's clear count at the delivery: a clearing since then removed it.
    uint64_t clears = 0;  // main thread
    // Where its audio write is, under AudioWrites::mutex; a write given up at quit
    // before it started never starts, one under way is thrown away when it ends.
    enum class Audio { None, Queued, Writing, Done, GivenUp } audio = Audio::None;
    // The encoded file under its temporary name, once Done (main thread from then).
    RecordingAudioWriter::EncodedAudio encoded;
    bool added = false;  // main thread
};

// Where the pool tells the main thread that an audio write has ended.
struct DictationFlow::AudioWrites {
    std::mutex mutex;
    std::condition_variable done;
};

std::shared_ptr<DictationFlow> DictationFlow::create(Dependencies dependencies) {
    return std::shared_ptr<DictationFlow>(new DictationFlow(std::move(dependencies)));
}

DictationFlow::DictationFlow(Dependencies dependencies)
    : d_(std::move(dependencies)), audioWrites_(std::make_shared<AudioWrites>()) {
    lastInferenceTime_ = d_.queue.now();
}

DictationFlow::~DictationFlow() = default;

int DictationFlow::countWords(const std::string& text) {
    int count = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t next = text.find(' ', i);
        if (next == std::string::npos) next = text.size();
        if (next > i) ++count;
        i = next + 1;
    }
    return count;
}

void DictationFlow::resetIndicatorAfter(double seconds) { d_.indicator.resetToIdleAfter(seconds); }

// ---- Wiring

std::function<void()> DictationFlow::keyDownHandler() {
    return [w = weak()] {
        if (auto self = w.lock()) self->handleHotkeyDown();
    };
}

std::function<void()> DictationFlow::keyUpHandler() {
    return [w = weak()] {
        if (auto self = w.lock()) self->handleHotkeyUp();
    };
}

void DictationFlow::setupInputMethod() {
    if (d_.deviceButtons) {
        d_.deviceButtons->onButtonDown = keyDownHandler();
        d_.deviceButtons->onButtonUp = keyUpHandler();
        d_.deviceButtons->onButtonAssigned = [w = weak()](long long vendor, long long product, long long button,
                                                          const std::string& name) {
            if (auto self = w.lock()) self->deviceButtonAssigned(vendor, product, button, name);
        };
    }
    // The store reports later writes only, never the value at subscription.
    cancellables_.push_back(d_.settings.observe([w = weak()](const std::string& member) {
        auto self = w.lock();
        if (!self || member != "isListeningDevice") return;
        self->listeningDeviceChanged(self->d_.settings.isListeningDevice());
    }));
    cancellables_.push_back(d_.settings.observe([w = weak()](const std::string& member) {
        auto self = w.lock();
        if (!self || member != "inputMethod") return;
        self->inputMethodChanged(self->d_.settings.inputMethod());
    }));
    if (d_.settings.inputMethod() == "device" && d_.settings.deviceButtonNumber() >= 1) {
        if (d_.hotkeyManager) d_.hotkeyManager->stop();
        armButton(d_.settings.deviceVendorID(), d_.settings.deviceProductID(), d_.settings.deviceButtonNumber());
    }
}

void DictationFlow::armButton(long long vendor, long long product, long long button) {
    if (!d_.deviceButtons) return;
    d_.deviceButtons->stop();
    d_.deviceButtons->assignedVendorID = vendor;
    d_.deviceButtons->assignedProductID = product;
    d_.deviceButtons->assignedButton = button;
    d_.deviceButtons->isMonitoring = true;
    d_.deviceButtons->open();
}

void DictationFlow::listeningDeviceChanged(bool listening) {
    if (!d_.deviceButtons) return;
    if (listening) {
        d_.deviceButtons->stop();
        d_.deviceButtons->isAssigning = true;
        d_.deviceButtons->open();
    } else {
        d_.deviceButtons->stopAssigning();
    }
}

void DictationFlow::deviceButtonAssigned(long long vendor, long long product, long long button,
                                         const std::string& productName) {
    d_.settings.setDeviceVendorID(int(vendor));
    d_.settings.setDeviceProductID(int(product));
    d_.settings.setDeviceButtonNumber(int(button));
    d_.settings.setDeviceButtonName(productName + " \u2014 Button " + std::to_string(button));
    d_.settings.setIsListeningDevice(false);
    armButton(vendor, product, button);
    logRaw("Device button assigned: " + productName + " button " + std::to_string(button));
}

void DictationFlow::inputMethodChanged(const std::string& method) {
    if (method == "keyboard") {
        if (d_.deviceButtons) d_.deviceButtons->stopMonitoring();
        if (d_.hotkeyManager) (void)d_.hotkeyManager->start();
        logRaw("Input method: keyboard");
        return;
    }
    if (d_.hotkeyManager) d_.hotkeyManager->stop();
    if (d_.settings.deviceButtonNumber() > 0)
        armButton(d_.settings.deviceVendorID(), d_.settings.deviceProductID(), d_.settings.deviceButtonNumber());
    logRaw("Input method: device");
}

void DictationFlow::setupRecorderCallbacks() {
    d_.recorder.onAudioReset = [w = weak()] {
        if (auto self = w.lock()) self->handleAudioReset();
    };
    d_.recorder.onAudioLevel = [w = weak()](float level) {
        if (auto self = w.lock()) self->updateAudioLevel(level);
    };
}

void DictationFlow::handleAudioReset() {
    isTranscribing_ = false;
    d_.indicator.setState(FloatingIndicator::State::error("Audio reset \u2014 try again"));
    resetIndicatorAfter(2.0);
}

void DictationFlow::updateAudioLevel(float level) {
    if (d_.indicator.sandView()) d_.indicator.setAudioLevel(double(level));
}

// ---- Presses

void DictationFlow::handleHotkeyDown() {
    double now = d_.queue.now();
    // An ignored press is ignored whole: its release neither stops nor toggles.
    if (now - lastHotkeyTime_ <= kPressDebounce || now - lastPasteTime_ <= kPasteDebounce) {
        pressIgnored_ = true;
        return;
    }
    pressIgnored_ = false;
    lastHotkeyTime_ = now;

    if (!isToggleRecording_) {
        startRecording();
        // The hint goes with presses that record: a press that cannot keeps its
        // reason in view, and the hint is saved for the first presses that work.
        int shown = d_.settings.triggerHelpShown();
        if (d_.recorder.isRecording() && !startNoticeShown_ && shown <= 2) {
            d_.indicator.showTooltip("Quick press = toggle | Hold = push-to-talk", 3.0);
            d_.settings.setTriggerHelpShown(shown + 1);
        }
    }
    // The previous item, if any, is let go without being cancelled.
    holdTimer_ = d_.queue.postAfter(kHoldDelay, [w = weak()] {
        if (auto self = w.lock()) self->holdTimerFired();
    });
}

void DictationFlow::holdTimerFired() { holdMode_ = true; }

void DictationFlow::handleHotkeyUp() {
    if (pressIgnored_) {
        pressIgnored_ = false;
        return;
    }
    if (holdTimer_) {
        holdTimer_->cancel();
        holdTimer_.reset();
    }
    if (startFailed_) {
        // The press could not start (no model, the recorder could not start): its
        // release neither stops nor toggles, and the reason shown stays.
        startFailed_ = false;
        holdMode_ = false;
        isToggleRecording_ = false;
        return;
    }
    if (holdMode_) {
        holdMode_ = false;
    } else if (!isToggleRecording_) {
        isToggleRecording_ = true;
        return;
    }
    isToggleRecording_ = false;
    if (!isTranscribing_) {
        stopRecordingAndTranscribe();
        return;
    }
    // A press made while the previous dictation is transcribed started nothing:
    // drop what the recorder holds and leave the running transcription alone.
    d_.recorder.discard();
    d_.recorder.onSamplesAvailable = nullptr;
    d_.indicator.resetToIdle();
}

// Chunks cut before the chunk transcriber exists (the screen context, which chooses
// its context, is still being read) wait here in order; the audio thread hands
// them in, the main thread opens the gate.
struct DictationFlow::ChunkGate {
    std::mutex mutex;
    std::vector<std::vector<float>> held;
    std::weak_ptr<ChunkTranscriber> target;
    bool open = false;

    void push(const std::vector<float>& chunk) {
        std::lock_guard lock(mutex);
        if (!open) {
            held.push_back(chunk);
            return;
        }
        if (auto t = target.lock()) t->enqueue(chunk);
    }
    void openTo(const std::shared_ptr<ChunkTranscriber>& transcriber) {
        std::lock_guard lock(mutex);
        target = transcriber;
        open = true;
        if (transcriber)
            for (const auto& chunk : held) transcriber->enqueue(chunk);
        held.clear();
    }
};

void DictationFlow::startRecording() {
    startFailed_ = false;
    startNoticeShown_ = false;
    if (isTranscribing_) return;
    if (!d_.modelManager.isModelLoaded()) {
        startFailed_ = true;
        auto problem = d_.modelProblem ? d_.modelProblem() : std::nullopt;
        d_.indicator.setState(FloatingIndicator::State::error(problem.value_or("Model still loading...")));
        resetIndicatorAfter(problem ? 3.0 : 1.5);
        return;
    }
    d_.chunker.reset();
    if (!d_.textProcessor) return;

    // The recorder starts first: what the user says from the key-down on is kept,
    // however long the screen context takes to read.
    const std::string microphone = d_.settings.selectedMicID();
    const bool microphoneMissing = d_.recorder.setInputDevice(microphone) == DeviceSelection::Result::notFound;
    ++contextGeneration_;
    contextPending_ = false;
    contextTimer_.cancel();
    waitingForContext_.reset();
    chunkTranscriber_.reset();
    if (!d_.settings.singlePassTranscription()) {
        chunkGate_ = std::make_shared<ChunkGate>();
        d_.chunker.setOnChunkReady([gate = chunkGate_](const std::vector<float>& chunk) { gate->push(chunk); });
    } else {
        chunkGate_.reset();
        d_.chunker.setOnChunkReady(nullptr);
    }
    d_.recorder.onSamplesAvailable = [w = weak()](const std::vector<float>& samples) {
        if (auto self = w.lock()) self->d_.chunker.append(samples);
    };

    if (auto message = d_.recorder.start()) {
        d_.recorder.onSamplesAvailable = nullptr;
        d_.chunker.setOnChunkReady(nullptr);
        chunkGate_.reset();
        // Whatever start-up found, the sound is probed again: a server stopped or a
        // microphone removed since is named as the menu names it.
        startFailed_ = true;
        auto problem = d_.recordingProblem ? d_.recordingProblem() : std::nullopt;
        d_.indicator.setState(FloatingIndicator::State::error(problem.value_or(*message)));
        if (d_.settings.soundEffects() && d_.sounds) d_.sounds->playErrorSound();
        resetIndicatorAfter(2.0);
        return;
    }
    // Lowered after the recorder runs: the ducker keeps the level to put back on a
    // worker of its own and lowers once it is kept, so the press waits for no disk.
    if (d_.settings.audioDucking()) AudioDucker::duck();
    if (d_.textProcessor) d_.textProcessor->setSpellingVariant(d_.settings.spellingVariant());

    bool tip = false;
    if (!d_.settings.hasShownBluetoothMicWarning() && d_.recorder.isBluetoothInput()) {
        d_.settings.setHasShownBluetoothMicWarning(true);
        tip = true;
    }
    double idle = d_.queue.now() - lastInferenceTime_;
    if (idle > kRewarmIdle && d_.modelManager.isModelLoaded()) rewarmModel(idle);

    beginContext();

    d_.indicator.setState(FloatingIndicator::State::recording());
    if (tip) {
        // A notice of its own 3 s: the recording keeps its look, and the trigger hint
        // waits for a later press instead of covering the tip at once.
        d_.indicator.showTooltip("Tip: Use built-in or wired mic for best accuracy", kBluetoothTipSeconds);
        startNoticeShown_ = true;
    }
    if (microphoneMissing) {
        // The input used before records (the default one at first), and the user is told.
        auto inUse = d_.recorder.inputInUse();
        d_.indicator.showTooltip(AudioPageModel::missingMicrophoneNotice(d_.settings.microphoneName(microphone),
                                                                         inUse ? std::optional(inUse->name)
                                                                               : std::nullopt),
                                 kMissingMicrophoneNoticeSeconds);
        startNoticeShown_ = true;
    }
    if (d_.settings.soundEffects() && d_.sounds) d_.sounds->playStartSound();
}

void DictationFlow::beginContext() {
    const uint64_t generation = contextGeneration_;
    if (!d_.settings.contextAwareFormatting()) {
        contextSettled(generation, std::nullopt, false);
        return;
    }
    if (!d_.screenContext) {
        contextSettled(generation, TranscriptionEnvironment{}, false);
        return;
    }
    // Read beside the recording, on a thread of its own (the pool may be busy with
    // the start-up's work); given up after kContextWaitSeconds.
    contextPending_ = true;
    auto reading = d_.screenContext->prepareCapture();
    if (!contextQueue_) contextQueue_ = std::make_unique<SerialQueue>("com.vocalet.app.screen-context");
    MainQueue* queue = &d_.queue;
    contextQueue_->async([w = weak(), reading = std::move(reading), queue, generation] {
        TranscriptionEnvironment environment = reading();
        queue->post([w, generation, environment = std::move(environment)]() mutable {
            if (auto self = w.lock()) self->contextSettled(generation, std::move(environment), false);
        });
    });
    contextTimer_ = d_.queue.postAfter(kContextWaitSeconds, [w = weak(), generation] {
        if (auto self = w.lock()) self->contextSettled(generation, std::nullopt, true);
    });
}

void DictationFlow::contextSettled(uint64_t generation, std::optional<TranscriptionEnvironment> environment,
                                   bool timedOut) {
    // An older recording's answer, or one that came after the time-out (or the reverse).
    if (generation != contextGeneration_ || generation == settledGeneration_) return;
    settledGeneration_ = generation;
    contextPending_ = false;
    contextTimer_.cancel();

    if (environment) {
        currentEnvironment_ = std::move(environment);
        currentContext_ = transcriptionContext(currentEnvironment_->subContext);
        logRaw("Recording: context=" + rawValue(currentContext_) + " sub=" + rawValue(currentEnvironment_->subContext) +
               " app=" + currentEnvironment_->appName);
    } else {
        if (timedOut)
            logRaw(fmt::format("Recording: the screen context did not answer within {}s — prose",
                               kContextWaitSeconds));
        currentContext_ = TranscriptionContext::prose;
        currentEnvironment_.reset();
    }
    injectDynamicVocabulary();

    if (chunkGate_ && d_.textProcessor) {
        chunkTranscriber_ = std::make_shared<ChunkTranscriber>(d_.modelManager, *d_.textProcessor, currentContext_,
                                                               d_.settings.removeFillers());
        chunkGate_->openTo(chunkTranscriber_);
    }
    if (auto task = std::move(waitingForContext_)) {
        waitingForContext_.reset();
        startTranscription(std::move(task));
    }
}

void DictationFlow::injectDynamicVocabulary() {
    std::shared_ptr<const DynamicVocabulary> vocabulary;
    if (d_.settings.contextAwareFormatting() && currentEnvironment_) {
        if (d_.dynamicVocabulary) vocabulary = d_.dynamicVocabulary(currentEnvironment_->appBundleID);
    } else {
        if (d_.textProcessor) {
            d_.textProcessor->setDynamicVocab(nullptr);
            d_.textProcessor->setCompiledDynamicVocab(nullptr);
        }
        return;
    }
    if (d_.textProcessor) {
        d_.textProcessor->setDynamicVocab(vocabulary);
        d_.textProcessor->setCompiledDynamicVocab(vocabulary ? vocabulary->compiled : nullptr);
    }
    if (!vocabulary) return;
    if (!vocabulary->people.empty() && d_.textProcessor)
        d_.textProcessor->phoneticMatcher().addNames(
            std::vector<std::string>(vocabulary->people.begin(), vocabulary->people.end()));
    size_t classified = vocabulary->filenames.size() + vocabulary->people.size() + vocabulary->identifiers.size();
    size_t tokens = vocabulary->compiled ? vocabulary->compiled->tokenMap.size() : 0;
    logRaw(fmt::format("Recording: dynamic vocab injected ({} classified, {} tokens, {} names)", classified, tokens,
                       vocabulary->people.size()));
}

void DictationFlow::rewarmModel(double idle) {
    d_.pool.submit([self = shared_from_this(), idle] {
        if (self->d_.modelManager.isModelLoaded()) {
            try {
                (void)self->d_.modelManager.transcribe(std::vector<float>(16000, 0.0f));
            } catch (const std::exception&) {
            }
        }
        logRaw(fmt::format("Key-down: re-warmed model after {}s idle", static_cast<long long>(idle)));
    });
}

// ---- Stop and the transcription task

void DictationFlow::stopRecordingAndTranscribe() {
    if (isTranscribing_) return;
    // Whether the output went down, not the setting now (it may have been turned off
    // during a toggle recording): nothing to put back, nothing done.
    AudioDucker::restore();
    auto samples = d_.recorder.stop(d_.settings.peakNormalization(), d_.settings.silenceTrimming());
    d_.recorder.onSamplesAvailable = nullptr;
    if (samples.empty()) {
        d_.indicator.setState(FloatingIndicator::State::error("Too short \u2014 hold longer"));
        resetIndicatorAfter(1.5);
        return;
    }
    isTranscribing_ = true;
    d_.indicator.setState(FloatingIndicator::State::transcribing());

    auto task = std::make_shared<Task>();
    task->samples = std::move(samples);
    task->clearClipboard = d_.settings.clearClipboard();
    task->soundEffects = d_.settings.soundEffects();
    task->tail = d_.chunker.flush();
    if (!task->tail.empty()) task->tail = AudioRecorder::trimTrailingSilence(task->tail, 4000, 0.001f);
    if (contextPending_) {
        // The screen context is still being read (at most until its time-out): the
        // transcription starts once the context is known.
        waitingForContext_ = std::move(task);
        return;
    }
    startTranscription(std::move(task));
}

void DictationFlow::startTranscription(std::shared_ptr<Task> task) {
    task->context = currentContext_;
    task->transcriber = chunkTranscriber_;
    runTranscriptionTask(std::move(task));
}

void DictationFlow::runTranscriptionTask(std::shared_ptr<Task> task) {
    d_.pool.submit([self = shared_from_this(), task] {
        if (task->transcriber) {
            std::optional<std::vector<float>> tail;
            if (!task->tail.empty()) tail = std::move(task->tail);
            auto result = task->transcriber->finish(std::move(tail));
            task->text = std::move(result.text);
            task->rawText = std::move(result.rawText);
            task->fillerCount = result.fillerCount;
        } else {
            try {
                task->text = self->d_.modelManager.transcribe(task->samples);
            } catch (const std::exception& e) {
                logRaw(std::string("Transcription error: ") + e.what());
                task->text.clear();
                task->failed = true;
            }
            task->rawText = task->text;
            task->fillerCount = 0;
        }
        runtime::clearBufferCache();
        self->d_.queue.post([w = std::weak_ptr<DictationFlow>(self), task] {
            if (auto flow = w.lock()) flow->vocabularyStep(task);
        });
    });
}

void DictationFlow::vocabularyStep(std::shared_ptr<Task> task) {
    if (!task->failed && !task->text.empty() && d_.textProcessor)
        task->text = d_.textProcessor->applyVocabulary(task->text, task->context);
    grammarStep(std::move(task));
}

DictationFlow::GrammarSnapshot DictationFlow::grammarSnapshot(TranscriptionContext context) const {
    GrammarSnapshot snapshot;
    snapshot.grammarCorrection = d_.settings.grammarCorrection();
    if (!d_.textProcessor)
        snapshot.rules = allRulesOff();
    else if (currentEnvironment_)
        snapshot.rules = d_.textProcessor->rulesForSubContext(currentEnvironment_->subContext);
    else
        snapshot.rules = d_.textProcessor->rulesForContext(context);
    return snapshot;
}

void DictationFlow::grammarStep(std::shared_ptr<Task> task) {
    GrammarSnapshot snapshot = grammarSnapshot(task->context);
    bool run = snapshot.grammarCorrection && (!d_.textProcessor || snapshot.rules.grammarEnabled) && !task->failed &&
               !task->text.empty();
    auto grammar = d_.grammar;
    if (!run || !grammar) {
        cloudStep(std::move(task));
        return;
    }
    std::filesystem::path folder = d_.dataDirectory / "GECToR";
    grammar->perform([grammar, folder, task, w = weak(), &queue = d_.queue] {
        if (!grammar->isLoaded()) {
            std::error_code ec;
            if (std::filesystem::exists(folder / "weights.safetensors", ec)) {
                try {
                    grammar->loadModel(folder);
                } catch (const std::exception& e) {
                    logRaw(std::string("GrammarCorrector: failed to load: ") + e.what());
                }
            }
        }
        if (grammar->isLoaded()) task->text = grammar->correct(task->text, task->context);
        queue.post([w, task] {
            if (auto self = w.lock()) self->cloudStep(task);
        });
    });
}

DictationFlow::CloudRequestSnapshot DictationFlow::cloudRequestSnapshot(TranscriptionContext context) const {
    CloudRequestSnapshot snapshot;
    snapshot.provider = cloudProviderOrGroq(d_.settings.cloudAIProvider());
    if (d_.secureStore) {
        auto it = d_.secureStore->state.find(cloudAIKeyName(snapshot.provider));
        if (it != d_.secureStore->state.end()) snapshot.apiKey = it->second;
    }
    snapshot.baseURL = d_.settings.effectiveBaseURL();
    snapshot.model = d_.settings.effectiveModel();
    if (currentEnvironment_ && d_.dynamicVocabulary) {
        if (auto vocabulary = d_.dynamicVocabulary(currentEnvironment_->appBundleID)) {
            for (const auto* set : {&vocabulary->people, &vocabulary->filenames, &vocabulary->identifiers})
                for (const auto& term : *set) {
                    if (snapshot.vocabTerms.size() >= kMaxVocabTerms) break;
                    snapshot.vocabTerms.push_back(term);
                }
        }
    }
    snapshot.subContext = currentEnvironment_ ? rawValue(currentEnvironment_->subContext) : rawValue(context);
    if (currentEnvironment_) snapshot.appName = currentEnvironment_->appName;
    snapshot.emojiEnabled = d_.settings.cloudAIEmoji();
    return snapshot;
}

double DictationFlow::refinementCost(std::optional<CloudModelPrices> prices, int promptTokens, int completionTokens) {
    double input = prices ? prices->inputPer1M : kFallbackPricePer1M;
    double output = prices ? prices->outputPer1M : kFallbackPricePer1M;
    return input * double(promptTokens) / 1'000'000.0 + output * double(completionTokens) / 1'000'000.0;
}

void DictationFlow::cloudStep(std::shared_ptr<Task> task) {
    if (!d_.settings.cloudAIEnabled() || task->failed || task->text.empty()) {
        formattingStep(std::move(task));
        return;
    }
    CloudRequestSnapshot snapshot = cloudRequestSnapshot(task->context);
    auto cloud = d_.cloud;
    if (snapshot.apiKey.empty() || snapshot.model.empty() || !cloud) {
        formattingStep(std::move(task));
        return;
    }
    CloudRefinementRequest request;
    request.text = task->text;
    request.rawText = task->rawText;
    request.context = task->context;
    request.subContext = snapshot.subContext;
    request.appName = snapshot.appName;
    request.vocabularyTerms = snapshot.vocabTerms;
    request.durationSeconds = durationOf(task->samples);
    request.emojiAllowed = snapshot.emojiEnabled && task->context != TranscriptionContext::code;
    request.apiKey = snapshot.apiKey;
    request.baseURL = snapshot.baseURL;
    request.model = snapshot.model;

    d_.pool.submit([cloud, request = std::move(request), provider = snapshot.provider, task, w = weak(),
                    &queue = d_.queue] {
        CloudRefinementOutcome outcome = cloud->refine(request);
        task->text = outcome.text;
        if (outcome.promptTokens > 0 || outcome.completionTokens > 0) {
            task->cloudCostUSD =
                refinementCost(cloud->prices(provider, request.model), outcome.promptTokens, outcome.completionTokens);
            task->cloudProvider = std::string(rawValue(provider));
            task->cloudModel = request.model;
        }
        queue.post([w, task, latency = outcome.latencyMs, error = outcome.error] {
            auto self = w.lock();
            if (!self) return;
            self->d_.settings.setCloudAILastLatencyMs(latency);
            self->d_.settings.setCloudAILastError(error);
            self->formattingStep(task);
        });
    });
}

void DictationFlow::formattingStep(std::shared_ptr<Task> task) {
    if (!task->failed && !task->text.empty() && d_.textProcessor)
        task->text = d_.textProcessor->applyFormatting(task->text, task->context);
    task->wordCount = countWords(task->text);

    Delivery delivery;
    delivery.text = std::move(task->text);
    delivery.failed = task->failed;
    delivery.wordCount = task->wordCount;
    delivery.samples = std::move(task->samples);
    delivery.fillerCount = task->fillerCount;
    delivery.context = task->context;
    delivery.clearClipboard = task->clearClipboard;
    delivery.soundEffects = task->soundEffects;
    delivery.cloudCostUSD = task->cloudCostUSD;
    delivery.cloudProvider = task->cloudProvider;
    delivery.cloudModel = task->cloudModel;
    finishTranscription(std::move(delivery));
}

// ---- Delivery, totals and history

void DictationFlow::finishTranscription(Delivery delivery) {
    lastInferenceTime_ = d_.queue.now();
    isTranscribing_ = false;
    isToggleRecording_ = false;
    chunkTranscriber_.reset();

    double duration = durationOf(delivery.samples);
    std::optional<Totals> totals;
    if (!delivery.text.empty()) {
        d_.indicator.setState(FloatingIndicator::State::done());
        std::string pasted = delivery.text;
        if (d_.settings.contextAwareFormatting() && currentEnvironment_) {
            std::shared_ptr<const DynamicVocabulary> vocabulary;
            if (d_.dynamicVocabulary) vocabulary = d_.dynamicVocabulary(currentEnvironment_->appBundleID);
            static const RulesMap kNoRules;
            const RulesMap& rules = d_.textProcessor ? d_.textProcessor->rules() : kNoRules;
            pasted = applyMentionDetection(delivery.text, currentEnvironment_->subContext, vocabulary.get(), rules);
        }
        d_.pasteboard.paste(pasted, delivery.clearClipboard);
        lastPasteTime_ = d_.queue.now();
        if (d_.corrections) d_.corrections->recordPaste(delivery.text);
        if (delivery.soundEffects && d_.sounds) d_.sounds->playDoneSound();
        if (!d_.defaults.boolValue(kFirstDictationKey)) {
            d_.defaults.setBool(kFirstDictationKey, true);
            d_.indicator.showTooltip("Your first dictation! \U0001F389", 4.0);
        }
        // The totals are written after the history entry (saveRecording).
        totals = Totals{delivery.wordCount, duration, delivery.fillerCount};

        std::string model = d_.modelManager.activeModelName();
        if (d_.trackTranscription)
            d_.trackTranscription(delivery.wordCount, model, duration);
        else
            trackTranscription(d_.defaults, Analytics::shared(), delivery.wordCount, model, duration);

        if (!hasLoadedContacts_) {
            hasLoadedContacts_ = true;
            if (d_.importContactNames) d_.queue.post(d_.importContactNames);
        }
    } else {
        d_.indicator.setState(FloatingIndicator::State::error(delivery.failed ? "Transcription error \u2014 try again"
                                                                              : "No speech detected"));
        resetIndicatorAfter(2.0);
    }

    auto pending = std::make_shared<PendingHistory>();
    // While the history cannot be saved, its audio would be a file that no entry
    // names after the quit: none is written.
    const bool historySaves = d_.store && !d_.store->indexUnreadable();
    pending->entry = HistoryEntry{
        .id = makeRecordingId(),
        .hasAudio = historySaves && !delivery.samples.empty(),
        .text = std::move(delivery.text),
        .context = delivery.context,
        .audioDuration = duration,
        .cloudCostUSD = delivery.cloudCostUSD,
        .cloudProvider = std::move(delivery.cloudProvider),
        .cloudModel = std::move(delivery.cloudModel),
        .totals = totals,
    };
    if (d_.store) pending->clears = d_.store->clearCount();
    // Until its entry is added, the dictation is remembered here: a quit before the
    // posted addition runs still adds it (finishHistorySaves).
    pendingHistory_.push_back(pending);
    auto addEntry = [w = weak(), pending] {
        if (auto self = w.lock()) self->addPendingHistory(pending);
    };
    if (d_.store && pending->entry.hasAudio) {
        // The audio is encoded on the pool, under a temporary name, while the main
        // thread hands the text over to the target application; the file gets its
        // name with the entry, here, unless the history was cleared meanwhile.
        pending->audio = PendingHistory::Audio::Queued;
        d_.pool.submit([writer = d_.store->audioWriter(), samples = std::move(delivery.samples),
                        id = pending->entry.id, pending, writes = audioWrites_, addEntry, &queue = d_.queue] {
            {
                std::lock_guard lock(writes->mutex);
                // Given up at quit before it started: the process is ending.
                if (pending->audio == PendingHistory::Audio::GivenUp) return;
                pending->audio = PendingHistory::Audio::Writing;
            }
            auto encoded = writer.encode(samples, id);
            bool givenUp = false;
            {
                std::lock_guard lock(writes->mutex);
                givenUp = pending->audio == PendingHistory::Audio::GivenUp;
                if (!givenUp) {
                    // The whole file gets its name here, off the main thread (a quit
                    // that gives up on it waits for this much); an entry the history
                    // is cleared before removes it again.
                    writer.commit(encoded);
                    pending->encoded = std::move(encoded);
                    pending->audio = PendingHistory::Audio::Done;
                }
            }
            if (givenUp) {
                // The quit added its entry without audio: the file goes.
                writer.discard(encoded);
                return;
            }
            writes->done.notify_all();
            queue.post(addEntry);
        });
    } else {
        d_.queue.post(addEntry);
    }
}

void DictationFlow::addPendingHistory(const std::shared_ptr<PendingHistory>& pending) {
    if (pending->added) return;
    pending->added = true;
    std::erase(pendingHistory_, pending);
    HistoryEntry& entry = pending->entry;
    const bool cleared = d_.store && d_.store->clearCount() != pending->clears;
    if (d_.store && pending->audio == PendingHistory::Audio::Done) {
        if (cleared)
            d_.store->audioWriter().discard(pending->encoded);
        else if (!pending->encoded.committed)
            entry.audioFailure = pending->encoded.failure;
        // The entry has audio only when the whole file is in place.
        entry.hasAudio = pending->encoded.committed;
    }
    if (cleared) {
        // Delivered before "Clear All History": it goes with the rest of the history
        // and stays in the totals, as the dictations cleared with it do.
        logRaw(std::string("History: a dictation delivered before the history was cleared is not added") +
               (pending->audio == PendingHistory::Audio::Done ? "; its audio was removed" : ""));
        addTotals(entry);
        d_.settings.announceChange();
        return;
    }
    saveRecording(std::move(entry));
}

void DictationFlow::finishHistorySaves(std::chrono::milliseconds bound) {
    if (pendingHistory_.empty()) {
        finishSaves();
        return;
    }
    using Audio = PendingHistory::Audio;
    const auto pendingAudio = [&] {
        return std::count_if(pendingHistory_.begin(), pendingHistory_.end(),
                             [](const auto& p) { return p->audio == Audio::Queued || p->audio == Audio::Writing; });
    };
    {
        std::unique_lock lock(audioWrites_->mutex);
        audioWrites_->done.wait_for(lock, bound, [&] { return pendingAudio() == 0; });
        if (const auto late = pendingAudio(); late > 0) {
            // A write not yet started never starts, and one under way gets no name:
            // its part is removed now (the writer removes whatever it writes after
            // this when it ends, and the next start anything left by a process that
            // ended first). Either way the entry names no audio.
            for (const auto& p : pendingHistory_) {
                if (p->audio != Audio::Queued && p->audio != Audio::Writing) continue;
                if (p->audio == Audio::Writing && d_.store) d_.store->audioWriter().discardUnfinished(p->entry.id);
                p->audio = Audio::GivenUp;
                p->entry.hasAudio = false;
            }
            logRaw(fmt::format("History: gave up after {} ms waiting for the audio of {} dictation{} at quit; "
                               "{} added without audio",
                               bound.count(), late, late == 1 ? "" : "s", late == 1 ? "its entry is" : "their entries are"));
        }
    }
    // Oldest first, so that the newest ends at the top of the history.
    const auto waiting = pendingHistory_;
    for (const auto& p : waiting) addPendingHistory(p);
    finishSaves();
}

void DictationFlow::finishSaves() {
    if (d_.store) d_.store->finishSaves();
    d_.defaults.finishSaves();
}

void DictationFlow::saveRecording(HistoryEntry entry) {
    std::optional<WriteFailure> failure = entry.audioFailure;
    bool counted = true;
    bool indexWritten = false;
    if (d_.store) {
        const bool unsaved = d_.store->indexUnreadable();
        d_.store->addSavedRecording(entry.id, entry.text, rawValue(entry.context), entry.hasAudio, entry.audioDuration,
                                    entry.cloudCostUSD, std::move(entry.cloudProvider), std::move(entry.cloudModel));
        if (unsaved) {
            // The entry lives in this run's list only: the totals, which follow the
            // saved history, leave it out, and the user is told once.
            counted = false;
            if (!historyUnsavedShown_) {
                historyUnsavedShown_ = true;
                d_.indicator.showTooltip(kHistoryUnsavedNotice, 5.0);
            }
        } else {
            indexWritten = true;
        }
    }
    const bool totalsWritten = counted && entry.totals;
    if (totalsWritten) addTotals(entry);
    // Where the two writes go: queued on a saver (the index first, then the totals,
    // so the order holds on the disk too), or made by now.
    FileSaver* saver = d_.store && d_.store->saver() ? d_.store->saver() : d_.defaults.saver();
    if (failure) {
        showSaveFailure(*failure);
    } else if (!saver) {
        if (indexWritten) failure = d_.store->lastIndexFailure();
        if (!failure && totalsWritten) failure = d_.defaults.lastSaveFailure();
        if (failure) showSaveFailure(*failure);
    } else if (indexWritten || totalsWritten) {
        // Told once both writes have ended, without the main thread waiting for them.
        saver->submit([store = indexWritten ? d_.store : nullptr, defaults = totalsWritten ? &d_.defaults : nullptr,
                       saver, w = weak(), &queue = d_.queue] {
            std::optional<WriteFailure> failure;
            if (store) failure = store->lastIndexFailure();
            if (defaults && defaults->saver() && defaults->saver() != saver) defaults->finishSaves();
            if (!failure && defaults) failure = defaults->lastSaveFailure();
            if (!failure) return;
            queue.post([w, failure = *failure] {
                if (auto self = w.lock()) self->showSaveFailure(failure);
            });
        });
    }
    if (d_.rebuildMenu) d_.rebuildMenu();
    // The totals were announced before the entry existed; the pages that show the
    // history (Insights, History) draw again now that it does.
    d_.settings.announceChange();
}

void DictationFlow::addTotals(const HistoryEntry& entry) {
    const auto& totals = entry.totals;
    if (!totals) return;
    d_.settings.setTotalWordsTranscribed(d_.settings.totalWordsTranscribed() + totals->words);
    d_.settings.setTotalRecordings(d_.settings.totalRecordings() + 1);
    d_.settings.setTotalAudioSeconds(d_.settings.totalAudioSeconds() + totals->seconds);
    d_.settings.setFillersCaught(d_.settings.fillersCaught() + totals->fillers);
}

std::string DictationFlow::saveFailureMessage(const WriteFailure& failure) {
    std::string message = "Could not save the recording";
    if (failure.error == ENOSPC || failure.error == EDQUOT) return message + " \u2014 the disk is full";
    if (failure.error == 0) return message;
    std::string reason = errnoText(failure.error);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return message + " \u2014 " + reason;
}

void DictationFlow::showSaveFailure(const WriteFailure& failure) {
    const std::string message = saveFailureMessage(failure);
    logRaw("History: " + message);
    // A recording started meanwhile keeps its look; the message comes as a notice.
    const auto kind = d_.indicator.currentState().kind;
    if (d_.indicator.isHidden || kind == IndicatorState::Kind::recording || kind == IndicatorState::Kind::loading)
        d_.indicator.showTooltip(message, 5.0);
    else
        d_.indicator.setState(FloatingIndicator::State::error(message));
}

DictationFactory makeDictationFlowFactory(DictationNeighbours neighbours) {
    return [neighbours](AppComponents& c, std::weak_ptr<DictationHost> host) -> std::shared_ptr<DictationHandler> {
        return DictationFlow::create(DictationFlow::Dependencies{
            .queue = c.queue,
            .pool = c.pool,
            .defaults = c.defaults,
            .settings = c.settingsStore,
            .recorder = c.recorder,
            .indicator = c.indicator,
            .modelManager = c.modelManager,
            .chunker = c.silenceChunker,
            .pasteboard = c.pasteboardManager,
            .store = c.store,
            .textProcessor = c.textProcessor,
            .dataDirectory = c.dataDirectory,
            .hotkeyManager = &c.hotkeyManager,
            .deviceButtons = &c.deviceButtonManager,
            .sounds = &c.soundEffects,
            .secureStore = &c.secureStore,
            .grammar = neighbours.grammar,
            .cloud = neighbours.cloud,
            .screenContext = neighbours.screenContext,
            .corrections = neighbours.corrections,
            .dynamicVocabulary = [host](const std::string& id) -> std::shared_ptr<const DynamicVocabulary> {
                auto h = host.lock();
                return h ? h->dynamicVocabulary(id) : nullptr;
            },
            .importContactNames =
                [host] {
                    if (auto h = host.lock()) h->importContactNames();
                },
            .rebuildMenu =
                [host] {
                    if (auto h = host.lock()) h->rebuildMenu();
                },
            .recordingProblem = [host]() -> std::optional<std::string> {
                auto h = host.lock();
                return h ? h->recordingProblem() : std::nullopt;
            },
            .modelProblem = [host]() -> std::optional<std::string> {
                auto h = host.lock();
                return h ? h->modelProblem() : std::nullopt;
            },
            .trackTranscription = nullptr,
        });
    };
}

}  // namespace vocalet
