#include "support/qt_desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include "support/desktop_session.h"

namespace vocalet::testing {

bool startQtOnSharedDesktop(std::string& whyNot) {
    if (!sharedDesktop(whyNot)) return false;
    static int argc = 1;
    static char name[] = "vocalet_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Lives until the process ends: Qt does not survive destroying it after main.
        new QGuiApplication(argc, argv);
    }
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

void pumpQtEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

}  // namespace vocalet::testing
