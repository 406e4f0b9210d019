#include "ui/application.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_delegate.h"
#include "base/file_saver.h"
#include "base/log.h"
#include "platform/child_environment.h"
#include "ui/qt_main_queue.h"
#include "ui/system_services.h"

// After Qt: Xlib's macros clash with Qt's headers.
#include <X11/Xlib.h>

namespace vocalet {
namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Termination signals end the loop like Quit does, so the shut-down steps run.
std::unique_ptr<QSocketNotifier> installSignalHandlers() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        unsigned char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        quitApplication();
    });
    return notifier;
}

bool xDisplayAvailable() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace

void quitApplication() {
    // QCoreApplication::quit() first asks the windows to close and gives up at the first
    // one that refuses (the settings window hides itself instead), with the others still
    // open; exit() leaves the loop whatever the windows do.
    QCoreApplication::exit(0);
}

int runApplication(int argc, char** argv) {
    if (!xDisplayAvailable()) {
        const char* name = std::getenv("DISPLAY");
        logRaw(std::string("Vocalet: cannot open the X display ") +
               (name && *name ? std::string("\"") + name + "\"" : std::string("(DISPLAY is not set)")) +
               " — Vocalet needs an X11 session");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Qt's loop leaves GLib's default main context alone: libatspi attaches the
    // connections of some applications there, and only the accessibility thread may
    // run libatspi's handlers (platform/linux/atspi_accessibility.cpp). It stays set
    // (Qt's threads read the environment from here on); programs this one starts do
    // not inherit it.
    setForThisProcessOnly("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vocalet");
    QApplication::setQuitOnLastWindowClosed(false);
    QGuiApplication::setDesktopFileName("com.vocalet.app");

    auto queue = std::make_shared<QtMainQueue>();
    setMainQueue(queue);
    auto signalNotifier = installSignalHandlers();

    // Kept for the life of the process, like every component it owns.
    static std::shared_ptr<AppDelegate>* delegate =
        new std::shared_ptr<AppDelegate>(AppDelegate::create(makeSystemAppServices()));
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { (*delegate)->applicationWillTerminate(); });
    queue->post([] { (*delegate)->applicationDidFinishLaunching(); });

    const int status = QApplication::exec();
    // The shut-down steps have run; what they and anything before them asked to be
    // saved reaches the disk. Background threads (capture, hooks, downloads) are not
    // joined one by one, the process ends here.
    FileSaver::shared().finish();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace vocalet
