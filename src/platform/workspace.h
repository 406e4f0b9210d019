#pragma once
// The desktop's running applications as Vocalet needs them: which one is in front.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

struct RunningApplication {
    pid_t processIdentifier = 0;
    // A stable identifier of the program, one per program. On Linux: the id of a
    // known program ("com.microsoft.VSCode", "org.gnome.Terminal"), else its
    // Flatpak id, else the base name of its executable ("kate"), or its command
    // name when the executable cannot be read.
    std::string bundleIdentifier;
    // The name shown to the user. On Linux: the Name of the program's desktop entry
    // ("Kate"), else its window's WM_CLASS class, else the process's command name.
    std::string localizedName;
    // The path of the process's executable ("/usr/bin/kate"); empty when unreadable.
    std::string executablePath = {};
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // The application owning the active window; none when no window is active
    // or its owner cannot be told.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;

    // Keeps the session from going idle (screen blanking, idle sleep) while the
    // returned token lives; null when the session cannot be asked.
    virtual std::shared_ptr<void> beginActivity(const std::string& reason) {
        (void)reason;
        return nullptr;
    }
    // `handler` runs on the main thread after each wake from sleep. Never removed.
    virtual void observeWake(std::function<void()> handler) { (void)handler; }
    // `handler` runs on the main thread whenever a window of another process becomes
    // the active one. Never removed.
    virtual void observeFrontApplication(std::function<void()> handler) { (void)handler; }
};

// The workspace of the desktop session: on X11 the owner of the window manager's
// active window (_NET_ACTIVE_WINDOW, _NET_WM_PID) described from /proc. Without
// an X display every query gives none. Main thread only.
std::shared_ptr<Workspace> makeSystemWorkspace();

// The same, plus the session's activity and notices, for the running application
// (needs the Qt application object and its loop): logind over the system bus
// (Inhibit "idle" with mode "block", PrepareForSleep(false) as wake) and changes of
// the root window's _NET_ACTIVE_WINDOW whose owning process differs from the last
// one. Without a system bus one line is logged and those parts stay off.
std::shared_ptr<Workspace> makeSessionWorkspace();

// What /proc tells about a process: its command name and executable path.
// Unreadable parts stay empty.
RunningApplication describeProcess(pid_t pid);

}  // namespace vocalet
