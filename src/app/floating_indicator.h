#pragma once
// The small capsule at the right edge of the main screen that shows recording,
// transcribing, done, loading and errors with the sand animation, plus a tooltip to
// its left for short messages. This is the indicator's logic: state, geometry and
// timers; the window layer behind `IndicatorSurface` draws it. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/sand_animation.h"
#include "base/main_queue.h"

namespace vocalet {

// A rectangle in screen points, origin at the top left, y growing downwards.
struct IndicatorRect {
    double x = 0, y = 0, width = 0, height = 0;
    double minX() const { return x; }
    double maxX() const { return x + width; }
    double midY() const { return y + height / 2; }
    bool operator==(const IndicatorRect&) const = default;
};

struct IndicatorTextSize {
    double width = 0, height = 0;
};

// What the window layer provides. Every call comes from the main thread.
class IndicatorSurface {
public:
    virtual ~IndicatorSurface() = default;
    // The main screen's frame; none when there is no screen.
    virtual std::optional<IndicatorRect> mainScreenFrame() = 0;
    // Creates the indicator window at `frame`: frameless, top-most, click-through,
    // never focused, on every desktop, invisible until shown; it draws `sand`.
    virtual void createIndicatorWindow(const IndicatorRect& frame, const SandHourglassView& sand) = 0;
    // Moves and resizes the window, animated over `seconds` (0 = at once).
    virtual void setIndicatorFrame(const IndicatorRect& frame, double seconds) = 0;
    // The sand view's size inside the window (at its top left).
    virtual void setSandViewSize(double width, double height) = 0;
    // Alpha 0 hides the window, 1 shows it and raises it.
    virtual void setIndicatorAlpha(double alpha) = 0;
    // Draws the sand view again.
    virtual void redrawIndicator() = 0;
    // The size of `message` in the tooltip font (the 11-point system font).
    virtual IndicatorTextSize measureTooltipText(const std::string& message) = 0;
    // Shows a tooltip window at `frame` with the message at 8, 6; replaces none.
    virtual void showTooltipWindow(const IndicatorRect& frame, const std::string& message) = 0;
    // Moves the tooltip window shown to `frame` (the indicator changed its size).
    virtual void moveTooltipWindow(const IndicatorRect& frame) = 0;
    virtual void hideTooltipWindow() = 0;
};

class FloatingIndicator final {
public:
    using State = IndicatorState;

    static constexpr double kNormalWidth = 28, kNormalHeight = 120;  // active
    static constexpr double kMiniWidth = 16, kMiniHeight = 36;       // idle
    static constexpr double kEdgeInset = 12;
    static constexpr double kFramesPerSecond = 60;

    // `surface` may be null: the indicator then behaves as without a main screen.
    // Delayed work and the display timer run on `queue`, which must outlive the indicator.
    explicit FloatingIndicator(std::shared_ptr<IndicatorSurface> surface, MainQueue& queue = mainQueue(),
                               std::unique_ptr<SandRandomSource> random = nullptr);
    ~FloatingIndicator();
    FloatingIndicator(const FloatingIndicator&) = delete;
    FloatingIndicator& operator=(const FloatingIndicator&) = delete;

    // Set by the owner once at start-up ("hideIndicator"); while true, setState and
    // resetToIdle only record the state.
    bool isHidden = false;
    // Called with every state the indicator takes, as it takes it (main thread).
    std::function<void(const State&)> onStateChange;

    // Any state but an error takes down an error's message still shown.
    void setState(State state);
    // A notice for `seconds`: it stays its time through later states (a return to
    // idle moves it beside the small capsule); only another tooltip or an error's
    // message replaces it. An error's own message goes with the error.
    void showTooltip(const std::string& message, double seconds);
    void resetToIdle();
    // Returns to idle `seconds` from now unless another state was set meanwhile: a
    // message shown later, or a recording started since, is not cut short.
    void resetToIdleAfter(double seconds);
    // Creates the window (invisible, idle size) so tooltips have an anchor; false
    // without a main screen. Done by setState when needed.
    bool createWindow();
    // The recorder's level 0 ... 1, for the sand spawner.
    void setAudioLevel(double level);

    const State& currentState() const { return currentState_; }
    bool hasWindow() const { return window_.has_value(); }
    std::optional<IndicatorRect> windowFrame() const { return window_; }
    bool isDisplayTimerRunning() const { return displayTimer_.valid() && !displayTimer_.cancelled(); }
    bool isTooltipShown() const { return tooltipShown_; }
    // The tooltip's message while one is shown.
    const std::string& tooltipMessage() const { return tooltipMessage_; }
    bool minimizeScheduled() const { return minimizeScheduled_; }
    SandHourglassView* sandView() { return sandView_.get(); }

    // Where a window of the given size sits: 12 points from the right edge of the
    // main screen, vertically centred. None without a main screen.
    std::optional<IndicatorRect> placement(double width, double height) const;

private:
    void showActive();
    void startDisplayTimer();
    void displayTick();
    void takeState(State state);
    void showTooltipFor(const std::string& message, double seconds, bool ofError);
    // Takes down a shown error's message; false when none is shown.
    bool hideErrorTooltip();
    // Moves a shown tooltip beside the window's current frame.
    void placeTooltip();
    std::weak_ptr<int> weak() const { return lifetime_; }

    std::shared_ptr<IndicatorSurface> surface_;
    MainQueue& queue_;
    std::unique_ptr<SandRandomSource> random_;
    std::optional<IndicatorRect> window_;  // the window's frame while it exists
    std::unique_ptr<SandHourglassView> sandView_;
    TimerHandle displayTimer_;
    State currentState_;
    bool tooltipShown_ = false;
    bool tooltipOfError_ = false;  // the message of the error state, which goes with it
    std::string tooltipMessage_;
    IndicatorRect tooltipFrame_;
    TimerHandle tooltipDismissWork_;
    uint64_t stateChanges_ = 0;  // every setState and resetToIdle
    bool minimizeScheduled_ = false;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
