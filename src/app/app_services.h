#pragma once
// Everything the application delegate is given rather than building itself: the
// desktop services, the network clients, the windows of the interface layer and
// the components of later features. The interface layer fills it with the session's
// own services (makeSystemAppServices in src/ui); tests fill it with fakes.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_components.h"
#include "app/dictation_seam.h"
#include "app/floating_indicator.h"
#include "app/neighbour_services.h"
#include "app/presenters.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/model_manifest.h"
#include "platform/accessibility.h"
#include "platform/button_devices.h"
#include "platform/http_client.h"
#include "platform/key_sender.h"
#include "platform/keyboard_hook.h"
#include "platform/login_item.h"
#include "platform/permissions.h"
#include "platform/pasteboard.h"
#include "platform/sound_player.h"
#include "platform/workspace.h"
#include "app/secure_state_store.h"
#include "pipeline/model_manager.h"
#include "pipeline/silero_vad.h"
#include "services/analytics.h"
#include "services/crash_reporter.h"
#include "services/heartbeat.h"
#include "services/update_manager.h"

namespace vocalet {

class BackgroundPool;
class MainQueue;
class UserDefaults;

struct AppServices {
    // Defaults: mainQueue(), BackgroundPool::shared(), UserDefaults::standard(), appSupportDirectory().
    MainQueue* queue = nullptr;
    BackgroundPool* pool = nullptr;
    UserDefaults* defaults = nullptr;
    std::filesystem::path dataDirectory;

    // Input and output of the desktop session.
    std::unique_ptr<KeyboardHook> keyboardHook;
    std::unique_ptr<ButtonDevices> buttonDevices;
    AudioRecorder::InputFactory makeAudioInput;
    std::shared_ptr<IndicatorSurface> indicatorSurface;
    std::shared_ptr<SoundPlayer> soundPlayer;
    std::vector<std::filesystem::path> soundFolders;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<KeySender> keySender;

    // Permissions and registrations.
    std::shared_ptr<Permissions> permissions;  // microphone and accessibility answers
    std::shared_ptr<LoginItem> loginItem;

    // Models. Defaults: a ModelManager on `defaults` with the speech runtime and the
    // build's manifest; the shipped voice-activity model.
    std::function<std::unique_ptr<ModelManager>(UserDefaults&)> makeModelManager;
    ModelManifest manifest;  // the grammar model's look-up (and the default manager's)
    std::function<std::shared_ptr<SileroVAD>()> loadVoiceActivityModel;
    std::function<std::unique_ptr<SecureStateStore>()> makeSecureStore;
    std::shared_ptr<HttpClient> http;  // the grammar model's download

    // Service clients. Null crash reporter or analytics: the process-wide ones.
    CrashReporter* crashReporter = nullptr;
    std::string crashProjectAddress;  // default: the build's
    Analytics* analytics = nullptr;
    std::optional<AnalyticsConfig> analyticsConfig;  // default: the build's
    std::unique_ptr<Heartbeat> heartbeat;            // default: the build's API server
    std::function<std::unique_ptr<UpdateManager>()> makeUpdateManager;
    std::string appVersion;  // PROJECT_VERSION when empty

    // The interface layer.
    std::shared_ptr<StatusMenuPresenter> statusMenu;
    std::shared_ptr<OnboardingPresenter> onboarding;
    std::shared_ptr<SettingsWindowPresenter> settingsWindow;
    // Makes the settings window at its first opening when `settingsWindow` is null.
    std::function<std::shared_ptr<SettingsWindowPresenter>(AppComponents&)> makeSettingsWindow;
    std::shared_ptr<UpdateDialogPresenter> updateDialog;
    std::function<void()> quitApplication;

    // Later features; null = absent.
    std::shared_ptr<VocabularyWalker> vocabularyWalker;
    std::shared_ptr<ContactNames> contacts;
    std::shared_ptr<CorrectionLearning> correctionLearning;
    DictationFactory makeDictation;

    // This process, for the own-application test of the vocabulary prefetch.
    pid_t ownProcessIdentifier = 0;  // getpid() when 0
};

}  // namespace vocalet
