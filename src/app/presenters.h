#pragma once
// The windows and the tray that the interface layer (src/ui) shows for the
// application delegate. The delegate decides what they show; they only render it
// and hand the user's choices back. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_window_presenter.h"

namespace vocalet {

// One item of the status menu.
struct MenuEntry {
    enum class Kind { item, separator };
    // Runs when the item is chosen, given the item's represented object.
    using Action = std::function<void(const std::optional<std::string>& representedObject)>;

    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    bool checked = false;
    std::string shortcut;  // "Ctrl+," … ; empty for none
    Action action;         // none: the item does nothing when chosen
    std::optional<std::string> representedObject;
    std::vector<MenuEntry> submenu;

    static MenuEntry separator() {
        MenuEntry e;
        e.kind = Kind::separator;
        return e;
    }
    bool isSeparator() const { return kind == Kind::separator; }
};

// The tray icon and its menu.
class StatusMenuPresenter {
public:
    virtual ~StatusMenuPresenter() = default;
    // Creates the icon once; `onActivated` runs when the user clicks it (the reopen request).
    virtual void createStatusItem(std::function<void()> onActivated) = 0;
    // Replaces the whole menu; an open menu stays open and shows the new entries.
    virtual void setMenu(std::vector<MenuEntry> entries) = 0;
    // `handler` runs each time the menu is about to open, so that it can be brought up
    // to date (a setMenu from it changes the menu being opened).
    virtual void setMenuAboutToShow(std::function<void()> handler) { (void)handler; }
    // Whether the menu is open now (it then holds the keyboard).
    virtual bool isMenuOpen() const { return false; }
};

// The first-run window.
class OnboardingPresenter {
public:
    virtual ~OnboardingPresenter() = default;
    // Opens the 500 × 400 window titled "Welcome to Vocalet!", centred and in front.
    // `completion` receives the chosen use case ("coding", "writing", "messaging") or none.
    virtual void showOnboarding(std::function<void(std::optional<std::string>)> completion) = 0;
};

// The answer of an update check: a small window with a title, a message and an OK button.
class UpdateDialogPresenter {
public:
    virtual ~UpdateDialogPresenter() = default;
    virtual void showUpdateMessage(const std::string& title, const std::string& message) = 0;
};

}  // namespace vocalet
