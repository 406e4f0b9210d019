// The whole paste path on a real desktop: Xvfb with openbox, an accessibility
// bus, Qt's clipboard, XTest, and a Qt window that has the keyboard focus.
#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <tuple>

#include "pipeline/pasteboard_manager.h"
#include "support/desktop_session.h"
#include "support/qt_desktop.h"

namespace vocalet {
namespace {

using testing::PasteTarget;

bool startQt(std::string& whyNot) { return testing::startQtOnSharedDesktop(whyNot); }
void pump() { testing::pumpQtEvents(); }

// The system's pasteboard, workspace, accessibility and key sender behind a manager
// that runs on a manual main queue (its clock moves only when the test says).
struct RealPaste {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue = setMainQueue(queue);
    std::shared_ptr<Pasteboard> pasteboard = makeSystemPasteboard();
    std::shared_ptr<Workspace> workspace = makeSystemWorkspace();
    PasteboardManager manager{pasteboard, workspace, makeSystemAccessibility(), makeSystemKeySender(), *queue};
    std::vector<std::string> notices;

    RealPaste() {
        manager.setNoticeCallback([this](const std::string& message) { notices.push_back(message); });
    }
    ~RealPaste() { setMainQueue(previousQueue); }
    auto parts() { return std::tie(queue, pasteboard, workspace, manager, notices); }
};

TEST(PasteX11Test, PastesIntoTheFocusedWindowWithLeadingSpaceAndClearsLater) {
    std::string whyNot;
    if (!startQt(whyNot)) GTEST_SKIP() << whyNot;
    testing::DesktopSession* desktop = testing::sharedDesktop(whyNot);

    RealPaste real;
    auto [queue, pasteboard, workspace, manager, notices] = real.parts();

    PasteTarget target(VOCALET_PASTE_TARGET, "Hi", 2);
    ASSERT_TRUE(target.waitUntilFront(*workspace, "Hi", pump))
        << "the test window never became the active window";
    // The field shows up on the accessibility bus a moment after the window.
    bool readable = desktop->bus && PasteTarget::waitUntil([&, &manager = manager] { return manager.needsLeadingSpace(target.pid()); }, 20, pump);
    if (desktop->bus) {
        ASSERT_TRUE(readable) << "the focused field's text and caret were never readable";
    } else {
        std::cerr << "no accessibility bus (" << desktop->busWhyNot << "): pasting without the space\n";
    }

    // The text arrives while the shortcut is still held: its key-up waits for the
    // manual queue's clock, which stands still, so the main thread handed the
    // clipboard over during the pause.
    manager.paste("hello", true);
    const std::string expected = readable ? "Hi hello" : "Hihello";
    bool received = PasteTarget::waitUntil([&] { return target.text() == expected; }, 20, pump);
    EXPECT_TRUE(received) << "the window holds \"" << target.text().value_or("") << "\"";
    EXPECT_TRUE(notices.empty());
    const std::string pasted = readable ? " hello" : "hello";
    EXPECT_EQ(pasteboard->string(), pasted);
    EXPECT_EQ(pasteboard->richText(), PasteboardManager::rtfData(pasted));

    // A minute later the clipboard is emptied, since nothing else was copied.
    PasteTarget::waitUntil([] { return false; }, 0.2, pump);
    queue->advance(PasteboardManager::kKeyPauseSeconds);  // the key-up
    queue->advance(59);
    EXPECT_EQ(pasteboard->string(), pasted);
    queue->advance(1.5);
    EXPECT_EQ(pasteboard->string(), std::nullopt);
}


// Two pastes asked for at once (two dictations delivered together): the second
// waits for the first one's key-up, so the window receives each text once, in order.
TEST(PasteX11Test, TwoPastesAtOnceArriveEachWithItsOwnTextInOrder) {
    std::string whyNot;
    if (!startQt(whyNot)) GTEST_SKIP() << whyNot;

    RealPaste real;
    auto [queue, pasteboard, workspace, manager, notices] = real.parts();

    PasteTarget target(VOCALET_PASTE_TARGET, "", 0);
    ASSERT_TRUE(target.waitUntilFront(*workspace, "", pump))
        << "the test window never became the active window";

    manager.paste("first", false);
    manager.paste("second", false);
    EXPECT_EQ(manager.waitingCount(), 1u);
    // The manual clock stands still: the first key-up has not gone out, and the
    // window fetches the clipboard while the second text waits.
    EXPECT_TRUE(PasteTarget::waitUntil([&] { return target.text() == "first"; }, 20, pump))
        << "the window holds \"" << target.text().value_or("") << "\"";
    PasteTarget::waitUntil([] { return false; }, 0.3, pump);
    EXPECT_EQ(target.text(), "first");
    queue->advance(PasteboardManager::kKeyPauseSeconds);  // the key-up, then the second paste
    EXPECT_EQ(manager.waitingCount(), 0u);
    // With the field readable through the accessibility bus the second text gets its
    // separating space.
    auto arrived = [&] { return target.text() == "first second" || target.text() == "firstsecond"; };
    EXPECT_TRUE(PasteTarget::waitUntil(arrived, 20, pump)) << "the window holds \"" << target.text().value_or("")
                                                           << "\"";
    queue->advance(PasteboardManager::kKeyPauseSeconds);
    PasteTarget::waitUntil([] { return false; }, 0.3, pump);
    EXPECT_TRUE(arrived()) << "the window holds \"" << target.text().value_or("") << "\"";
    EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace vocalet
