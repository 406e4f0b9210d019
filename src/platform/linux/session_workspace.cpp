/*
 * Connects two event sources to lists of handlers: logind's sleep signal on the system bus, and
 * property changes on the X root window. The constructor sets up both, and each may be absent
 * without affecting the other. A socket notifier on the X connection leads to readXEvents(), which
 * compares the active window's process with the last one seen and calls the handlers when it
 * differs. Idle inhibition is a separate path, whose result lasts as long as the caller keeps the
 * returned token.
 */
#include "platform/linux/session_workspace.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

// After Qt: Xlib defines macros (None, Bool, Status) that Qt's headers also use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "base/log.h"
#include "platform/linux/x11_error_trap.h"

namespace vocalet {
namespace {

constexpr const char* kLogPrefix = "Workspace";
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kLogin1Manager = "org.freedesktop.login1.Manager";

// Holds the inhibitor's descriptor; logind lifts the inhibition when it closes.
struct InhibitorToken {
    int fd = -1;
    ~InhibitorToken() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

SessionWorkspace::SessionWorkspace(std::shared_ptr<Workspace> front) : front_(std::move(front)) {
    connectSystemBus();
    watchActiveWindow();
}

SessionWorkspace::~SessionWorkspace() {
    // The notifier watches the display's descriptor, so it must go before XCloseDisplay closes
    // that descriptor. Left to member destruction, it would go after.
    notifier_.reset();
    if (display_) XCloseDisplay(display_);
}

void SessionWorkspace::connectSystemBus() {
    QDBusConnection bus = QDBusConnection::systemBus();
    systemBus_ = bus.isConnected();
    if (!systemBus_) {
        logLine(kLogPrefix, "no system bus — idle inhibition and wake notices are off");
        return;
    }
    // The slot is found by name at run time, so its signature here must match the declaration in
    // the header.
    wakeConnected_ = bus.connect(kLogin1, kLogin1Path, kLogin1Manager, "PrepareForSleep", this,
                                 SLOT(prepareForSleep(bool)));
}

std::optional<RunningApplication> SessionWorkspace::frontmostApplication() {
    return front_ ? front_->frontmostApplication() : std::nullopt;
}

// The inhibition ends when the last copy of the returned pointer goes. Null means that there is no
// system bus or that logind refused.
std::shared_ptr<void> SessionWorkspace::beginActivity(const std::string& reason) {
    if (!systemBus_) return nullptr;
    QDBusInterface manager(kLogin1, kLogin1Path, kLogin1Manager, QDBusConnection::systemBus());
    QDBusReply<QDBusUnixFileDescriptor> reply =
        manager.call("Inhibit", QStringLiteral("idle"), QStringLiteral("Vocalet"), QString::fromStdString(reason),
                     QStringLiteral("block"));
    if (!reply.isValid()) {
        logLine(kLogPrefix, "logind refused the idle inhibitor: " + reply.error().message().toStdString());
        return nullptr;
    }
    auto token = std::make_shared<InhibitorToken>();
    // The reply closes its own descriptor when it is destroyed on return; the duplicate keeps the
    // inhibitor open.
    token->fd = ::dup(reply.value().fileDescriptor());
    return token;
}

void SessionWorkspace::observeWake(std::function<void()> handler) { wakeObservers_.push_back(std::move(handler)); }

void SessionWorkspace::observeFrontApplication(std::function<void()> handler) {
    frontObservers_.push_back(std::move(handler));
}

void SessionWorkspace::prepareForSleep(bool start) {
    if (start) return;  // going to sleep; the wake is the signal with false
    // A handler may register another one, which could reallocate the vector during the loop. The
    // copy keeps the iteration valid, and the new handler is first called at the next wake.
    auto observers = wakeObservers_;
    for (auto& o : observers) o();
}

void SessionWorkspace::watchActiveWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    activeWindowAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    wmPidAtom_ = XInternAtom(display_, "_NET_WM_PID", False);
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    XFlush(display_);
    // The application already in front is the baseline, so it is not reported as a change.
    lastPid_ = activeWindowPid();
    notifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(display_), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readXEvents(); });
}

void SessionWorkspace::readXEvents() {
    bool changed = false;
    // One wake-up of the notifier can bring several events. They are all drained first, so three
    // window changes in one batch cost one lookup and at most one notice.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == PropertyNotify && event.xproperty.atom == activeWindowAtom_) changed = true;
    }
    if (!changed) return;
    pid_t pid = activeWindowPid();
    // An unknown process leaves lastPid_ alone: going from 1200 to no window and back to 1200
    // gives no notice, nor does a switch between two windows of one process.
    if (pid <= 0 || pid == lastPid_) return;
    lastPid_ = pid;
    auto observers = frontObservers_;
    for (auto& o : observers) o();
}

// Goes from the root window's active window to that window's process id. Returns 0 when either
// property is missing or a request failed.
pid_t SessionWorkspace::activeWindowPid() {
    X11ErrorTrap trap(display_);
    auto read = [this](Window window, Atom property, Atom type) -> long {
        Atom actualType = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        long value = 0;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, type, &actualType, &format, &count,
                               &remaining, &data) == Success &&
            data && actualType == type && format == 32 && count >= 1)
            value = static_cast<long>(reinterpret_cast<unsigned long*>(data)[0]);
        if (data) XFree(data);
        return value;
    };
    long window = read(DefaultRootWindow(display_), activeWindowAtom_, XA_WINDOW);
    if (window == 0) return 0;
    long pid = read(static_cast<Window>(window), wmPidAtom_, XA_CARDINAL);
    if (trap.failed()) return 0;
    return static_cast<pid_t>(pid);
}

std::shared_ptr<Workspace> makeSessionWorkspace() { return std::make_shared<SessionWorkspace>(makeSystemWorkspace()); }

}  // namespace vocalet
