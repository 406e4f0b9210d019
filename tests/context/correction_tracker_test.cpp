/*
 * Checks how a word the user corrects after a paste is found and learned. A table first compares
 * pairs of texts directly; the fixture's tests then go through recordPaste and the check that its
 * timer runs later. There the field holds the edited text from the start, so a test records a
 * paste, moves the time on and looks at the learned pairs, the log and the number of accessibility
 * requests. Fixture and tracker share the fakes, which lets a test change the front application
 * while a check is waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "context/correction_tracker.h"
#include "fake_trees.h"
#include "platform/fake/fake_spell_checker.h"
#include "platform/fake/fake_workspace.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using namespace std::chrono_literals;
using testing::FakeElement;

// An empty expected list means that no pair may be found. With logFragment left out as well, the
// row also demands that nothing is logged.
struct ExtractCase {
    std::string name;
    std::string pasted;
    std::string current;
    std::vector<CorrectionPair> expected;
    std::string logFragment = {};
};

// Distances ignore case and count characters, not bytes: john to Jon is one edit in four, 25%, and
// so is cafe to café although é takes two bytes in UTF-8. The limit falls with length: five edits
// in 11 characters are 45% and pass under 50%, nine in 20 are also 45% but fail against 40%.
TEST(ExtractCorrections, Table) {
    const std::string longField =
        "Hello team,\n\nSome earlier notes are here.\n\tplease send the report to Jon tomorrow\n\nThanks,\nAnna";
    // Unchanged words tie an edit to its place, so john to Jon counts inside a sentence but not as
    // the whole text. Insertions and deletions leave no word to pair and pass in silence, whereas
    // a replacement that is too different is logged as skipped: noon to nine is three edits in
    // four characters, 75%.
    const std::vector<ExtractCase> cases = {
        {"a replaced word", "please send the report to john tomorrow", "please send the report to Jon tomorrow",
         {{"john", "Jon"}}, "CorrectionTracker: correction \"john\" → \"Jon\" (dist=1, ratio=25%, words: 1→1)\n"},
        {"case and full stop are anchors", "meet me at the cafe at noon", "Meet me at the café at noon.",
         {{"cafe", "café"}}, "(dist=1, ratio=25%, words: 1→1)"},
        {"two words become one", "push it to the get hub repo", "push it to the GitHub repo",
         {{"get hub", "GitHub"}}, "words: 2→1"},
        {"nothing in common", "call mark about the plan", "call luke about the plan", {},
         "CorrectionTracker: skipped edit \"mark\" → \"luke\" (dist=4, ratio=100% > 50%)\n"},
        {"45% at 20 characters", "we use the abcdefghijklmnopqrst library", "we use the abcdefghijkvwxyzvwxy library",
         {}, "(dist=9, ratio=45% > 40%)"},
        {"45% below 15 characters", "we use the abcdefghijk library", "we use the abcdefvwxyz library",
         {{"abcdefghijk", "abcdefvwxyz"}}, "(dist=5, ratio=45%, words: 1→1)"},
        {"an inserted word", "send the report to john tomorrow", "send the full report to john tomorrow", {}},
        {"a deleted word", "send the full report to john tomorrow", "send the report to john tomorrow", {}},
        {"a mention mark", "ask Jon about the release", "ask @Jon about the release", {}},
        {"a single word", "john", "Jon", {}},
        {"amid a longer multi-line field", "please send the report to john tomorrow", longField, {{"john", "Jon"}}},
        {"another text altogether", "please send the report to john tomorrow", "lunch is at one in the hall", {}},
        {"an empty field", "please send the report", "", {}},
        {"the first word replaced", "jon will call back later", "John will call back later", {{"jon", "John"}}},
        {"the last word replaced", "see you on monday at noon", "see you on monday at nine", {}, "skipped edit"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(CorrectionTracker::extractCorrections(c.pasted, c.current), c.expected) << c.name;
        if (!c.logFragment.empty()) EXPECT_TRUE(log.contains(c.logFragment)) << c.name << "\n" << log.text();
        if (c.expected.empty() && c.logFragment.empty()) EXPECT_EQ(log.text(), "") << c.name;
    }
}

const RunningApplication kEditor{4242, "org.kde.kate", "kate"};
const RunningApplication kOther{5151, "org.gnome.Terminal", "gnome-terminal"};
const std::string kPasted = "please send the report to john tomorrow";
const std::string kEdited = "please send the report to Jon tomorrow";

// A tracker on a manual queue, a scripted desktop and a wall clock of its own.
class TrackerRig : public ::testing::Test {
protected:
    void SetUp() override {
        workspace_->setFrontmostApplication(kEditor);
        auto app = accessibility_->addApplication(kEditor.processIdentifier);
        app_ = app;
        field_ = testing::add(app, "AXTextArea", "", kEdited);
        app->setFocused(field_);
        accessibility_->setMessagingTimeout(app, 0.5);  // as the screen context leaves it
        tracker_ = makeTracker();
    }

    std::shared_ptr<CorrectionTracker> makeTracker() {
        // Jon is not in this dictionary, so with its capital it passes for a name and is learned
        // at the first correction. An ordinary word would stay pending and the tests would see no
        // pair.
        auto checker = std::make_shared<FakeSpellChecker>(std::set<std::string>{"please", "send", "the", "report"});
        auto tracker = CorrectionTracker::create({.workspace = workspace_,
                                                  .accessibility = accessibility_,
                                                  .queue = &queue_,
                                                  .clock = [this] { return wall_; },
                                                  .configFolder = dir_.path(),
                                                  .spellChecker = checker});
        tracker->setOnCorrectionLearned(
            [this](const std::string& s, const std::string& c) { learned_.push_back({s, c}); });
        return tracker;
    }

    // Both clocks move on together, the timers running on the way.
    void advance(double seconds) {
        // The wall clock goes first because the timers run inside queue_.advance: the check due at
        // 8 s must find that 8 s have passed by this clock too.
        wall_ += std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds));
        queue_.advance(seconds);
    }

    testing::TempDir dir_;
    // The tracker holds the address of this queue and its clock reads wall_, so both are declared
    // before tracker_ and outlive it when the members are destroyed in reverse order.
    ManualMainQueue queue_;
    TimePoint wall_ = TimePoint(std::chrono::seconds(1'765'800'000));
    std::shared_ptr<FakeWorkspace> workspace_ = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility_ = std::make_shared<FakeAccessibility>();
    FakeElement app_;
    FakeElement field_;
    std::shared_ptr<CorrectionTracker> tracker_;
    std::vector<CorrectionPair> learned_;
};

TEST_F(TrackerRig, EightSecondsAfterAPasteTheFieldIsReadAndANameLearned) {
    tracker_->recordPaste(kPasted);
    EXPECT_EQ(tracker_->lastPastedAppPID(), kEditor.processIdentifier);
    EXPECT_EQ(tracker_->lastPasteTime(), wall_);
    advance(7.9);
    EXPECT_EQ(accessibility_->requestCount(), 0);
    LogCapture log;
    advance(0.1);
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"john", "Jon"}}));
    EXPECT_TRUE(log.contains("CorrectionTracker: LEARNED → \"Jon\" from 1 variants (seen 1 times)\n"));
    EXPECT_DOUBLE_EQ(app_->messagingTimeout(), 0.8);
    EXPECT_EQ(tracker_->lastPastedText(), "");
    EXPECT_FALSE(tracker_->lastPasteTime());
    EXPECT_EQ(tracker_->lastPastedAppPID(), 0);
}

// The paste at 0 s would be checked at 8 s, the one at 5 s is checked at 13 s. The steps stop at
// 8, 12.9 and 13 s, and only the last may learn the pair.
TEST_F(TrackerRig, ASecondPasteReplacesTheFirstCheck) {
    tracker_->recordPaste("an earlier text that the user left alone");
    advance(5);
    tracker_->recordPaste(kPasted);
    advance(3);  // the first paste's check would be due now
    EXPECT_EQ(accessibility_->requestCount(), 0);
    EXPECT_EQ(tracker_->lastPastedText(), kPasted);
    advance(4.9);
    EXPECT_TRUE(learned_.empty());
    advance(0.1);
    EXPECT_EQ(learned_, (std::vector<CorrectionPair>{{"john", "Jon"}}));
    EXPECT_EQ(queue_.pendingCount(), 0u);
}

TEST_F(TrackerRig, ALateCheckByTheWallClockDoesNothingAndKeepsTheRecord) {
    struct Case {
        std::string name;
        double wallSeconds;
    };
    for (const Case& c : {Case{"fired 20 s after the paste", 20}, Case{"two hours asleep", 7200}}) {
        tracker_->recordPaste(kPasted);
        const auto pastedAt = tracker_->lastPasteTime();
        // Only the wall clock jumps here, by 12 s or 7192 s; the advance below adds 8 s to both
        // clocks. The timer thus fires on time by the queue while the wall clock says 20 s or 7200
        // s.
        wall_ += std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(c.wallSeconds - 8));
        advance(8);
        EXPECT_EQ(accessibility_->requestCount(), 0) << c.name;
        EXPECT_TRUE(learned_.empty()) << c.name;
        EXPECT_EQ(tracker_->lastPastedText(), kPasted) << c.name;
        EXPECT_EQ(tracker_->lastPasteTime(), pastedAt) << c.name;
    }
    // The next paste replaces the record and is checked.
    tracker_->recordPaste(kPasted);
    advance(8);
    EXPECT_EQ(learned_.size(), 1u);
}

TEST_F(TrackerRig, AnotherFrontApplicationEndsTheCheck) {
    tracker_->recordPaste(kPasted);
    workspace_->setFrontmostApplication(kOther);
    LogCapture log;
    advance(8);
    EXPECT_EQ(log.text(), "CorrectionTracker: user switched apps, skipping check\n");
    EXPECT_EQ(tracker_->lastPastedText(), "");
    EXPECT_EQ(accessibility_->requestCount(), 0);

    // kOther is still in front, so this paste is recorded for it. Having no front application at
    // all then ends the check in the same way.
    tracker_->recordPaste(kPasted);
    workspace_->setFrontmostApplication(std::nullopt);
    log.clear();
    advance(8);
    EXPECT_TRUE(log.contains("user switched apps"));
    EXPECT_TRUE(learned_.empty());
}

// Text roles are read, and so is an element without a role if its value is a string; a button is
// not, although it has one.
TEST_F(TrackerRig, TheFocusedElementDecidesWhetherItsValueIsRead) {
    struct Case {
        std::string name;
        std::optional<std::string> role;
        std::optional<std::string> subrole;
        bool hasValue;
        bool learns;
    };
    const std::vector<Case> cases = {
        {"text area", "AXTextArea", std::nullopt, true, true},
        {"text field", "AXTextField", std::nullopt, true, true},
        {"unreadable role, string value", std::nullopt, std::nullopt, true, true},
        {"button", "AXButton", std::nullopt, true, false},
        {"password field", "AXTextField", "AXSecureTextField", false, false},
    };
    for (const auto& c : cases) {
        // Jon is learned at once and not held as pending, so each row that reads the text reports
        // the pair anew. The list is emptied to show this row's result alone.
        learned_.clear();
        auto field = app_->addChild();
        if (c.role) field->set(ax::role, *c.role);
        if (c.subrole) field->set(ax::subrole, *c.subrole);
        if (c.hasValue) field->set(ax::value, kEdited);
        app_->setFocused(field);
        tracker_->recordPaste(kPasted);
        LogCapture log;
        advance(8);
        EXPECT_EQ(!learned_.empty(), c.learns) << c.name;
        // The check uses up the record even when the element yields no text.
        EXPECT_EQ(tracker_->lastPastedText(), "") << c.name;
        if (!c.learns) EXPECT_EQ(log.text(), "") << c.name;
    }
    // No focused element, or no tree at all.
    app_->remove(ax::focusedUIElement);
    EXPECT_EQ(tracker_->readFocusedText(app_), std::nullopt);
    EXPECT_EQ(tracker_->readFocusedText(nullptr), std::nullopt);
}

TEST_F(TrackerRig, NothingIsScheduledWithoutTextOrFrontApplication) {
    tracker_->recordPaste("");
    EXPECT_FALSE(tracker_->hasScheduledCheck());
    workspace_->setFrontmostApplication(std::nullopt);
    tracker_->recordPaste(kPasted);
    EXPECT_FALSE(tracker_->hasScheduledCheck());
    EXPECT_EQ(tracker_->lastPastedText(), "");
    EXPECT_EQ(queue_.pendingCount(), 0u);
}

TEST_F(TrackerRig, ATrackerGoneBeforeItsTimerIsNotCalled) {
    tracker_->recordPaste(kPasted);
    EXPECT_TRUE(tracker_->hasScheduledCheck());
    // The fixture drops its reference while the timer is still due. The queue lives on and is run
    // past 8 s, which must not bring the check back.
    tracker_.reset();
    advance(8);
    EXPECT_EQ(accessibility_->requestCount(), 0);
    EXPECT_TRUE(learned_.empty());
}

TEST(CorrectionTrackerDeathTest, TheCheckStopsTheProcessOffTheMainThread) {
    // In this style googletest starts the test program again for the death statement instead of
    // going on in a plain fork, which suits a test that has used threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A queue whose main thread is another one: its timers then run on a wrong thread.
    std::unique_ptr<ManualMainQueue> queue;
    std::thread([&] { queue = std::make_unique<ManualMainQueue>(); }).join();
    auto workspace = std::make_shared<FakeWorkspace>();
    workspace->setFrontmostApplication(kEditor);
    testing::TempDir dir;
    auto tracker = CorrectionTracker::create({.workspace = workspace, .queue = queue.get(), .configFolder = dir.path()});
    // Recording on the test's thread passes; the stop comes from the check that the timer runs,
    // and EXPECT_DEATH runs that in a child process.
    tracker->recordPaste(kPasted);
    EXPECT_DEATH(queue->advance(8), "Incorrect actor executor assumption; Expected same executor as CorrectionTracker.");
}

}  // namespace
}  // namespace vocalet
