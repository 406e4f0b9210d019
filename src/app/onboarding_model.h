#pragma once
// The first-run walk-through: welcome, microphone, accessibility, main use case,
// smart context and the hotkey. The model holds the state of the six steps and
// answers what each screen shows; the window only draws view() and forwards the
// user's presses. Everything runs on the main thread; answers from other threads
// are posted to the main queue first.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/main_queue.h"

namespace vocalet {

class BackgroundPool;
class Permissions;
class UserDefaults;

enum class UseCase { coding, writing, messaging };

// In card order.
const std::array<UseCase, 3>& allUseCases();
std::string_view rawValue(UseCase useCase);
// Only "coding", "writing" and "messaging" name a use case.
std::optional<UseCase> useCaseFromRawValue(std::string_view raw);

struct UseCaseCard {
    UseCase useCase;
    std::string title;
    std::string line;
    std::string symbol;
    bool selected = false;
};

// What one screen shows, top to bottom.
struct OnboardingScreen {
    int step = 0;
    int totalSteps = 6;
    std::string symbol;           // "logo" on the welcome step
    bool symbolInCircle = true;   // false for the logo and the ready seal
    bool badge = false;           // the granted check on the step icon
    std::string title;
    std::string body;             // tagline on the welcome step, hint on the ready step
    std::string detail;           // welcome detail, use-case subtitle, smart-context note
    std::vector<UseCaseCard> cards;
    std::vector<std::pair<std::string, std::string>> rows;  // ready step: key, meaning
    bool grantedLabel = false;    // "Permission granted"
    std::string primaryTitle;
    bool primaryEnabled = true;
    double primaryOpacity = 1.0;
    bool skipShown = false;       // "Skip for now"
};

class OnboardingModel : public std::enable_shared_from_this<OnboardingModel> {
public:
    static constexpr int totalSteps = 6;
    static constexpr double pollInterval = 1.0;

    using Completion = std::function<void(std::optional<std::string> useCase)>;

    // Reads the accessibility trust once, here. `closeWindow` closes the window that
    // shows this model (the flow's own window, never another one).
    static std::shared_ptr<OnboardingModel> create(MainQueue& queue, BackgroundPool& pool,
                                                   std::shared_ptr<Permissions> permissions, Completion onComplete,
                                                   std::function<void()> closeWindow);
    ~OnboardingModel();

    // Called whenever anything shown changes.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    // No speech model is installed and none can be downloaded: the last screen says
    // so, and where a model goes (`modelsFolder`), instead of "You're All Set!".
    void setSpeechModelMissing(std::optional<std::string> modelsFolder) { modelMissingIn_ = std::move(modelsFolder); }

    // The window's content appeared: reads the microphone status once (off the main
    // thread; the answer is posted back).
    void contentShown();
    // The window went away (closed, or finished): the poll stops.
    void contentRemoved();

    void advance();
    void finish();
    void refreshMicrophoneStatus();
    void requestMicrophoneAccess();
    void openAccessibilitySettings();
    void startAccessibilityPolling();
    void selectUseCase(UseCase useCase);

    // The press on the screen's primary button and on "Skip for now".
    void pressPrimary();
    void pressSkip();

    int step() const { return step_; }
    bool micGranted() const { return micGranted_; }
    bool axGranted() const { return axGranted_; }
    std::optional<UseCase> selectedUseCase() const { return selectedUseCase_; }
    bool isPolling() const { return axPollTimer_.has_value() && !axPollTimer_->cancelled(); }

    OnboardingScreen view() const;

private:
    OnboardingModel(MainQueue& queue, BackgroundPool& pool, std::shared_ptr<Permissions> permissions,
                    Completion onComplete, std::function<void()> closeWindow);
    void stopPolling();
    void checkTrust();
    void changed();
    void askMicrophone();

    MainQueue& queue_;
    BackgroundPool& pool_;
    std::shared_ptr<Permissions> permissions_;
    Completion onComplete_;
    std::function<void()> closeWindow_;
    std::function<void()> onChange_;

    int step_ = 0;
    bool micGranted_ = false;
    bool axGranted_ = false;
    std::optional<TimerHandle> axPollTimer_;
    std::optional<UseCase> selectedUseCase_;
    bool shown_ = false;
    bool finished_ = false;
    std::optional<std::string> modelMissingIn_;
};

// The first-run rule: "hasSeenOnboarding" false or missing.
bool shouldShowOnboarding(const UserDefaults& defaults);
// The completion: "hasSeenOnboarding" true, and "primaryUseCase" when one was chosen.
void recordOnboardingCompleted(UserDefaults& defaults, const std::optional<std::string>& useCase);

}  // namespace vocalet
