#pragma once
// Control+A sent through XTest to the focused window, as the user selecting the whole line.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace vocalet::testing {

inline void selectAll(Display* display) {
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L), a = XKeysymToKeycode(display, XK_a);
    XTestFakeKeyEvent(display, control, True, CurrentTime);
    XTestFakeKeyEvent(display, a, True, CurrentTime);
    XTestFakeKeyEvent(display, a, False, CurrentTime);
    XTestFakeKeyEvent(display, control, False, CurrentTime);
    XSync(display, False);
}

}  // namespace vocalet::testing
