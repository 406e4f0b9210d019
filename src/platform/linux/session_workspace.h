/*
 * Joins Qt's signal handling to the Workspace interface, so that bus signals and X socket activity
 * arrive as calls on this object. Handlers are kept for the object's lifetime, as there is no way
 * to remove one.
 */
#pragma once
// The running application's workspace on Linux (only src/platform/linux sees this
// header): logind over QtDBus and the X root window's active-window changes.
#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <vector>

#include "platform/workspace.h"

// Repeats Xlib's own typedef so that the macros of Xlib.h stay out of the files including this
// header.
typedef struct _XDisplay Display;

namespace vocalet {

class SessionWorkspace final : public QObject, public Workspace {
    Q_OBJECT
public:
    explicit SessionWorkspace(std::shared_ptr<Workspace> front);
    ~SessionWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    std::shared_ptr<void> beginActivity(const std::string& reason) override;
    void observeWake(std::function<void()> handler) override;
    void observeFrontApplication(std::function<void()> handler) override;

private slots:
    void prepareForSleep(bool start);

private:
    void connectSystemBus();
    void watchActiveWindow();
    void readXEvents();
    pid_t activeWindowPid();

    std::shared_ptr<Workspace> front_;
    bool systemBus_ = false;
    bool wakeConnected_ = false;
    std::vector<std::function<void()>> wakeObservers_, frontObservers_;
    // Null when no X display could be opened; front changes are then not reported.
    Display* display_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
    unsigned long activeWindowAtom_ = 0, wmPidAtom_ = 0;
    pid_t lastPid_ = -1;
};

}  // namespace vocalet
