#pragma once
// The first-run window: draws the walk-through model's current screen, slides
// between steps and forwards the user's presses to the model.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QVBoxLayout;

namespace vocalet {
class BackgroundPool;
class MainQueue;
class OnboardingModel;
class Permissions;
class UserDefaults;
}  // namespace vocalet

namespace vocalet::ui {

class OnboardingWindow : public QWidget {
public:
    static constexpr int width = 500;
    static constexpr int height = 400;
    static constexpr int contentWidth = 380;

    // The window owns nothing but its widgets; the model lives as long as the window.
    explicit OnboardingWindow(std::shared_ptr<OnboardingModel> model, QWidget* parent = nullptr);
    ~OnboardingWindow() override;

    // The step slide (0.3 s) and the card highlight (0.15 s); tests set 0.
    void setAnimationDurations(int slideMs, int highlightMs);
    OnboardingModel& model() const { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void sync();
    QWidget* buildScreen();
    void updateCards();

    std::shared_ptr<OnboardingModel> model_;
    QWidget* stage_ = nullptr;     // holds the screen being shown (and the one leaving)
    QWidget* screen_ = nullptr;
    QWidget* dots_ = nullptr;
    int shownStep_ = -1;
    int slideMs_ = 300;
    int highlightMs_ = 150;
};

// Opens the first-run window when "hasSeenOnboarding" is not set: centred, raised,
// deleted when closed. `onComplete` gets the chosen use case (the caller records
// it). Returns the window, or null when the onboarding was seen before.
OnboardingWindow* showOnboardingIfFirstRun(UserDefaults& defaults, MainQueue& queue, BackgroundPool& pool,
                                           std::shared_ptr<Permissions> permissions,
                                           std::function<void(std::optional<std::string>)> onComplete,
                                           std::optional<std::string> speechModelMissingIn = std::nullopt);

}  // namespace vocalet::ui
