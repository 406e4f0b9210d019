#pragma once
// The X keycode that this process's keyboard hook grabs as the hotkey, so that the
// key sender never presses that key itself: a paste with the hotkey's own Control
// key would meet the grab, the V would go to the grab instead of the focused
// application, and the hotkey would see a press the user never made.
namespace vocalet {

// 0 when no key is grabbed. Safe from any thread.
int grabbedHotkeyKeycode();
void setGrabbedHotkeyKeycode(int keycode);

}  // namespace vocalet
