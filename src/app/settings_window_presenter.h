#pragma once
// How the application delegate opens the settings window without knowing the
// toolkit: the window is made at the first show and kept; later shows bring the
// same window, on the page chosen last, to the front.
namespace vocalet {

class SettingsWindowPresenter {
public:
    virtual ~SettingsWindowPresenter() = default;
    virtual void showSettingsWindow() = 0;
    // Hides the kept window (its page's capture and device listening end).
    virtual void hideSettingsWindow() {}
    virtual bool isSettingsWindowVisible() const = 0;
};

}  // namespace vocalet
