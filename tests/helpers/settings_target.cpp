// The settings window as a program of its own, for the desktop tests: it runs on
// the X server named by DISPLAY with the real keyboard hook, keeps its settings in
// the given defaults file, and every 100 ms writes to the report file where its
// named widgets are on the screen and whether a hotkey capture runs.
//   settings_target <defaults.json> <data folder> <report.json>
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/hotkey_manager.h"
#include "app/settings_store.h"
#include "base/file_util.h"
#include "base/main_queue.h"
#include "base/user_defaults.h"
#include "platform/fake/fake_url_opener.h"
#include "ui/settings_window.h"

using namespace vocalet;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    QApplication app(argc, argv);
    ManualMainQueue queue;
    UserDefaults defaults{std::filesystem::path(argv[1])};
    SettingsStore store(defaults, argv[2]);
    HotkeyManager hotkeys(makeX11KeyboardHook(), queue);
    hotkeys.setTargetKeyCode(static_cast<uint16_t>(store.hotkeyKeyCode()));
    if (!hotkeys.start()) return 3;
    store.onHotkeyChanged = [&](int code, const std::string&) {
        hotkeys.setTargetKeyCode(static_cast<uint16_t>(code));
        hotkeys.start();
    };
    ui::SettingsPageServices services;
    services.hotkeys = &hotkeys;
    services.urlOpener = std::make_shared<FakeUrlOpener>();
    ui::SettingsWindow window(store, services);
    window.showSettingsWindow();

    const std::string report = argv[3];
    QTimer pump;
    QObject::connect(&pump, &QTimer::timeout, [&] { queue.runPending(); });
    pump.start(5);
    QTimer reporter;
    QObject::connect(&reporter, &QTimer::timeout, [&] {
        nlohmann::json j = nlohmann::json::object();
        nlohmann::json widgets = nlohmann::json::object();
        for (QWidget* w : window.findChildren<QWidget*>()) {
            const QString name = w->objectName();
            if (name.isEmpty() || !w->isVisible()) continue;
            QPoint centre = w->mapToGlobal(QPoint(w->width() / 2, w->height() / 2));
            widgets[name.toStdString()] = {centre.x(), centre.y()};
        }
        j["widgets"] = widgets;
        j["capturing"] = store.isRecordingHotkey();
        j["active"] = window.isActiveWindow();
        j["page"] = window.view()->shell().selectedPage();
        try {
            writeFileAtomically(report, j.dump());
        } catch (...) {
        }
    });
    reporter.start(100);
    return app.exec();
}
