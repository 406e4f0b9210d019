/*
 * Assembles the services of a desktop session that the application delegate runs on, in one struct
 * of shared objects and factories. Services that several parts need, such as accessibility, the
 * workspace and the pasteboard, are made once and handed on, so the order of the assignments
 * matters: a part built from another must come after it. The settings window is made later, by a
 * factory that receives the application's components. Small adapters supply the first-run window
 * and the reading of the screen context.
 */
#include "ui/system_services.h"

#include <QCoreApplication>

#include "app/cloud_refinement_service.h"
#include "app/dictation_flow.h"
#include "app/grammar_corrector_service.h"
#include "app/initial_model_loader.h"
#include "app/learning_services.h"
#include "app/screen_vocabulary_walker.h"
#include "context/screen_context.h"
#include "refine/grammar_corrector.h"
#include "base/main_queue.h"
#include "ui/indicator_window.h"
#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "ui/onboarding_window.h"
#include "ui/settings_window.h"
#include "ui/application.h"
#include "ui/update_dialog.h"
#include "app/privacy_page_model.h"
#include "base/paths.h"
#include "platform/url_opener.h"
#include "ui/status_tray.h"

namespace vocalet {
namespace {

// The first-run window as the delegate opens it.
class OnboardingPresenterWindow final : public OnboardingPresenter {
public:
    explicit OnboardingPresenterWindow(std::shared_ptr<Permissions> permissions)
        : permissions_(std::move(permissions)) {}
    // The models folder is handed over only when the loader, asked with a default manifest,
    // reports the speech model as unavailable; otherwise the window gets no folder to name.
    void showOnboarding(std::function<void(std::optional<std::string>)> completion) override {
        std::optional<std::string> missing;
        if (InitialModelLoader::speechModelUnavailable(ModelManifest()))
            missing = InitialModelLoader::modelsFolderForDisplay();
        ui::showOnboardingIfFirstRun(UserDefaults::standard(), mainQueue(), BackgroundPool::shared(), permissions_,
                                     std::move(completion), std::move(missing));
    }

private:
    std::shared_ptr<Permissions> permissions_;
};

// What the user types into, read through accessibility at key-down.
class ScreenContextCapture final : public ScreenContextService {
public:
    // The workspace is copied before it is moved: workspace_ is declared ahead of context_, and
    // members are initialised in that order. Swapping the declarations would leave workspace_
    // empty.
    ScreenContextCapture(std::shared_ptr<Workspace> workspace, std::shared_ptr<Accessibility> accessibility)
        : workspace_(workspace), context_(std::move(workspace), std::move(accessibility)) {}
    TranscriptionEnvironment captureEnvironment() override { return context_.captureEnvironment(); }
    // The front window is read here (the workspace's display belongs to the main
    // thread); the accessibility walk runs where the reading is called.
    std::function<TranscriptionEnvironment()> prepareCapture() override {
        auto front = workspace_ ? workspace_->frontmostApplication() : std::nullopt;
        // The returned function carries its own copy of the context and of the front application,
        // so it does not depend on this object's lifetime, and a later window switch does not
        // change which application it is given.
        return [context = context_, front]() mutable { return context.captureEnvironment(front); };
    }

private:
    std::shared_ptr<Workspace> workspace_;
    ScreenContext context_;
};

}  // namespace

std::function<std::shared_ptr<SettingsWindowPresenter>(AppComponents&)> makeSettingsWindowFactory(
    std::shared_ptr<Pasteboard> pasteboard) {
    return [pasteboard](AppComponents& c) -> std::shared_ptr<SettingsWindowPresenter> {
        ui::SettingsPageServices pages;
        // These are addresses inside the components, not copies, so the components must outlive
        // the window.
        pages.secureStore = &c.secureStore;
        pages.hotkeys = &c.hotkeyManager;
        pages.urlOpener = makeSystemUrlOpener();
        pages.pasteboard = pasteboard;
        pages.models = &c.modelManager;
        pages.privacy = PrivacyHooks::forApplication();
        pages.defaultConfigDirectory = resourcesDirectory() / "DefaultConfig";
        pages.configDirectory = c.dataDirectory / "Config";
        return std::make_shared<ui::SettingsWindow>(c.settingsStore, std::move(pages));
    };
}

AppServices makeSystemAppServices(GECToRDimensions grammarDimensions) {
    AppServices s;
    s.keyboardHook = makeX11KeyboardHook();
    s.buttonDevices = makeEvdevButtonDevices();
    s.makeAudioInput = makePulseAudioInput;
    // Looks the queue up at each call, so the clock follows a queue installed later.
    s.indicatorSurface = std::make_shared<IndicatorWindow>([] { return mainQueue().now(); });
    s.pasteboard = makeSystemPasteboard();
    s.workspace = makeSessionWorkspace();
    s.accessibility = makeSystemAccessibility();
    s.keySender = makeSystemKeySender();
    // Needs the accessibility service set above; any earlier it would receive a null pointer.
    s.permissions = makeSystemPermissions(s.accessibility);
    s.loginItem = makeSystemLoginItem();
    s.statusMenu = std::make_shared<StatusTray>();
    s.onboarding = std::make_shared<OnboardingPresenterWindow>(s.permissions);
    s.quitApplication = [] { quitApplication(); };
    s.vocabularyWalker = std::make_shared<AXVocabularyWalker>(s.accessibility);
    s.makeSettingsWindow = makeSettingsWindowFactory(s.pasteboard);
    s.updateDialog = std::make_shared<ui::UpdateDialog>();
    DictationNeighbours neighbours;
    neighbours.grammar =
        std::make_shared<GrammarCorrectorService>(std::make_shared<GrammarCorrector>(grammarDimensions));
    neighbours.cloud = std::make_shared<CloudRefinerService>();
    neighbours.screenContext = std::make_shared<ScreenContextCapture>(s.workspace, s.accessibility);
    // One correction tracker for the process: the flow reports pastes, start-up installs the handler.
    auto corrections = std::make_shared<CorrectionTrackerService>(
        CorrectionTracker::create({.workspace = s.workspace, .accessibility = s.accessibility}));
    neighbours.corrections = corrections;
    s.correctionLearning = corrections;
    s.contacts = std::make_shared<ContactsLoaderService>(makeSystemContactsSource());
    // The neighbours are moved away here, so each of them has to be set above.
    s.makeDictation = makeDictationFlowFactory(std::move(neighbours));
    return s;
}

}  // namespace vocalet
