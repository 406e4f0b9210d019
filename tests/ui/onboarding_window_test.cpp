/*
 * Walks the onboarding window and its model through their steps on Qt's offscreen platform. The
 * fixture hands the model a main queue that runs only when told to, a background pool and fake
 * permissions. A test clicks buttons found by object name, lets queue and Qt events settle, then
 * compares the model's step with the widgets shown for it. open() must come before the helpers
 * that use the window or model; the first-run test builds its window through the production entry
 * point instead.
 */
#include "ui/onboarding_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <filesystem>
#include <thread>

#include "app/onboarding_model.h"
#include "base/background_pool.h"
#include "base/main_queue.h"
#include "base/user_defaults.h"
#include "platform/fake/fake_permissions.h"
#include "support/temp_dir.h"
#include "offscreen_app.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;

fs::path shotPath(const std::string& name) { return testing::screenshotDir() / (name + ".png"); }

class OnboardingWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is constructed.
        testing::offscreenApplication();
        permissions = std::make_shared<FakePermissions>();
    }

    void open() {
        model = OnboardingModel::create(
            queue, pool, permissions, [this](std::optional<std::string> u) { completions.push_back(u); },
            [this] {
                // The model is created before the window, so the callback looks the pointer up
                // when called; it is null before construction and after deletion.
                if (window) window->close();
            });
        window = new ui::OnboardingWindow(model);
        window->setAnimationDurations(0, 0);
        window->show();
        settle();
    }

    // Waits for background work to post to the queue, runs it, then lets Qt react. If nothing is
    // posted, it gives up after 200 waits of 2 ms, about 0.4 s, without failing.
    void settle() {
        for (int i = 0; i < 200 && queue.pendingCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        queue.runPending();
        QApplication::processEvents();
    }

    // Looked up afresh on each call, since the name follows the model: on step 2 it finds "step2".
    // Null if no such widget exists.
    QWidget* screen() const { return window->findChild<QWidget*>(QString("step%1").arg(model->step())); }

    QImage shot(const std::string& name) {
        QApplication::processEvents();
        QImage image = window->grab().toImage();
        image.save(QString::fromStdString(shotPath(name).string()));
        return image;
    }

    void checkDots() {
        int dots = 0, current = 0;
        for (int i = 0; i < 6; ++i) {
            auto* dot = window->findChild<QWidget*>(QString("dot%1").arg(i));
            ASSERT_NE(dot, nullptr);
            EXPECT_EQ(dot->size(), QSize(7, 7));
            ++dots;
            if (dot->property("current").toBool()) {
                ++current;
                EXPECT_EQ(i, model->step());
            }
        }
        EXPECT_EQ(dots, 6);
        EXPECT_EQ(current, 1);
        // The loop ends at dot5, so a seventh dot would otherwise go unnoticed.
        EXPECT_EQ(window->findChild<QWidget*>("dot6"), nullptr);
    }

    void checkTextWidths() {
        for (auto* label : screen()->findChildren<QLabel*>())
            EXPECT_LE(label->width(), ui::OnboardingWindow::contentWidth) << label->text().toStdString();
    }

    bool hasBadge() { return screen()->findChild<QWidget*>("badge") != nullptr; }

    // Qt ignores click() on a disabled button, so such a press leaves the step unchanged. A
    // missing button ends only this helper; the calling test carries on.
    void press(const char* name) {
        auto* button = screen()->findChild<QAbstractButton*>(name);
        ASSERT_NE(button, nullptr) << name << " on step " << model->step();
        button->click();
        settle();
    }

    // Members are destroyed in reverse order, so the queue outlives the pool and the fixture's
    // reference to the model.
    ManualMainQueue queue;
    BackgroundPool pool{1};
    std::shared_ptr<FakePermissions> permissions;
    std::shared_ptr<OnboardingModel> model;
    // Doesn't own the window; turns null by itself once the window is deleted.
    QPointer<ui::OnboardingWindow> window;
    // One entry per completion call, so an empty list differs from a completion without a use
    // case.
    std::vector<std::optional<std::string>> completions;
};

TEST_F(OnboardingWindowTest, EveryStepDrawsAndForwardsItsPresses) {
    open();
    EXPECT_EQ(window->size(), QSize(500, 400));
    EXPECT_EQ(window->windowTitle(), "Welcome to Vocalet!");

    // Welcome.
    checkDots();
    checkTextWidths();
    EXPECT_FALSE(hasBadge());
    shot("onboarding-0-welcome");
    press("primary");

    // Microphone, first without and then with access.
    ASSERT_EQ(model->step(), 1);
    EXPECT_FALSE(hasBadge());
    EXPECT_NE(screen()->findChild<QAbstractButton*>("skip"), nullptr);
    shot("onboarding-1-microphone");
    // With access now given, the first press only turns step 1 to granted; a second one moves on
    // to step 2.
    permissions->micStatus = Permissions::microphoneAuthorized;
    press("primary");
    EXPECT_TRUE(model->micGranted());
    EXPECT_TRUE(hasBadge());
    EXPECT_NE(screen()->findChild<QWidget*>("granted"), nullptr);
    EXPECT_EQ(screen()->findChild<QAbstractButton*>("skip"), nullptr);
    checkDots();
    shot("onboarding-1-microphone-granted");
    press("primary");

    // Accessibility: the poll switches it to granted.
    ASSERT_EQ(model->step(), 2);
    EXPECT_FALSE(hasBadge());
    shot("onboarding-2-accessibility");
    permissions->trusted = true;
    // Moves the queue's own clock, so the poll comes due without real waiting and without a press.
    queue.advance(1.0);
    QApplication::processEvents();
    EXPECT_TRUE(hasBadge());
    shot("onboarding-2-accessibility-granted");
    press("primary");

    // Use case.
    ASSERT_EQ(model->step(), 3);
    EXPECT_FALSE(hasBadge());
    // Used again after a card is chosen, so the choice has to update this step's widgets in place,
    // not rebuild them.
    auto* next = screen()->findChild<QAbstractButton*>("primary");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->isEnabled());
    shot("onboarding-3-use-case");
    for (const char* raw : {"coding", "writing", "messaging"}) {
        auto* card = screen()->findChild<QAbstractButton*>(QString("card-") + raw);
        ASSERT_NE(card, nullptr) << raw;
        EXPECT_EQ(card->width(), 380) << raw;
        EXPECT_FALSE(card->findChild<QWidget*>("checkmark")->isVisible());
    }
    screen()->findChild<QAbstractButton*>("card-messaging")->click();
    QApplication::processEvents();
    for (const char* raw : {"coding", "writing", "messaging"}) {
        auto* card = screen()->findChild<QAbstractButton*>(QString("card-") + raw);
        EXPECT_EQ(card->findChild<QWidget*>("checkmark")->isVisible(), std::string(raw) == "messaging") << raw;
    }
    EXPECT_TRUE(next->isEnabled());
    shot("onboarding-3-use-case-chosen");
    next->click();
    settle();

    // Smart context, ready.
    ASSERT_EQ(model->step(), 4);
    EXPECT_FALSE(hasBadge());
    checkTextWidths();
    shot("onboarding-4-smart-context");
    press("primary");
    ASSERT_EQ(model->step(), 5);
    checkDots();
    checkTextWidths();
    shot("onboarding-5-ready");
    press("primary");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::optional<std::string>("messaging"));
    QApplication::processEvents();
    // Closing may already have deleted the window or only hidden it; both count as closed.
    EXPECT_TRUE(window.isNull() || !window->isVisible());
}

// Qt's warnings while a test runs.
std::vector<std::string>& qtWarnings() {
    // Qt's message handler is a plain function that can't capture, so the lines live in a static
    // shared by the whole process.
    static std::vector<std::string> lines;
    return lines;
}
void collectWarning(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) qtWarnings().push_back(message.toStdString());
}

TEST_F(OnboardingWindowTest, StepsSlideInWithoutPainterClashesAndClearOfTheEdges) {
    open();
    // Set after open(), so the first step appears at once and only later changes slide.
    window->setAnimationDurations(120, 40);
    qtWarnings().clear();
    QtMessageHandler previous = qInstallMessageHandler(collectWarning);
    // Plays the slide to its end, drawing the window on the way.
    auto slide = [&] {
        settle();
        // A graphics effect on the screen marks a slide still running. Grabbing on each pass
        // paints the window mid-slide, when painter clashes would show. Bounded at 400 passes of 5
        // ms, about 2 s.
        for (int i = 0; i < 400 && screen() && screen()->graphicsEffect(); ++i) {
            (void)window->grab();
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        QApplication::processEvents();
    };
    auto* dots = window->findChild<QWidget*>("dots");
    ASSERT_NE(dots, nullptr);
    auto checkPlacement = [&] {
        QWidget* s = screen();
        ASSERT_NE(s, nullptr);
        // Mapped to window coordinates to compare with the dots. QRect::bottom() is top + height -
        // 1: with dots at y 360, the limit is 352, so a screen starting at 12 may be 341 high.
        const QRect placed(s->mapTo(window, QPoint(0, 0)), s->size());
        EXPECT_GE(placed.top(), 12) << "step " << model->step();
        EXPECT_LE(placed.bottom(), dots->geometry().top() - 8) << "step " << model->step();
    };
    checkPlacement();
    press("primary");
    slide();
    checkPlacement();
    press("skip");
    slide();
    checkPlacement();
    press("skip");  // onto the use-case step, whose Next starts dimmed
    slide();
    ASSERT_EQ(model->step(), 3);
    checkPlacement();
    shot("onboarding-3-use-case-after-slide");
    screen()->findChild<QAbstractButton*>("card-coding")->click();
    slide();
    press("primary");
    slide();
    checkPlacement();
    press("primary");
    slide();
    checkPlacement();
    // Restored before the list is read, so no message is appended while the loop walks it.
    qInstallMessageHandler(previous);
    for (const auto& line : qtWarnings()) EXPECT_EQ(line.find("QPainter"), std::string::npos) << line;
}

TEST_F(OnboardingWindowTest, FinishingLeavesOtherWindowsOpen) {
    QWidget other;
    other.setWindowTitle("Vocalet!");
    other.show();
    other.activateWindow();
    open();
    // Three advances lead from step 0 to the use case on step 3; two more after the choice reach
    // step 5, whose primary button finishes.
    for (int i = 0; i < 3; ++i) model->advance();
    model->selectUseCase(UseCase::coding);
    model->advance();
    model->advance();
    QApplication::processEvents();
    press("primary");
    QApplication::processEvents();
    EXPECT_TRUE(other.isVisible());
    EXPECT_TRUE(window.isNull() || !window->isVisible());
}

TEST_F(OnboardingWindowTest, ClosingEarlyCompletesNothing) {
    open();
    // Two advances reach the accessibility step, where polling runs; closing there must stop it.
    model->advance();
    model->advance();
    ASSERT_TRUE(model->isPolling());
    window->close();
    QApplication::processEvents();
    EXPECT_FALSE(model->isPolling());
    EXPECT_TRUE(completions.empty());
}

TEST_F(OnboardingWindowTest, TheFirstRunRuleOpensTheWindowOnce) {
    testing::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    std::vector<std::optional<std::string>> done;
    ui::OnboardingWindow* first = ui::showOnboardingIfFirstRun(
        defaults, queue, pool, permissions,
        [&](std::optional<std::string> useCase) { recordOnboardingCompleted(defaults, useCase); });
    ASSERT_NE(first, nullptr);
    QPointer<ui::OnboardingWindow> guard(first);
    first->close();
    QApplication::processEvents();
    // processEvents() leaves deferred deletions queued when no event loop is running, so they are
    // delivered explicitly.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(guard.isNull());  // deleted on close, never reused
    // Closing without finishing leaves the flag unset; only the recorded completion below keeps
    // the window from opening again.
    EXPECT_FALSE(defaults.boolValue("hasSeenOnboarding"));
    recordOnboardingCompleted(defaults, std::string("writing"));
    EXPECT_EQ(ui::showOnboardingIfFirstRun(defaults, queue, pool, permissions, {}), nullptr);
}

}  // namespace
}  // namespace vocalet
