// The tray's menu and icon on the offscreen platform: titles as Qt shows them,
// represented objects, no shortcuts, check marks, a rebuild while the old menu lives on,
// and the drawn waveform. Screenshots go to build/screenshots/tray_*.png.
#include "ui/status_tray.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPointer>

#include "app/status_menu_model.h"
#include "offscreen_app.h"

namespace vocalet {
namespace {

QString shotPath(const std::string& name) {
    return QString::fromStdString((testing::screenshotDir() / ("tray_" + name + ".png")).string());
}

// A snapshot that can be indexed. The pointers belong to the menu, so the list has to be fetched
// again after a refill.
std::vector<QAction*> items(QMenu* menu) {
    std::vector<QAction*> out;
    for (QAction* a : menu->actions()) out.push_back(a);
    return out;
}

TEST(StatusTrayTest, RendersTheMenuWithRepresentedObjectsAndChecksAndNoShortcuts) {
    testing::offscreenApplication();
    std::vector<std::optional<std::string>> copied, switched;
    StatusMenuModel::Actions actions;
    actions.copyRecording = [&](const auto& o) { copied.push_back(o); };
    actions.switchModel = [&](const auto& o) { switched.push_back(o); };
    StatusMenuModel::Inputs in;
    in.modelLoaded = true;
    in.modelNames = {"parakeet-tdt-0.6b-v2-4bit", "tiny"};
    in.activeModelName = "tiny";
    const std::string longText =
        "This dictation runs well past the fifty characters a menu title may show before it is cut";
    // Three special cases: a text to be cut, one with a mnemonic character and a tab, and an empty
    // one. The nine added below make twelve, more than the menu lists.
    in.transcripts = {longText, "Tom & Jerry\tagain", ""};
    for (int i = 0; i < 9; ++i) in.transcripts.push_back("Recent dictation number " + std::to_string(i + 1));

    StatusTray tray;
    tray.setMenu(StatusMenuModel::build(in, actions));
    QMenu* menu = tray.menu();
    ASSERT_TRUE(menu);
    auto a = items(menu);
    // Status line and separator, Model and separator, the Recent heading, ten of the twelve
    // transcripts, a separator and three commands: 19 entries. Transcripts therefore stand at 5 to
    // 14, and the commands at 16 to 18.
    ASSERT_EQ(a.size(), 2u + 2u + 1u + 10u + 1u + 3u);
    EXPECT_EQ(a[0]->text(), "Ready — Hold Right Alt to speak");
    EXPECT_FALSE(a[0]->isEnabled());
    EXPECT_TRUE(a[1]->isSeparator());
    ASSERT_TRUE(a[2]->menu());
    auto models = items(a[2]->menu());
    ASSERT_EQ(models.size(), 2u);
    EXPECT_FALSE(models[0]->isChecked());
    EXPECT_TRUE(models[1]->isChecked());
    EXPECT_EQ(a[4]->text(), "Recent");
    EXPECT_EQ(a[5]->text().toStdString(), StatusMenuModel::recentTitle(longText));
    // The title is cut, but the data keeps the whole text, and that is what gets copied.
    EXPECT_EQ(a[5]->data().toString().toStdString(), longText);
    EXPECT_EQ(a[6]->text(), "Tom && Jerry again");  // shown as "Tom & Jerry again", no mnemonic
    EXPECT_EQ(a[7]->text(), "(empty)");
    EXPECT_EQ(a[16]->text(), "Settings...");
    EXPECT_EQ(a[18]->text(), "Quit");
    // Settings and Quit show no key shortcut, which an open tray menu would never get.
    for (auto* action : a) EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();

    // trigger() runs an entry's handler directly, without opening the menu.
    a[6]->trigger();
    a[7]->trigger();
    models[0]->trigger();
    // The handlers get the original texts, with the tab and the single "&", not the titles. The
    // empty transcript arrives as an optional that holds "", not as an empty optional.
    EXPECT_EQ(copied, (std::vector<std::optional<std::string>>{"Tom & Jerry\tagain", ""}));
    EXPECT_EQ(switched, (std::vector<std::optional<std::string>>{"parakeet-tdt-0.6b-v2-4bit"}));

    // The menu is never shown here, so it has to be given the size of its contents before it is
    // grabbed.
    menu->adjustSize();
    QImage shot = menu->grab().toImage();
    EXPECT_GT(shot.height(), 300);
    shot.save(shotPath("menu_offscreen"));
    a[2]->menu()->adjustSize();
    a[2]->menu()->grab().toImage().save(shotPath("models_submenu_offscreen"));

    // A rebuild (a dictation ended while the menu is open) replaces the menu; the old
    // one goes once the event loop is back.
    QPointer<QMenu> old = menu;
    tray.setMenu(StatusMenuModel::build(StatusMenuModel::Inputs{}, actions));
    EXPECT_NE(tray.menu(), old.data());
    // A QPointer turns null when its object is destroyed, so this shows that the replaced menu is
    // still alive.
    EXPECT_TRUE(old);
    // Deferred deletions normally wait for the event loop, which does not run in this test. Naming
    // the event type delivers them now, and the null receiver means for all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(old);
    // Without models and transcripts their sections drop out whole, with headings and separators:
    // the status line, one separator and three commands remain.
    EXPECT_EQ(items(tray.menu()).size(), 5u);
}

TEST(StatusTrayTest, OpeningTheMenuRefillsItInPlace) {
    testing::offscreenApplication();
    StatusTray tray;
    StatusMenuModel::Inputs in;
    std::vector<std::string> installed;
    int opens = 0;
    // The callback calls setMenu while the menu is announcing its opening. Replacing the menu at
    // that moment would leave the one being opened with old entries, so the tray has to fill the
    // same object again.
    tray.setMenuAboutToShow([&] {
        ++opens;
        in.modelNames = installed;
        tray.setMenu(StatusMenuModel::build(in, {}));
    });
    tray.setMenu(StatusMenuModel::build(in, {}));
    QPointer<QMenu> menu = tray.menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(items(menu).size(), 5u);

    installed = {"late"};
    // Emitting the signal stands in for an opening. The slots run before the next line, so the
    // result can be checked at once.
    emit menu->aboutToShow();
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(tray.menu(), menu.data()) << "the menu being opened is the one refilled";
    auto a = items(menu);
    // The five fixed entries plus Model and its separator.
    ASSERT_EQ(a.size(), 7u);
    ASSERT_TRUE(a[2]->menu());
    EXPECT_EQ(a[2]->text(), "Model");
    EXPECT_EQ(items(a[2]->menu())[0]->text(), "late");

    installed = {"late", "later"};
    emit menu->aboutToShow();
    // The first submenu may only be marked for deletion by the refill. Delivering the deletion
    // makes the count of child menus below meaningful.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    a = items(menu);
    ASSERT_EQ(a.size(), 7u);
    EXPECT_EQ(items(a[2]->menu()).size(), 2u);
    EXPECT_EQ(menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(), 1)
        << "the earlier submenu is gone";

    // A rebuild outside an opening still swaps in a new menu.
    tray.setMenu(StatusMenuModel::build(in, {}));
    EXPECT_NE(tray.menu(), menu.data());
}

TEST(StatusTrayTest, TheWaveformIsAFlatEndedStrokeInTheGivenColour) {
    testing::offscreenApplication();
    QPainterPath path = StatusTray::menuBarWaveform(QRectF(0, 0, 22, 22));
    // Points 0 to 40 run from x = 2 to x = 20 in a square of 22, beginning and ending on the
    // centre line y = 11.
    ASSERT_EQ(path.elementCount(), 41);
    EXPECT_DOUBLE_EQ(path.elementAt(0).x, 2.0);
    EXPECT_DOUBLE_EQ(path.elementAt(0).y, 11.0);
    EXPECT_DOUBLE_EQ(path.elementAt(40).x, 20.0);
    EXPECT_NEAR(path.elementAt(40).y, 11.0, 1e-9);
    const QRectF bounds = path.boundingRect();
    EXPECT_GT(bounds.height(), 1.0);
    // The limit works out at 3.9872, so the whole wave is between 1 and about 4 units high.
    EXPECT_LT(bounds.height(), 16.0 * 0.35 * 0.356 * 2 + 1e-9);

    for (QColor ink : {QColor(Qt::black), QColor(235, 235, 235)}) {
        QImage one = StatusTray::iconPixmap(ink, 1.0, false).toImage();
        EXPECT_EQ(one.size(), QSize(22, 22));
        QImage four = StatusTray::iconPixmap(ink, 4.0, false).toImage();
        EXPECT_EQ(four.size(), QSize(88, 88));
        int inked = 0, foreign = 0;
        for (int y = 0; y < four.height(); ++y)
            for (int x = 0; x < four.width(); ++x) {
                QColor c = four.pixelColor(x, y);
                if (c.alpha() == 0) continue;
                ++inked;
                // Only nearly opaque pixels are judged. At the soft edges a low alpha leaves too
                // few steps to recover the colour exactly, and even here rounding may shift a
                // channel by 2.
                if (c.alpha() > 200 && (std::abs(c.red() - ink.red()) > 2 || std::abs(c.green() - ink.green()) > 2))
                    ++foreign;
            }
        EXPECT_GT(inked, 200);
        EXPECT_EQ(foreign, 0);
        EXPECT_EQ(four.pixelColor(1, 44).alpha(), 0) << "one point of space at the left";
        // At four pixels to the unit, (8, 44) is the point (2, 11), where the path begins.
        EXPECT_GT(four.pixelColor(8, 44).alpha(), 0) << "the stroke starts on the centre line";
        const std::string tag = ink == QColor(Qt::black) ? "dark" : "light";
        // On a panel-like background, to look at.
        QImage panel(88, 88, QImage::Format_ARGB32);
        panel.fill(ink == QColor(Qt::black) ? QColor(240, 240, 240) : QColor(40, 40, 40));
        {
            QPainter p(&panel);
            QImage pixels = four;
            // With a ratio of 4 the painter would draw the 88 pixels as 22 units and fill only a
            // corner of the panel. A ratio of 1 draws them pixel for pixel.
            pixels.setDevicePixelRatio(1.0);
            p.drawImage(0, 0, pixels);
        }
        panel.save(shotPath("waveform_x4_" + tag));
        one.save(shotPath("waveform_22_" + tag));
    }

    // The logo, painted in the ink colour like a template image.
    QImage logo = StatusTray::iconPixmap(QColor(255, 0, 0), 2.0, true).toImage();
    EXPECT_EQ(logo.size(), QSize(44, 44));
    logo.save(shotPath("logo_x2"));
}

// The darkest (or lightest) opaque pixel of the icon's 22-pixel picture.
QColor inkOf(const QIcon& icon) {
    // Picks by opacity alone, which avoids the blended pixels at the edges of the stroke. Among
    // equals the first in row order stays. Starting from -1 lets even a fully transparent picture
    // give a colour.
    QImage image = icon.pixmap(22, 22).toImage();
    QColor ink;
    int best = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (c.alpha() > best) {
                best = c.alpha();
                ink = c;
            }
        }
    return ink;
}

TEST(StatusTrayTest, TheIconFollowsThePalettesTextColour) {
    QApplication& app = testing::offscreenApplication();
    // The application is shared by the tests of this process, so its palette must be put back at
    // the end.
    const QPalette original = app.palette();
    StatusTray tray;
    tray.createStatusItem({});
    ASSERT_TRUE(tray.icon());
    QPalette light = original;
    light.setColor(QPalette::WindowText, QColor(250, 250, 250));
    QApplication::setPalette(light);
    // Lets the tray handle the palette change before its icon is read.
    QApplication::processEvents();
    QColor ink = inkOf(tray.icon()->icon());
    EXPECT_GT(ink.red(), 200);
    // Built from the original again, not from the light one, so that only the text colour differs.
    QPalette dark = original;
    dark.setColor(QPalette::WindowText, QColor(10, 10, 10));
    QApplication::setPalette(dark);
    QApplication::processEvents();
    ink = inkOf(tray.icon()->icon());
    EXPECT_LT(ink.red(), 50);
    // The checks since the first palette change are all EXPECT, which carry on after a failure, so
    // this line is still reached.
    QApplication::setPalette(original);
}

}  // namespace
}  // namespace vocalet
