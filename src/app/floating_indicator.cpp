/*
 * Turns state changes into window geometry, sand animation and tooltips on an IndicatorSurface.
 * Recording and loading enlarge the capsule and start a 60-per-second timer; transcribing and done
 * let that timer run on until the sand has filled, after which the indicator returns to idle. An
 * error shows a message and goes back to idle after 3 s. Delayed work checks the lifetime_ token
 * before touching the object, and timed resets also compare stateChanges_.
 */
#include "app/floating_indicator.h"

#include <cmath>

namespace vocalet {

using Kind = IndicatorState::Kind;

FloatingIndicator::FloatingIndicator(std::shared_ptr<IndicatorSurface> surface, MainQueue& queue,
                                     std::unique_ptr<SandRandomSource> random)
    : surface_(std::move(surface)), queue_(queue), random_(std::move(random)) {}

// The two held timers are cancelled here; delayed resets have no stored handle and rely on the
// expired lifetime_ token.
FloatingIndicator::~FloatingIndicator() {
    displayTimer_.cancel();
    tooltipDismissWork_.cancel();
}

std::optional<IndicatorRect> FloatingIndicator::placement(double width, double height) const {
    if (!surface_) return std::nullopt;
    auto screen = surface_->mainScreenFrame();
    if (!screen) return std::nullopt;
    // On a 1920 by 1080 screen at 0, 0 the active capsule sits at x = 1920 - 28 - 12 = 1880, y =
    // 540 - 60 = 480, and the idle one at x = 1892, y = 522.
    return IndicatorRect{screen->maxX() - width - kEdgeInset, screen->midY() - height / 2, width, height};
}

bool FloatingIndicator::createWindow() {
    if (window_) return true;
    auto frame = placement(kMiniWidth, kMiniHeight);
    if (!frame) return false;
    // random_ is moved away here, so the view is built once and kept.
    if (!sandView_) sandView_ = std::make_unique<SandHourglassView>(std::move(random_));
    surface_->createIndicatorWindow(*frame, *sandView_);
    surface_->setSandViewSize(kMiniWidth, kMiniHeight);
    // The window stays invisible until showActive or resetToIdle raises the alpha.
    surface_->setIndicatorAlpha(0);
    window_ = frame;
    return true;
}

void FloatingIndicator::takeState(State state) {
    // Counted before the callback, so a delayed reset requested inside onStateChange is tied to
    // the new state.
    ++stateChanges_;
    currentState_ = std::move(state);
    if (onStateChange) onStateChange(currentState_);
}

void FloatingIndicator::setState(State state) {
    if (isHidden) {
        takeState(std::move(state));
        return;
    }
    if (!window_ && !createWindow()) return;
    if (!sandView_) return;
    // Passed as a copy because the switch below still reads `state`.
    takeState(state);
    // An error's message goes with the error: a recording started within its 3 s
    // does not carry it along.
    if (state.kind != Kind::error) hideErrorTooltip();
    auto& view = *sandView_;
    switch (state.kind) {
        case Kind::idle:
            // Idle set this way is only recorded; resetToIdle is what shrinks the capsule and
            // stops the timer.
            break;
        case Kind::recording: {
            // Read before the mode is overwritten: a further recording state during a recording
            // must not empty the sand.
            const bool wasRecording = view.mode.kind == Kind::recording;
            view.mode = state;
            if (!wasRecording) {
                view.resetSand();
                view.frameCount = 0;
                view.spawnBudget = 0;
                view.resetting = false;
                view.fillComplete = false;
            }
            minimizeScheduled_ = false;
            showActive();
            break;
        }
        case Kind::loading:
            view.mode = state;
            showActive();
            break;
        case Kind::transcribing:
        case Kind::done:
            // The size and timer are left as they are: the timer started by recording or loading
            // goes on drawing until displayTick sees the fill complete.
            view.mode = state;
            break;
        case Kind::error: {
            // The 100 s are only an upper bound, since the reset to idle after 3 s takes the
            // message down first.
            showTooltipFor(state.message, 100, true);
            view.mode = state;
            // An error may arrive while no display timer runs, so it is drawn explicitly.
            surface_->redrawIndicator();
            // An error set again meanwhile (the next refused press) keeps its own 3 s.
            resetToIdleAfter(3.0);
            break;
        }
    }
}

void FloatingIndicator::showActive() {
    if (auto frame = placement(kNormalWidth, kNormalHeight)) {
        surface_->setIndicatorFrame(*frame, 0);
        // window_ follows every frame change because tooltips are placed from it.
        window_ = frame;
    }
    surface_->setSandViewSize(kNormalWidth, kNormalHeight);
    surface_->setIndicatorAlpha(1);
    placeTooltip();
    startDisplayTimer();
}

void FloatingIndicator::resetToIdle() {
    if (isHidden) {
        takeState(State::idle());
        return;
    }
    if (!window_ || !sandView_) return;
    takeState(State::idle());
    auto& view = *sandView_;
    const bool wasIdle = view.mode.kind == Kind::idle;
    view.mode = State::idle();
    // Sand is cleared only when leaving another mode, so repeated resets leave an idle view
    // undisturbed.
    if (!wasIdle) view.resetSand();
    minimizeScheduled_ = false;

    displayTimer_.cancel();
    displayTimer_ = {};

    if (auto frame = placement(kMiniWidth, kMiniHeight)) {
        surface_->setIndicatorFrame(*frame, 0.2);
        // Holds the final frame while the window still shrinks for 0.2 s, so a notice is placed
        // beside the end position.
        window_ = frame;
    }
    surface_->setSandViewSize(kMiniWidth, kMiniHeight);
    surface_->setIndicatorAlpha(1);
    // The display timer has just been cancelled, so the idle picture needs its own redraw.
    surface_->redrawIndicator();

    if (!hideErrorTooltip()) placeTooltip();  // a notice lives its time beside the small capsule
}

bool FloatingIndicator::hideErrorTooltip() {
    if (!tooltipShown_ || !tooltipOfError_) return false;
    // Otherwise the old dismissal could fire later and take down a newer tooltip.
    tooltipDismissWork_.cancel();
    tooltipDismissWork_ = {};
    surface_->hideTooltipWindow();
    tooltipShown_ = false;
    tooltipMessage_.clear();
    return true;
}

void FloatingIndicator::resetToIdleAfter(double seconds) {
    auto alive = weak();
    const uint64_t at = stateChanges_;
    queue_.postAfter(seconds, [this, alive, at] {
        // If an error is taken as change 5 and another as change 6, the first timer finds 6
        // instead of 5 and does nothing; the second resets. The token is tested first because the
        // counter lives in the object.
        if (alive.expired() || stateChanges_ != at) return;
        resetToIdle();
    });
}

void FloatingIndicator::startDisplayTimer() {
    // Going from loading to recording starts the timer again; without the cancel two would advance
    // the sand.
    displayTimer_.cancel();
    auto alive = weak();
    displayTimer_ = queue_.repeatEvery(1.0 / kFramesPerSecond, [this, alive] {
        if (alive.expired()) return;
        displayTick();
    });
}

void FloatingIndicator::displayTick() {
    if (!sandView_) return;
    auto& view = *sandView_;
    // One displayed frame: the sand advances, then the view is drawn.
    view.advanceForDisplay(queue_.now());
    surface_->redrawIndicator();
    const bool filling = currentState_.kind == Kind::transcribing || currentState_.kind == Kind::done;
    // minimizeScheduled_ keeps later frames from queuing a second shrink; a new recording clears
    // it.
    if (view.fillComplete && filling && !minimizeScheduled_) {
        view.fillComplete = false;
        minimizeScheduled_ = true;
        auto alive = weak();
        queue_.postAfter(0.5, [this, alive] {
            if (alive.expired()) return;
            auto k = currentState_.kind;
            // A recording, loading or error state begun during the half second keeps the capsule
            // open.
            if (k == Kind::idle || k == Kind::transcribing || k == Kind::done) resetToIdle();
        });
    }
}

void FloatingIndicator::showTooltip(const std::string& message, double seconds) {
    showTooltipFor(message, seconds, false);
}

void FloatingIndicator::showTooltipFor(const std::string& message, double seconds, bool ofError) {
    // The previous message's dismissal goes first, or it would cut the new message short.
    tooltipDismissWork_.cancel();
    tooltipDismissWork_ = {};
    if (tooltipShown_) {
        surface_->hideTooltipWindow();
        // With the flag down, placeTooltip opens a new window with the new text instead of moving
        // the old one.
        tooltipShown_ = false;
        tooltipMessage_.clear();
    }
    // Shown while the indicator is hidden too, as long as its window exists.
    if (!window_) return;
    tooltipMessage_ = message;
    tooltipOfError_ = ofError;
    placeTooltip();
    auto alive = weak();
    tooltipDismissWork_ = queue_.postAfter(seconds, [this, alive] {
        if (alive.expired()) return;
        surface_->hideTooltipWindow();
        tooltipShown_ = false;
        tooltipMessage_.clear();
    });
}

void FloatingIndicator::placeTooltip() {
    if (!window_ || tooltipMessage_.empty()) return;
    auto text = surface_->measureTooltipText(tooltipMessage_);
    // The margins leave 8 points at each side and 6 above and below. Text of 50.3 by 13.2 gives 67
    // by 26; beside the active capsule at x = 1880 with its middle at y = 540, the frame starts at
    // x = 1880 - 67 - 4 = 1809, y = 527.
    const double w = std::ceil(text.width) + 16;
    const double h = std::ceil(text.height) + 12;
    IndicatorRect frame{window_->minX() - w - 4, window_->midY() - h / 2, w, h};
    if (tooltipShown_) {
        // An unchanged frame needs no call to the window layer.
        if (frame != tooltipFrame_) surface_->moveTooltipWindow(frame);
    } else {
        surface_->showTooltipWindow(frame, tooltipMessage_);
    }
    tooltipFrame_ = frame;
    tooltipShown_ = true;
}

void FloatingIndicator::setAudioLevel(double level) {
    // Levels that arrive before the first window exists are dropped.
    if (sandView_) sandView_->audioLevel = level;
}

}  // namespace vocalet
