// The History page with a full history (200 recordings) on Qt's offscreen platform:
// opening it (page build, sync, layout, first paint) should take under 100 ms, one
// keystroke in its search field (filter and row update) under 10 ms. Prints the
// medians of repeated runs.
#include <QApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPixmap>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "app/settings_store.h"
#include "base/user_defaults.h"
#include "history/recording_store.h"
#include "ui/settings_pages.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Sorts a copy and needs at least one value. The 15 openings give the eighth value, the 135
// keystrokes the sixty-eighth.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void settle() {
    QApplication::processEvents();
    // No event loop is running here, and processEvents alone leaves objects marked with
    // deleteLater alive. Sending their delete events by hand frees them between runs.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the QApplication, which picks its platform when it is built. It replaces a
    // value already set, so no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    fs::path dir = fs::temp_directory_path() / ("vocalet-bench-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("%s\n", vocalet::bench::threadsLine().c_str());
    {
        // The stores live in this inner block so that they are gone before their directory is
        // removed.
        vocalet::UserDefaults defaults(dir / "defaults.json");
        vocalet::SettingsStore store(defaults, dir);
        vocalet::RecordingStore history(dir);
        const char* texts[] = {"Refactor the parser so it handles nested brackets and reports the column",
                               "Hey are we still on for lunch tomorrow at noon",
                               "The quarterly report is due on Friday and the numbers need a second look",
                               "Remind me to call the dentist about the appointment next week"};
        for (int i = 0; i < 200; ++i) {
            vocalet::Recording r;
            r.id = vocalet::makeRecordingId();
            // 37 minutes apart, the 200 entries reach back about five days, newest first.
            r.timestamp = history.now() - std::chrono::minutes(37 * i);
            r.transcription = std::string(texts[i % 4]) + " " + std::to_string(i);
            r.context = i % 3 == 0 ? "code" : i % 3 == 1 ? "chat" : "prose";
            r.wordCount = vocalet::countWords(r.transcription);
            r.audioDuration = 4.5;
            r.hasAudio = true;
            if (i % 5 == 0) {
                r.cloudCostUSD = 0.0021;
                r.cloudProvider = "Groq";
            }
            // Goes straight into the list, so filling the history encodes no audio.
            history.recordings.push_back(r);
        }
        store.recordingStore = &history;

        std::vector<double> open, keystroke;
        // Each run builds a new page in a new host. The host is the page's parent and deletes it
        // at the end of the run.
        for (int run = 0; run < 15; ++run) {
            QWidget host;
            host.resize(475, 456);
            auto start = Clock::now();
            auto* page = new vocalet::ui::HistoryPage(store, nullptr, &host);
            auto built = Clock::now();
            // The page is never shown, so it is given its full height and its layout is run by
            // hand; otherwise that work would be missing from the layout phase.
            page->resize(475, page->sizeHint().height());
            page->layout()->activate();
            auto laidOut = Clock::now();
            QPixmap first = page->grab(QRect(0, 0, 475, 456));  // the first screenful
            auto end = Clock::now();
            // Setting the variable to any value prints the phases. The end time is already taken,
            // so printing does not count.
            if (getenv("VOCALET_BENCH_PHASES"))
                std::printf("build %.1f layout %.1f paint %.1f\n", ms(start, built), ms(built, laidOut), ms(laidOut, end));
            open.push_back(ms(start, end));
            // Found by object name, so the page's search field has to keep the name "search".
            auto* search = page->findChild<QLineEdit*>("search");
            const char keys[] = "quarterly";
            for (int k = 0; k < 9; ++k) {
                // Qt numbers the keys A to Z in order, so the offset from 'a' gives the key; this
                // works for lower-case letters only.
                QKeyEvent press(QEvent::KeyPress, Qt::Key_A + (keys[k] - 'a'), Qt::NoModifier, QString(QChar(keys[k])));
                auto t0 = Clock::now();
                // sendEvent returns once the field has handled the key, so directly connected
                // filtering falls inside the measured time. The text grows letter by letter to
                // "quarterly", which 50 of the 200 texts contain.
                QApplication::sendEvent(search, &press);
                page->layout()->activate();
                auto t1 = Clock::now();
                keystroke.push_back(ms(t0, t1));
            }
            // Clears leftover events outside the timed parts, so they do not slow the next
            // opening.
            settle();
        }
        std::printf("History page, 200 recordings: open (build, sync, layout, first paint) median %.2f ms (target < 100)\n",
                    median(open));
        std::printf("History page, one search keystroke (filter, row update) median %.3f ms, slowest %.3f ms (target < 10)\n",
                    median(keystroke), *std::max_element(keystroke.begin(), keystroke.end()));
    }
    fs::remove_all(dir);
    return 0;
}
