#include "platform/linux/x11_error_trap.h"

#include <atomic>

namespace vocalet {

namespace {
// Traps are set and released on the main thread only, one at a time.
std::atomic<int> trappedErrors{0};

int countError(Display*, XErrorEvent*) {
    trappedErrors.fetch_add(1);
    return 0;
}
}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    trappedErrors.store(0);
    previous_ = XSetErrorHandler(countError);
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
}

bool X11ErrorTrap::failed() {
    XSync(display_, False);
    return trappedErrors.load() != 0;
}

}  // namespace vocalet
