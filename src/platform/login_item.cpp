/*
 * Keeps the login setting entirely in one desktop entry file: registering writes it, unregistering
 * deletes it and the status query reads it afresh, so a change made by another program shows at
 * the next query. The entry's text is built anew from the executable's path at each registration.
 * Failures come back as text, and an empty optional means success.
 */
#include "platform/login_item.h"

#include <cstdlib>
#include <sstream>

#include "base/error.h"
#include "base/file_util.h"

namespace vocalet {

std::string loginItemStatusText(LoginItem::Status status) {
    return status == LoginItem::Status::enabled ? "enabled" : "notRegistered";
}

XdgLoginItem::XdgLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

std::string XdgLoginItem::quoteExecArgument(const std::string& argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                quoted += '\\';
                quoted += c;
                break;
            // One backslash in the path becomes four in the file: reading the string value leaves
            // two, and undoing the quoting leaves one.
            case '\\':
                // Escaped for the quoting rule, then each backslash once more for the string value.
                quoted += "\\\\\\\\";
                break;
            case '%':
                quoted += "%%";  // not a field code
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::string XdgLoginItem::entryText() const {
    std::ostringstream out;
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Vocalet\n"
        << "Comment=Push-to-talk dictation\n"
        << "Exec=" << quoteExecArgument(executable_.string()) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    return out.str();
}

LoginItem::Status XdgLoginItem::status() {
    auto text = readFile(entryFile());
    if (!text) return Status::notRegistered;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // A file with CRLF line ends would otherwise never match the whole-line comparison below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "Hidden=true") return Status::notRegistered;
    }
    return Status::enabled;
}

// Replaces an existing entry whole, so a Hidden=true line in it disappears and status() reports
// enabled again.
std::optional<std::string> XdgLoginItem::registerItem() {
    if (!ensureDirectory(folder_, 0755)) return "cannot create " + folder_.string();
    try {
        writeFileAtomically(entryFile(), entryText(), 0644);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> XdgLoginItem::unregisterItem() {
    std::error_code ec;
    // A file that is already gone sets no error, so unregistering twice succeeds.
    std::filesystem::remove(entryFile(), ec);
    if (ec) return "cannot remove " + entryFile().string() + ": " + ec.message();
    return std::nullopt;
}

std::shared_ptr<LoginItem> makeSystemLoginItem() {
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as if unset, and HOME decides.
    if (xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME")) {
        config = std::filesystem::path(home) / ".config";
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return std::make_shared<XdgLoginItem>(config / "autostart", exe);
}

}  // namespace vocalet
