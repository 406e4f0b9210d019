// The front application on X11: the window manager's active window
// (_NET_ACTIVE_WINDOW on the root window) and its owner's process identifier
// (_NET_WM_PID), described from /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/application_identity.h"
#include "platform/linux/x11_error_trap.h"
#include "platform/workspace.h"

namespace vocalet {

namespace {

// The application id of a Flatpak sandbox ("name=" in the [Application] group of
// /.flatpak-info as the process sees its root); empty outside one.
std::string flatpakIdOf(const std::string& procBase) {
    std::ifstream info(procBase + "/root/.flatpak-info");
    std::string line;
    bool inApplication = false;
    while (info && std::getline(info, line)) {
        if (!line.empty() && line.front() == '[') {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=")) {
            return line.substr(5);
        }
    }
    return {};
}

RunningApplication describe(pid_t pid, std::string_view wmInstance, std::string_view wmClass) {
    RunningApplication app;
    app.processIdentifier = pid;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) app.localizedName = name;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec) {
        std::string path = exe.string();
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        app.executablePath = path;
    }
    std::string flatpak = flatpakIdOf(base);
    std::string_view program = app.executablePath.empty() ? std::string_view(app.localizedName) : app.executablePath;
    app.bundleIdentifier = applicationIdentity({program, flatpak, wmInstance, wmClass});
    return app;
}

}  // namespace

RunningApplication describeProcess(pid_t pid) { return describe(pid, {}, {}); }

namespace {

class X11Workspace final : public Workspace {
public:
    X11Workspace() {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        activeWindow_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        wmPid_ = XInternAtom(display_, "_NET_WM_PID", False);
    }
    ~X11Workspace() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<RunningApplication> frontmostApplication() override {
        if (!display_) return std::nullopt;
        X11ErrorTrap trap(display_);
        auto window = longProperty(DefaultRootWindow(display_), activeWindow_, XA_WINDOW);
        if (!window || *window == 0) return std::nullopt;
        auto pid = longProperty(static_cast<Window>(*window), wmPid_, XA_CARDINAL);
        if (trap.failed() || !pid || *pid <= 0) return std::nullopt;
        std::string instance, wmClass;
        XClassHint hint{nullptr, nullptr};
        if (XGetClassHint(display_, static_cast<Window>(*window), &hint)) {
            if (hint.res_name) instance = hint.res_name;
            if (hint.res_class) wmClass = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return describe(static_cast<pid_t>(*pid), instance, wmClass);
    }

private:
    // The first item of a 32-bit property (Xlib hands those over as longs).
    std::optional<unsigned long> longProperty(Window window, Atom property, Atom type) {
        Atom actualType = None;
        int actualFormat = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        int status = XGetWindowProperty(display_, window, property, 0, 1, False, type, &actualType, &actualFormat,
                                        &count, &remaining, &data);
        std::optional<unsigned long> result;
        if (status == Success && data && actualType == type && actualFormat == 32 && count >= 1)
            result = reinterpret_cast<unsigned long*>(data)[0];
        if (data) XFree(data);
        return result;
    }

    Display* display_ = nullptr;
    Atom activeWindow_ = None;
    Atom wmPid_ = None;
};

}  // namespace

std::shared_ptr<Workspace> makeSystemWorkspace() {
    auto workspace = std::make_shared<X11Workspace>();
    return workspace;
}

}  // namespace vocalet
