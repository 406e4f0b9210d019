// Correction learning on a real desktop: Xvfb with openbox, an accessibility bus,
// Qt's clipboard, XTest and the paste_target window. A text is pasted, the user's
// corrected text replaces it through the same paste path, and 8 s later (on the
// tracker's virtual clock) the field is read back over AT-SPI and the name learned.
#include <QApplication>
#include <gtest/gtest.h>

#include "app/learning_services.h"
#include "base/log.h"
#include "context/correction_tracker.h"
#include "pipeline/pasteboard_manager.h"
#include "platform/spell_checker.h"
#include "ui/select_all.h"
#include "support/desktop_session.h"
#include "support/qt_desktop.h"
#include "support/temp_dir.h"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vocalet {
namespace {

using testing::PasteTarget;

void pump() { testing::pumpQtEvents(); }

TEST(CorrectionLearningDesktop, ACorrectedPasteIsReadBackOverAccessibilityAndTheNameLearned) {
    std::string whyNot;
    testing::DesktopSession* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) GTEST_SKIP() << whyNot;
    // A widget application, as the end-to-end tests of this program make it.
    static int argc = 1;
    static char name[] = "correction_learning";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        new QApplication(argc, argv);
    }
    if (!desktop->bus) GTEST_SKIP() << "no accessibility bus: " << desktop->busWhyNot;

    auto queue = std::make_shared<ManualMainQueue>();
    auto previousQueue = setMainQueue(queue);
    auto workspace = makeSystemWorkspace();
    auto accessibility = makeSystemAccessibility();
    PasteboardManager paster(makeSystemPasteboard(), workspace, accessibility, makeSystemKeySender(), *queue);

    testing::TempDir config;
    TimePoint wall = systemNow();
    auto service = std::make_shared<CorrectionTrackerService>(CorrectionTracker::create({
        .workspace = workspace,
        .accessibility = accessibility,
        .queue = queue.get(),
        .clock = [&wall] { return wall; },
        .configFolder = config.path(),
        .spellChecker = SpellChecker::shared(),  // Hunspell
    }));
    std::vector<CorrectionPair> learned;
    service->setOnCorrectionLearned(
        [&](const std::string& source, const std::string& corrected) { learned.push_back({source, corrected}); });
    CorrectionTracker& tracker = service->tracker();

    PasteTarget target(VOCALET_PASTE_TARGET, "", 0);
    ASSERT_TRUE(target.waitUntilFront(*workspace, "", pump))
        << "the test window never became the active window";
    // The field shows up on the accessibility bus a moment after the window.
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return tracker.readFocusedText(accessibility->applicationElement(target.pid())).has_value(); }, 20, pump))
        << "the focused field was never readable";

    const std::string pasted = "please send the report to john tomorrow";
    // The manual queue's clock sends each paste's key-up after the pause.
    paster.paste(pasted, false);
    queue->advance(PasteboardManager::kKeyPauseSeconds);
    ASSERT_TRUE(PasteTarget::waitUntil([&] { return target.text() == pasted; }, 20, pump))
        << "the window holds \"" << target.text().value_or("") << "\"";
    service->recordPaste(pasted);

    // The user corrects the name: the whole line replaced by the corrected text.
    Display* display = XOpenDisplay(desktop->display->display().c_str());
    ASSERT_NE(display, nullptr);
    testing::selectAll(display);
    XCloseDisplay(display);
    PasteTarget::waitUntil([] { return false; }, 0.3, pump);
    paster.paste("Please send the report to Jon tomorrow.", false);
    queue->advance(PasteboardManager::kKeyPauseSeconds);
    ASSERT_TRUE(PasteTarget::waitUntil(
        [&] { return target.text().value_or("").find("Jon tomorrow.") != std::string::npos; }, 20, pump))
        << "the window holds \"" << target.text().value_or("") << "\"";
    EXPECT_EQ(target.text()->find("john"), std::string::npos) << *target.text();

    LogCapture log;
    wall += std::chrono::seconds(7);
    queue->advance(7);
    EXPECT_TRUE(learned.empty());
    wall += std::chrono::seconds(1);
    queue->advance(1);
    EXPECT_EQ(learned, (std::vector<CorrectionPair>{{"john", "Jon"}})) << log.text();
    EXPECT_TRUE(log.contains("CorrectionTracker: correction \"john\" → \"Jon\" (dist=1, ratio=25%, words: 1→1)\n"))
        << log.text();
    EXPECT_TRUE(log.contains("CorrectionTracker: detected proper noun \"Jon\"")) << log.text();
    EXPECT_EQ(tracker.lastPastedText(), "");
    EXPECT_TRUE(tracker.pendingByTarget().empty());
    setMainQueue(previousQueue);
}

}  // namespace
}  // namespace vocalet
