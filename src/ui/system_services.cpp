#include "ui/system_services.h"

#include <QCoreApplication>

#include "app/dictation_flow.h"
#include "base/main_queue.h"
#include "ui/indicator_window.h"
#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "ui/onboarding_window.h"
#include "ui/status_tray.h"

namespace vocalet {
namespace {

// The first-run window as the delegate opens it.
class OnboardingPresenterWindow final : public OnboardingPresenter {
public:
    explicit OnboardingPresenterWindow(std::shared_ptr<Permissions> permissions)
        : permissions_(std::move(permissions)) {}
    void showOnboarding(std::function<void(std::optional<std::string>)> completion) override {
        ui::showOnboardingIfFirstRun(UserDefaults::standard(), mainQueue(), BackgroundPool::shared(), permissions_,
                                     std::move(completion));
    }

private:
    std::shared_ptr<Permissions> permissions_;
};

}  // namespace

AppServices makeSystemAppServices() {
    AppServices s;
    s.keyboardHook = makeX11KeyboardHook();
    s.buttonDevices = makeEvdevButtonDevices();
    s.makeAudioInput = makePulseAudioInput;
    s.indicatorSurface = std::make_shared<IndicatorWindow>([] { return mainQueue().now(); });
    s.pasteboard = makeSystemPasteboard();
    s.workspace = makeSessionWorkspace();
    s.accessibility = makeSystemAccessibility();
    s.keySender = makeSystemKeySender();
    s.permissions = makeSystemPermissions(s.accessibility);
    s.loginItem = makeSystemLoginItem();
    s.statusMenu = std::make_shared<StatusTray>();
    s.onboarding = std::make_shared<OnboardingPresenterWindow>(s.permissions);
    s.quitApplication = [] { QCoreApplication::quit(); };
    s.makeDictation = makeDictationFlowFactory();
    return s;
}

}  // namespace vocalet
