#pragma once
// The desktop's running applications as Vocalet needs them: which one is in front.
#include <sys/types.h>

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
    // The name shown to the user. On Linux: the process's command name ("kate").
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
};

// The workspace of the desktop session: on X11 the owner of the window manager's
// active window (_NET_ACTIVE_WINDOW, _NET_WM_PID) described from /proc. Without
// an X display every query gives none. Main thread only.
std::shared_ptr<Workspace> makeSystemWorkspace();

// What /proc tells about a process: its command name and executable path.
// Unreadable parts stay empty.
RunningApplication describeProcess(pid_t pid);

}  // namespace vocalet
