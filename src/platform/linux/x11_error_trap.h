#pragma once
// Catches the X errors of a few requests instead of letting Xlib's default
// handler end the process (a window can vanish between two requests).
#include <X11/Xlib.h>

namespace vocalet {

class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    // Waits for the requests made so far and restores the previous handler.
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Whether a request made while the trap was set failed (syncs first).
    bool failed();

private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace vocalet
