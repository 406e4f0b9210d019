// The settings window on Qt's offscreen platform: every page drawn to a PNG (in
// build/screenshots), the layout probes, and the pages acting on real parts.
#include "ui/settings_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <QProgressBar>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/initial_model_loader.h"
#include "app/secure_state_store.h"
#include "base/paths.h"
#include "runtime/speech_runtime.h"
#include "base/log.h"
#include "history/recording_store.h"
#include "pipeline/model_downloader.h"
#include "pipeline/model_manager.h"
#include "platform/crypto.h"
#include "platform/fake/fake_url_opener.h"
#include "support/http_server.h"
#include "support/zip_builder.h"
#include "platform/pasteboard.h"
#include "support/temp_dir.h"
#include "ui/application.h"
#include "ui/qt_main_queue.h"
#include "ui/settings_controls.h"
#include "offscreen_app.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Widgets often answer one event by posting another, so the queue is drained five times over.
// processEvents() called outside a running event loop leaves deleteLater() requests pending, so
// these are sent explicitly; otherwise replaced rows would still turn up in findChildren().
void settle() {
    for (int i = 0; i < 5; ++i) {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Settles first, so the picture shows the state after pending updates, then renders the widget
// through grab(), which needs no real screen. The ARGB32 copy is what gets saved and what callers
// read sizes and pixel colours from.
QImage shot(QWidget* w, const std::string& name) {
    settle();
    QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.save(QString::fromStdString((testing::screenshotDir() / ("settings_" + name + ".png")).string()));
    return image;
}

class SettingsWindowTest : public ::testing::Test {
protected:
    // The application object has to exist before any widget is built, so it comes first. The
    // settings store is built on the defaults, and the services hold a plain pointer to the secure
    // store, which the fixture keeps owning.
    void SetUp() override {
        testing::offscreenApplication();
        defaults = std::make_unique<UserDefaults>(dir / "defaults.json");
        store = std::make_unique<SettingsStore>(*defaults, dir / "data");
        fs::create_directories(dir / "data" / "Config");
        secure = std::make_unique<SecureStateStore>(dir / "data" / ".secure_state", "test-machine");
        opener = std::make_shared<FakeUrlOpener>();
        services.secureStore = secure.get();
        services.urlOpener = opener;
        services.defaultConfigDirectory = dir / "res";
        services.configDirectory = dir / "data" / "Config";
    }
    // Builds and shows the window on the first call and returns the same one afterwards. A test
    // that needs something in the services or the store at construction must set it before its
    // first call.
    ui::SettingsWindow& window() {
        if (!window_) {
            window_ = std::make_unique<ui::SettingsWindow>(*store, services);
            window_->showSettingsWindow();
            settle();
        }
        return *window_;
    }
    // Puts the store into a state in which the pages have something to draw. It can run before the
    // window exists or while it is open; the history stays owned by the fixture and the store gets
    // only a plain pointer to it.
    void fill() {
        history = std::make_unique<RecordingStore>(dir / "data");
        // The same 16000 zero samples stand in for the audio of three recordings, whatever
        // duration is given beside them. The fourth recording passes no samples at all, and the
        // third has an empty transcript.
        const float samples[16000] = {};
        history->addRecording("Refactor the parser so it handles nested brackets", "code", samples, 4.2, 0.0021,
                              "Cerebras", "qwen-3-235b-a22b-instruct-2507");
        history->addRecording("Hey, are we still on for lunch tomorrow?", "chat", samples, 2.5);
        history->addRecording("", "prose", samples, 0.8);
        history->addRecording(
            "The quarterly report is due on Friday, and the numbers from the east region still need a second look "
            "before we send it to the board.",
            "prose", {}, 9.5, 0.0004, "Groq", "llama-3.3-70b-versatile");
        store->recordingStore = history.get();
        store->setFillersCaught(4);
        store->setTotalWordsTranscribed(600);
        store->setAvailableModels({{"parakeet-tdt-0.6b-v2-4bit", dir / "m1"}, {"parakeet-tdt-1.1b", dir / "m2"}});
        store->setActiveModelName("parakeet-tdt-0.6b-v2-4bit");
        store->setRemoteModels({{"parakeet-tdt-0.6b-v3", "stt", "3", "Multilingual, 25 languages", 640000000, "0", "", ""},
                                {"canary-1b", "stt", "1", "Higher accuracy, slower", 1200000000, "0", "", ""}});
        // Progress is keyed by model name, so this entry belongs to the second remote model above
        // and puts its row in the downloading state; the first remote model stays idle.
        store->setDownloadProgress({{"canary-1b", 0.427}});
        store->setAvailableMics({{"alsa_input.usb-mic", "USB Microphone"}, {"alsa_input.pci", "Built-in Audio"}});
        store->setSelectedMicID("alsa_input.usb-mic");
        // The last pair is blank on purpose: it is the state of a row that was added but not
        // filled in.
        store->setCustomWords({{"kube cuddle", "kubectl"}, {"post gress", "Postgres"}, {"", ""}});
        store->setDeviceButtonName("MX Master 3 — Button 5");
    }

    // Members are destroyed from the last to the first. The window therefore goes before the
    // services, history and stores it works with, and the temporary directory goes last, after
    // everything that keeps files in it.
    TempDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<SecureStateStore> secure;
    std::shared_ptr<FakeUrlOpener> opener;
    std::unique_ptr<RecordingStore> history;
    ui::SettingsPageServices services;
    std::unique_ptr<ui::SettingsWindow> window_;
};

TEST_F(SettingsWindowTest, ScreenshotsOfEveryPageEmptyAndFilled) {
    auto& w = window();
    // The position in this array is the page index passed to select(), so the order has to match
    // the sidebar's numbering: 3 is the dictionary, 5 the history. The other tests use the same
    // numbers directly.
    const char* names[] = {"general", "audio", "models", "dictionary", "cloud_ai", "history", "insights", "privacy"};
    for (int i = 0; i < 8; ++i) {
        w.view()->select(i);
        QImage image = shot(&w, std::string(names[i]) + "_empty");
        EXPECT_EQ(image.size(), QSize(720, 520));
    }
    // The window is already open when the data arrives, so the second round of pictures also
    // exercises pages whose store changed after construction.
    fill();
    store->setCloudAIEnabled(true);
    store->setCloudAILastLatencyMs(412);
    store->setInputMethod("keyboard");
    for (int i = 0; i < 8; ++i) {
        w.view()->select(i);
        shot(&w, std::string(names[i]) + "_filled");
    }
    // Cloud AI on a custom endpoint with an error, and the device panel.
    store->setCloudAIProvider("Custom");
    store->setCloudAILastError("HTTP 401: invalid API key");
    w.view()->select(0);
    w.view()->select(4);
    shot(&w, "cloud_ai_custom_error");
    store->setInputMethod("device");
    w.view()->select(0);
    shot(&w, "general_device");
    store->setDeviceButtonError("cannot read /dev/input/event*: add yourself to the \"input\" group");
    shot(&w, "general_device_error");
    store->setInputMethod("keyboard");
    // The cast holds because page 0 was selected a few lines above and nothing has changed the
    // selection since. Select another page in between and it would point at the wrong type.
    static_cast<ui::GeneralPage*>(w.view()->currentPage())->model().toggleHotkeyCapture();
    shot(&w, "general_capturing");
    EXPECT_TRUE(store->isRecordingHotkey());
    // Hovering a history row shows its buttons.
    w.view()->select(5);
    settle();
    // value(0) gives a null pointer when no row matches, where indexing an empty list would be out
    // of bounds; the assertion below then stops the test cleanly.
    auto* row = w.view()->currentPage()->findChildren<ui::Panel*>(QRegularExpression("^row:")).value(0);
    ASSERT_NE(row, nullptr);
    // The offscreen platform has no pointer to move, so the enter event is made by hand and sent
    // straight to the row. The three points are the local, window and global positions, and they
    // need not agree here.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    shot(&w, "history_hovered");
    EXPECT_FALSE(store->isRecordingHotkey());  // leaving General ended the capture
}

TEST_F(SettingsWindowTest, LayoutProbes) {
    auto& w = window();
    auto* view = w.view();
    EXPECT_EQ(w.size(), QSize(720, 520));
    EXPECT_EQ(w.windowTitle(), "Vocalet!");
    EXPECT_EQ(view->sidebar()->width(), 180);
    // geometry() is relative to the scroll area's parent, so only its width and height are used
    // from here; the position is mapped into the view's own coordinates separately.
    QRect content = view->scrollArea()->geometry();
    QPoint topLeft = view->scrollArea()->mapTo(view, QPoint(0, 0));
    // The sidebar takes 180 pixels and the divider 1, then comes a margin of 32, so the content
    // starts at x = 213. With the same margin on the right and below it ends at 688 and 488, which
    // makes it 475 by 456 pixels.
    EXPECT_EQ(topLeft.x(), 181 + 32);
    EXPECT_EQ(topLeft.y(), 32);
    EXPECT_EQ(topLeft.x() + content.width(), 720 - 32);
    EXPECT_EQ(topLeft.y() + content.height(), 520 - 32);
    // Index order is not the order on screen: item 7 is expected above item 6, which sits at the
    // very bottom.
    auto* insights = view->sidebarItem(6);
    auto* privacy = view->sidebarItem(7);
    QPoint insightsPos = insights->mapTo(view, QPoint(0, 0));
    EXPECT_EQ(insightsPos.y() + insights->height(), 520);  // the last item touches the lower edge
    EXPECT_LT(privacy->mapTo(view, QPoint(0, 0)).y(), insightsPos.y());
    EXPECT_TRUE(view->sidebarItem(0)->selected());

    // A click on the empty space right of a title selects the page.
    QTest::mouseClick(insights, Qt::LeftButton, {}, QPoint(170, 16));
    settle();
    EXPECT_EQ(view->shell().selectedPage(), 6);
    EXPECT_TRUE(insights->selected());
    EXPECT_FALSE(view->sidebarItem(0)->selected());

    // Pixels: window grey 10, sidebar grey 15.
    QImage image = shot(&w, "probe");
    // The three points are picked from the layout above: x = 100 is inside the sidebar, (700, 510)
    // is in the corner margin beyond 688 and 488 where no page content reaches, and x = 180 is the
    // single column after the sidebar's 0 to 179.
    EXPECT_EQ(image.pixelColor(100, 300), QColor(15, 15, 15));
    EXPECT_EQ(image.pixelColor(700, 510), QColor(10, 10, 10));
    EXPECT_EQ(image.pixelColor(180, 300), QColor(26, 26, 26));  // the divider
    // Closing hides and keeps the window on its page.
    w.close();
    EXPECT_FALSE(w.isVisible());
    w.showSettingsWindow();
    EXPECT_EQ(view->shell().selectedPage(), 6);
}

TEST_F(SettingsWindowTest, ToggleKnobSlidesIn150ms) {
    // The toggle is a top-level widget of its own here, without the settings window, so its pixel
    // coordinates can be probed directly. Its value is set before it is shown, which gives the
    // first picture a knob at rest.
    ui::IvoryToggle toggle;
    toggle.setValue(false);
    toggle.show();
    settle();
    QImage off = toggle.grab().toImage();
    EXPECT_EQ(off.pixelColor(1, 10).red(), 51);      // grey capsule at its left end
    EXPECT_EQ(off.pixelColor(10, 10).red(), 10);     // the knob at the left
    bool seen = false;
    QObject::connect(&toggle, &ui::IvoryToggle::userToggled, [&](bool on) { seen = on; });
    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(toggle.value());
    // The value changes at once on a click while the knob follows: its position runs from 0 at the
    // left to 1 at the right. This check has to come right after the click, before events are
    // processed for long.
    EXPECT_LT(toggle.knobPosition(), 1.0);  // still sliding
    // Events must keep running for the animation to advance, so this loop processes them and does
    // not just sleep. 250 ms leaves 100 ms of slack over the slide's 150.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 250) QApplication::processEvents();
    EXPECT_DOUBLE_EQ(toggle.knobPosition(), 1.0);
    QImage on = toggle.grab().toImage();
    EXPECT_EQ(on.pixelColor(34, 10), QColor(255, 255, 240));  // ivory capsule at its right end
    EXPECT_EQ(on.pixelColor(26, 10).red(), 10);                // the knob at the right
    // The spot where the dark knob rested before now shows the capsule's colour, so the knob has
    // moved and was not merely drawn a second time at x = 26.
    EXPECT_EQ(on.pixelColor(10, 10), QColor(255, 255, 240));
}

TEST_F(SettingsWindowTest, WaveIconPoints) {
    // A width of 40 gives 41 points, that is 40 segments. The curve is inset by 2 at each side,
    // from x = 2 to x = 38, and starts and ends at half the height, 8 of 16. The last y is
    // compared with a tolerance because computing it may leave a rounding error.
    auto forty = ui::WaveIcon::points(40, 16);
    EXPECT_EQ(forty.size(), 41);
    EXPECT_DOUBLE_EQ(forty.front().x(), 2.0);
    EXPECT_DOUBLE_EQ(forty.front().y(), 8.0);
    EXPECT_NEAR(forty.back().y(), 8.0, 1e-9);
    EXPECT_DOUBLE_EQ(forty.back().x(), 38.0);
    EXPECT_EQ(ui::WaveIcon::points(100, 57).size(), 101);
    // A narrow icon does not get fewer points: width 24 still yields 41, the same as width 40,
    // while width 100 yields 101.
    EXPECT_EQ(ui::WaveIcon::points(24, 13.68).size(), 41);
}

TEST_F(SettingsWindowTest, SyncKeepsTheFieldBeingTypedIn) {
    auto& w = window();
    w.view()->select(3);
    settle();
    auto* add = w.view()->currentPage()->findChild<QAbstractButton*>("addReplacement");
    ASSERT_NE(add, nullptr);
    QTest::mouseClick(add, Qt::LeftButton);
    settle();
    auto edits = w.view()->currentPage()->findChildren<QLineEdit*>();
    // One replacement row consists of two fields, the spoken word first and its replacement
    // second. The assertion guards the indexing that follows.
    ASSERT_EQ(edits.size(), 2);
    edits[0]->setFocus();
    QTest::keyClicks(edits[0], "kube");
    settle();
    // Each keystroke reaches the store, and the store's change comes back to the page. If the page
    // rebuilt its rows in answer, the field would be replaced under the cursor and the next
    // letters lost, so the pointer and the focus are compared below.
    EXPECT_EQ(store->customWords().at(0).key, "kube");
    auto again = w.view()->currentPage()->findChildren<QLineEdit*>();
    EXPECT_EQ(again[0], edits[0]);  // the same widget, still focused
    EXPECT_EQ(QApplication::focusWidget(), edits[0]);
    EXPECT_EQ(edits[0]->text(), "kube");
    QTest::keyClick(edits[0], Qt::Key_Return);
    // Return is what writes the file here. The replacement is still blank, and the entry is
    // nevertheless kept with an empty value.
    EXPECT_EQ(testing::slurp(store->customWordsFile()), R"({"kube":""})");
}

// A word typed on the Dictionary page is saved however the field is left, not only
// with Return; an empty row adds nothing and no way of leaving adds a row.
TEST_F(SettingsWindowTest, ADictionaryEntryIsSavedWhenItsFieldIsLeftOrTheWindowCloses) {
    int handedToThePipeline = 0;
    // The callback counts saves, so the loop below can tell one save from none and from several.
    store->onCustomWordsSaved = [&] { ++handedToThePipeline; };
    auto& w = window();
    w.view()->select(3);
    settle();
    // The fields are looked up anew on each call, since every pass adds rows and drops one.
    auto fields = [&] { return w.view()->currentPage()->findChildren<QLineEdit*>(); };
    auto addRow = [&] {
        QTest::mouseClick(w.view()->currentPage()->findChild<QAbstractButton*>("addReplacement"), Qt::LeftButton);
        settle();
    };
    struct Way {
        // The label serves twice: as the trace shown when a pass fails, and as part of the word
        // typed. That keeps the words distinct, such as "word Tab", so no pass can succeed on an
        // entry left by an earlier one.
        const char* what;
        std::function<void(QLineEdit* from, QLineEdit* to)> leave;
    };
    const Way ways[] = {
        {"Tab", [](QLineEdit* from, QLineEdit*) { QTest::keyClick(from, Qt::Key_Tab); }},
        {"a click in the other field",
         [](QLineEdit*, QLineEdit* to) { QTest::mouseClick(to, Qt::LeftButton, {}, QPoint(4, 4)); }},
        {"a click on the page's background",
         [&](QLineEdit*, QLineEdit*) {
             auto* page = w.view()->currentPage();  // right of the page's title
             QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(page->width() - 8, 8));
         }},
        {"a click on the sidebar's empty part",  // between the upper items and Privacy
         [&](QLineEdit*, QLineEdit*) { QTest::mouseClick(w.view()->sidebar(), Qt::LeftButton, {}, QPoint(90, 400)); }},
        {"a click on the page's own sidebar item",
         [&](QLineEdit*, QLineEdit*) { QTest::mouseClick(w.view()->sidebarItem(3), Qt::LeftButton); }},
        {"the window closed",  // last: the window stays closed
         [&](QLineEdit*, QLineEdit*) {
             w.close();
             settle();
             EXPECT_FALSE(w.isVisible());
         }},
    };
    // Grows by one word per pass and is compared with the whole file each time, so a pass that
    // lost an earlier word or wrote the blank row would fail.
    std::map<std::string, std::string> expected;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        addRow();
        addRow();  // the last row stays empty
        auto edits = fields();
        // Two fields per row, for the words kept so far plus the two rows just added: 2 * (0 + 2)
        // = 4 in the first pass, 2 * (1 + 2) = 6 in the second. A way of leaving that added a row
        // of its own would upset this count in the next pass.
        ASSERT_EQ(edits.size(), static_cast<qsizetype>(2 * (expected.size() + 2)));
        // Counted from the end, the last two fields belong to the blank row, so -4 and -3 are the
        // word and the replacement of the row before it.
        QLineEdit* from = edits[edits.size() - 4];
        QLineEdit* to = edits[edits.size() - 3];
        from->setFocus();
        settle();
        ASSERT_EQ(QApplication::focusWidget(), from);
        const std::string word = std::string("word ") + way.what;
        QTest::keyClicks(from, QString::fromStdString(word));
        // Taken after typing and before leaving, so the +1 below means that leaving the field
        // caused exactly one save.
        const int before = handedToThePipeline;
        way.leave(from, to);
        settle();
        EXPECT_NE(QApplication::focusWidget(), from);
        expected[word] = "";
        using Words = std::map<std::string, std::string>;
        const auto onDisk = nlohmann::json::parse(testing::slurp(store->customWordsFile())).get<Words>();
        EXPECT_EQ(onDisk, expected);
        EXPECT_EQ(handedToThePipeline, before + 1);
        // The empty row is dropped from the list before the next way is tried.
        store->setCustomWords(std::vector<CustomWord>(store->customWords().begin(), store->customWords().end() - 1));
        settle();
    }
    EXPECT_EQ(store->customWords().size(), expected.size());
}

TEST_F(SettingsWindowTest, HistoryActionsOnARealStore) {
    fill();
    auto pasteboard = makeSystemPasteboard();
    services.pasteboard = pasteboard;
    int announced = 0;
    // Only notifications with an empty string are counted. The two handlers below each call
    // announceChange(), hence the expected minimum of two at the end.
    auto sub = store->observe([&](const std::string& m) { announced += m.empty(); });
    // The change is announced last, once the audio, the list entry and the saved history all
    // agree, because the page reads the list again when it hears of it.
    store->onDeleteRecording = [&](const std::string& id) {
        history->deleteAudio(id);
        std::erase_if(history->recordings, [&](const Recording& r) { return r.id == id; });
        history->persist();
        store->announceChange();
    };
    store->onRetranscribe = [&](const std::string& id) {
        history->updateTranscription(id, "Transcribed again");
        store->announceChange();
    };
    auto& w = window();
    w.view()->select(5);
    settle();
    auto* page = w.view()->currentPage();
    auto subtitle = [&] {
        for (auto* l : page->findChildren<QLabel*>())
            if (l->text().endsWith(" recordings")) return l->text();
        return QString();
    };
    EXPECT_EQ(subtitle(), "4 recordings");
    // This is a copy, so it stays usable after the entry is erased. The order is quarterly report,
    // blank one, lunch question, parser request, which puts the lunch question at index 2.
    const std::string second = history->recordings[2].id;  // newest first: the lunch question
    // The pointer over the row shows its buttons.
    auto button = [&](const std::string& id, const char* name) -> QAbstractButton* {
        auto* row = page->findChild<QWidget*>(QString::fromStdString("row:" + id));
        if (!row) return nullptr;
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(row, &enter);
        return row->findChild<QAbstractButton*>(name);
    };
    ASSERT_NE(button(second, "Copy"), nullptr);
    QTest::mouseClick(button(second, "Copy"), Qt::LeftButton);
    EXPECT_EQ(pasteboard->string(), "Hey, are we still on for lunch tomorrow?");
    EXPECT_EQ(QApplication::clipboard()->text(), "Hey, are we still on for lunch tomorrow?");
    QTest::mouseClick(button(second, "Retranscribe"), Qt::LeftButton);
    settle();
    bool found = false;
    // A row carries its transcript as its accessible name, so the new text can be found without
    // knowing how the row lays out its labels.
    for (auto* r : page->findChildren<ui::Panel*>(QRegularExpression("^row:")))
        found |= r->accessibleName() == "Transcribed again";
    EXPECT_TRUE(found);
    QTest::mouseClick(button(second, "Delete"), Qt::LeftButton);
    settle();
    EXPECT_EQ(subtitle(), "3 recordings");
    EXPECT_EQ(button(second, "Copy"), nullptr);
    // A second store opened on the same directory reads what is on disk, which shows that the
    // deletion was persisted and not only made in memory.
    EXPECT_EQ(RecordingStore(dir / "data").recordings.size(), 3u);
    EXPECT_GE(announced, 2);

    // Search: one keystroke filters at once.
    auto* search = page->findChild<QLineEdit*>("search");
    ASSERT_NE(search, nullptr);
    // Typed in capitals although the transcript says "quarterly", so the search has to ignore
    // case.
    QTest::keyClicks(search, "QUARTERLY");
    settle();
    int visibleRows = 0;
    // Rows filtered out may remain as hidden children of the page, so visibility is counted and
    // not mere existence.
    for (auto* r : page->findChildren<ui::Panel*>(QRegularExpression("^row:"))) visibleRows += r->isVisible();
    EXPECT_EQ(visibleRows, 1);
}

TEST_F(SettingsWindowTest, KeyTypingNeverLogsTheKey) {
    // Capturing starts before the window is built, so messages from building the page and from
    // each keystroke are all included.
    LogCapture log;
    store->setCloudAIEnabled(true);
    auto& w = window();
    w.view()->select(4);
    settle();
    auto* key = w.view()->currentPage()->findChild<QLineEdit*>("apiKey");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    QTest::keyClicks(key, "csk-typed-secret");
    settle();
    // A fresh store on the same file, with the same machine string as in SetUp, reads the key back
    // from disk. That proves it was saved as typed, without Return or a change of focus.
    EXPECT_EQ(SecureStateStore(dir / "data" / ".secure_state", "test-machine").state.at("cloudAIKey_Cerebras"),
              "csk-typed-secret");
    auto* eye = w.view()->currentPage()->findChild<QAbstractButton*>("eye");
    QTest::mouseClick(eye, Qt::LeftButton);
    EXPECT_EQ(key->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(key->text(), "csk-typed-secret");
    // Searching for the prefix and not the whole key also catches a partly typed one, for instance
    // "csk-ty" written out in the middle of typing. The plain defaults file is held to the same
    // rule.
    EXPECT_FALSE(log.contains("csk-"));
    EXPECT_EQ(testing::slurp(dir / "defaults.json").find("csk-"), std::string::npos);
}

// Choosing a provider in the menu as a user does: the pop-up opened, the item clicked.
void chooseInPopup(QComboBox* combo, const QString& title) {
    combo->showPopup();
    settle();
    QAbstractItemView* list = combo->view();
    const int row = combo->findText(title);
    ASSERT_GE(row, 0) << title.toStdString();
    // visualRect() answers in the coordinates of the list's viewport, so the click has to go to
    // the viewport and not to the list itself.
    const QRect item = list->visualRect(list->model()->index(row, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, item.center());
    settle();
    ASSERT_EQ(combo->currentText(), title);
}

// The key field holds the chosen provider's key from the moment it is chosen, masked
// or shown as the eye says, and what is typed next goes to that provider's entry.
TEST_F(SettingsWindowTest, TheKeyFieldShowsTheChosenProvidersKeyAtOnce) {
    // The keys are put in before the window is built, so the page finds them when it first fills
    // the field. Nothing is written to disk by this line.
    secure->state = {{"cloudAIKey_Cerebras", "csk-cerebras"}, {"cloudAIKey_Groq", "gsk-groq"}};
    store->setCloudAIEnabled(true);
    auto& w = window();
    w.view()->select(4);
    settle();
    auto* page = w.view()->currentPage();
    auto* key = page->findChild<QLineEdit*>("apiKey");
    auto* provider = page->findChild<QComboBox*>("provider");
    auto* eye = page->findChild<QAbstractButton*>("eye");
    ASSERT_TRUE(key && provider && eye);
    EXPECT_EQ(key->text(), "csk-cerebras");
    struct Step {
        const char* provider;
        const char* shown;
        bool clear;  // the eye shows the key in clear text
    };
    const Step steps[] = {
        {"Groq", "gsk-groq", false},  {"OpenAI", "", false},    {"Groq", "gsk-groq", false},
        {"Custom", "", true},         {"Cerebras", "csk-cerebras", true}, {"Groq", "gsk-groq", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.provider);
        // The eye is clicked only when the mode differs from what the step wants, and before the
        // provider changes. In this list that happens once, at "Custom"; the later steps check
        // that clear text survives a switch.
        if ((key->echoMode() == QLineEdit::Normal) != step.clear) QTest::mouseClick(eye, Qt::LeftButton);
        chooseInPopup(provider, step.provider);
        EXPECT_EQ(key->text(), step.shown);
        // Masking shows one dot per character, so "gsk-groq" must appear as 8 dots. Comparing
        // lengths catches a display that still belongs to the previous provider even while masked.
        EXPECT_EQ(key->displayText().size(), QString(step.shown).size());
        // An empty key is left out because its masked and plain forms are both empty, and the
        // inequality would fail.
        if (!step.clear && *step.shown) {
            EXPECT_NE(key->displayText(), step.shown);  // dots, not the text
        }
        EXPECT_EQ(key->echoMode(), step.clear ? QLineEdit::Normal : QLineEdit::Password);
    }
    // An edit right after the switch is saved under the provider it was typed for.
    key->setFocus();
    // Moves the cursor to the end without selecting, so the typed text is appended: "gsk-groq"
    // becomes "gsk-groq-new" and is not replaced.
    key->end(false);
    QTest::keyClicks(key, "-new");
    settle();
    chooseInPopup(provider, "OpenAI");
    QTest::keyClicks(key, "sk-openai");
    settle();
    // The whole map is compared, so stray entries count as failures too: "Custom" was chosen with
    // an empty field and must not have left a key behind.
    EXPECT_EQ(SecureStateStore(dir / "data" / ".secure_state", "test-machine").state,
              (std::map<std::string, std::string>{{"cloudAIKey_Cerebras", "csk-cerebras"},
                                                  {"cloudAIKey_Groq", "gsk-groq-new"},
                                                  {"cloudAIKey_OpenAI", "sk-openai"}}));
}

// A real download from a loopback server with a real archive: percent and bar while
// it runs, then the model is installed with its size line, and a click makes it active.
TEST_F(SettingsWindowTest, ALongMicrophoneNameEndsInAnEllipsisAndAShortOneIsWhole) {
    const std::string longName = "Logitech BRIO Ultra HD Webcam Analog Stereo Microphone Input";
    store->setAvailableMics({{"usb-brio", longName}, {"pci", "Built-in Audio"}});
    store->setSelectedMicID("usb-brio");
    auto& w = window();
    w.view()->select(1);
    settle();
    auto* popup = w.view()->currentPage()->findChild<ui::ElidingPopup*>();
    ASSERT_NE(popup, nullptr);
    EXPECT_LE(popup->width(), 200);
    const QString shown = popup->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // With the ellipsis cut off, the remainder must be a plain beginning of the name. Text
    // shortened in the middle, or changed in some other way, would fail here.
    EXPECT_TRUE(QString::fromStdString(longName).startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_EQ(popup->currentText().toStdString(), longName);  // the choice itself is whole
    shot(&w, "audio_long_microphone");
    // The selection changes in the store while the page is open, so the popup has to follow
    // without being rebuilt by the test.
    store->setSelectedMicID("pci");
    settle();
    EXPECT_EQ(popup->shownText(), QString("Built-in Audio"));
}

TEST_F(SettingsWindowTest, ModelsDownloadInstallAndSwitch) {
    const fs::path models = dir / "Models";
    fs::create_directories(models / "tiny-a");
    dir.write("Models/tiny-a/config.json", "{}");
    // A model folder needs its config and its weights to be recognised. The weights are an empty
    // file stretched to 1,500,000 bytes, which gives a size without writing real data.
    fs::resize_file(dir.write("Models/tiny-a/model.safetensors", ""), 1500000);
    const std::string archive = testing::makeZip(
        {testing::ZipEntry::file("model.safetensors", std::string(3000000, 'w')), testing::ZipEntry::file("config.json", "{}")});
    testing::HttpServer server;
    // Handing out at most 16384 bytes after each 15 ms pause limits the transfer to about 1.1 MB a
    // second, slow enough for the page to show a percentage. The server asks again from the new
    // offset until the whole length is sent. The archive is captured by value because the handler
    // runs outside this function's own flow.
    server.get("/tiny-b.zip", [archive](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(archive.size(), "application/zip",
                                 [archive](size_t offset, size_t length, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                     sink.write(archive.data() + offset, std::min<size_t>(length, 16384));
                                     return true;
                                 });
    });
    // Size and checksum are computed from the very bytes served, so the downloader's checks have
    // true values to compare with.
    ModelInfo tiny{"tiny-b", "stt", "1", "Tiny test model", static_cast<int64_t>(archive.size()), "0",
                   server.url("/tiny-b.zip"), crypto::sha256Hex(archive)};
    // Rebuilds the installed list from the folder itself. Directory iteration has no defined
    // order, so the result is sorted by name to keep the rows steady.
    auto rescan = [&] {
        std::vector<InstalledModel> found;
        for (const auto& e : fs::directory_iterator(models))
            if (auto m = ModelManager::isModelDirectory(e.path())) found.push_back({m->name, m->folder});
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        store->setAvailableModels(found);
    };
    rescan();
    store->setActiveModelName("tiny-a");
    store->setRemoteModels({tiny});
    // The application's callbacks in their documented form; a worker's news reaches
    // the main thread through the application's main queue.
    QtMainQueue mainQueue;
    std::vector<std::thread> workers;
    store->onDownloadModel = [&](const ModelInfo& model) {
        auto progress = store->downloadProgress();
        // An entry in the progress map marks a download as running. It is set to 0 before the
        // worker starts, so a second click finds it and returns without another request.
        if (progress.count(model.name)) return;
        progress[model.name] = 0;
        store->setDownloadProgress(progress);
        auto stream = ModelDownloader::create()->download(model, models);
        // The stream, the name and the rescan function are copied into the worker, since the
        // handler's locals and its argument may be gone while the download runs. The worker itself
        // never touches the store; it only posts to the main queue.
        workers.emplace_back([this, stream, name = model.name, rescan, &mainQueue] {
            while (auto value = stream->next()) {
                auto v = *value;
                mainQueue.post([this, v, name, rescan] {
                    // The map is read again on the main thread for each message, so changes made
                    // in the meantime are kept. While downloading only the fraction changes; any
                    // other state removes the entry, and only a completed one rescans the folder.
                    auto map = store->downloadProgress();
                    if (v.state == ModelDownloader::DownloadProgress::State::downloading) {
                        map[name] = v.fraction;
                        store->setDownloadProgress(map);
                        return;
                    }
                    map.erase(name);
                    store->setDownloadProgress(map);
                    if (v.state == ModelDownloader::DownloadProgress::State::completed) rescan();
                });
            }
        });
    };
    store->onModelSwitch = [&](const std::string& name) {
        store->setActiveModelName(name);
        store->setModelSwitching(false);
    };

    auto& w = window();
    w.view()->select(2);
    settle();
    auto* page = w.view()->currentPage();
    auto* row = page->findChild<QWidget*>("remote:tiny-b");
    ASSERT_NE(row, nullptr);
    auto* download = row->findChild<QAbstractButton*>();
    ASSERT_NE(download, nullptr);
    QTest::mouseClick(download, Qt::LeftButton);
    QTest::mouseClick(download, Qt::LeftButton);  // a second request while it runs is ignored

    bool sawPercent = false, shotTaken = false;
    QElapsedTimer timer;
    timer.start();
    // Each turn runs the event loop, which delivers the posted progress, and the loop stops at the
    // installed row or after 20 seconds. The percentage counts only when label and bar are visible
    // and the download button is hidden at the same moment.
    while (timer.elapsed() < 20000 && !page->findChild<QWidget*>("installed:tiny-b")) {
        settle();
        if (auto* r = page->findChild<QWidget*>("remote:tiny-b")) {
            auto* bar = r->findChild<QProgressBar*>();
            for (auto* l : r->findChildren<QLabel*>())
                if (l->isVisible() && l->text().endsWith("%") && bar && bar->isVisible() && !download->isVisible())
                    sawPercent = true;
        }
        if (sawPercent && !shotTaken) {
            shot(&w, "models_downloading");
            shotTaken = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sawPercent);
    settle();
    auto* installed = page->findChild<QWidget*>("installed:tiny-b");
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(page->findChild<QWidget*>("remote:tiny-b"), nullptr);
    bool sizeLine = false;
    for (auto* l : installed->findChildren<QLabel*>()) sizeLine |= l->text() == QString::fromUtf8("3 MB · English");
    EXPECT_TRUE(sizeLine);
    // Two clicks were made, yet the server saw a single request.
    EXPECT_EQ(server.requestCount("/tiny-b.zip"), 1u);

    static_cast<ui::Panel*>(installed)->click();
    settle();
    EXPECT_EQ(store->activeModelName(), "tiny-b");
    bool active = false;
    for (auto* l : installed->findChildren<QLabel*>()) active |= l->text() == QString::fromUtf8("● ACTIVE");
    EXPECT_TRUE(active);
    shot(&w, "models_after_download");
    // The workers refer to the local queue and must be joined before it goes; destroying a thread
    // that is still joinable would also end the program. Settling afterwards runs whatever they
    // posted last.
    for (auto& t : workers) t.join();
    settle();
}

// With no model the Models page says where one goes, and a model folder copied into
// the Models folder by hand shows while the page is open (and goes when removed).
TEST_F(SettingsWindowTest, ModelsPageFollowsTheModelsFolderAndSaysWhereAModelGoes) {
    // The paths are global to the process, so the old set is saved and put back by a destructor.
    // That also covers a failed assertion, which returns from the test early.
    const PathSet saved = paths();
    PathSet p = saved;
    p.appSupportDirectory = dir / "data";
    overridePathsForTesting(p);
    struct Restore {
        PathSet paths;
        ~Restore() { overridePathsForTesting(paths); }
    } restore{saved};
    fs::create_directories(dir / "data" / "Models");
    // The loader returns no model, because the page only needs the manager to recognise folders,
    // not to run speech recognition.
    ModelManager manager(*defaults, [](const fs::path&) -> std::shared_ptr<runtime::SpeechToTextModel> {
        return nullptr;
    });
    services.models = &manager;

    auto& w = window();
    w.view()->select(2);
    settle();
    auto* page = w.view()->currentPage();
    auto* note = page->findChild<QLabel*>("modelsEmptyNote");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    const std::string folder = InitialModelLoader::modelsFolderForDisplay();
    EXPECT_TRUE(folder.ends_with("/data/Models")) << folder;
    EXPECT_EQ(note->text().toStdString(), "No speech model \u2014 put one in " + folder);
    shot(&w, "models_empty");

    // Copied in by hand while the page is open.
    fs::create_directories(dir / "data" / "Models" / "tiny-copied");
    dir.write("data/Models/tiny-copied/config.json", "{}");
    fs::resize_file(dir.write("data/Models/tiny-copied/model.safetensors", ""), 2500000);
    // Keeps the event loop running for up to 5 seconds so that the page can notice the folder
    // change. The condition is evaluated once more after a last settle, so the answer describes
    // the settled page and not a passing state.
    const auto waitFor = [&](const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !done()) {
            settle();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        settle();
        return done();
    };
    // This one is an assertion because the lines below dereference the row.
    ASSERT_TRUE(waitFor([&] { return page->findChild<QWidget*>("installed:tiny-copied") != nullptr; }));
    EXPECT_FALSE(note->isVisible());
    bool detail = false;
    for (auto* l : page->findChild<QWidget*>("installed:tiny-copied")->findChildren<QLabel*>())
        detail |= l->text() == QString::fromUtf8("2 MB · English");
    EXPECT_TRUE(detail);
    shot(&w, "models_after_copy");

    fs::remove_all(dir / "data" / "Models" / "tiny-copied");
    EXPECT_TRUE(waitFor([&] { return page->findChild<QWidget*>("installed:tiny-copied") == nullptr; }));
    EXPECT_TRUE(note->isVisible());
}

// A top-level window that turns every close request down, as the settings window does
// (it hides itself instead); Qt's own quit stops at such a window and leaves every
// other window open, so one shown beside it keeps the loop running.
class StaysOpen final : public QWidget {
protected:
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

// Quit (the menu item and the termination signals) ends the loop while the settings
// window is open beside other windows (the floating indicator in the application);
// the shut-down steps run on the way out, and a word still being typed on the
// Dictionary page is saved.
TEST_F(SettingsWindowTest, QuitEndsTheLoopWhileTheWindowIsOpen) {
    ui::SettingsWindow& w = window();
    ASSERT_TRUE(w.isVisible());
    StaysOpen other;
    other.resize(16, 36);
    other.show();
    settle();
    w.view()->select(3);
    // Showing the second window may take the activation away, and a field can only hold the focus
    // in the active window.
    w.activateWindow();
    settle();
    QTest::mouseClick(w.view()->currentPage()->findChild<QAbstractButton*>("addReplacement"), Qt::LeftButton);
    settle();
    auto* from = w.view()->currentPage()->findChild<QLineEdit*>();
    ASSERT_NE(from, nullptr);
    from->setFocus();
    QTest::keyClicks(from, "kube cuddle");
    settle();
    ASSERT_EQ(QApplication::focusWidget(), from);
    int shutDowns = 0;
    // The connection and both timers are tied to this object and end with it, so the 10 second
    // timer cannot fire during a later test.
    QObject context;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { ++shutDowns; });
    // A zero timer fires only once exec() is running, so the quit is requested from inside the
    // loop, as a menu item would do it.
    QTimer::singleShot(0, &context, [] { quitApplication(); });
    // Only reached when the quit was turned down: the loop would run on for good.
    QTimer::singleShot(10000, &context, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QApplication::exec(), 0) << "an open window kept the application running";
    EXPECT_EQ(shutDowns, 1);
    // Return was not pressed and the focus never left the field, so the word can only have been
    // written on the way out.
    EXPECT_EQ(testing::slurp(store->customWordsFile()), R"({"kube cuddle":""})");
}

}  // namespace
}  // namespace vocalet
