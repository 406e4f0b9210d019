#include "app/app_delegate.h"

#include <unistd.h>

#include "app/audio_page_model.h"

#include <vector>

#include "base/background_pool.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "build_settings.h"
#include "pipeline/audio_ducker.h"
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
    settingsStore_.listMicrophones = [makeInput = services_.makeAudioInput] { return systemMicrophones(makeInput); };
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

AppDelegate::~AppDelegate() = default;

template <class F>
std::function<void()> AppDelegate::weakly(F f) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    return [weak, f = std::move(f)] {
        if (auto self = weak.lock()) f(*self);
    };
}

UpdateManager& AppDelegate::updateManager() {
    if (!updateManager_) updateManager_ = services_.makeUpdateManager();
    return *updateManager_;
}

void AppDelegate::applicationDidFinishLaunching() {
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
                bool visible = self->services_.settingsWindow && self->services_.settingsWindow->isSettingsWindowVisible();
                self->applicationShouldHandleReopen(visible);
            }
        });
    }
    rebuildMenu();
    // 11-13. Hotkey, input method, recorder callbacks: the dictation's own handlers.
    hotkeyStartup_.setupAccessibilityAndHotkey(weakly([](AppDelegate& d) {
                                                   if (d.dictation_) d.dictation_->handleHotkeyDown();
                                               }),
                                               weakly([](AppDelegate& d) {
                                                   if (d.dictation_) d.dictation_->handleHotkeyUp();
                                               }));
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
        self->switchToModel(name);
    };
    settingsStore_.onDownloadModel = [weak](const ModelInfo&) {};
    settingsStore_.onRetranscribe = [weak](const std::string&) {};
    settingsStore_.onDeleteRecording = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->deleteRecording(id);
    };
    settingsStore_.onClearHistory = [weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    };
}

void AppDelegate::deleteRecording(const std::string& id) {
    store_.deleteAudio(id);
    std::erase_if(store_.recordings, [&](const Recording& r) { return r.id == id; });
    store_.persist();
    rebuildMenu();
    settingsStore_.announceChange();
}

void AppDelegate::switchToModel(const std::string& name) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    ModelManager* manager = modelManager_.get();
    MainQueue* queue = &queue_;
    pool_.submit([weak, manager, queue, name] {
        std::optional<std::string> failure;
        try {
            manager->switchModel(name);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        queue->post([weak, failure] {
            auto self = weak.lock();
            if (!self) return;
            self->settingsStore_.setModelSwitching(false);
            if (failure) {
                logRaw("Model switch failed: " + *failure);
                self->indicator_.setState(IndicatorState::error("Switch failed"));
                return;
            }
            self->settingsStore_.setActiveModelName(self->modelManager_->activeModelName());
            self->rebuildMenu();
            self->indicator_.setState(IndicatorState::done());
        });
    });
}

void AppDelegate::applicationWillTerminate() {
    if (AudioDucker::isDucked()) AudioDucker::restoreQuietly();
    modelManager_->releaseModel();  // the buffer cache goes with it
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (!hasVisibleWindows) showSettingsWindow();
    return true;
}

void AppDelegate::showSettingsWindow() {
    if (services_.settingsWindow) services_.settingsWindow->showSettingsWindow();
}

void AppDelegate::onboardingCompleted(const std::optional<std::string>& useCase) {
    defaults_.setBool("hasSeenOnboarding", true);
    if (useCase) defaults_.setString("primaryUseCase", *useCase);
}

void AppDelegate::rebuildMenu() {
    if (!services_.statusMenu) return;
    std::vector<MenuEntry> entries;
    MenuEntry status;
    status.title = modelManager_->isModelLoaded() ? "Ready — Hold Right Alt to speak" : "Loading model...";
    status.enabled = false;
    entries.push_back(status);
    entries.push_back(MenuEntry::separator());

    MenuEntry settings;
    settings.title = "Settings...";
    settings.shortcut = "Ctrl+,";
    settings.action = weakly([](AppDelegate& d) { d.showSettingsWindow(); });
    entries.push_back(settings);
    MenuEntry updates;
    updates.title = "Check for Updates...";
    updates.action = weakly([](AppDelegate& d) { d.updateManager().checkForUpdates(); });
    entries.push_back(updates);
    MenuEntry quit;
    quit.title = "Quit";
    quit.shortcut = "Ctrl+Q";
    quit.action = weakly([](AppDelegate& d) {
        if (d.services_.quitApplication) d.services_.quitApplication();
    });
    entries.push_back(quit);
    services_.statusMenu->setMenu(std::move(entries));
}

void AppDelegate::resetIndicatorToIdle() { indicator_.resetToIdle(); }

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
