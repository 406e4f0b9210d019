#include "pipeline/pasteboard_manager.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_key_sender.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_workspace.h"

namespace vocalet {
namespace {

const std::string kHeader = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 .AppleSystemUIFont;}}\\f0\\fs28 ";
const std::string kNotice = "Copied to clipboard \u2014 press Ctrl+V to paste";

TEST(PasteboardRtfTest, EscapesEveryScalarAsTheTableSays) {
    EXPECT_EQ(PasteboardManager::rtfData(""), kHeader + "}");
    EXPECT_EQ(PasteboardManager::rtfData("plain ASCII, 1 + 2 = 3!"), kHeader + "plain ASCII, 1 + 2 = 3!}");
    EXPECT_EQ(PasteboardManager::rtfData("a\tb\nc{d}e\\f\r"), kHeader + "a\\tab b\\par\nc\\{d\\}e\\\\f\r}");
    EXPECT_EQ(PasteboardManager::rtfData("na\u00efve caf\u00e9"), kHeader + "na\\u239?ve caf\\u233?}");
    // Euro sign below 0x8000 stays positive; a Hangul syllable above it is negative.
    EXPECT_EQ(PasteboardManager::rtfData("\u20ac\ud55c"), kHeader + "\\u8364?\\u-10916?}");
    // Above U+FFFF: both surrogates, each as a negative number.
    EXPECT_EQ(PasteboardManager::rtfData("ok \U0001F600"), kHeader + "ok \\u-10179?\\u-8704?}");
}

class PasteboardManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = std::make_shared<ManualMainQueue>();
        previousQueue_ = setMainQueue(queue_);
        manager_ = std::make_unique<PasteboardManager>(pasteboard_, workspace_, accessibility_, keys_, *queue_);
        manager_->setNoticeCallback([this](const std::string& message) { notices_.push_back(message); });
    }
    void TearDown() override {
        manager_.reset();
        setMainQueue(previousQueue_);
    }

    // The application with process identifier 100 in front, its focused field
    // holding `value` with the insertion point (or selection) at `range`.
    std::shared_ptr<FakeAccessibilityElement> focusField(const std::string& value, TextRange range) {
        workspace_->setFrontmostApplication(RunningApplication{100, "/usr/bin/editor", "editor"});
        auto app = accessibility_->addApplication(100);
        auto field = app->addChild()->addChild();
        field->set(ax::value, value);
        field->set(ax::selectedTextRange, range);
        app->setFocused(field);
        return field;
    }

    // A paste and the pause after its key-down, at the end of which the key-up is sent.
    void paste(const std::string& text, bool clearAfterDelay) {
        manager_->paste(text, clearAfterDelay);
        queue_->advance(PasteboardManager::kKeyPauseSeconds);
    }

    std::shared_ptr<ManualMainQueue> queue_;
    std::shared_ptr<MainQueue> previousQueue_;
    std::shared_ptr<FakePasteboard> pasteboard_ = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeWorkspace> workspace_ = std::make_shared<FakeWorkspace>();
    std::shared_ptr<FakeAccessibility> accessibility_ = std::make_shared<FakeAccessibility>();
    std::shared_ptr<FakeKeySender> keys_ = std::make_shared<FakeKeySender>();
    std::unique_ptr<PasteboardManager> manager_;
    std::vector<std::string> notices_;
};

TEST_F(PasteboardManagerTest, PastesWithLeadingSpaceAfterAWordCharacter) {
    focusField("Hi", {2, 0});
    paste("hello", false);
    EXPECT_EQ(pasteboard_->string(), " hello");
    EXPECT_EQ(pasteboard_->richText(), PasteboardManager::rtfData(" hello"));
    EXPECT_EQ(keys_->pasteCount(), 1);
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(PasteboardManagerTest, KeyUpFollowsKeyDownAfterThePauseWithoutHoldingTheMainThread) {
    manager_->paste("hello", false);
    // paste returned at once: other work on the main thread (answering the target's
    // request for the clipboard) runs during the pause.
    bool ranDuringThePause = false;
    queue_->post([&] { ranDuringThePause = true; });
    queue_->runPending();
    EXPECT_TRUE(ranDuringThePause);
    ASSERT_EQ(keys_->events().size(), 1u);
    EXPECT_TRUE(keys_->events()[0].down);
    queue_->advance(0.029);
    EXPECT_EQ(keys_->events().size(), 1u);
    queue_->advance(0.002);
    ASSERT_EQ(keys_->events().size(), 2u);
    EXPECT_FALSE(keys_->events()[1].down);
    EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(PasteboardManagerTest, AManagerGoneDuringThePauseStillReleasesTheKeys) {
    manager_->paste("hello", false);
    ASSERT_EQ(keys_->events().size(), 1u);
    manager_.reset();
    ASSERT_EQ(keys_->events().size(), 2u);
    EXPECT_FALSE(keys_->events()[1].down);
    queue_->advance(1);  // the cancelled key-up is not sent a second time
    EXPECT_EQ(keys_->events().size(), 2u);
    EXPECT_EQ(keys_->pasteCount(), 1);
}

struct SpaceCase {
    const char* name;
    std::string value;
    TextRange range;
    bool expected;
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

class LeadingSpaceTest : public PasteboardManagerTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(LeadingSpaceTest, DecidesFromTheCharacterBeforeTheInsertionPoint) {
    const auto& c = GetParam();
    focusField(c.value, c.range);
    EXPECT_EQ(manager_->needsLeadingSpace(100), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, LeadingSpaceTest,
    ::testing::Values(SpaceCase{"AfterLetter", "Hi", {2, 0}, true},
                      SpaceCase{"AtStart", "Hi", {0, 0}, false},
                      SpaceCase{"AfterSpace", "Hi ", {3, 0}, false},
                      SpaceCase{"AfterLineBreak", "Hi\n", {3, 0}, false},
                      SpaceCase{"AfterTab", "Hi\t", {3, 0}, false},
                      SpaceCase{"AfterNoBreakSpace", "Hi\u00a0", {3, 0}, false},
                      SpaceCase{"AfterLineSeparator", "Hi\u2028", {3, 0}, false},
                      SpaceCase{"AfterPunctuation", "Hi,", {3, 0}, true},
                      SpaceCase{"InsideText", "Hi there", {2, 0}, true},
                      SpaceCase{"SelectionAfterLetterCountsOnlyLocation", "Hi there", {1, 4}, true},
                      SpaceCase{"SelectionAfterSpace", "Hi there", {3, 5}, false},
                      SpaceCase{"PastTheEnd", "Hi", {3, 0}, false},
                      SpaceCase{"NegativeLocation", "Hi", {-1, 0}, false},
                      SpaceCase{"EmptyValue", "", {0, 0}, false},
                      // UTF-16 locations: the emoji takes two code units.
                      SpaceCase{"AfterEmoji", "a\U0001F600", {3, 0}, true},
                      SpaceCase{"BetweenSurrogates", "a\U0001F600", {2, 0}, true},
                      SpaceCase{"AfterAccentedLetter", "caf\u00e9", {4, 0}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(PasteboardManagerTest, NoLeadingSpaceWithoutAReadableField) {
    auto field = focusField("Hi", {2, 0});
    field->remove(ax::selectedTextRange);
    EXPECT_FALSE(manager_->needsLeadingSpace(100));

    field->set(ax::selectedTextRange, TextRange{2, 0});
    field->set(ax::value, true);  // a value of another type
    EXPECT_FALSE(manager_->needsLeadingSpace(100));

    field->set(ax::value, std::string("Hi"));
    EXPECT_TRUE(manager_->needsLeadingSpace(100));
    accessibility_->setTrusted(false);
    EXPECT_FALSE(manager_->needsLeadingSpace(100));

    accessibility_->setTrusted(true);
    EXPECT_FALSE(manager_->needsLeadingSpace(200));  // no such application

    accessibility_->addApplication(100);  // an application without a focused element
    EXPECT_FALSE(manager_->needsLeadingSpace(100));

    // The paste goes on without the space.
    paste("hello", false);
    EXPECT_EQ(pasteboard_->string(), "hello");
    EXPECT_EQ(keys_->pasteCount(), 1);
}

TEST_F(PasteboardManagerTest, ChangedFrontApplicationLeavesTheTextOnTheClipboard) {
    LogCapture log;
    focusField("Hi", {2, 0});
    workspace_->scriptFrontmostApplications(
        {RunningApplication{100, "/usr/bin/editor", "editor"}, RunningApplication{200, "/usr/bin/mail", "mail"}});
    paste("hello", true);
    EXPECT_TRUE(log.contains("PasteboardManager: target app changed, skipping paste\n"));
    EXPECT_EQ(notices_, std::vector<std::string>{kNotice});
    EXPECT_EQ(keys_->events().size(), 0u);
    EXPECT_EQ(pasteboard_->string(), "hello");
    EXPECT_EQ(pasteboard_->richText(), PasteboardManager::rtfData("hello"));
    // No clearing is scheduled even though it was asked for.
    EXPECT_EQ(queue_->pendingCount(), 0u);
    queue_->advance(120);
    EXPECT_EQ(pasteboard_->string(), "hello");
}

TEST_F(PasteboardManagerTest, FrontApplicationMissingAtOneOfTheReads) {
    // Gone at the second read: the paste goes on, with the first one's field.
    focusField("Hi", {2, 0});
    workspace_->scriptFrontmostApplications({RunningApplication{100, "/usr/bin/editor", "editor"}, std::nullopt});
    paste("hello", false);
    EXPECT_EQ(pasteboard_->string(), " hello");
    EXPECT_EQ(keys_->pasteCount(), 1);

    // None at the first read: no check, no leading space, the keystroke is sent.
    workspace_->scriptFrontmostApplications({std::nullopt, RunningApplication{100, "/usr/bin/editor", "editor"}});
    paste("again", false);
    EXPECT_EQ(pasteboard_->string(), "again");
    EXPECT_EQ(keys_->pasteCount(), 2);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(PasteboardManagerTest, ClearsAfterSixtySecondsWhenNothingElseWasCopied) {
    paste("secret", true);
    queue_->advance(59.9);
    EXPECT_EQ(pasteboard_->string(), "secret");
    queue_->advance(0.2);
    EXPECT_EQ(pasteboard_->string(), std::nullopt);
    EXPECT_EQ(pasteboard_->richText(), std::nullopt);
}

TEST_F(PasteboardManagerTest, KeepsWhatTheUserCopiedMeanwhile) {
    paste("secret", true);
    queue_->advance(30);
    pasteboard_->copyFromOtherApplication("copied by the user");
    queue_->advance(31);
    EXPECT_EQ(pasteboard_->string(), "copied by the user");
}

TEST_F(PasteboardManagerTest, EachPendingClearingComparesWithItsOwnCount) {
    paste("first", true);
    queue_->advance(10);
    paste("second", true);
    queue_->advance(50.5);  // the first clearing sees the second paste
    EXPECT_EQ(pasteboard_->string(), "second");
    queue_->advance(10);
    EXPECT_EQ(pasteboard_->string(), std::nullopt);
}

TEST_F(PasteboardManagerTest, NoClearingWhenNotAsked) {
    paste("keep", false);
    EXPECT_EQ(queue_->pendingCount(), 0u);
    queue_->advance(120);
    EXPECT_EQ(pasteboard_->string(), "keep");
}

TEST_F(PasteboardManagerTest, ReentrantKeystrokeIsLoggedAndNotReportedAsSent) {
    LogCapture log;
    keys_->onKeyDown([this] { EXPECT_FALSE(manager_->postPasteKeystroke()); });
    paste("hello", false);
    EXPECT_TRUE(log.contains("PasteboardManager: skipping re-entrant paste\n"));
    EXPECT_EQ(keys_->events().size(), 2u);
    // While the shortcut is held (during the pause) a second one is not sent either.
    keys_->onKeyDown(nullptr);
    EXPECT_TRUE(manager_->postPasteKeystroke());
    EXPECT_FALSE(manager_->postPasteKeystroke());
    EXPECT_EQ(log.count("PasteboardManager: skipping re-entrant paste\n"), 2u);
    // Once the key-up went out the next one is sent.
    queue_->advance(PasteboardManager::kKeyPauseSeconds);
    EXPECT_EQ(keys_->pasteCount(), 2);
    EXPECT_TRUE(manager_->postPasteKeystroke());
    queue_->advance(PasteboardManager::kKeyPauseSeconds);
    EXPECT_EQ(keys_->pasteCount(), 3);
}

// What the target fetches: the clipboard's text at each key-down, and the order of
// the shortcut's halves.
class PasteQueueTest : public PasteboardManagerTest {
protected:
    void SetUp() override {
        PasteboardManagerTest::SetUp();
        keys_->onKeyDown([this] { fetched_.push_back(pasteboard_->string().value_or("(none)")); });
    }
    std::string halves() const {
        std::string out;
        for (const auto& e : keys_->events()) out += e.down ? "v" : "^";
        return out;
    }
    std::vector<std::string> fetched_;
};

TEST_F(PasteQueueTest, PastesAskedDuringThePauseRunAfterItsKeyUpInOrderEachWithItsOwnText) {
    manager_->paste("one", false);
    manager_->paste("two", false);  // a second dictation delivered at once
    manager_->paste("three", false);
    EXPECT_EQ(manager_->waitingCount(), 2u);
    EXPECT_EQ(halves(), "v");
    // The first target, still fetching during the pause, gets its own text.
    queue_->advance(PasteboardManager::kKeyPauseSeconds - 0.001);
    EXPECT_EQ(pasteboard_->string(), "one");
    queue_->advance(0.002);
    EXPECT_EQ(halves(), "v^v");  // the key-up went out before the next key-down
    EXPECT_EQ(pasteboard_->string(), "two");
    queue_->advance(PasteboardManager::kKeyPauseSeconds - 0.002);
    EXPECT_EQ(pasteboard_->string(), "two");
    queue_->advance(1);
    EXPECT_EQ(halves(), "v^v^v^");
    EXPECT_EQ(fetched_, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(manager_->waitingCount(), 0u);
    EXPECT_EQ(queue_->pendingCount(), 0u);
    EXPECT_TRUE(notices_.empty());
}

TEST_F(PasteQueueTest, AWaitingPasteKeepsItsTargetAndItsLeadingSpace) {
    LogCapture log;
    focusField("Hi", {2, 0});
    manager_->paste("one", true);
    // Asked while the editor is in front; another application comes to the front
    // before its turn: it is not pasted there, and the user is told.
    manager_->paste("two", true);
    workspace_->setFrontmostApplication(RunningApplication{200, "/usr/bin/mail", "mail"});
    manager_->paste("three", false);  // asked with the mail program in front
    queue_->advance(1);
    EXPECT_EQ(fetched_, (std::vector<std::string>{" one", "three"}));
    EXPECT_EQ(halves(), "v^v^");
    EXPECT_EQ(log.count("PasteboardManager: target app changed, skipping paste\n"), 1u);
    EXPECT_EQ(notices_, std::vector<std::string>{kNotice});
    EXPECT_EQ(pasteboard_->string(), "three");
    // Only the first paste's clearing is scheduled, and it finds the clipboard changed.
    queue_->advance(61);
    EXPECT_EQ(pasteboard_->string(), "three");
}

TEST_F(PasteQueueTest, ACopyFromTheMenuDuringThePauseWaitsForTheKeyUp) {
    manager_->paste("dictated", false);
    manager_->copy("recent transcript");
    EXPECT_EQ(pasteboard_->string(), "dictated");
    manager_->paste("next", false);  // and a paste after it follows the copy
    queue_->advance(PasteboardManager::kKeyPauseSeconds + 0.001);
    EXPECT_EQ(halves(), "v^v");
    EXPECT_EQ(fetched_, (std::vector<std::string>{"dictated", "next"}));
    queue_->advance(1);
    EXPECT_EQ(pasteboard_->string(), "next");
    // Without a paste under way the copy is made at once, as plain text.
    manager_->copy("recent transcript");
    EXPECT_EQ(pasteboard_->string(), "recent transcript");
    EXPECT_EQ(pasteboard_->richText(), std::nullopt);
    EXPECT_EQ(halves(), "v^v^");
}

TEST_F(PasteQueueTest, AManagerGoneWithPastesWaitingPastesNothingMore) {
    LogCapture log;
    manager_->paste("one", true);
    manager_->paste("two", false);
    manager_->copy("three");
    manager_.reset();
    EXPECT_EQ(halves(), "v^");  // the held shortcut is let go at once
    EXPECT_TRUE(log.contains("PasteboardManager: 2 waiting pastes dropped: the application is closing\n"))
        << log.text();
    queue_->advance(120);
    EXPECT_EQ(halves(), "v^");
    EXPECT_EQ(fetched_, std::vector<std::string>{"one"});
    EXPECT_EQ(pasteboard_->string(), std::nullopt);  // the first paste's clearing still ran
}

// The tray menu open when a dictation ends holds the keyboard: the paste shortcut
// would go to the menu. The paste waits until the menu is closed and the focus is
// back, then goes to the field it was meant for.
TEST_F(PasteboardManagerTest, APasteWaitsWhileTheMenuHoldsTheKeyboard) {
    bool menuOpen = true;
    manager_->setKeyboardHeld([&] { return menuOpen; });
    focusField("", {0, 0});
    manager_->paste("hello", false);
    EXPECT_EQ(keys_->pasteCount(), 0);
    EXPECT_EQ(manager_->waitingCount(), 1u);
    queue_->advance(5.0);  // the menu stays open a while
    EXPECT_EQ(keys_->pasteCount(), 0);

    menuOpen = false;
    queue_->advance(PasteboardManager::kKeyboardPollSeconds);
    EXPECT_EQ(keys_->pasteCount(), 0);  // the focus is not back yet
    double waited = 0;
    while (keys_->pasteCount() == 0 && waited < 1.0) {
        queue_->advance(0.01);
        waited += 0.01;
    }
    EXPECT_EQ(keys_->pasteCount(), 1);
    EXPECT_GE(waited, PasteboardManager::kFocusSettleSeconds - 0.011);
    EXPECT_EQ(pasteboard_->string(), "hello");
    queue_->advance(PasteboardManager::kKeyPauseSeconds);
    EXPECT_TRUE(notices_.empty());
    EXPECT_EQ(manager_->waitingCount(), 0u);

    // A menu that opens again in the settling moment puts the paste back to waiting.
    menuOpen = true;
    manager_->paste("second", false);
    menuOpen = false;
    queue_->advance(PasteboardManager::kKeyboardPollSeconds);
    menuOpen = true;
    queue_->advance(1.0);
    EXPECT_EQ(keys_->pasteCount(), 1);
    menuOpen = false;
    queue_->advance(PasteboardManager::kFocusSettleSeconds + 3 * PasteboardManager::kKeyboardPollSeconds);
    EXPECT_EQ(keys_->pasteCount(), 2);
    EXPECT_EQ(pasteboard_->string(), "second");
}

TEST_F(PasteboardManagerTest, AMenuLeftOpenLeavesTheTextOnTheClipboardWithTheNotice) {
    manager_->setKeyboardHeld([] { return true; });
    manager_->paste("kept", false);
    queue_->advance(PasteboardManager::kKeyboardWaitSeconds + 1.0);
    EXPECT_EQ(keys_->pasteCount(), 0);
    EXPECT_EQ(pasteboard_->string(), "kept");
    EXPECT_EQ(notices_, std::vector<std::string>{kNotice});
    EXPECT_EQ(manager_->waitingCount(), 0u);
    // Nothing holds the keyboard any more for the next one: a copy goes at once.
    manager_->copy("next");
    EXPECT_EQ(pasteboard_->string(), "next");
}

TEST_F(PasteboardManagerTest, SessionWithoutSyntheticKeysKeepsTextAndTellsTheUser) {
    LogCapture log;
    keys_->setUnavailable("this Wayland session does not accept synthetic key presses");
    paste("hello", true);
    EXPECT_TRUE(log.contains(
        "PasteboardManager: cannot send the paste shortcut: this Wayland session does not accept synthetic key presses\n"));
    EXPECT_EQ(notices_, std::vector<std::string>{kNotice});
    EXPECT_EQ(pasteboard_->string(), "hello");
    EXPECT_EQ(queue_->pendingCount(), 0u);  // the text stays for the user
}

TEST_F(PasteboardManagerTest, RefusedKeyPressIsNotSilent) {
    LogCapture log;
    keys_->setFailing(true);
    paste("hello", true);
    EXPECT_TRUE(log.contains("PasteboardManager: cannot send the paste shortcut: the key press was refused\n"));
    EXPECT_EQ(notices_, std::vector<std::string>{kNotice});
    EXPECT_EQ(pasteboard_->string(), "hello");
    EXPECT_EQ(queue_->pendingCount(), 0u);
}

TEST_F(PasteboardManagerTest, WorksWithoutANoticeCallback) {
    manager_->setNoticeCallback(nullptr);
    keys_->setUnavailable("no X display is available for synthetic key presses");
    paste("hello", false);
    EXPECT_EQ(pasteboard_->string(), "hello");
}

}  // namespace
}  // namespace vocalet
