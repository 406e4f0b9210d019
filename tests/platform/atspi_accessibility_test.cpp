#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>

#include "platform/accessibility.h"
#include "support/desktop_session.h"

namespace vocalet {
namespace {

using testing::PasteTarget;

// A test window whose focused field the accessibility bus shows.
struct FocusedField {
    std::shared_ptr<Accessibility> accessibility;
    ElementRef app;
    ElementRef field;
};

std::optional<FocusedField> waitForField(PasteTarget& target, const std::string& value) {
    FocusedField found{makeSystemAccessibility(), nullptr, nullptr};
    bool seen = PasteTarget::waitUntil(
        [&] {
            found.app = found.accessibility->applicationElement(target.pid());
            found.field = elementAttribute(*found.accessibility, found.app, ax::focusedUIElement);
            return stringAttribute(*found.accessibility, found.field, ax::value) == value;
        },
        20, nullptr);
    if (!seen) return std::nullopt;
    return found;
}

// The sockets that GLib's default main context waits on, which is the context a
// GLib-based main loop (Qt's, by default) runs on the main thread.
std::set<int> socketsOfTheDefaultContext() {
    GMainContext* context = g_main_context_default();
    std::set<int> sockets;
    if (!g_main_context_acquire(context)) return sockets;
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    GPollFD fds[64];
    gint timeout = 0;
    const gint count = std::min(g_main_context_query(context, priority, &timeout, fds, 64), 64);
    g_main_context_check(context, priority, fds, count);
    g_main_context_release(context);
    for (gint i = 0; i < count; ++i) {
        struct stat info {};
        if (fstat(fds[i].fd, &info) == 0 && S_ISSOCK(info.st_mode)) sockets.insert(fds[i].fd);
    }
    return sockets;
}

class AtspiAccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        auto* desktop = testing::sharedDesktop(whyNot);
        if (!desktop) GTEST_SKIP() << whyNot;
        if (!desktop->bus) GTEST_SKIP() << desktop->busWhyNot;
    }
};

TEST_F(AtspiAccessibilityTest, ReadsTheFocusedFieldOfAnApplication) {
    PasteTarget target(VOCALET_PASTE_TARGET, "Hi there", 2);
    auto field = waitForField(target, "Hi there");
    ASSERT_TRUE(field) << "the test window's focused field never appeared on the accessibility bus";
    Accessibility& ax = *field->accessibility;
    EXPECT_TRUE(ax.isTrusted());
    EXPECT_EQ(rangeAttribute(ax, field->field, ax::selectedTextRange), (TextRange{2, 0}));
    EXPECT_EQ(stringAttribute(ax, field->field, ax::title), "Message");
    EXPECT_NE(elementAttribute(ax, field->field, ax::parent), nullptr);
    auto children = ax.attributeValue(field->app, ax::children);
    ASSERT_TRUE(children && std::holds_alternative<std::vector<ElementRef>>(*children));
    EXPECT_FALSE(std::get<std::vector<ElementRef>>(*children).empty());
    // What the backend does not know gives nothing.
    EXPECT_EQ(ax.attributeValue(field->field, "AXNoSuchAttribute"), std::nullopt);
    EXPECT_FALSE(ax.setAttributeValue(field->field, "AXManualAccessibility", true));
    ax.setMessagingTimeout(field->app, 1.0);
    EXPECT_EQ(stringAttribute(ax, field->field, ax::value), "Hi there");
    EXPECT_EQ(ax.applicationElement(999999999), nullptr);
}

TEST_F(AtspiAccessibilityTest, CaretAfterAnEmojiCountsUtf16Units) {
    // The line edit's cursor position 3 is after "a" and the two units of the
    // emoji (Qt reports its offsets in UTF-16 units; GTK would count code points).
    PasteTarget target(VOCALET_PASTE_TARGET, "a\U0001F600b", 3);
    auto field = waitForField(target, "a\U0001F600b");
    ASSERT_TRUE(field);
    EXPECT_EQ(rangeAttribute(*field->accessibility, field->field, ax::selectedTextRange), (TextRange{3, 0}));
}

// GTK answers a reader over a connection of its own, which libatspi would leave to
// GLib's default main context, where the process's main loop would run libatspi's
// handlers beside the accessibility thread: the reads work, and once they are made
// the default context waits on no connection of the accessibility library.
TEST_F(AtspiAccessibilityTest, AGtkWindowIsReadAndItsConnectionStaysWithTheAccessibilityThread) {
    makeSystemAccessibility();
    const std::set<int> before = socketsOfTheDefaultContext();
    PasteTarget target(VOCALET_GTK_TARGET, "Hello from GTK", 5);
    auto field = waitForField(target, "Hello from GTK");
    ASSERT_TRUE(field) << "the GTK window's focused field never appeared on the accessibility bus";
    Accessibility& ax = *field->accessibility;
    ElementRef window = elementAttribute(ax, field->app, ax::focusedWindow);
    EXPECT_EQ(stringAttribute(ax, window, ax::title), "GTK target");
    for (int read = 0; read < 5; ++read) {
        SCOPED_TRACE(read);
        EXPECT_EQ(rangeAttribute(ax, field->field, ax::selectedTextRange), (TextRange{5, 0}));
        EXPECT_EQ(stringAttribute(ax, field->field, ax::value), "Hello from GTK");
        std::set<int> added;
        for (int fd : socketsOfTheDefaultContext())
            if (!before.count(fd)) added.insert(fd);
        EXPECT_TRUE(added.empty()) << added.size() << " connection(s) left on GLib's default main context";
    }
}

TEST(AtspiWithoutBusTest, EveryReadGivesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
            unsetenv("DISPLAY");
            unsetenv("AT_SPI_BUS_ADDRESS");
            auto accessibility = makeSystemAccessibility();
            bool ok = !accessibility->isTrusted() && accessibility->applicationElement(1) == nullptr;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vocalet
