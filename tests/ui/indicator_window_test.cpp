#include "ui/indicator_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <filesystem>
#include <string>

#include "app/floating_indicator.h"
#include "base/main_queue.h"
#include "offscreen_app.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;

// Widgets render on Qt's offscreen platform: no display needed.
// Saves the image and a copy enlarged 4 times (for looking at), returns the image.
QImage save(const QImage& image, const std::string& name) {
    image.save(QString::fromStdString((testing::screenshotDir() / (name + ".png")).string()));
    image.scaled(image.size() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .save(QString::fromStdString((testing::screenshotDir() / (name + "@4x.png")).string()));
    return image;
}

QImage grab(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

struct Pixel {
    int r, g, b, a;
};
Pixel at(const QImage& image, int x, int y) {
    QColor c = image.pixelColor(x, y);
    return {c.red(), c.green(), c.blue(), c.alpha()};
}
// Counts pixels clearly lighter than the dark capsule.
int lightPixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QColor c = image.pixelColor(x, y);
            if (c.alpha() > 200 && c.red() > 90 && c.green() > 90) ++n;
        }
    return n;
}

class IndicatorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::offscreenApplication();
        surface = std::make_shared<IndicatorWindow>([this] { return queue.now(); });
        indicator = std::make_unique<FloatingIndicator>(surface, queue);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) queue.advance(1.0 / 60);
        QApplication::processEvents();
    }

    ManualMainQueue queue;
    std::shared_ptr<IndicatorWindow> surface;
    std::unique_ptr<FloatingIndicator> indicator;
};

TEST_F(IndicatorWindowTest, WindowIsAFramelessClickThroughOverlayAtTheRightEdge) {
    ASSERT_TRUE(indicator->createWindow());
    QWidget* w = surface->indicatorWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->isVisible());  // invisible until first shown
    auto flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(w->geometry(), QRect(screen.right() + 1 - 16 - 12, screen.center().y() + 1 - 18, 16, 36));

    indicator->setState(IndicatorState::recording());
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isActiveWindow());
    EXPECT_EQ(w->size(), QSize(28, 120));
    EXPECT_EQ(surface->sandWidget()->size(), QSize(28, 120));
    EXPECT_EQ(w->geometry().right() + 1, screen.right() + 1 - 12);
}

TEST_F(IndicatorWindowTest, ScreenshotOfEachState) {
    // idle: the small capsule with its faint line.
    indicator->createWindow();
    indicator->resetToIdle();
    QApplication::processEvents();
    QImage idle = save(grab(surface->sandWidget()), "indicator_idle");
    ASSERT_EQ(idle.size(), QSize(16, 36));
    EXPECT_EQ(at(idle, 0, 0).a, 0);  // outside the capsule
    EXPECT_GT(at(idle, 8, 4).a, 200);
    EXPECT_LT(at(idle, 8, 4).r, 30);  // dark
    EXPECT_GT(at(idle, 8, 18).r, at(idle, 4, 18).r);  // the line is lighter than its side

    // loading: the large capsule, empty.
    indicator->setState(IndicatorState::loading());
    frames(10);
    QImage loading = save(grab(surface->sandWidget()), "indicator_loading");
    ASSERT_EQ(loading.size(), QSize(28, 120));
    EXPECT_EQ(lightPixels(loading), 0);
    EXPECT_EQ(at(loading, 0, 0).a, 0);
    EXPECT_GT(at(loading, 14, 60).a, 200);

    // recording: grains trickle in from the top centre and pile up at the bottom.
    indicator->resetToIdle();
    indicator->setState(IndicatorState::recording());
    indicator->setAudioLevel(0.6);
    frames(150);
    QImage recording = save(grab(surface->sandWidget()), "indicator_recording");
    int recordingLight = lightPixels(recording);
    EXPECT_GT(recordingLight, 200);
    int bottom = 0, top = 0;
    for (int x = 0; x < 28; ++x) {
        for (int y = 90; y < 115; ++y) bottom += at(recording, x, y).r > 90;
        for (int y = 10; y < 35; ++y) top += at(recording, x, y).r > 90;
    }
    EXPECT_GT(bottom, top);

    // transcribing: the capsule fills quickly.
    indicator->setState(IndicatorState::transcribing());
    frames(8);
    QImage transcribing = save(grab(surface->sandWidget()), "indicator_transcribing");
    EXPECT_GT(lightPixels(transcribing), recordingLight);

    // done: the fill goes on.
    indicator->setState(IndicatorState::done());
    frames(2);
    save(grab(surface->sandWidget()), "indicator_done");

    // error: a small red dot, and the message as a tooltip.
    indicator->setState(IndicatorState::error("Microphone unavailable"));
    QApplication::processEvents();
    QImage error = save(grab(surface->sandWidget()), "indicator_error");
    Pixel dot = at(error, 14, 60);
    EXPECT_GT(dot.r, 150);
    EXPECT_LT(dot.g, dot.r);
    EXPECT_LT(dot.b, dot.g);
    ASSERT_NE(surface->tooltipWindow(), nullptr);
    QImage tooltip = save(grab(surface->tooltipWindow()), "indicator_tooltip");
    EXPECT_EQ(tooltip.width(), surface->tooltipWindow()->width());
    EXPECT_EQ(surface->tooltipWindow()->geometry().right() + 1, surface->indicatorWindow()->geometry().left() - 4);
    EXPECT_NEAR(at(tooltip, tooltip.width() / 2, 2).r, 26, 4);  // grey 0.1 panel
    auto* label = surface->tooltipWindow()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Microphone unavailable");
    EXPECT_EQ(label->pos(), QPoint(8, 6));
    EXPECT_LE(label->width() + 16, tooltip.width() + 1);

    // 3 s later: back to idle, tooltip gone.
    queue.advance(3.1);
    QApplication::processEvents();
    EXPECT_EQ(surface->tooltipWindow(), nullptr);
    EXPECT_EQ(surface->indicatorWindow()->isVisible(), true);
}

TEST_F(IndicatorWindowTest, TheRestingCapsuleHasAnEdgeOnADarkDesktop) {
    indicator->createWindow();
    indicator->resetToIdle();
    QApplication::processEvents();
    const QImage capsule = grab(surface->sandWidget());
    // The edge lifts clearly off a black or near-black desktop; on a mid-dark one the
    // capsule's own dark body adds the contrast.
    const std::pair<QColor, int> desktops[] = {{QColor(0, 0, 0), 35}, {QColor(24, 26, 30), 35}, {QColor(48, 48, 48), 20}};
    for (const auto& [desktop, lift] : desktops) {
        QImage shown(capsule.size() + QSize(16, 16), QImage::Format_ARGB32);
        shown.fill(desktop);
        QPainter p(&shown);
        p.drawImage(8, 8, capsule);
        p.end();
        save(shown, "indicator_idle_on_" + desktop.name().mid(1).toStdString());
        // Across the middle row the capsule's outline stands out from the desktop on
        // both sides, and the inside stays dark.
        auto brightest = [&](int from, int to) {
            int best = 0;
            for (int x = from; x <= to; ++x) best = std::max(best, shown.pixelColor(x, 8 + 18).red());
            return best;
        };
        EXPECT_GE(brightest(8, 9) - desktop.red(), lift) << desktop.name().toStdString();
        EXPECT_GE(brightest(8 + 14, 8 + 15) - desktop.red(), lift) << desktop.name().toStdString();
        EXPECT_LT(shown.pixelColor(8 + 4, 8 + 18).red(), 30);
    }
}

TEST_F(IndicatorWindowTest, TheResetFadeDarkensTheGrains) {
    indicator->setState(IndicatorState::recording());
    indicator->setAudioLevel(0.6);
    frames(120);
    auto* view = indicator->sandView();
    QImage before = grab(surface->sandWidget());
    view->resetting = true;
    view->resetStartTime = queue.now();
    queue.advance(0.2);  // the fade is complete after 0.15 s
    surface->sandWidget()->repaint();
    QImage faded = save(grab(surface->sandWidget()), "indicator_reset_fade");
    EXPECT_GT(lightPixels(before), 100);
    EXPECT_EQ(lightPixels(faded), 0);
}

}  // namespace
}  // namespace vocalet
