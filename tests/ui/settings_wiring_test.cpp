// The settings window as the application delegate opens it (offscreen): made once
// at the first opening on the delegate's own stores, 720 × 520 titled "Vocalet!",
// centred, hidden by closing and shown again by the tray's reopen; and the update
// check's answer window. Screenshots go to build/screenshots/wiring_*.png.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QImage>
#include <QMessageBox>
#include <QScreen>

#include "app/app_delegate.h"
#include "base/background_pool.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "offscreen_app.h"
#include "platform/fake/fake_pasteboard.h"
#include "support/temp_dir.h"
#include "ui/settings_window.h"
#include "ui/system_services.h"
#include "ui/update_dialog.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;

// The "wiring_" prefix keeps these pictures apart from those that other tests save in the same
// directory: "models_page" becomes wiring_models_page.png.
QString shotPath(const std::string& name) {
    return QString::fromStdString((testing::screenshotDir() / ("wiring_" + name + ".png")).string());
}

// Runs a real AppDelegate on a temporary directory, a queue that moves only when runPending is
// called, and a window factory that counts its calls. Paths and main queue are process-wide, so
// SetUp keeps the earlier values and TearDown puts them back.
class SettingsWiring : public ::testing::Test {
protected:
    void SetUp() override {
        testing::offscreenApplication();
        saved_ = paths();
        // Starting from a copy leaves every path that is not named below as it was.
        PathSet p = saved_;
        p.appSupportDirectory = data_;
        // The same file that defaults_ was built on, so code that looks the path up and code that
        // is handed the object agree.
        p.defaultsFile = dir_ / "defaults.json";
        p.runtimeDirectory = dir_ / "run";
        p.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
        overridePathsForTesting(p);
        previous_ = setMainQueue(queue_);
        // Filler weights are enough for the model to be discovered. They need not be loadable,
        // because the loader given to the ModelManager below throws.
        dir_.write("data/Models/tiny/model.safetensors", std::string(3000000, 'w'));
        dir_.write("data/Models/tiny/config.json", "{}");
        dir_.write("data/Config/custom_words.json", R"({"vocalet": "Vocalet", "cube": "kube"})");

        AppServices s;
        s.queue = queue_.get();
        s.pool = &pool_;
        s.defaults = &defaults_;
        s.dataDirectory = data_;
        s.makeModelManager = [](UserDefaults& d) {
            return std::make_unique<ModelManager>(d, [](const fs::path&) -> std::shared_ptr<runtime::SpeechToTextModel> {
                throw Error("not in this test");
            });
        };
        s.manifest = ModelManifest("http://127.0.0.1:9", "", makeHttpClient());  // nothing listens there
        s.loadVoiceActivityModel = [] { return nullptr; };
        s.makeSecureStore = [this] { return std::make_unique<SecureStateStore>(dir_ / "state", "hw"); };
        s.pasteboard = std::make_shared<FakePasteboard>();
        // The capture builds the real factory while s.pasteboard is still held, before s is moved
        // into the delegate. The wrapper then counts how often a window is made, which is not the
        // same as how often one is shown.
        s.makeSettingsWindow = [this, make = makeSettingsWindowFactory(s.pasteboard)](AppComponents& c) {
            ++made_;
            return make(c);
        };
        delegate_ = AppDelegate::create(std::move(s));
        // Set after creation because the store belongs to the delegate. A fixed list keeps the
        // page independent of the machine's sound hardware.
        delegate_->settingsStore().listMicrophones = [] { return std::vector<Microphone>{{"mic", "Desk microphone"}}; };
    }
    void TearDown() override {
        // Work may hop from the pool to the main queue and back. Each round waits for a pool job
        // and then runs what was posted, so the rounds follow a chain of such hops before the
        // delegate goes.
        for (int i = 0; i < 3; ++i) {
            pool_.run([] {}).wait();
            queue_->runPending();
        }
        // The delegate goes first, while the queue and paths it was made with are still installed.
        delegate_.reset();
        setMainQueue(previous_);
        overridePathsForTesting(saved_);
    }

    // Null before the first opening, and also if the delegate's window is of another type.
    ui::SettingsWindow* window() const { return dynamic_cast<ui::SettingsWindow*>(delegate_->settingsWindow()); }

    testing::TempDir dir_;
    // Members are initialised in the order they are declared, so dir_ must stay above data_ and
    // defaults_, which take their paths from it.
    fs::path data_ = dir_ / "data";
    PathSet saved_;
    UserDefaults defaults_{dir_ / "defaults.json"};
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previous_;
    BackgroundPool pool_{1};
    int made_ = 0;
    std::shared_ptr<AppDelegate> delegate_;
};

TEST_F(SettingsWiring, OneWindowMadeAtTheFirstOpeningHiddenByClosingAndShownByTheReopen) {
    EXPECT_FALSE(delegate_->settingsWindow());
    delegate_->showSettingsWindow();
    ASSERT_EQ(made_, 1);
    ui::SettingsWindow* w = window();
    ASSERT_TRUE(w);
    QApplication::processEvents();
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Vocalet!");
    EXPECT_EQ(w->size(), QSize(720, 520));
    // Equal limits make the size fixed: the user cannot resize the window.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The horizontal and vertical distances are added and may reach 62 pixels together: an offset
    // of (1, 61) passes, (3, 60) does not.
    EXPECT_LE((w->frameGeometry().center() - screen.center()).manhattanLength(), 2 + 2 * 30);
    // QColor compares 16-bit channels. 0.04 is stored as 2621, while QColor(10, 10, 10) would hold
    // 2570 and not be equal, so the fractional form matters here.
    EXPECT_EQ(w->palette().color(QPalette::Window), QColor::fromRgbF(0.04, 0.04, 0.04));

    // The pages work on the delegate's own store: the Models page lists what was discovered.
    w->view()->select(2);
    QApplication::processEvents();
    w->grab().toImage().save(shotPath("models_page"));
    w->view()->select(3);
    QApplication::processEvents();
    QImage words = w->grab().toImage();
    words.save(shotPath("dictionary_page"));
    // The file names "vocalet" first, yet "cube" is expected first: the order is alphabetical, not
    // that of the file.
    EXPECT_EQ(delegate_->settingsStore().customWords(),
              (std::vector<CustomWord>{{"cube", "kube"}, {"vocalet", "Vocalet"}}));

    // Sending the event straight to the widget skips QWidget::close(), which would hide an
    // accepting window by itself. The window's own handling of the event has to do the hiding.
    QCloseEvent close;
    QApplication::sendEvent(w, &close);
    EXPECT_FALSE(w->isVisible());
    delegate_->applicationShouldHandleReopen(false);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->view()->shell().selectedPage(), 3) << "the same window, on the page left last";
    delegate_->showSettingsWindow();
    // Three showings, by the first opening, the reopen and this call, must have cost one call of
    // the factory.
    EXPECT_EQ(made_, 1);
    EXPECT_EQ(window(), w);
}

TEST(UpdateDialogTest, OneWindowShowsTheLatestAnswer) {
    testing::offscreenApplication();
    ui::UpdateDialog dialog;
    dialog.showUpdateMessage("You're Up to Date", "Vocalet 0.1.0 is the newest version.");
    QApplication::processEvents();
    // The pointer is kept so that the second message can be shown to reuse this very box.
    QMessageBox* box = dialog.box();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowTitle(), "You're Up to Date");
    dialog.showUpdateMessage("Update Available",
                             "Vocalet 0.2.0 is available (you have 0.1.0). Install it with your package manager.");
    QApplication::processEvents();
    EXPECT_EQ(dialog.box(), box);
    EXPECT_EQ(box->text(), "Vocalet 0.2.0 is available (you have 0.1.0). Install it with your package manager.");
    const QImage shown = box->grab().toImage();
    shown.save(shotPath("update_available"));
    // Dark like the other windows: a near-black ground, light text, a dark OK button.
    EXPECT_EQ(box->palette().color(QPalette::Window), QColor(10, 10, 10));
    EXPECT_EQ(box->palette().color(QPalette::WindowText), QColor(221, 221, 221));
    // The palette alone does not prove what the style paints, so two opposite corners are read
    // from the picture. Lightness runs from 0 to 255, and the ground colour (10, 10, 10) has 10.
    EXPECT_LT(shown.pixelColor(2, 2).lightness(), 30);
    EXPECT_LT(shown.pixelColor(shown.width() - 3, shown.height() - 3).lightness(), 30);
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    const QImage button = ok->grab().toImage();
    // Sampled near the top edge instead of the middle, where the light label would be read in
    // place of the button's ground.
    EXPECT_LT(button.pixelColor(button.width() / 2, 3).lightness(), 80);
    box->button(QMessageBox::Ok)->click();
    QApplication::processEvents();
    EXPECT_FALSE(box->isVisible());
}

}  // namespace
}  // namespace vocalet
