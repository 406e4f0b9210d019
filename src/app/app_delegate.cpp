#include "app/app_delegate.h"

#include <unistd.h>

#include "app/audio_page_model.h"
#include "app/models_page_model.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "app/status_menu_model.h"
#include "base/background_pool.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "build_settings.h"
#include "pipeline/audio_ducker.h"
#include "pipeline/model_downloader.h"
#include "pipeline/silero_vad.h"
#include "runtime/speech_runtime.h"
#include "services/service_hooks.h"

namespace vocalet {
namespace {

constexpr const char* kActivityReason = "Global hotkey monitoring requires immediate event delivery";

AppServices withDefaults(AppServices s) {
    if (!s.queue) s.queue = &mainQueue();
    if (!s.pool) s.pool = &BackgroundPool::shared();
    if (!s.defaults) s.defaults = &UserDefaults::standard();
    if (s.dataDirectory.empty()) s.dataDirectory = appSupportDirectory();
    if (!s.makeAudioInput) s.makeAudioInput = makePulseAudioInput;
    if (!s.makeModelManager)
        s.makeModelManager = [manifest = s.manifest](UserDefaults& d) {
            return std::make_unique<ModelManager>(d, runtime::loadSpeechModel, manifest);
        };
    if (!s.loadVoiceActivityModel) s.loadVoiceActivityModel = [] { return SileroVAD::load(); };
    if (!s.makeSecureStore) s.makeSecureStore = [] { return std::make_unique<SecureStateStore>(); };
    if (!s.crashReporter) s.crashReporter = &CrashReporter::shared();
    if (s.crashProjectAddress.empty()) s.crashProjectAddress = build::kCrashReportAddress;
    if (!s.analytics) s.analytics = &Analytics::shared();
    if (!s.analyticsConfig) s.analyticsConfig = AnalyticsConfig{build::kAnalyticsKey, build::kAnalyticsHost};
    if (!s.http) s.http = HttpClient::shared();
    if (!s.heartbeat) s.heartbeat = std::make_unique<Heartbeat>(*s.defaults, s.http, build::kApiServer);
    if (!s.makeUpdateManager) s.makeUpdateManager = [] { return std::make_unique<UpdateManager>(); };
    if (s.appVersion.empty()) s.appVersion = build::kVersion;
    if (s.ownProcessIdentifier == 0) s.ownProcessIdentifier = ::getpid();
    return s;
}

std::shared_ptr<SileroVAD> loadVoiceActivity(AppServices& s) { return s.loadVoiceActivityModel(); }

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(AppServices services) {
    std::shared_ptr<AppDelegate> delegate(new AppDelegate(withDefaults(std::move(services))));
    delegate->installDeviceButtonReports();
    if (delegate->services_.makeDictation)
        delegate->dictation_ = delegate->services_.makeDictation(delegate->components_, delegate->weak_from_this());
    return delegate;
}

AppDelegate::AppDelegate(AppServices services)
    : services_(std::move(services)),
      queue_(*services_.queue),
      pool_(*services_.pool),
      defaults_(*services_.defaults),
      dataDirectory_(services_.dataDirectory),
      hotkeyManager_(std::move(services_.keyboardHook), queue_),
      deviceButtonManager_(std::move(services_.buttonDevices), queue_),
      recorder_(services_.makeAudioInput, queue_),
      indicator_(services_.indicatorSurface, queue_),
      store_(dataDirectory_),
      modelManager_(services_.makeModelManager(defaults_)),
      settingsStore_(defaults_, dataDirectory_),
      vocabularyCache_(settingsStore_, services_.accessibility, services_.workspace, services_.vocabularyWalker,
                       services_.ownProcessIdentifier, queue_, pool_),
      silenceChunker_(loadVoiceActivity(services_)),
      secureStore_(services_.makeSecureStore()),
      pasteboardManager_(services_.pasteboard, services_.workspace, services_.accessibility, services_.keySender,
                         queue_),
      ownSounds_(services_.soundPlayer ? std::make_unique<SoundEffects>(services_.soundPlayer, services_.soundFolders)
                                       : nullptr),
      soundEffects_(ownSounds_ ? *ownSounds_ : SoundEffects::shared()),
      crashReporter_(*services_.crashReporter),
      analytics_(*services_.analytics),
      heartbeat_(std::move(services_.heartbeat)),
      components_{queue_,          pool_,           defaults_,       dataDirectory_,     hotkeyManager_,
                  deviceButtonManager_, recorder_,  indicator_,      &store_,            *modelManager_,
                  settingsStore_,  silenceChunker_, pasteboardManager_, soundEffects_,   *secureStore_,
                  textProcessor_},
      microphoneCheck_(services_.permissions, recorder_, indicator_, settingsStore_, queue_, pool_),
      hotkeyStartup_(hotkeyManager_, settingsStore_, services_.permissions, indicator_, queue_),
      textProcessing_(textProcessor_, *modelManager_, settingsStore_, services_.vocabularyWalker,
                      services_.correctionLearning, services_.contacts, queue_, pool_),
      modelLoader_(InitialModelLoader::Dependencies{*modelManager_, settingsStore_, defaults_, indicator_,
                                                    crashReporter_, services_.manifest, services_.http,
                                                    dataDirectory_, services_.appVersion, [this] { rebuildMenu(); },
                                                    queue_, pool_}) {
    // The history's index is written where the settings are, after them in order.
    store_.saveOn(defaults_.saver());
    settingsWindow_ = services_.settingsWindow;
    // The recorder's own connection to the sound server lists the microphones and
    // reports each one that comes or goes; without it a connection of its own is tried.
    settingsStore_.listMicrophones = [this, makeInput = services_.makeAudioInput] {
        if (!recorder_.engine()) return systemMicrophones(makeInput);
        std::vector<Microphone> mics;
        for (const auto& d : recorder_.devices()) mics.push_back({d.uid, d.name});
        return mics;
    };
    settingsStore_.currentMicrophone = [this]() -> std::optional<Microphone> {
        auto device = recorder_.inputInUse();
        if (!device) return std::nullopt;
        return Microphone{device->uid, device->name};
    };
    // The list follows the sound server from the first opening of the settings on.
    recorder_.onDevicesChanged = [this] {
        if (settingsWindowOpened_) settingsStore_.refreshMicrophones();
    };
}

void AppDelegate::installDeviceButtonReports() {
    // The General page shows why a device button cannot be read; a capture that cannot
    // start ends at once.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    deviceButtonManager_.onOpenResult = [weak](const std::optional<std::string>& failure) {
        auto self = weak.lock();
        if (!self) return;
        SettingsStore& settings = self->settingsStore_;
        if (settings.deviceButtonError() != failure) settings.setDeviceButtonError(failure);
        if (failure && settings.isListeningDevice())
            self->queue_.post([weak] {
                if (auto again = weak.lock()) again->settingsStore_.setIsListeningDevice(false);
            });
    };
}

AppDelegate::~AppDelegate() {
    // The data folder is this delegate's: a later duck in this process keeps nothing there.
    AudioDucker::keepSavedVolumeIn({});
}

template <class F>
std::function<void()> AppDelegate::weakly(F f) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    return [weak, f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    };
}

UpdateManager& AppDelegate::updateManager() {
    if (!updateManager_) {
        updateManager_ = services_.makeUpdateManager();
        updateManager_->onCheckFinished = [weak = weak_from_this()](const UpdateCheckResult& result) {
            if (auto self = weak.lock()) self->updateCheckFinished(result);
        };
    }
    return *updateManager_;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The data folder holds the sealed keys and the history: owner-only, also when it
    // was made by someone else before the first start.
    tightenDataDirectory(dataDirectory_);
    // A run that ended while the output was lowered (a crash, kill -9) left the level
    // to put back; from here on each duck keeps its own there.
    AudioDucker::keepSavedVolumeIn(dataDirectory_ / "ducked_volume.json");
    AudioDucker::restoreLeftLowered();
    // 1. Keep the session from going idle while the hotkey is watched.
    if (services_.workspace) appNapActivity_ = services_.workspace->beginActivity(kActivityReason);
    // 2-5. Service clients.
    startCrashReporting(defaults_, crashReporter_, services_.crashProjectAddress);
    setupAnalytics(defaults_, analytics_, *services_.analyticsConfig);
    if (defaults_.boolValue("analyticsEnabled")) analytics_.capture("session_start");
    if (heartbeat_) heartbeat_->sendHeartbeatIfDue(settingsStore_.analyticsEnabled());
    // 6. Text processing.
    textProcessing_.loadTextProcessing();
    // 7. Updates.
    updateManager().start();
    // 8. First run.
    if (!defaults_.boolValue("hasSeenOnboarding") && services_.onboarding) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        services_.onboarding->showOnboarding([weak](std::optional<std::string> useCase) {
            if (auto self = weak.lock()) self->onboardingCompleted(useCase);
        });
        onboardingShown_ = true;
    }
    // 9. Microphone.
    microphoneCheck_.checkMicrophonePermission();
    // 10. Tray icon and menu.
    if (services_.statusMenu) {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        services_.statusMenu->createStatusItem([weak] {
            if (auto self = weak.lock()) {
                bool visible = self->settingsWindow_ && self->settingsWindow_->isSettingsWindowVisible();
                self->applicationShouldHandleReopen(visible);
            }
        });
        // Up to date whenever it opens: models installed meanwhile are listed, and the
        // sound is probed again, whatever start-up found (a server stopped or a
        // microphone removed since, or mended since). A slow answer refills the open menu.
        services_.statusMenu->setMenuAboutToShow(weakly([](AppDelegate& d) {
            d.microphoneCheck_.recheck(kMenuProbeWaitSeconds);
            d.modelLoader_.loadIfModelAppeared();
            d.rebuildMenu();
        }));
    }
    microphoneCheck_.setOnChange(weakly([](AppDelegate& d) { d.rebuildMenu(); }));
    rebuildMenu();
    // 11-13. Hotkey, input method, recorder callbacks: the dictation's own handlers.
    hotkeyStartup_.setupAccessibilityAndHotkey(weakly([](AppDelegate& d) {
                                                   if (d.dictation_) d.dictation_->handleHotkeyDown();
                                               }),
                                               weakly([](AppDelegate& d) {
                                                   if (d.dictation_) d.dictation_->handleHotkeyUp();
                                               }));
    hotkeyStartup_.onHotkeyStateChanged = weakly([](AppDelegate& d) { d.rebuildMenu(); });
    if (dictation_) dictation_->setupInputMethod();
    if (dictation_) dictation_->setupRecorderCallbacks();
    // 14. Indicator (the setting is read once, here).
    indicator_.isHidden = settingsStore_.hideIndicator();
    if (!indicator_.hasWindow()) indicator_.createWindow();
    // 15. Sounds.
    soundEffects_.preload();
    // 16-17. Speech model.
    modelManager_->installBundledModelIfNeeded();
    modelLoader_.loadInitialModel();
    // 18. History.
    settingsStore_.recordingStore = &store_;
    if (settingsStore_.autoDeleteTranscripts()) store_.cleanUpOldRecordings(settingsStore_.transcriptRetentionDays());
    // 19-20. Settings and paste callbacks.
    installSettingsCallbacks();
    {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        pasteboardManager_.setNoticeCallback([weak](const std::string& message) {
            if (auto self = weak.lock()) self->indicator_.showTooltip(message, 4.0);
        });
        // An open tray menu holds the keyboard: a paste waits for it to close.
        pasteboardManager_.setKeyboardHeld([weak] {
            auto self = weak.lock();
            return self && self->services_.statusMenu && self->services_.statusMenu->isMenuOpen();
        });
    }
    // 21. Launch at login.
    if (services_.loginItem) syncLaunchAtLogin(*services_.loginItem, settingsStore_.launchAtLogin());
    // 22. Wake and front application.
    observeWake();
    observeFrontApp();
    // 23. The first vocabulary, once the desktop has settled.
    queue_.postAfter(2.0, weakly([](AppDelegate& d) { d.prefetchDynamicVocabulary(); }));
}

void AppDelegate::installSettingsCallbacks() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    settingsStore_.onModelSwitch = [weak](const std::string& name) {
        auto self = weak.lock();
        if (!self) return;
        self->indicator_.setState(IndicatorState::loading());
        self->runModelSwitch(name);
    };
    settingsStore_.onDownloadModel = [weak](const ModelInfo& model) {
        if (auto self = weak.lock()) self->downloadModel(model);
    };
    settingsStore_.onRetranscribe = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->retranscribe(id);
    };
    settingsStore_.onDeleteRecording = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->deleteRecording(id);
    };
    settingsStore_.onClearHistory = [weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    };
    // The Dictionary page's words apply to the next dictation, not only after a restart.
    settingsStore_.onCustomWordsSaved = [weak] {
        if (auto self = weak.lock()) self->textProcessing_.applyCustomWords(self->settingsStore_.customWords());
    };
}

void AppDelegate::deleteRecording(const std::string& id) {
    store_.deleteAudio(id);
    std::erase_if(store_.recordings, [&](const Recording& r) { return r.id == id; });
    store_.persist();
    rebuildMenu();
    settingsStore_.announceChange();
}

void AppDelegate::copyRecording(const std::optional<std::string>& representedObject) {
    if (!representedObject || !services_.pasteboard) return;
    // Through the paste manager: a paste under way keeps its text until its key-up.
    pasteboardManager_.copy(*representedObject);
}

void AppDelegate::switchToModel(const std::optional<std::string>& representedObject) {
    if (!representedObject) return;
    // The model in use: nothing to do. After a failed switch none is in use, and the
    // one used before can be chosen again.
    if (*representedObject == modelManager_->activeModelName() && modelManager_->isModelLoaded() && !switching_)
        return;
    indicator_.setState(IndicatorState::loading());
    runModelSwitch(*representedObject);
}

void AppDelegate::runModelSwitch(std::string name) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    ModelManager* manager = modelManager_.get();
    MainQueue* queue = &queue_;
    // The model goes before the next one loads: the menu says so from now on.
    ++switching_;
    switchProblem_.reset();
    rebuildMenu();
    pool_.submit([weak, manager, queue, name] {
        std::optional<std::string> failure;
        try {
            manager->switchModel(name);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        queue->post([weak, failure, name] {
            auto self = weak.lock();
            if (!self) return;
            --self->switching_;
            ModelManager& models = *self->modelManager_;
            // The page's active model is the one in use: none after a failed switch.
            self->settingsStore_.setActiveModelName(models.isModelLoaded() ? models.activeModelName() : "");
            self->settingsStore_.setModelSwitching(false);
            if (failure) {
                logRaw("Model switch failed: " + *failure);
                if (!models.isModelLoaded()) self->switchProblem_ = StatusMenuModel::switchFailedLine(name);
                self->rebuildMenu();
                self->indicator_.setState(IndicatorState::error("Switch failed \u2014 " + name + " is damaged"));
                self->indicator_.resetToIdleAfter(kSwitchFailureSeconds);
                return;
            }
            self->rebuildMenu();
            self->indicator_.setState(IndicatorState::done());
            self->indicator_.resetToIdleAfter(1.5);
        });
    });
}

void AppDelegate::retranscribe(const std::string& recordingID) {
    auto samples = store_.loadAudio(recordingID);
    if (!samples) {
        logRaw("Retranscribe: no audio found for " + recordingID);
        return;
    }
    if (!modelManager_->isModelLoaded()) return;
    indicator_.setState(IndicatorState::transcribing());
    if (!textProcessor_) {
        logRaw("Retranscribe: text processor not initialized");
        return;
    }
    // The copy carries the processor's current state (the last dictation's screen
    // vocabulary among it); the delegate's own processor is left alone.
    auto processor = std::make_shared<TextProcessor>(*textProcessor_);
    processor->setSpellingVariant(settingsStore_.spellingVariant());
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    const ModelManager* manager = modelManager_.get();
    MainQueue* queue = &queue_;
    auto audio = std::make_shared<std::vector<float>>(std::move(*samples));
    pool_.submit([weak, manager, queue, processor, audio, recordingID] {
        std::string text;
        try {
            text = manager->transcribe(*audio);
            text = processor->process(text, TranscriptionContext::prose);
            text = processor->applyVocabulary(text, TranscriptionContext::prose);
            text = processor->applyFormatting(text, TranscriptionContext::prose);
        } catch (const std::exception& e) {
            queue->post([line = std::string("Retranscription error: ") + e.what()] { logRaw(line); });
            text.clear();
        }
        queue->post([weak, recordingID, text] {
            auto self = weak.lock();
            if (!self) return;
            if (!text.empty()) {
                self->store_.updateTranscription(recordingID, text);
                self->settingsStore_.announceChange();
                self->indicator_.setState(IndicatorState::done());
            } else {
                self->indicator_.setState(IndicatorState::error("Retranscription failed"));
            }
            self->indicator_.resetToIdleAfter(1.5);
        });
    });
}

void AppDelegate::downloadModel(const ModelInfo& model) {
    auto progress = settingsStore_.downloadProgress();
    if (progress.contains(model.name)) return;
    progress[model.name] = 0.0;
    settingsStore_.setDownloadProgress(std::move(progress));

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainQueue* queue = &queue_;
    const std::string name = model.name;
    // Each value is handed to the main thread as it arrives; only that thread
    // touches the store.
    auto apply = [weak, name](const ModelDownloader::DownloadProgress& value) {
        auto self = weak.lock();
        if (!self) return;
        auto map = self->settingsStore_.downloadProgress();
        switch (value.state) {
            case ModelDownloader::DownloadProgress::State::downloading:
                map[name] = value.fraction;
                self->settingsStore_.setDownloadProgress(std::move(map));
                break;
            case ModelDownloader::DownloadProgress::State::completed:
                map.erase(name);
                self->settingsStore_.setDownloadProgress(std::move(map));
                self->settingsStore_.setAvailableModels(ModelsPageModel::installedModels(*self->modelManager_));
                self->rebuildMenu();
                break;
            case ModelDownloader::DownloadProgress::State::failed:
                logRaw("Model download failed: " + value.errorDescription());
                map.erase(name);
                self->settingsStore_.setDownloadProgress(std::move(map));
                break;
        }
    };
    std::shared_ptr<ModelDownloader::ProgressStream> stream;
    try {
        auto downloader = ModelDownloader::create(services_.http);
        stream = downloader->download(model, ModelManager::downloadDirectory(model));
    } catch (const std::exception& e) {
        ModelDownloader::DownloadProgress failed;
        failed.state = ModelDownloader::DownloadProgress::State::failed;
        failed.error = std::current_exception();
        apply(failed);
        return;
    }
    pool_.submit([stream, queue, apply] {
        while (auto value = stream->next()) queue->post([apply, value = *value] { apply(value); });
    });
}

void AppDelegate::updateCheckFinished(const UpdateCheckResult& result) {
    if (!services_.updateDialog) return;
    const std::string& current = services_.appVersion;
    if (result.available) {
        const std::string version = result.available->displayVersion();
        if (!result.userInitiated && !announcedUpdates_.insert(version).second) return;
        announcedUpdates_.insert(version);
        services_.updateDialog->showUpdateMessage(
            "Update Available", "Vocalet " + version + " is available (you have " + current +
                                    "). Install it with your package manager.");
        return;
    }
    if (!result.userInitiated) return;
    if (result.error)
        services_.updateDialog->showUpdateMessage("Update Check Failed",
                                                  "The update check failed: " + *result.error);
    else
        services_.updateDialog->showUpdateMessage("You're Up to Date",
                                                  "Vocalet " + current + " is the newest version.");
}

void AppDelegate::applicationWillTerminate() {
    // Also after a key-up: the level it kept may still be on its way to the disk, or
    // its removal; the quit waits for that file work either way.
    AudioDucker::restoreQuietly();
    // A dictation already pasted may still be on its way into the history (its
    // audio being encoded, its entry posted to a loop that runs no more).
    if (dictation_) dictation_->finishHistorySaves(kHistorySaveWaitAtQuit);
    modelManager_->releaseModel();  // the buffer cache goes with it
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showSettingsWindow();
    return true;
}

void AppDelegate::showSettingsWindow() {
    if (!settingsWindowOpened_) {
        settingsWindowOpened_ = true;
        settingsStore_.setAvailableModels(ModelsPageModel::installedModels(*modelManager_));
        settingsStore_.refreshMicrophones();
        // Read at start-up already; here only when start-up has not run.
        settingsStore_.loadCustomWords();
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        MainQueue* queue = &queue_;
        pool_.submit([weak, queue, manifest = services_.manifest] {
            std::vector<ModelInfo> models;
            try {
                models = manifest.fetchManifest();
            } catch (const std::exception&) {
                models.clear();
            }
            queue->post([weak, models = std::move(models)]() mutable {
                if (auto self = weak.lock()) self->settingsStore_.setRemoteModels(std::move(models));
            });
        });
        if (!settingsWindow_ && services_.makeSettingsWindow) settingsWindow_ = services_.makeSettingsWindow(components_);
    }
    if (settingsWindow_) settingsWindow_->showSettingsWindow();
}

void AppDelegate::onboardingCompleted(const std::optional<std::string>& useCase) {
    defaults_.setBool("hasSeenOnboarding", true);
    if (useCase) defaults_.setString("primaryUseCase", *useCase);
}

void AppDelegate::rebuildMenu() {
    // The models on disk now: a folder installed while the application runs shows in
    // the menu and on the Models page alike.
    const std::vector<InstalledModel> installed = ModelsPageModel::installedModels(*modelManager_);
    if (installed != settingsStore_.availableModels()) settingsStore_.setAvailableModels(installed);
    if (!services_.statusMenu) return;
    auto on = [this](auto f) -> MenuEntry::Action {
        std::weak_ptr<AppDelegate> weak = weak_from_this();
        return [weak, f](const std::optional<std::string>& object) {
            if (auto self = weak.lock()) f(*self, object);
        };
    };
    StatusMenuModel::Actions actions;
    actions.copyRecording = on([](AppDelegate& d, const auto& object) { d.copyRecording(object); });
    actions.switchModel = on([](AppDelegate& d, const auto& object) { d.switchToModel(object); });
    actions.openSettings = on([](AppDelegate& d, const auto&) { d.showSettingsWindow(); });
    actions.checkForUpdates = on([](AppDelegate& d, const auto&) { d.updateManager().checkForUpdates(); });
    actions.quit = on([](AppDelegate& d, const auto&) {
        if (d.services_.quitApplication) d.services_.quitApplication();
    });
    std::vector<std::string> names;
    for (const auto& m : installed) names.push_back(m.name);
    StatusMenuModel::Inputs inputs = StatusMenuModel::read(*modelManager_, names, &store_);
    inputs.modelDownloadFailed = modelLoader_.downloadFailed();
    inputs.modelLoadFailed = modelLoader_.loadFailed();
    // The latest of the two: a failed switch after the start-up's problem, or the reverse.
    inputs.modelProblem = switchProblem_ ? switchProblem_ : modelLoader_.problem();
    inputs.modelSwitching = switching_ > 0;
    // The key in use, named as the settings name it (not a display text stored beside it).
    const bool deviceButton = settingsStore_.inputMethod() == "device" && settingsStore_.deviceButtonNumber() >= 1;
    inputs.hotkeyUnavailable = !deviceButton && hotkeyStartup_.hotkeyUnavailable();
    if (!deviceButton)
        inputs.trigger = SettingsStore::hotkeyDisplayName(settingsStore_.hotkeyKeyCode());
    else if (!settingsStore_.deviceButtonName().empty())
        inputs.trigger = settingsStore_.deviceButtonName();
    else
        inputs.trigger = "the device button";
    inputs.soundProblem = microphoneCheck_.problem();
    services_.statusMenu->setMenu(StatusMenuModel::build(inputs, actions));
}

void AppDelegate::resetIndicatorToIdle() { indicator_.resetToIdle(); }

std::optional<std::string> AppDelegate::recordingProblem() {
    microphoneCheck_.recheck(kPressProbeWaitSeconds);
    return microphoneCheck_.problem();
}

std::optional<std::string> AppDelegate::modelProblem() {
    if (switching_ > 0) return std::nullopt;  // a model is being loaded
    if (switchProblem_ && !modelManager_->isModelLoaded()) return switchProblem_;
    modelLoader_.loadIfModelAppeared();
    return modelLoader_.problem();
}

void AppDelegate::importContactNames() { textProcessing_.importContactNames(); }

std::shared_ptr<const DynamicVocabulary> AppDelegate::dynamicVocabulary(const std::string& bundleIdentifier) {
    return vocabularyCache_.dynamicVocabulary(bundleIdentifier);
}

void AppDelegate::prefetchDynamicVocabulary() { vocabularyCache_.prefetchDynamicVocabulary(); }

void AppDelegate::observeWake() {
    if (!services_.workspace) return;
    services_.workspace->observeWake(weakly([](AppDelegate& d) { d.handleWake(); }));
}

void AppDelegate::handleWake() {
    recorder_.setInputDevice(settingsStore_.selectedMicID());
    if (!modelManager_->isModelLoaded()) return;
    ModelManager* manager = modelManager_.get();
    MainQueue* queue = &queue_;
    pool_.submit([manager, queue] {
        if (manager->isModelLoaded()) {
            try {
                const std::vector<float> silence(16000, 0.0f);
                (void)manager->transcribe(silence);
            } catch (const std::exception&) {
            }
        }
        queue->post([] { logRaw("Wake: re-warmed audio engine and model"); });
    });
}

void AppDelegate::observeFrontApp() {
    if (!services_.workspace) return;
    services_.workspace->observeFrontApplication(weakly([](AppDelegate& d) { d.prefetchDynamicVocabulary(); }));
}

}  // namespace vocalet
