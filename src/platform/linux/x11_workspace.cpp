// The front application on X11: the window manager's active window
// (_NET_ACTIVE_WINDOW on the root window) and its owner's process identifier
// (_NET_WM_PID), described from /proc. Its name is the one the desktop shows:
// the Name of its desktop entry, else the window's WM_CLASS class, else the
// process's command name (which the kernel cuts at 15 characters).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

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

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The localised Name of the desktop entry that belongs to a window: the entry whose
// id is the application's identifier or a WM_CLASS part, else the one whose
// StartupWMClass is the window's class or instance. Empty when none is installed.
std::string desktopEntryName(std::string_view identifier, std::string_view wmInstance, std::string_view wmClass) {
    auto nameOf = [](GAppInfo* info) {
        std::string name;
        if (const char* n = g_app_info_get_name(info)) name = n;
        return name;
    };
    std::vector<std::string> ids;
    for (std::string_view key : {identifier, wmClass, wmInstance}) {
        if (key.empty() || key.find('/') != std::string_view::npos) continue;
        for (const std::string& id : {std::string(key), lowered(key)})
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (const auto& id : ids) {
        GDesktopAppInfo* info = g_desktop_app_info_new((id + ".desktop").c_str());
        if (!info) continue;
        std::string name = nameOf(G_APP_INFO(info));
        g_object_unref(info);
        if (!name.empty()) return name;
    }
    if (wmClass.empty() && wmInstance.empty()) return {};
    std::string name;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item && name.empty(); item = item->next) {
        if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
        const char* startup = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(item->data));
        if (startup && ((!wmClass.empty() && wmClass == startup) || (!wmInstance.empty() && wmInstance == startup)))
            name = nameOf(G_APP_INFO(item->data));
    }
    g_list_free_full(all, g_object_unref);
    return name;
}

RunningApplication describe(pid_t pid, std::string_view wmInstance, std::string_view wmClass) {
    RunningApplication app;
    app.processIdentifier = pid;
    std::string base = "/proc/" + std::to_string(pid);
    std::ifstream comm(base + "/comm");
    std::string name;
    if (comm && std::getline(comm, name)) app.localizedName = name;
    const std::string commandName = name;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(base + "/exe", ec);
    if (!ec) {
        std::string path = exe.string();
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
        app.executablePath = path;
    }
    std::string flatpak = flatpakIdOf(base);
    std::string_view program = app.executablePath.empty() ? std::string_view(commandName) : app.executablePath;
    app.bundleIdentifier = applicationIdentity({program, flatpak, wmInstance, wmClass});
    if (!wmClass.empty()) app.localizedName = std::string(wmClass);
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
        RunningApplication app = describe(static_cast<pid_t>(*pid), instance, wmClass);
        // Desktop entries change only when software is installed: each window's
        // entry is looked up once.
        auto key = std::make_tuple(app.bundleIdentifier, instance, wmClass);
        auto cached = entryNames_.find(key);
        if (cached == entryNames_.end())
            cached = entryNames_.emplace(key, desktopEntryName(app.bundleIdentifier, instance, wmClass)).first;
        if (!cached->second.empty()) app.localizedName = cached->second;
        return app;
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
    std::map<std::tuple<std::string, std::string, std::string>, std::string> entryNames_;
};

}  // namespace

std::shared_ptr<Workspace> makeSystemWorkspace() {
    auto workspace = std::make_shared<X11Workspace>();
    return workspace;
}

}  // namespace vocalet
