/*
 * Drives the onboarding model through its six steps, 0 to 5, and checks what each screen shows and
 * when permissions are read. Time is simulated: a test moves the hand-run main queue with
 * advance(), and timers and posted answers take effect when that queue runs. Microphone answers
 * come from a real background pool, so those tests first wait on the real clock for something to
 * reach the queue. The fake permissions object holds the system's state and counts reads, which is
 * how the tests tell a running poll from a stopped one. The last test leaves the model out and
 * checks the completion record in a defaults file.
 */
#include "app/onboarding_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "platform/fake/fake_permissions.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// The test framework builds a new fixture for each test, so the queue's clock, the counters and
// the recorded completions start afresh.
class OnboardingModelTest : public ::testing::Test {
protected:
    // Created before the model so that a test can set the fake's fields first; make() reads trust
    // at once, and a later change to it goes unseen until a poll tick.
    void SetUp() override { permissions = std::make_shared<FakePermissions>(); }

    // A second call replaces the model but keeps the queue, completions and counters, so a test
    // that loops must take its own snapshot of any count it compares.
    std::shared_ptr<OnboardingModel> make() {
        model = OnboardingModel::create(
            queue, pool, permissions, [this](std::optional<std::string> useCase) { completions.push_back(useCase); },
            [this] { ++closes; });
        model->setOnChange([this] { ++changes; });
        return model;
    }

    // Waits for work the pool posts back, then runs it.
    void settle() {
        // The pool works in real time, which queue.advance() cannot move. After five seconds the
        // wait gives up, so a lost answer shows as a failed expectation instead of a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Ends at the first queued item, so one call covers one expected answer; two requests need
        // a settle() each.
        while (queue.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        queue.runPending();
    }

    // Moves forward only, and does nothing when the step is already reached. It uses advance(),
    // which passes step 3 without a use case, unlike pressPrimary(). The target must be at most 5:
    // advance() stops there, so goTo(6) would loop forever.
    void goTo(int step) {
        while (model->step() < step) model->advance();
    }

    // Members are destroyed in reverse order, so the fixture lets go of the model, then the pool,
    // before the queue that pool work posts to.
    ManualMainQueue queue;
    BackgroundPool pool{1};
    std::shared_ptr<FakePermissions> permissions;
    std::shared_ptr<OnboardingModel> model;
    // A list rather than a single value, so that a second completion call would show up; nullopt
    // stands for finishing without a use case.
    std::vector<std::optional<std::string>> completions;
    int closes = 0;
    int changes = 0;
};

TEST(UseCaseTest, RawValuesNameExactlyThreeCases) {
    struct Row {
        const char* raw;
        std::optional<UseCase> expected;
    };
    // Matching is exact: a capital letter, a trailing space or an empty string gives no use case.
    const Row rows[] = {{"coding", UseCase::coding},   {"writing", UseCase::writing}, {"messaging", UseCase::messaging},
                        {"Coding", std::nullopt},      {"", std::nullopt},            {"email", std::nullopt},
                        {"messaging ", std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(useCaseFromRawValue(row.raw), row.expected) << row.raw;
    // ASSERT stops the test here on a wrong size, since the lines below index up to 2.
    ASSERT_EQ(allUseCases().size(), 3u);
    EXPECT_EQ(rawValue(allUseCases()[0]), "coding");
    EXPECT_EQ(rawValue(allUseCases()[1]), "writing");
    EXPECT_EQ(rawValue(allUseCases()[2]), "messaging");
}

TEST_F(OnboardingModelTest, TrustIsReadOnceAtCreation) {
    permissions->trusted = true;
    make();
    EXPECT_TRUE(model->axGranted());
    EXPECT_EQ(permissions->trustChecks.load(), 1);
    goTo(2);
    EXPECT_FALSE(model->isPolling());
    OnboardingScreen s = model->view();
    EXPECT_TRUE(s.badge);
    EXPECT_TRUE(s.grantedLabel);
    EXPECT_EQ(s.primaryTitle, "Next");
    EXPECT_FALSE(s.skipShown);
    // A running poll would tick about five times in this span, so a count still at 1 shows that
    // none was started.
    queue.advance(5);
    EXPECT_EQ(permissions->trustChecks.load(), 1);
}

TEST_F(OnboardingModelTest, ArrivingWithoutTrustPollsEverySecondUntilGranted) {
    make();
    goTo(2);
    EXPECT_TRUE(model->isPolling());
    OnboardingScreen s = model->view();
    EXPECT_EQ(s.primaryTitle, "Turn On Accessibility");
    EXPECT_TRUE(s.skipShown);
    EXPECT_FALSE(s.badge);

    queue.advance(0.99);
    EXPECT_EQ(permissions->trustChecks.load(), 1);  // creation only
    // The clock now stands at 1.01 s after arrival, so the tick due at 1 s has just run: one read
    // at creation plus one tick makes 2.
    queue.advance(0.02);
    EXPECT_EQ(permissions->trustChecks.load(), 2);
    permissions->trusted = true;
    queue.advance(1.0);
    EXPECT_TRUE(model->axGranted());
    EXPECT_FALSE(model->isPolling());
    EXPECT_EQ(model->view().primaryTitle, "Next");
    int checks = permissions->trustChecks.load();
    queue.advance(5);
    EXPECT_EQ(permissions->trustChecks.load(), checks);

    // Revoked afterwards: nothing reads it any more, the step stays granted.
    permissions->trusted = false;
    queue.advance(3);
    EXPECT_TRUE(model->view().grantedLabel);
}

TEST_F(OnboardingModelTest, TrustGrantedBeforeStepTwoShowsAtTheFirstTick) {
    make();
    // Granted after creation, so the model still holds the old answer; arriving at step 2 starts
    // the poll but does not read trust itself.
    permissions->trusted = true;
    goTo(2);
    EXPECT_EQ(model->view().primaryTitle, "Turn On Accessibility");
    queue.advance(1.0);
    EXPECT_EQ(model->view().primaryTitle, "Next");
}

TEST_F(OnboardingModelTest, TurningAccessibilityOnRestartsOnePollAndSetsTheSwitch) {
    make();
    goTo(2);
    model->pressPrimary();
    model->pressPrimary();
    model->pressPrimary();
    EXPECT_EQ(permissions->enableRequests.load(), 3);
    EXPECT_TRUE(permissions->enabled.load());
    queue.advance(1.0);
    // One read at creation plus one tick. Had arrival and the three presses each left a timer
    // running, the count would be 5.
    EXPECT_EQ(permissions->trustChecks.load(), 2);  // one timer ticking, not four
    queue.advance(1.0);
    EXPECT_EQ(permissions->trustChecks.load(), 3);
}

TEST_F(OnboardingModelTest, TurningOnWithoutABusStillPolls) {
    permissions->hasBus = false;
    make();
    goTo(2);
    model->pressPrimary();
    EXPECT_TRUE(model->isPolling());
    // The grant is set on the fake directly, so the poll must notice it whatever became of the
    // press.
    permissions->trusted = true;
    queue.advance(1.0);
    EXPECT_TRUE(model->axGranted());
}

TEST_F(OnboardingModelTest, LeavingStepTwoStopsThePollForGood) {
    for (bool bySkip : {true, false}) {
        // Each round needs a new fake, because the second round grants trust and both add to the
        // read count.
        permissions = std::make_shared<FakePermissions>();
        make();
        goTo(2);
        if (bySkip) {
            model->pressSkip();
        } else {
            permissions->trusted = true;
            // The tick picks up the grant and turns the button into "Next"; without it the press
            // would ask for accessibility again and stay on step 2.
            queue.advance(1.0);
            model->pressPrimary();
        }
        EXPECT_EQ(model->step(), 3);
        EXPECT_FALSE(model->isPolling());
        int checks = permissions->trustChecks.load();
        // Walks through the remaining steps so that a poll restarted by a later screen would be
        // caught too.
        goTo(5);
        queue.advance(10);
        EXPECT_EQ(permissions->trustChecks.load(), checks);
    }
}

TEST_F(OnboardingModelTest, MicrophoneIsReadWhenShownAndThenOnlyOnRequest) {
    permissions->micStatus = Permissions::microphoneNotDetermined;
    make();
    model->contentShown();
    settle();
    model->contentShown();  // a redraw does not read again
    EXPECT_EQ(permissions->microphoneChecks.load(), 1);
    goTo(1);
    EXPECT_EQ(model->view().primaryTitle, "Grant Access");

    // Allowed elsewhere meanwhile: still "Grant Access" until pressed.
    permissions->micStatus = Permissions::microphoneAuthorized;
    EXPECT_EQ(model->view().primaryTitle, "Grant Access");
    model->pressPrimary();
    // The answer comes from another thread; nothing changes before the main queue runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Spelled out instead of calling settle(), which would also run the queue and leave no moment
    // to check that the waiting answer has changed nothing yet.
    while (queue.pendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(model->micGranted());
    queue.runPending();
    EXPECT_TRUE(model->micGranted());
    OnboardingScreen s = model->view();
    EXPECT_TRUE(s.badge);
    EXPECT_TRUE(s.grantedLabel);
    EXPECT_EQ(s.primaryTitle, "Next");
    EXPECT_FALSE(s.skipShown);
}

TEST_F(OnboardingModelTest, ADeniedRequestLeavesTheStepAndAsksAgainOnEachPress) {
    permissions->micStatus = Permissions::microphoneDenied;
    make();
    goTo(1);
    model->pressPrimary();
    settle();
    model->pressPrimary();
    settle();
    // contentShown() is not called in this test, so both reads come from the two presses.
    EXPECT_EQ(permissions->microphoneChecks.load(), 2);
    EXPECT_FALSE(model->micGranted());
    EXPECT_EQ(model->view().primaryTitle, "Grant Access");
    EXPECT_TRUE(model->view().skipShown);
    model->pressSkip();
    EXPECT_EQ(model->step(), 2);
}

TEST_F(OnboardingModelTest, UseCaseStepNeedsAChoiceThatCanChangeButNotBeUndone) {
    make();
    goTo(3);
    OnboardingScreen s = model->view();
    EXPECT_FALSE(s.primaryEnabled);
    EXPECT_DOUBLE_EQ(s.primaryOpacity, 0.4);
    EXPECT_FALSE(s.badge);
    ASSERT_EQ(s.cards.size(), 3u);
    EXPECT_EQ(s.cards[0].title, "Coding");
    EXPECT_EQ(s.cards[1].title, "Writing & Docs");
    EXPECT_EQ(s.cards[2].line, "Slack, email, messages");
    // The model itself refuses the press while no use case is chosen; the disabled look of the
    // button is not the only guard.
    model->pressPrimary();
    EXPECT_EQ(model->step(), 3);

    model->selectUseCase(UseCase::coding);
    model->selectUseCase(UseCase::messaging);
    s = model->view();
    EXPECT_TRUE(s.primaryEnabled);
    EXPECT_DOUBLE_EQ(s.primaryOpacity, 1.0);
    int selected = 0;
    // Adds up the flags as 0 or 1, so a sum of 1 proves the second choice replaced the first
    // instead of joining it.
    for (const auto& card : s.cards) selected += card.selected;
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(s.cards[2].selected);
    model->pressPrimary();
    EXPECT_EQ(model->step(), 4);
}

TEST_F(OnboardingModelTest, FinishCompletesOnceAndClosesItsOwnWindow) {
    make();
    goTo(3);
    model->selectUseCase(UseCase::messaging);
    // Ten calls from step 3 stop at step 5 after two. Advancing past the end must not count as
    // finishing; that takes the primary button.
    for (int i = 0; i < 10; ++i) model->advance();
    EXPECT_EQ(model->step(), 5);
    EXPECT_TRUE(completions.empty());
    model->pressPrimary();
    model->pressPrimary();  // a double click
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::optional<std::string>("messaging"));
    EXPECT_EQ(closes, 1);
}

TEST_F(OnboardingModelTest, ClosingEarlyCallsNothingAndStopsThePoll) {
    make();
    goTo(2);
    // Without a running poll at this point, the checks after removal would pass without proving
    // anything.
    ASSERT_TRUE(model->isPolling());
    model->contentRemoved();
    EXPECT_FALSE(model->isPolling());
    int checks = permissions->trustChecks.load();
    queue.advance(5);
    EXPECT_EQ(permissions->trustChecks.load(), checks);
    EXPECT_TRUE(completions.empty());
    EXPECT_EQ(closes, 0);
}

TEST_F(OnboardingModelTest, ScreensCarryTheirTexts) {
    make();
    struct Row {
        int step;
        const char* title;
        const char* primary;
        const char* symbol;
        bool inCircle;
    };
    // Rows must stay in ascending order, since goTo() cannot go back. Steps 1 and 2 expect the
    // request titles because neither permission is granted here.
    const Row rows[] = {
        {0, "Vocalet!", "Get Started", "logo", false},
        {1, "Microphone Access", "Grant Access", "mic.fill", true},
        {2, "Accessibility Access", "Turn On Accessibility", "accessibility", true},
        {3, "What do you use most?", "Next", "person.fill.questionmark", true},
        {4, "Smart Context Detection", "Next", "eye.fill", true},
        {5, "You're All Set!", "Start Using Vocalet!", "checkmark.seal.fill", false},
    };
    for (const auto& row : rows) {
        goTo(row.step);
        OnboardingScreen s = model->view();
        EXPECT_EQ(s.title, row.title);
        EXPECT_EQ(s.primaryTitle, row.primary) << row.step;
        EXPECT_EQ(s.symbol, row.symbol);
        EXPECT_EQ(s.symbolInCircle, row.inCircle);
        EXPECT_EQ(s.totalSteps, 6);
        if (row.step == 3) model->selectUseCase(UseCase::writing);
    }
    ASSERT_EQ(model->step(), 5);
    EXPECT_EQ(model->view().rows.size(), 2u);
    EXPECT_EQ(model->view().body, "Hold Right Alt to start speaking.");
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // pair.
    EXPECT_EQ(model->view().rows[1], (std::pair<std::string, std::string>{"Hold key", "Push-to-talk (release to stop)"}));
}

// Without a speech model (none installed, none to download) the last screen does
// not say "You're All Set!": it says a model is missing and where it goes.
TEST_F(OnboardingModelTest, TheLastScreenSaysWhenNoSpeechModelIsThere) {
    make();
    model->setSpeechModelMissing("~/.local/share/Vocalet/Models");
    for (int step = 0; step <= 5; ++step) {
        goTo(step);
        if (step == 3) model->selectUseCase(UseCase::coding);
    }
    ASSERT_EQ(model->step(), 5);
    OnboardingScreen s = model->view();
    EXPECT_EQ(s.title, "One More Step");
    EXPECT_EQ(s.body,
              "No speech model is installed yet. Put a model folder in ~/.local/share/Vocalet/Models (the README "
              "says how), then hold Right Alt to start speaking.");
    EXPECT_EQ(s.primaryTitle, "Start Using Vocalet!");
    // Clearing the folder brings the usual title back while the model stays on step 5, so the
    // screen follows the current setting, not the one held on arrival.
    model->setSpeechModelMissing(std::nullopt);
    EXPECT_EQ(model->view().title, "You're All Set!");
}

// Here the hotkey and the paste work without accessibility: the page says what it
// gives instead, in its place in the flow.
TEST_F(OnboardingModelTest, TheAccessibilityPageSaysWhatItIsNeededForHere) {
    make();
    goTo(2);
    OnboardingScreen s = model->view();
    EXPECT_EQ(s.title, "Accessibility Access");
    EXPECT_EQ(s.body,
              "This lets Vocalet! see what kind of text field you're typing into, read the words in the front window "
              "to spell names right, and learn from the corrections you make after a paste.");
    for (const char* claim : {"hotkey", "paste transcribed"}) EXPECT_EQ(s.body.find(claim), std::string::npos) << claim;
}

TEST_F(OnboardingModelTest, SmartContextNoteSaysWhatHappensToScreenWords) {
    make();
    goTo(4);
    OnboardingScreen s = model->view();
    EXPECT_EQ(s.detail, "Words on screen help spell names right. They stay on this device unless you turn on Cloud AI.");
    // Searches for the closing part only, which leaves the start of the body free to change.
    EXPECT_NE(s.body.find("\u2014 code style in your code editor, casual in chat apps, professional in email."),
              std::string::npos);
}

TEST(OnboardingFirstRunTest, CompletionWritesTheTwoKeys) {
    testing::TempDir dir;
    {
        // The inner block destroys this object before the file is opened again, so the second one
        // has to get its values from disk.
        UserDefaults defaults(dir / "defaults.json");
        EXPECT_TRUE(shouldShowOnboarding(defaults));
        // Finishing without a use case still ends onboarding but leaves primaryUseCase unset, not
        // stored as an empty string.
        recordOnboardingCompleted(defaults, std::nullopt);
        EXPECT_FALSE(shouldShowOnboarding(defaults));
        EXPECT_FALSE(defaults.hasKey("primaryUseCase"));
        recordOnboardingCompleted(defaults, std::string("coding"));
    }
    UserDefaults reread(dir / "defaults.json");
    EXPECT_FALSE(shouldShowOnboarding(reread));
    EXPECT_EQ(reread.stringValue("primaryUseCase"), "coding");
}

}  // namespace
}  // namespace vocalet
