#pragma once
// The application delegate: the owner of every long-lived component. It builds them
// in a fixed order, runs the start-up sequence on the main thread, reacts to wake
// and front-application changes and shuts down cleanly. A thin owner: each start-up
// step lives in a class of its own, the dictation in the flow behind DictationHandler.
// Held by a shared_ptr; its callbacks and delayed work hold it weakly. Main thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/app_components.h"
#include "app/app_services.h"
#include "app/device_button_manager.h"
#include "app/dictation_seam.h"
#include "app/dynamic_vocabulary_cache.h"
#include "app/floating_indicator.h"
#include "app/hotkey_manager.h"
#include "app/initial_model_loader.h"
#include "app/permission_startup.h"
#include "app/secure_state_store.h"
#include "app/settings_store.h"
#include "app/sound_effects.h"
#include "app/text_processing_startup.h"
#include "history/recording_store.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/model_manager.h"
#include "pipeline/pasteboard_manager.h"
#include "pipeline/silence_chunker.h"
#include "services/crash_reporter.h"
#include "services/heartbeat.h"
#include "services/update_manager.h"

namespace vocalet {

class AppDelegate final : public DictationHost, public std::enable_shared_from_this<AppDelegate> {
public:
    // Builds every component from the services (see AppServices for the defaults),
    // then the dictation flow through services.makeDictation.
    static std::shared_ptr<AppDelegate> create(AppServices services);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The start-up sequence. Returns without waiting for any background work.
    void applicationDidFinishLaunching();
    // A ducked output volume comes back, the dictations already delivered reach the
    // history (waiting at most kHistorySaveWaitAtQuit for their audio), the speech
    // model is released.
    void applicationWillTerminate();
    static constexpr std::chrono::milliseconds kHistorySaveWaitAtQuit{2000};
    // How long the tray menu's opening waits for the sound probe's answer.
    static constexpr double kMenuProbeWaitSeconds = 0.3;
    // How long a press whose recording could not start waits for the probe's answer.
    static constexpr double kPressProbeWaitSeconds = 1.0;
    // How long the indicator names a model that a switch could not load (the menu
    // and the Models page name it while it lasts).
    static constexpr double kSwitchFailureSeconds = 3.0;
    // Closing the last window never quits.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // The tray icon's activation: opens the settings window when no window is visible.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    // DictationHost
    std::shared_ptr<const DynamicVocabulary> dynamicVocabulary(const std::string& bundleIdentifier) override;
    void rebuildMenu() override;
    void resetIndicatorToIdle() override;
    void importContactNames() override;
    std::optional<std::string> recordingProblem() override;
    std::optional<std::string> modelProblem() override;

    void prefetchDynamicVocabulary();
    void onboardingCompleted(const std::optional<std::string>& useCase);
    void showSettingsWindow();

    // Status menu and settings actions (main thread; none of them waits).
    // The menu's recent item: its represented object onto the clipboard.
    void copyRecording(const std::optional<std::string>& representedObject);
    // The menu's model item: switches unless it names the active model.
    void switchToModel(const std::optional<std::string>& representedObject);
    // By value: the name may be the menu's own, which the switch rebuilds at once.
    void runModelSwitch(std::string name);
    void retranscribe(const std::string& recordingID);
    void downloadModel(const ModelInfo& model);
    // Shows an update check's answer: always for a check the user asked for, once
    // per version and run for a newer version an automatic check found.
    void updateCheckFinished(const UpdateCheckResult& result);
    SettingsWindowPresenter* settingsWindow() const { return settingsWindow_.get(); }
    // Created on first use (start-up step 7).
    UpdateManager& updateManager();

    // Components.
    AppComponents& components() { return components_; }
    HotkeyManager& hotkeyManager() { return hotkeyManager_; }
    DeviceButtonManager& deviceButtonManager() { return deviceButtonManager_; }
    AudioRecorder& recorder() { return recorder_; }
    FloatingIndicator& indicator() { return indicator_; }
    RecordingStore& store() { return store_; }
    ModelManager& modelManager() { return *modelManager_; }
    SettingsStore& settingsStore() { return settingsStore_; }
    SilenceChunker& silenceChunker() { return silenceChunker_; }
    SecureStateStore& secureStore() { return *secureStore_; }
    std::optional<TextProcessor>& textProcessor() { return textProcessor_; }
    DynamicVocabularyCache& vocabularyCache() { return vocabularyCache_; }
    AccessibilityHotkeyStartup& hotkeyStartup() { return hotkeyStartup_; }
    TextProcessingStartup& textProcessingStartup() { return textProcessing_; }
    InitialModelLoader& modelLoader() { return modelLoader_; }
    MicrophonePermissionCheck& microphoneCheck() { return microphoneCheck_; }
    DictationHandler* dictation() { return dictation_.get(); }
    bool hasOnboardingWindow() const { return onboardingShown_; }
    bool holdsActivity() const { return appNapActivity_ != nullptr; }

private:
    explicit AppDelegate(AppServices services);
    void installSettingsCallbacks();
    void installDeviceButtonReports();
    void deleteRecording(const std::string& id);
    void observeWake();
    void observeFrontApp();
    void handleWake();
    template <class F>
    std::function<void()> weakly(F f);

    AppServices services_;
    MainQueue& queue_;
    BackgroundPool& pool_;
    UserDefaults& defaults_;
    std::filesystem::path dataDirectory_;

    // Built in this order.
    HotkeyManager hotkeyManager_;
    DeviceButtonManager deviceButtonManager_;
    AudioRecorder recorder_;
    FloatingIndicator indicator_;
    RecordingStore store_;
    std::unique_ptr<ModelManager> modelManager_;
    std::optional<TextProcessor> textProcessor_;
    SettingsStore settingsStore_;
    DynamicVocabularyCache vocabularyCache_;
    SilenceChunker silenceChunker_;
    std::unique_ptr<SecureStateStore> secureStore_;
    PasteboardManager pasteboardManager_;
    std::unique_ptr<SoundEffects> ownSounds_;
    SoundEffects& soundEffects_;
    CrashReporter& crashReporter_;
    Analytics& analytics_;
    std::unique_ptr<Heartbeat> heartbeat_;
    std::unique_ptr<UpdateManager> updateManager_;

    AppComponents components_;
    MicrophonePermissionCheck microphoneCheck_;
    AccessibilityHotkeyStartup hotkeyStartup_;
    TextProcessingStartup textProcessing_;
    InitialModelLoader modelLoader_;
    std::shared_ptr<DictationHandler> dictation_;

    std::shared_ptr<void> appNapActivity_;
    std::shared_ptr<SettingsWindowPresenter> settingsWindow_;
    bool settingsWindowOpened_ = false;
    int switching_ = 0;  // model switches under way
    // Why no model is loaded after a failed switch; none once one has been started again.
    std::optional<std::string> switchProblem_;
    std::set<std::string> announcedUpdates_;
    bool onboardingShown_ = false;
};

}  // namespace vocalet
