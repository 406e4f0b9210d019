#pragma once
// Starting Vocalet when the user logs in: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.vocalet.app.desktop) that runs this executable.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

class LoginItem {
public:
    enum class Status { enabled, notRegistered };
    virtual ~LoginItem() = default;
    // Enabled while the entry exists and does not say Hidden=true.
    virtual Status status() = 0;
    // Each returns the reason when the change could not be made.
    virtual std::optional<std::string> registerItem() = 0;
    virtual std::optional<std::string> unregisterItem() = 0;
};

// "enabled" or "notRegistered".
std::string loginItemStatusText(LoginItem::Status status);

// The entry `autostartFolder`/com.vocalet.app.desktop, written atomically, whose
// Exec= line runs `executable`.
class XdgLoginItem final : public LoginItem {
public:
    XdgLoginItem(std::filesystem::path autostartFolder, std::filesystem::path executable);
    Status status() override;
    std::optional<std::string> registerItem() override;
    std::optional<std::string> unregisterItem() override;

    std::filesystem::path entryFile() const { return folder_ / "com.vocalet.app.desktop"; }
    // The desktop entry's text.
    std::string entryText() const;
    // A path as one argument of an Exec= line: in double quotes, with ", `, $ and \
    // escaped by a backslash, and the backslashes doubled once more for the string
    // level of the entry file.
    static std::string quoteExecArgument(const std::string& argument);

private:
    std::filesystem::path folder_;
    std::filesystem::path executable_;
};

// The session's autostart folder ($XDG_CONFIG_HOME, else ~/.config) for this executable.
std::shared_ptr<LoginItem> makeSystemLoginItem();

}  // namespace vocalet
