/*
 * Runs FloatingIndicator against a recording window layer and a hand-driven clock. States, audio
 * levels and tooltips go in; the surface keeps the last frame, alpha and tooltip and logs frame
 * and tooltip calls, while the sand view is read directly. Time moves only through
 * queue.advance(), which fires the display timer, tooltip dismissals and delayed returns to idle,
 * so tests can step just short of a deadline and then past it. Much of what they check is how this
 * delayed work gives way to a newer state, a second tooltip or the end of the indicator.
 */
#include "app/floating_indicator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace vocalet {
namespace {

using Kind = IndicatorState::Kind;

// Records what the indicator asks of the window layer; text is 7 points a character.
class RecordingSurface final : public IndicatorSurface {
public:
    std::optional<IndicatorRect> mainScreenFrame() override { return screen; }
    void createIndicatorWindow(const IndicatorRect& f, const SandHourglassView&) override {
        calls.push_back("create " + str(f));
        frame = f;
        ++creates;
    }
    // The target frame is stored at once whatever `seconds` says, so tests read the end of an
    // animation without waiting; the duration survives only in the call log.
    void setIndicatorFrame(const IndicatorRect& f, double seconds) override {
        calls.push_back(fmt::format("frame {} {}", str(f), seconds));
        frame = f;
    }
    void setSandViewSize(double w, double h) override { viewSize = {w, h}; }
    void setIndicatorAlpha(double a) override { alpha = a; }
    void redrawIndicator() override { ++redraws; }
    // 13.4 is not a whole number, so a tooltip height that skips rounding up shows: ceil(13.4) +
    // 12 = 26.
    IndicatorTextSize measureTooltipText(const std::string& m) override {
        return {7.0 * static_cast<double>(m.size()), 13.4};
    }
    void showTooltipWindow(const IndicatorRect& f, const std::string& m) override {
        tooltip = f;
        tooltipText = m;
        calls.push_back("tooltip " + m + " " + str(f));
    }
    void moveTooltipWindow(const IndicatorRect& f) override {
        tooltip = f;
        calls.push_back("move tooltip " + str(f));
    }
    // Clearing only the text leaves the last tooltip frame readable; the log entry lets tests
    // count the dismissals.
    void hideTooltipWindow() override {
        calls.push_back("hide tooltip");
        tooltipText.clear();
    }

    static std::string str(const IndicatorRect& r) { return fmt::format("{},{} {}x{}", r.x, r.y, r.width, r.height); }

    std::optional<IndicatorRect> screen = IndicatorRect{0, 0, 1280, 720};
    std::vector<std::string> calls;
    IndicatorRect frame, tooltip;
    IndicatorTextSize viewSize;
    std::string tooltipText;
    // -1 is no real alpha, so a check for 0 passes only if the indicator set it.
    double alpha = -1;
    int redraws = 0, creates = 0;
};

// Both capsules end 12 points from the right screen edge and are centred on y = 360: the small one
// starts at x = 1252, y = 342, the large one at x = 1240, y = 300.
const IndicatorRect kMini{1280 - 16 - 12, 360 - 18, 16, 36};
const IndicatorRect kNormal{1280 - 28 - 12, 360 - 60, 28, 120};

class IndicatorTest : public ::testing::Test {
protected:
    IndicatorTest() : surface(std::make_shared<RecordingSurface>()) {
        indicator = std::make_unique<FloatingIndicator>(surface, queue);
    }
    ManualMainQueue queue;
    std::shared_ptr<RecordingSurface> surface;
    std::unique_ptr<FloatingIndicator> indicator;
};

// `before` brings the indicator into a starting state, and `state` is the one under test.
// Transcribing, done and error leave size, alpha and timer as they were, so their expected values
// depend on `before`: done shows the large capsule only because recording came first.
TEST_F(IndicatorTest, StateTable) {
    struct Row {
        std::string name;
        std::vector<IndicatorState> before;
        IndicatorState state;
        IndicatorRect frame;
        double alpha;
        bool timer;
        Kind sandMode;
    };
    // Starting from a created, never shown window (idle size, alpha 0, timer off).
    const std::vector<Row> rows = {
        {"recording", {}, IndicatorState::recording(), kNormal, 1, true, Kind::recording},
        {"loading", {}, IndicatorState::loading(), kNormal, 1, true, Kind::loading},
        {"transcribing changes only the mode", {}, IndicatorState::transcribing(), kMini, 0, false, Kind::transcribing},
        {"done after recording keeps size and timer", {IndicatorState::recording()}, IndicatorState::done(), kNormal, 1,
         true, Kind::done},
        {"error changes neither size nor visibility", {}, IndicatorState::error("Mic failed"), kMini, 0, false,
         Kind::error},
        {"idle through setState changes nothing visible", {IndicatorState::recording()}, IndicatorState::idle(),
         kNormal, 1, true, Kind::recording},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualMainQueue q;
        auto s = std::make_shared<RecordingSurface>();
        FloatingIndicator ind(s, q);
        ASSERT_TRUE(ind.createWindow());
        EXPECT_EQ(s->frame, kMini);
        EXPECT_EQ(s->alpha, 0);
        for (const auto& b : row.before) ind.setState(b);
        ind.setState(row.state);
        EXPECT_EQ(ind.currentState(), row.state);
        EXPECT_EQ(s->frame, row.frame);
        EXPECT_EQ(s->viewSize.width, row.frame.width);
        EXPECT_EQ(s->alpha, row.alpha);
        EXPECT_EQ(ind.isDisplayTimerRunning(), row.timer);
        // The state and the sand mode can differ: setState(idle) after recording reports idle
        // while the sand stays in recording mode. The visible return to idle is the work of
        // resetToIdle().
        EXPECT_EQ(ind.sandView()->mode.kind, row.sandMode);
        EXPECT_EQ(s->creates, 1);
    }
}

TEST_F(IndicatorTest, ResetToIdleShrinksAnimatedShowsAndStopsTheTimer) {
    indicator->setState(IndicatorState::recording());
    indicator->showTooltip("Hello", 10);
    queue.advance(0.5);
    EXPECT_EQ(surface->redraws, 30);  // 60 frames a second
    EXPECT_GT(indicator->sandView()->frameCount, 0);
    indicator->resetToIdle();
    // The notice lives its own 10 s, moved beside the small capsule.
    EXPECT_EQ(surface->tooltipText, "Hello");
    // "Hello" gives a width of 7 * 5 + 16 = 51 and a height of 14 + 12 = 26, so the tooltip sits
    // at x = 1252 - 51 - 4 = 1197 and y = 360 - 13 = 347.
    const double w = 7.0 * 5 + 16, h = std::ceil(13.4) + 12;
    EXPECT_EQ(surface->tooltip, (IndicatorRect{kMini.x - w - 4, kMini.midY() - h / 2, w, h}));
    EXPECT_EQ(surface->frame, kMini);
    // The shrink must be requested as a 0.2 s animation; the stored frame alone would not show
    // that.
    EXPECT_NE(std::find(surface->calls.begin(), surface->calls.end(), "frame 1252,342 16x36 0.2"), surface->calls.end());
    EXPECT_EQ(surface->alpha, 1);
    EXPECT_FALSE(indicator->isDisplayTimerRunning());
    EXPECT_EQ(indicator->sandView()->mode.kind, Kind::idle);
    EXPECT_EQ(indicator->sandView()->grainCount, 0);
    int redraws = surface->redraws;
    queue.advance(1);
    EXPECT_EQ(surface->redraws, redraws);
    queue.advance(20);
    // The notice ends once, by its own 10 s; a count above one would mean that the reset had
    // hidden it too.
    EXPECT_EQ(std::count(surface->calls.begin(), surface->calls.end(), "hide tooltip"), 1);
    EXPECT_EQ(surface->tooltipText, "");
}

// What a return to idle does to a tooltip: an error's own message goes with the
// error, a notice stays its time (it followed the capsule when it grew); a delayed
// return to idle gives way to any state set after it was asked for.
TEST_F(IndicatorTest, NoticesOutliveAReturnToIdleAndLaterStatesAreNotCutShort) {
    struct Case {
        const char* name;
        bool notice;           // a notice of 5 s comes right after the error
        const char* shownAt4;  // the tooltip 4 s in, after the error's return to idle at 3 s
    };
    const Case cases[] = {
        {"the error's message goes with it", false, ""},
        {"a notice stays its 5 s", true, "History not saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The new indicator replaces the previous one on the shared queue, whose clock runs on, so
        // the times below count from this point.
        surface = std::make_shared<RecordingSurface>();
        indicator = std::make_unique<FloatingIndicator>(surface, queue);
        indicator->setState(IndicatorState::error("No speech detected"));
        if (c.notice) indicator->showTooltip("History not saved", 5);
        queue.advance(4);
        EXPECT_EQ(indicator->currentState().kind, Kind::idle);
        EXPECT_EQ(surface->tooltipText, c.shownAt4);
        queue.advance(1.1);
        EXPECT_EQ(surface->tooltipText, "");
    }

    // A notice follows the capsule when it grows, so that it never lies under it.
    indicator->showTooltip("History not saved", 5);
    indicator->setState(IndicatorState::recording());
    EXPECT_EQ(surface->tooltip.x + surface->tooltip.width + 4, kNormal.x);
    EXPECT_EQ(surface->tooltipText, "History not saved");
    indicator->resetToIdle();
    EXPECT_EQ(surface->tooltip.x + surface->tooltip.width + 4, kMini.x);
    queue.advance(5.1);

    // Two refusals 2.5 s apart: the second keeps its own 3 s.
    indicator->setState(IndicatorState::error("Model damaged"));
    // The first error's return to idle would come at 3 s, but the second error at 2.5 s moves it
    // to 5.5 s: still an error at 3.5 s, idle at 5.6 s.
    queue.advance(2.5);
    indicator->setState(IndicatorState::error("Model damaged"));
    queue.advance(1);
    EXPECT_EQ(indicator->currentState().kind, Kind::error);
    EXPECT_EQ(surface->tooltipText, "Model damaged");
    queue.advance(2.1);
    EXPECT_EQ(indicator->currentState().kind, Kind::idle);

    // A return to idle asked for before a recording starts leaves the recording alone.
    indicator->setState(IndicatorState::done());
    // Due at 1.5 s, but recording starts at 0.5 s and overrides it, so the state is still
    // recording at 2.5 s.
    indicator->resetToIdleAfter(1.5);
    queue.advance(0.5);
    indicator->setState(IndicatorState::recording());
    queue.advance(2);
    EXPECT_EQ(indicator->currentState().kind, Kind::recording);
    // A delay asked for during the recording does end it, since no state is set afterwards.
    indicator->resetToIdleAfter(1);
    queue.advance(1.1);
    EXPECT_EQ(indicator->currentState().kind, Kind::idle);
}

TEST_F(IndicatorTest, ErrorOnANeverShownWindowShowsTheTooltipThenTheSmallCapsule) {
    // No createWindow() call comes first: setState() creates the window itself, with alpha 0, and
    // an error does not raise it.
    indicator->setState(IndicatorState::error("No microphone"));
    EXPECT_EQ(surface->alpha, 0);
    EXPECT_EQ(surface->tooltipText, "No microphone");
    // Left of the invisible capsule, vertically centred on it.
    double w = std::ceil(7.0 * 13) + 16, h = std::ceil(13.4) + 12;
    EXPECT_EQ(surface->tooltip, (IndicatorRect{kMini.x - w - 4, kMini.midY() - h / 2, w, h}));
    // 2.9 s is short of the error's 3 s and 3.1 s is past it; the return to idle also makes the
    // window visible for the first time.
    queue.advance(2.9);
    EXPECT_EQ(surface->alpha, 0);
    queue.advance(0.2);
    EXPECT_EQ(indicator->currentState().kind, Kind::idle);
    EXPECT_EQ(surface->tooltipText, "");
    EXPECT_EQ(surface->alpha, 1);
    EXPECT_EQ(surface->frame, kMini);
}

TEST_F(IndicatorTest, RecordingWithinThreeSecondsOfAnErrorIsNotResetAndDropsTheErrorsMessage) {
    indicator->setState(IndicatorState::error("Too short — hold longer"));
    queue.advance(1);
    indicator->setState(IndicatorState::recording());
    EXPECT_EQ(surface->tooltipText, "");
    EXPECT_FALSE(indicator->isTooltipShown());
    queue.advance(2.5);
    EXPECT_EQ(indicator->currentState().kind, Kind::recording);
    EXPECT_TRUE(indicator->isDisplayTimerRunning());
    EXPECT_EQ(surface->frame, kNormal);
    EXPECT_EQ(surface->tooltipText, "");
    queue.advance(200);  // the error's own dismissal went with it
    EXPECT_EQ(std::count(surface->calls.begin(), surface->calls.end(), "hide tooltip"), 1);
}

// Every state but an error takes down an error's message, never a notice: a message
// left up would otherwise stay through a whole recording.
TEST_F(IndicatorTest, EveryOtherStateTakesDownAnErrorsMessageButNotANotice) {
    const std::vector<IndicatorState> states = {IndicatorState::recording(), IndicatorState::loading(),
                                                IndicatorState::transcribing(), IndicatorState::done(),
                                                IndicatorState::idle()};
    for (const auto& state : states) {
        SCOPED_TRACE(static_cast<int>(state.kind));
        ManualMainQueue q;
        auto s = std::make_shared<RecordingSurface>();
        FloatingIndicator ind(s, q);
        ind.setState(IndicatorState::error("Mic failed"));
        ASSERT_EQ(s->tooltipText, "Mic failed");
        ind.setState(state);
        EXPECT_EQ(s->tooltipText, "");
        EXPECT_EQ(ind.tooltipMessage(), "");

        // The same state is set again over a notice, to show that the message's origin decides,
        // not the state.
        ind.showTooltip("History not saved", 5);
        ind.setState(state);
        EXPECT_EQ(s->tooltipText, "History not saved");
        q.advance(5.1);
        EXPECT_EQ(s->tooltipText, "");
        EXPECT_EQ(std::count(s->calls.begin(), s->calls.end(), "hide tooltip"), 2);
    }
    // Another error replaces the message with its own.
    indicator->setState(IndicatorState::error("Mic failed"));
    indicator->setState(IndicatorState::error("Model damaged"));
    EXPECT_EQ(surface->tooltipText, "Model damaged");
}

TEST_F(IndicatorTest, ASecondTooltipReplacesTheFirstAndItsDismissal) {
    ASSERT_TRUE(indicator->createWindow());
    // The first tooltip is due to go at 1.0 s; the second replaces it at 0.5 s and is due at 2.5
    // s. At 1.2 s it must still show, and at 2.6 s it is gone.
    indicator->showTooltip("first", 1);
    queue.advance(0.5);
    indicator->showTooltip("second", 2);
    EXPECT_EQ(std::count(surface->calls.begin(), surface->calls.end(), "hide tooltip"), 1);
    queue.advance(0.7);  // the first dismissal would have fired here
    EXPECT_EQ(surface->tooltipText, "second");
    queue.advance(1.4);
    EXPECT_EQ(surface->tooltipText, "");
    EXPECT_FALSE(indicator->isTooltipShown());
}

TEST_F(IndicatorTest, TooltipGeometry) {
    ASSERT_TRUE(indicator->createWindow());
    indicator->setState(IndicatorState::recording());
    // 98 points of text (14 characters): 114 wide, right edge 4 points left of the indicator.
    indicator->showTooltip(std::string(14, 'x'), 3);
    EXPECT_EQ(surface->tooltip.width, 98 + 16);
    EXPECT_EQ(surface->tooltip.maxX(), kNormal.minX() - 4);
    EXPECT_EQ(surface->tooltip.midY(), kNormal.midY());
}

TEST_F(IndicatorTest, RecordingTwiceClearsTheSandOnlyTheFirstTime) {
    indicator->setState(IndicatorState::recording());
    indicator->setAudioLevel(0.5);
    queue.advance(0.5);
    int grains = indicator->sandView()->grainCount;
    ASSERT_GT(grains, 0);
    // Setting recording again is no new start: the sand gathered so far stays.
    indicator->setState(IndicatorState::recording());
    EXPECT_EQ(indicator->sandView()->grainCount, grains);
    indicator->setState(IndicatorState::loading());
    EXPECT_EQ(indicator->sandView()->grainCount, grains);  // loading keeps the sand
    // Coming back from another state is a new recording, so grains and frame count start at zero;
    // the clock has not moved since, so no frame has added to them.
    indicator->setState(IndicatorState::recording());
    EXPECT_EQ(indicator->sandView()->grainCount, 0);
    EXPECT_EQ(indicator->sandView()->frameCount, 0);
}

TEST_F(IndicatorTest, HiddenIndicatorRecordsStatesButShowsOnlyTooltips) {
    ASSERT_TRUE(indicator->createWindow());
    indicator->isHidden = true;
    surface->calls.clear();
    indicator->setState(IndicatorState::recording());
    EXPECT_EQ(indicator->currentState().kind, Kind::recording);
    EXPECT_EQ(surface->alpha, 0);
    EXPECT_EQ(surface->frame, kMini);
    EXPECT_FALSE(indicator->isDisplayTimerRunning());
    indicator->showTooltip("Copied", 2);
    EXPECT_EQ(surface->tooltipText, "Copied");
    // The reset changes the state but must not take the notice with it, hidden or not.
    indicator->resetToIdle();
    EXPECT_EQ(indicator->currentState().kind, Kind::idle);
    EXPECT_EQ(surface->tooltipText, "Copied");
}

TEST_F(IndicatorTest, CompletedFillReturnsToIdleHalfASecondLater) {
    indicator->setState(IndicatorState::recording());
    indicator->setState(IndicatorState::transcribing());
    // 150 grains a frame over the upper half: full within a fraction of a second.
    double t = 0;
    // One frame per step, with a 3 s cap so that a fill that never completes fails the assertion
    // below instead of looping forever.
    while (!indicator->minimizeScheduled() && t < 3) {
        queue.advance(1.0 / 60);
        t += 1.0 / 60;
    }
    ASSERT_TRUE(indicator->minimizeScheduled()) << indicator->sandView()->grainCount;
    EXPECT_LT(t, 1.0);
    EXPECT_FALSE(indicator->sandView()->fillComplete);  // read and cleared
    // 0.45 s after the full sand was noticed the return is still pending; at 0.55 s the half
    // second is over.
    queue.advance(0.45);
    EXPECT_EQ(indicator->currentState().kind, Kind::transcribing);
    queue.advance(0.1);
    EXPECT_EQ(indicator->currentState().kind, Kind::idle);
    EXPECT_EQ(surface->frame, kMini);
    EXPECT_FALSE(indicator->isDisplayTimerRunning());
}

TEST_F(IndicatorTest, ACompletedFillDoesNotCutShortANewRecording) {
    indicator->setState(IndicatorState::recording());
    indicator->setState(IndicatorState::done());
    while (!indicator->minimizeScheduled()) queue.advance(1.0 / 60);
    // The full sand has a return to idle waiting here; the new recording must cancel it, or the
    // capsule would shrink half a second in.
    indicator->setState(IndicatorState::recording());
    EXPECT_FALSE(indicator->minimizeScheduled());
    queue.advance(1);
    EXPECT_EQ(indicator->currentState().kind, Kind::recording);
}

TEST_F(IndicatorTest, RecordingFillsWithTheVoiceAndEmptiesWhenFull) {
    indicator->setState(IndicatorState::recording());
    indicator->setAudioLevel(1.0);  // 6 grains a frame
    bool sawReset = false;
    for (int frame = 0; frame < 60 * 20 && !sawReset; ++frame) {
        queue.advance(1.0 / 60);
        sawReset = indicator->sandView()->resetting;
    }
    ASSERT_TRUE(sawReset);
    queue.advance(0.35);
    EXPECT_LT(indicator->sandView()->grainCount, 100);
    EXPECT_EQ(indicator->currentState().kind, Kind::recording);  // recording never minimises
}

TEST(Indicator, WithoutAMainScreenNothingIsShown) {
    ManualMainQueue queue;
    auto surface = std::make_shared<RecordingSurface>();
    surface->screen.reset();
    FloatingIndicator indicator(surface, queue);
    EXPECT_FALSE(indicator.createWindow());
    indicator.setState(IndicatorState::recording());
    indicator.showTooltip("x", 1);
    indicator.resetToIdle();
    indicator.setAudioLevel(0.3);
    // Without a screen each call must return quietly: no window, tooltip or frame request reaches
    // the surface.
    EXPECT_TRUE(surface->calls.empty());
    EXPECT_FALSE(indicator.hasWindow());
    EXPECT_EQ(indicator.currentState().kind, Kind::idle);

    FloatingIndicator none(nullptr, queue);
    none.setState(IndicatorState::error("x"));
    EXPECT_FALSE(none.hasWindow());
    // Neither indicator may leave a timer or a delayed return on the queue when it has no window.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(Indicator, DelayedWorkOfAnIndicatorThatWentAwayDoesNothing) {
    ManualMainQueue queue;
    auto surface = std::make_shared<RecordingSurface>();
    auto indicator = std::make_unique<FloatingIndicator>(surface, queue);
    indicator->setState(IndicatorState::recording());
    indicator->setState(IndicatorState::error("x"));
    indicator.reset();
    // Counted after the indicator is gone, so calls made by its destruction do not matter; only
    // work left on the queue could add more.
    auto calls = surface->calls.size();
    int redraws = surface->redraws;
    // 200 s is far past the error's 3 s return to idle, and a display timer still running would
    // add redraws.
    queue.advance(200);
    EXPECT_EQ(surface->calls.size(), calls);
    EXPECT_EQ(surface->redraws, redraws);
}

}  // namespace
}  // namespace vocalet
