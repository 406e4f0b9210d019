/*
 * Runs the first-run walk-through as a small state machine: step_ selects the screen, presses
 * change the state, and view() builds a fresh screen from it. State changes end in changed(),
 * which tells the window to draw again. The microphone status is read once per request on the
 * background pool, whereas accessibility trust is polled by a repeating timer while its step waits
 * for it. Both answers come back through the main queue and hold only a weak reference, so one
 * that arrives after the model is gone is dropped.
 */
#include "app/onboarding_model.h"

#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "platform/permissions.h"

namespace vocalet {

namespace {

struct UseCaseInfo {
    UseCase useCase;
    const char* raw;
    const char* title;
    const char* line;
    const char* symbol;
};

// One row per use case: the raw string is what gets stored, the rest is card text. The row order
// is also the order in which view() lists the cards.
constexpr UseCaseInfo kUseCases[] = {
    {UseCase::coding, "coding", "Coding", "IDE, terminal, code reviews", "chevron.left.forwardslash.chevron.right"},
    {UseCase::writing, "writing", "Writing & Docs", "Notes, docs, long-form", "doc.text"},
    {UseCase::messaging, "messaging", "Email & Chat", "Slack, email, messages", "bubble.left.and.bubble.right"},
};

const UseCaseInfo& info(UseCase useCase) {
    for (const auto& entry : kUseCases)
        if (entry.useCase == useCase) return entry;
    // A value outside the table falls back to the first row, so the reference returned is valid in
    // every case.
    return kUseCases[0];
}

}  // namespace

const std::array<UseCase, 3>& allUseCases() {
    static const std::array<UseCase, 3> all{UseCase::coding, UseCase::writing, UseCase::messaging};
    return all;
}

std::string_view rawValue(UseCase useCase) { return info(useCase).raw; }

std::optional<UseCase> useCaseFromRawValue(std::string_view raw) {
    for (const auto& entry : kUseCases)
        if (raw == entry.raw) return entry.useCase;
    return std::nullopt;
}

// Creation goes through a shared_ptr because the asynchronous calls use weak_from_this(), which
// needs shared ownership. Plain new is used since make_shared cannot reach the private
// constructor.
std::shared_ptr<OnboardingModel> OnboardingModel::create(MainQueue& queue, BackgroundPool& pool,
                                                         std::shared_ptr<Permissions> permissions,
                                                         Completion onComplete, std::function<void()> closeWindow) {
    return std::shared_ptr<OnboardingModel>(
        new OnboardingModel(queue, pool, std::move(permissions), std::move(onComplete), std::move(closeWindow)));
}

OnboardingModel::OnboardingModel(MainQueue& queue, BackgroundPool& pool, std::shared_ptr<Permissions> permissions,
                                 Completion onComplete, std::function<void()> closeWindow)
    : queue_(queue),
      pool_(pool),
      permissions_(std::move(permissions)),
      onComplete_(std::move(onComplete)),
      closeWindow_(std::move(closeWindow)) {
    // Without a permissions object the trust counts as not granted. After this read only
    // checkTrust() changes the flag, and only to true.
    axGranted_ = permissions_ && permissions_->isAccessibilityTrusted();
}

OnboardingModel::~OnboardingModel() { stopPolling(); }

void OnboardingModel::changed() {
    if (onChange_) onChange_();
}

void OnboardingModel::contentShown() {
    // The window may report its content more than once; only the first report starts a microphone
    // check.
    if (shown_) return;
    shown_ = true;
    refreshMicrophoneStatus();
}

void OnboardingModel::contentRemoved() { stopPolling(); }

// The cancelled handle stays in place, and isPolling() asks it whether it was cancelled. Calling
// this with no timer, or twice, is harmless to the state.
void OnboardingModel::stopPolling() {
    if (axPollTimer_) axPollTimer_->cancel();
}

// Stopping first ends the accessibility poll when step 2 is left. The step is capped at 5, so
// advancing from the last screen stays there. Going from 1 to 2 starts the poll unless trust was
// already granted.
void OnboardingModel::advance() {
    stopPolling();
    step_ = std::min(step_ + 1, totalSteps - 1);
    if (step_ == 2 && !axGranted_) startAccessibilityPolling();
    changed();
}

void OnboardingModel::finish() {
    // A second press while the window closes must not complete twice.
    if (finished_) return;
    // Set before the callbacks, so a call to finish() from inside one of them returns at once.
    finished_ = true;
    stopPolling();
    std::optional<std::string> useCase;
    if (selectedUseCase_) useCase = std::string(rawValue(*selectedUseCase_));
    // The choice is handed over before the window closes, and is empty when no card was selected.
    if (onComplete_) onComplete_(useCase);
    if (closeWindow_) closeWindow_();
}

// The status is read on the pool so that a slow answer does not hold up the main thread. The task
// shares ownership of the permissions object but has only a plain pointer to the queue, which must
// therefore outlive the task. The model itself is locked only on the main queue, where its fields
// may be changed.
void OnboardingModel::askMicrophone() {
    std::weak_ptr<OnboardingModel> weak = weak_from_this();
    std::shared_ptr<Permissions> permissions = permissions_;
    MainQueue* queue = &queue_;
    pool_.submit([weak, permissions, queue] {
        bool granted = permissions && permissions->microphoneStatus() == Permissions::microphoneAuthorized;
        queue->post([weak, granted] {
            if (auto self = weak.lock()) {
                self->micGranted_ = granted;
                self->changed();
            }
        });
    });
}

void OnboardingModel::refreshMicrophoneStatus() { askMicrophone(); }

void OnboardingModel::requestMicrophoneAccess() {
    // No desktop grant exists outside sandboxes: asking again means checking again.
    askMicrophone();
}

void OnboardingModel::openAccessibilitySettings() {
    if (permissions_) permissions_->setAccessibilityEnabled(true);
}

// Any earlier timer is cancelled first, so repeated presses on the button leave a single poll
// running. Each tick posts to the main queue, and checkTrust() does the work there.
void OnboardingModel::startAccessibilityPolling() {
    stopPolling();
    std::weak_ptr<OnboardingModel> weak = weak_from_this();
    MainQueue* queue = &queue_;
    axPollTimer_ = queue_.repeatEvery(pollInterval, [weak, queue] {
        queue->post([weak] {
            if (auto self = weak.lock()) self->checkTrust();
        });
    });
}

void OnboardingModel::checkTrust() {
    if (!permissions_ || !permissions_->isAccessibilityTrusted()) return;
    // A check already posted when the timer was cancelled can still run; this keeps it from
    // announcing the grant again.
    if (axGranted_) return;
    axGranted_ = true;
    stopPolling();
    changed();
}

void OnboardingModel::selectUseCase(UseCase useCase) {
    selectedUseCase_ = useCase;
    changed();
}

// On the permission steps the button asks until the permission is granted and moves on after that.
// On step 3 a press without a chosen card does nothing. Steps 0 and 4 take the default branch and
// simply advance.
void OnboardingModel::pressPrimary() {
    switch (step_) {
    case 1:
        if (micGranted_) advance();
        else requestMicrophoneAccess();
        break;
    case 2:
        if (axGranted_) {
            advance();
        } else {
            openAccessibilitySettings();
            // The grant is noticed by the poll rather than here, so the user presses once more to
            // go on after it arrives.
            startAccessibilityPolling();
        }
        break;
    case 3:
        if (selectedUseCase_) advance();
        break;
    case 5:
        finish();
        break;
    default:
        if (step_ >= 0 && step_ < totalSteps - 1) advance();
        break;
    }
}

// Skipping works only where a permission is still open; the use-case step cannot be passed this
// way.
void OnboardingModel::pressSkip() {
    if ((step_ == 1 && !micGranted_) || (step_ == 2 && !axGranted_)) advance();
}

// Starts from the defaults of OnboardingScreen, so each case sets only what differs, such as
// skipShown on the two permission steps.
OnboardingScreen OnboardingModel::view() const {
    OnboardingScreen s;
    s.step = step_;
    s.totalSteps = totalSteps;
    switch (step_) {
    case 0:
        s.symbol = "logo";
        s.symbolInCircle = false;
        s.title = "Vocalet!";
        s.body = "Blazing fast speech-to-text, entirely on your computer";
        s.detail = "Everything runs locally. Your audio never leaves this device.";
        s.primaryTitle = "Get Started";
        break;
    case 1:
        s.symbol = "mic.fill";
        s.badge = micGranted_;
        s.title = "Microphone Access";
        s.body = "Vocalet! listens through your microphone to transcribe speech. Audio is processed on-device and "
                 "never transmitted anywhere.";
        s.grantedLabel = micGranted_;
        s.primaryTitle = micGranted_ ? "Next" : "Grant Access";
        s.skipShown = !micGranted_;
        break;
    case 2:
        s.symbol = "accessibility";
        s.badge = axGranted_;
        s.title = "Accessibility Access";
        // The hotkey and the paste work without it here; what it gives is the field.
        s.body = "This lets Vocalet! see what kind of text field you're typing into, read the words in the front "
                 "window to spell names right, and learn from the corrections you make after a paste.";
        s.grantedLabel = axGranted_;
        s.primaryTitle = axGranted_ ? "Next" : "Turn On Accessibility";
        s.skipShown = !axGranted_;
        break;
    case 3:
        s.symbol = "person.fill.questionmark";
        s.title = "What do you use most?";
        s.detail = "We\u2019ll use this to tailor your experience.";
        // An empty selection compares unequal to every use case, so no card is marked until one is
        // chosen.
        for (const auto& entry : kUseCases)
            s.cards.push_back(UseCaseCard{entry.useCase, entry.title, entry.line, entry.symbol,
                                          selectedUseCase_ == entry.useCase});
        s.primaryTitle = "Next";
        s.primaryEnabled = selectedUseCase_.has_value();
        s.primaryOpacity = s.primaryEnabled ? 1.0 : 0.4;
        break;
    case 4:
        s.symbol = "eye.fill";
        s.title = "Smart Context Detection";
        s.body = "Vocalet! can read the name of the app you're using to adapt formatting \u2014 code style in your "
                 "code editor, casual in chat apps, professional in email.";
        s.detail = "Words on screen help spell names right. They stay on this device unless you turn on Cloud AI.";
        s.primaryTitle = "Next";
        break;
    case 5:
        s.symbol = "checkmark.seal.fill";
        s.symbolInCircle = false;
        // Replaces the seal symbol set above; the key hints and the button below are the same in
        // both variants.
        if (modelMissingIn_) {
            s.symbol = "exclamationmark.triangle.fill";
            s.title = "One More Step";
            s.body = "No speech model is installed yet. Put a model folder in " + *modelMissingIn_ +
                     " (the README says how), then hold Right Alt to start speaking.";
        } else {
            s.title = "You're All Set!";
            s.body = "Hold Right Alt to start speaking.";
        }
        s.rows = {{"Quick press", "Toggle recording on/off"}, {"Hold key", "Push-to-talk (release to stop)"}};
        s.primaryTitle = "Start Using Vocalet!";
        break;
    default:
        s.symbol.clear();
        s.primaryTitle.clear();
        break;
    }
    return s;
}

bool shouldShowOnboarding(const UserDefaults& defaults) { return !defaults.boolValue("hasSeenOnboarding"); }

// Without a chosen use case an earlier "primaryUseCase" value is left as it is.
void recordOnboardingCompleted(UserDefaults& defaults, const std::optional<std::string>& useCase) {
    defaults.setBool("hasSeenOnboarding", true);
    if (useCase) defaults.setString("primaryUseCase", *useCase);
}

}  // namespace vocalet
