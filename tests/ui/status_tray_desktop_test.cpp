// The tray icon on a real X desktop: Xvfb with openbox and trayer as the system
// tray (XEmbed). The icon docks, also when the tray starts after it; a click
// reports the activation; a right-click opens the menu; choosing a recent
// transcript puts its whole text on the clipboard. Screenshots go to
// build/screenshots/tray_desktop_*.png.
#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/status_menu_model.h"
#include "base/log.h"
#include "platform/pasteboard.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "ui/status_tray.h"
#include "ui/settings_window.h"
#include "app/settings_store.h"
#include "base/user_defaults.h"
#include "support/temp_dir.h"
#include "offscreen_app.h"

// X11 last: its macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vocalet {
namespace {

using testing::ChildProcess;

// Qt picks the tray protocol once per process, at the first icon: a StatusNotifierItem
// when a watcher owns its name on the session bus, else XEmbed. Each test runs in a
// process of its own under ctest; in one shared process the other kind skips.
enum class TrayKind { none, xembed, statusNotifier };
// Handed out by reference so that claimTrayKind can set it. The value outlives each test and stays
// none until the first claim.
TrayKind& trayKindOfProcess() {
    static TrayKind kind = TrayKind::none;
    return kind;
}

// Handles what is pending for at most about 10 ms and does not wait for new events, which is why
// waitUntil sleeps between calls.
void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Polls on the GUI thread and handles Qt events between checks, so the condition may depend on
// events arriving. It is tested before the clock, so one that already holds returns true at once,
// and the last pump before the deadline still gets its check. The steady clock keeps the limit
// unaffected by changes of the system time.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The condition never holds, so this runs for the full time. Unlike a plain sleep it keeps the
// windows painting and answering.
void pumpFor(double seconds) {
    waitUntil([] { return false; }, seconds);
}

// Window 0 means the whole screen, so the picture also holds what other processes draw, such as
// trayer's bar. Without a screen it quietly does nothing: no check depends on a picture.
void shot(const std::string& name) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    screen->grabWindow(0).save(
        QString::fromStdString((testing::screenshotDir() / ("tray_desktop_" + name + ".png")).string()));
}

// Qt draws the icon, trayer hosts it, and a second X connection, display_, plays the user by
// sending fake mouse input. Tests that make an icon must call claimTrayKind first; iconOnScreen
// and docked need tray_ to be set.
class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        desktop_ = testing::sharedDesktop(whyNot);
        if (!desktop_) GTEST_SKIP() << whyNot;
        if (!testing::commandExists("trayer")) GTEST_SKIP() << "trayer is not installed";
        // QApplication keeps references to argc and argv for its whole life, which goes on after
        // SetUp returns, so they must be static.
        static int argc = 1;
        static char name[] = "tray_desktop";
        static char* argv[] = {name, nullptr};
        // A process can have one application, so the first test makes it and it is left alive for
        // the later ones. The platform is read during construction and has to be set before it.
        if (!QCoreApplication::instance()) {
            qputenv("QT_QPA_PLATFORM", "xcb");
            new QApplication(argc, argv);
        }
        // An application made earlier in this process may run on another platform, where there are
        // no X windows to click.
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "Qt runs on " << QGuiApplication::platformName().toStdString();
        display_ = XOpenDisplay(desktop_->display->display().c_str());
        ASSERT_NE(display_, nullptr);
    }

    // Skips unless this process's icons use `kind` (or none was made yet).
    bool claimTrayKind(TrayKind kind) {
        // The first claim fixes the kind: after xembed, another xembed claim succeeds and a
        // statusNotifier claim returns false. The caller does the skipping, since GTEST_SKIP only
        // leaves the function it stands in.
        if (trayKindOfProcess() != TrayKind::none && trayKindOfProcess() != kind) return false;
        trayKindOfProcess() = kind;
        return true;
    }
    void TearDown() override {
        // The icon is taken away while its host still runs, and only then is the host ended.
        tray_.reset();
        trayer_.reset();
        // GoogleTest calls TearDown after a skipped or failed SetUp too, so the connection may not
        // have been opened.
        if (display_) XCloseDisplay(display_);
        // Lets Qt handle the events left by the vanished icon and tray before the next test
        // begins.
        pump();
    }

    void startTrayer() {
        // A bar 200 pixels wide and 32 high in the top right corner; the position checks on the
        // icon rely on these values.
        trayer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "32",
            "--SetDockType", "true"});
    }

    void click(QPoint global, unsigned button) {
        // Coordinates are screen pixels, and -1 means the screen the pointer is on. The sync and
        // the short pause let the window under the pointer notice its arrival before the button
        // goes down.
        XTestFakeMotionEvent(display_, -1, global.x(), global.y(), CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Press and release follow each other at once and so count as a click, with button 1 the
        // left and 3 the right.
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }

    // The embedded icon window's place on the screen (Qt reports it relative to the tray's socket).
    QRect iconOnScreen() const {
        // Finds the icon's window by its size, as the tray icon does not hand the window out. Menu
        // windows are passed over by name, and the first match wins. With no match the result is
        // an empty rectangle, which callers can test with isValid().
        for (QWindow* w : QGuiApplication::allWindows()) {
            if (!w->isVisible() || w->size() != tray_->icon()->geometry().size()) continue;
            if (w->objectName().contains("Menu", Qt::CaseInsensitive)) continue;
            return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
        }
        return {};
    }

    bool docked() const {
        auto g = tray_->icon()->geometry();
        // isVisible() turns true as soon as the icon is asked to show, even with no tray running.
        // Only a geometry with a real size tells that a tray has given it a place.
        return tray_->icon()->isVisible() && g.width() > 0 && g.height() > 0;
    }

    // Shared between tests and not owned here, so TearDown leaves it running.
    testing::DesktopSession* desktop_ = nullptr;
    Display* display_ = nullptr;
    std::unique_ptr<ChildProcess> trayer_;
    std::unique_ptr<StatusTray> tray_;
};

TEST_F(TrayDesktop, TheIconDocksOpensItsMenuAndCopiesARecentTranscript) {
    if (!claimTrayKind(TrayKind::xembed)) GTEST_SKIP() << "this process's icons talk to a StatusNotifierWatcher";
    startTrayer();
    ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20)) << "trayer never came up";

    auto pasteboard = makeSystemPasteboard();
    int activations = 0;
    tray_ = std::make_unique<StatusTray>();
    StatusMenuModel::Actions actions;
    actions.copyRecording = [&](const std::optional<std::string>& text) {
        // An entry without a text leaves the clipboard as it was.
        if (!text) return;
        pasteboard->clearContents();
        pasteboard->setContents(*text, "");
    };
    StatusMenuModel::Inputs in;
    in.modelLoaded = true;
    in.modelNames = {"tiny"};
    in.activeModelName = "tiny";
    // At 80 characters this is longer than a menu title may be, so copying the shown title instead
    // of the stored text would fail the clipboard check.
    const std::string whole = "The meeting moved to Thursday at 3:30 PM, in the small room next to the kitchen.";
    in.transcripts = {whole, "Second & last"};
    tray_->setMenu(StatusMenuModel::build(in, actions));
    tray_->createStatusItem([&] { ++activations; });
    ASSERT_TRUE(waitUntil([&] { return docked(); }, 20)) << "the icon never docked";
    // The icon can have a place before it has been painted, so the picture waits a little.
    pumpFor(0.3);
    shot("docked");
    const QRect icon = iconOnScreen();
    ASSERT_TRUE(icon.isValid());
    // With a bar of 200 pixels at the right edge, a screen 1280 wide puts the icon at x 1080 or
    // beyond. The bar's height of 32 gives the limit for y.
    EXPECT_GT(icon.x(), 1000) << "inside trayer at the top right";
    EXPECT_LT(icon.y(), 32);

    click(icon.center(), 1);
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }, 10)) << "a left click is the reopen request";

    EXPECT_FALSE(tray_->isMenuOpen());
    click(icon.center(), 3);
    QMenu* menu = tray_->menu();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }, 10)) << "the right-click opened no menu";
    EXPECT_TRUE(tray_->isMenuOpen()) << "an open menu holds the keyboard: a paste waits for it";
    pumpFor(0.3);
    shot("menu_open");

    // Found by the whole text stored as its data, because the visible title is shortened.
    QAction* recent = nullptr;
    for (QAction* a : menu->actions())
        if (a->data().toString().toStdString() == whole) recent = a;
    ASSERT_TRUE(recent);
    EXPECT_EQ(recent->text().toStdString(), StatusMenuModel::recentTitle(whole));
    // actionGeometry is relative to the menu, while the fake click needs a position on the screen.
    click(menu->mapToGlobal(menu->actionGeometry(recent).center()), 1);
    EXPECT_TRUE(waitUntil([&] { return pasteboard->string() == whole; }, 10))
        << "the clipboard holds " << pasteboard->string().value_or("(nothing)");
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(tray_->isMenuOpen());
}

TEST_F(TrayDesktop, AnIconMadeBeforeTheTrayAppearsOnceTheTrayStarts) {
    if (!claimTrayKind(TrayKind::xembed)) GTEST_SKIP() << "this process's icons talk to a StatusNotifierWatcher";
    // No tray host runs yet (a panel that starts after the application).
    ASSERT_TRUE(waitUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 10));
    // Capturing has to begin before createStatusItem, which logs the message checked below.
    LogCapture log;
    tray_ = std::make_unique<StatusTray>();
    tray_->setMenu(StatusMenuModel::build(StatusMenuModel::Inputs{}, {}));
    tray_->createStatusItem({});
    EXPECT_TRUE(log.contains("StatusTray: no system tray yet")) << log.text();
    // Half a second of handled events gives a wrong early docking the time to show itself.
    pumpFor(0.5);
    EXPECT_FALSE(docked());

    startTrayer();
    ASSERT_TRUE(waitUntil([&] { return docked(); }, 20)) << "the icon never docked in the late tray";
    pumpFor(0.5);
    shot("late_tray");
}

// Makes no tray icon, so it claims no tray kind and can share a process with either sort of test.
TEST_F(TrayDesktop, TheSettingsWindowMovesWhenItsBackgroundIsDragged) {
    testing::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    SettingsStore store(defaults, dir / "data");
    ui::SettingsPageServices services;
    ui::SettingsWindow window(store, services);
    window.showSettingsWindow();
    // Being visible to Qt is not enough: until the window is exposed on the X server, its position
    // is not settled and fake input may miss it.
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed(); }, 10));
    pumpFor(0.5);
    // Taken after the pause, so that the window manager's first placement is not mistaken for the
    // drag.
    const QPoint before = window.frameGeometry().topLeft();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_LE((window.frameGeometry().center() - screen.center()).manhattanLength(), 80) << "centred";
    shot("settings_window");

    // An empty spot of the page area, below the General page's last row.
    const QPoint start = window.mapToGlobal(QPoint(600, 505));
    // The button goes down before any movement, and the pause lets the window and the window
    // manager take up the drag. Motion sent too early could be missed.
    XTestFakeMotionEvent(display_, -1, start.x(), start.y(), CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    pumpFor(0.3);
    // Each position is counted from the start, not from the last step, so the tenth lies exactly
    // (-100, -50) away. Handling events after each step lets the window follow.
    for (int step = 1; step <= 10; ++step) {
        XTestFakeMotionEvent(display_, -1, start.x() - 10 * step, start.y() - 5 * step, CurrentTime);
        XSync(display_, False);
        pumpFor(0.05);
    }
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    ASSERT_TRUE(waitUntil([&] { return window.frameGeometry().topLeft() != before; }, 5)) << "the window stayed put";
    const QPoint moved = window.frameGeometry().topLeft() - before;
    // Ten steps of -10 and -5 make -100 and -50. A tolerance of 12 is a little more than one
    // horizontal step.
    EXPECT_NEAR(moved.x(), -100, 12);
    EXPECT_NEAR(moved.y(), -50, 12);
}

TEST_F(TrayDesktop, WithAStatusNotifierWatcherTheItemRegistersAndItsMenuListsTheEntries) {
    if (!desktop_->bus) GTEST_SKIP() << "no session bus: " << desktop_->busWhyNot;
    if (!claimTrayKind(TrayKind::statusNotifier)) GTEST_SKIP() << "this process's icons already use XEmbed";
    testing::TempDir dir;
    const std::string out = (dir / "watcher.txt").string();
    ChildProcess watcher({VOCALET_SNI_WATCHER, out});
    // The icon must not be made before the watcher is ready: Qt would find no owner of the name
    // and settle on XEmbed for the rest of the process.
    ASSERT_TRUE(waitUntil([&] { return testing::slurp(out).find("ready") != std::string::npos; }, 10))
        << "the stand-in watcher did not start";

    tray_ = std::make_unique<StatusTray>();
    StatusMenuModel::Inputs in;
    in.modelLoaded = true;
    in.modelNames = {"parakeet-tdt-0.6b-v2-4bit", "tiny"};
    in.activeModelName = "tiny";
    in.transcripts = {"Tom & Jerry", "Call mom"};
    StatusMenuModel::Actions actions;
    actions.copyRecording = [](const auto&) {};
    actions.switchModel = [](const auto&) {};
    tray_->setMenu(StatusMenuModel::build(in, actions));
    tray_->createStatusItem({});
    // The watcher is another process and reports through its file. The contents are compared only
    // after this mark, when the listing is complete.
    ASSERT_TRUE(waitUntil([&] { return testing::slurp(out).find("layout-done") != std::string::npos; }, 20))
        << testing::slurp(out);
    const std::string seen = testing::slurp(out);
    EXPECT_NE(seen.find("registered "), std::string::npos) << seen;
    // The number is the depth: 1 for the menu itself, 2 for entries of the Model submenu. "---" is
    // a separator.
    const std::vector<std::string> expected = {
        "item 1 Ready — Hold Right Alt to speak\n", "item 1 ---\n", "item 1 Model\n",
        "item 2 parakeet-tdt-0.6b-v2-4bit\n",        "item 2 tiny [checked]\n", "item 1 ---\n",
        "item 1 Recent\n",                          "item 1 Tom _& Jerry\n", "item 1 Call mom\n", "item 1 ---\n", "item 1 Settings...\n",
        "item 1 Check for Updates...\n",            "item 1 Quit\n"};
    // Each search starts behind the last match, so the three equal separator lines must be met by
    // three different ones, in order. A missing line leaves the position alone, and the lines
    // after it are still checked.
    size_t at = 0;
    for (const auto& line : expected) {
        size_t found = seen.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << seen;
        if (found != std::string::npos) at = found + line.size();
    }
    // Qt's DBusMenu marks the escaped "&" as the mnemonic ("_&"): hosts show "Tom & Jerry".
    EXPECT_NE(seen.find("item 1 Tom _& Jerry\n"), std::string::npos) << seen;
}

// The panel draws the menu from DBusMenu and the QMenu is never shown: the menu is open
// from the panel's "opened" to its "closed", or until the panel leaves the bus. The
// AboutToShow a panel sends when it first reads the menu does not open it.
TEST_F(TrayDesktop, AMenuThatAStatusNotifierPanelDrawsIsOpenFromItsOpenedToItsClosedOrThePanelsEnd) {
    if (!desktop_->bus) GTEST_SKIP() << "no session bus: " << desktop_->busWhyNot;
    if (!claimTrayKind(TrayKind::statusNotifier)) GTEST_SKIP() << "this process's icons already use XEmbed";
    testing::TempDir dir;
    const std::string out = (dir / "watcher.txt").string();
    auto panel = std::make_unique<ChildProcess>(std::vector<std::string>{VOCALET_SNI_WATCHER, out});
    ASSERT_TRUE(waitUntil([&] { return testing::slurp(out).find("ready") != std::string::npos; }, 10));
    // The stream is a temporary that closes at the end of the statement, so the panel can read
    // each command at once. Appending keeps the earlier commands in the file.
    auto command = [&](const std::string& line) {
        std::ofstream(out + ".cmd", std::ios::app) << line << "\n";
    };
    // Including the line break keeps "open" from matching "opened" and leaves out a line that is
    // only half written. The file only grows, so the counts add up over the whole test.
    auto count = [&](const std::string& line) {
        const std::string text = testing::slurp(out);
        size_t n = 0;
        for (size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
        return n;
    };

    tray_ = std::make_unique<StatusTray>();
    int shown = 0;
    tray_->setMenuAboutToShow([&] { ++shown; });
    tray_->setMenu(StatusMenuModel::build(StatusMenuModel::Inputs{}, {}));
    tray_->createStatusItem({});
    ASSERT_TRUE(waitUntil([&] { return count("attached") == 1; }, 20)) << testing::slurp(out);
    pumpFor(0.2);
    // At least one, since a panel may ask more than once.
    EXPECT_GE(shown, 1) << "the panel's AboutToShow reached the menu";
    EXPECT_FALSE(tray_->isMenuOpen()) << "reading the menu is not opening it";

    LogCapture log;
    // Hosts send each event alone or several in one EventGroup.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Round 1 sends "open" and "close", round 2 "open-group" and "close-group".
        const std::string group = round == 2 ? "-group" : "";
        command("open" + group);
        // The panel's note in the file and the tray's reaction to the signal happen in two
        // processes, and either can come first, so both are awaited. The count equals the round
        // because earlier lines stay in the file.
        ASSERT_TRUE(waitUntil([&] { return count("opened") == size_t(round) && tray_->isMenuOpen(); }, 10))
            << testing::slurp(out);
        EXPECT_FALSE(tray_->menu()->isVisible()) << "the panel draws it, not Qt";
        // The state must last, not just flicker: it is checked again after more events have been
        // handled.
        pumpFor(0.3);
        EXPECT_TRUE(tray_->isMenuOpen());
        command("close" + group);
        ASSERT_TRUE(waitUntil([&] { return count("closed") == size_t(round) && !tray_->isMenuOpen(); }, 10))
            << testing::slurp(out);
    }

    // The panel dies with the menu open: no "closed" comes, and the menu went with it.
    command("open");
    // The third "opened", after one from each round. SIGKILL cannot be caught, so the panel gets
    // no chance to send a "closed" after it.
    ASSERT_TRUE(waitUntil([&] { return count("opened") == 3 && tray_->isMenuOpen(); }, 10));
    ::kill(panel->pid(), SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !tray_->isMenuOpen(); }, 10));
    EXPECT_TRUE(log.contains("StatusTray: the panel that showed the menu left the session bus")) << log.text();
}

}  // namespace
}  // namespace vocalet
