/*
 * Exercises the system pasteboard through Qt on the shared desktop: what it stores, and when its
 * change count moves. Events are pumped while waiting, because news from the X server reaches Qt
 * only through its event loop. A separate PasteTarget plays the other application.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include "platform/pasteboard.h"
#include "support/desktop_session.h"
#include "support/qt_desktop.h"

namespace vocalet {
namespace {

using testing::PasteTarget;

bool startQt(std::string& whyNot) { return testing::startQtOnSharedDesktop(whyNot); }
void pump() { testing::pumpQtEvents(); }

class QtPasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!startQt(whyNot)) GTEST_SKIP() << whyNot;
        pasteboard_ = makeSystemPasteboard();
    }
    std::shared_ptr<Pasteboard> pasteboard_;
};

TEST_F(QtPasteboardTest, HoldsPlainAndRichText) {
    const std::string rtf = "{\\rtf1\\ansi caf\\u233?}";
    long long before = pasteboard_->changeCount();
    pasteboard_->setContents("caf\u00e9", rtf);
    EXPECT_EQ(pasteboard_->string(), "caf\u00e9");
    EXPECT_EQ(pasteboard_->richText(), rtf);
    // Only growth is required, so the count may rise by more than one per write.
    EXPECT_GT(pasteboard_->changeCount(), before);

    pasteboard_->setContents("plain only", "");
    EXPECT_EQ(pasteboard_->string(), "plain only");
    // Writing without rich text must also remove the RTF stored before, and reads as no value, not
    // as an empty string.
    EXPECT_EQ(pasteboard_->richText(), std::nullopt);

    long long beforeClear = pasteboard_->changeCount();
    pasteboard_->clearContents();
    EXPECT_EQ(pasteboard_->string(), std::nullopt);
    EXPECT_GT(pasteboard_->changeCount(), beforeClear);
}

TEST_F(QtPasteboardTest, ChangeCountFollowsOtherApplicationsOnly) {
    pasteboard_->setContents("ours", "");
    long long ours = pasteboard_->changeCount();
    // Our own write's echoes from the X server do not count.
    PasteTarget::waitUntil([] { return false; }, 0.3, pump);
    EXPECT_EQ(pasteboard_->changeCount(), ours);

    PasteTarget other(VOCALET_PASTE_TARGET, "", 0, std::string("theirs"));
    bool copied = PasteTarget::waitUntil([&] { return pasteboard_->string() == "theirs"; }, 20, pump);
    ASSERT_TRUE(copied) << "the other application's copy never reached the clipboard";
    // The new text can be readable before the count has moved, so the count gets a wait of its
    // own.
    PasteTarget::waitUntil([&] { return pasteboard_->changeCount() != ours; }, 5, pump);
    EXPECT_GT(pasteboard_->changeCount(), ours);
}

}  // namespace
}  // namespace vocalet
