// The paste shortcut through the XTest extension: Control_L and v pressed, then
// released, into whatever window has the keyboard focus.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "platform/key_sender.h"

namespace vocalet {

namespace {

class XTestKeySender final : public KeySender {
public:
    XTestKeySender() {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        display_ = XOpenDisplay(nullptr);
        if (!display_) {
            if (wayland && *wayland)
                reason_ = "this Wayland session does not accept synthetic key presses";
            else
                reason_ = "no X display is available for synthetic key presses";
            return;
        }
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &eventBase, &errorBase, &major, &minor)) {
            reason_ = "the X server does not offer the XTest extension";
            return;
        }
        control_ = XKeysymToKeycode(display_, XK_Control_L);
        v_ = XKeysymToKeycode(display_, XK_v);
        if (control_ == 0 || v_ == 0) reason_ = "the keyboard map has no Control or V key";
    }
    ~XTestKeySender() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<std::string> unavailableReason() const override { return reason_; }

    bool postPasteKeyDown() override {
        if (reason_) return false;
        XTestFakeKeyEvent(display_, control_, True, CurrentTime);
        XTestFakeKeyEvent(display_, v_, True, CurrentTime);
        XSync(display_, False);
        return true;
    }

    bool postPasteKeyUp() override {
        if (reason_) return false;
        XTestFakeKeyEvent(display_, v_, False, CurrentTime);
        XTestFakeKeyEvent(display_, control_, False, CurrentTime);
        XSync(display_, False);
        return true;
    }

private:
    Display* display_ = nullptr;
    KeyCode control_ = 0;
    KeyCode v_ = 0;
    std::optional<std::string> reason_;
};

}  // namespace

std::shared_ptr<KeySender> makeSystemKeySender() { return std::make_shared<XTestKeySender>(); }

}  // namespace vocalet
