// The paste shortcut through the XTest extension, into whatever window has the
// keyboard focus: a Control key held, v pressed and released at once, and the Control
// key released when the caller lets go of the shortcut. The v is never held across
// the pause: the caller's thread may be busy for longer than the server's auto-repeat
// delay, and a held v would paste again at every repeat. The Control key is
// Control_L, or Control_R when Control_L is the hotkey (the hook grabs the hotkey,
// and a paste through the grab would never reach the focused window).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>

#include "platform/key_sender.h"
#include "platform/linux/x11_hotkey_grab.h"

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
        leftControl_ = XKeysymToKeycode(display_, XK_Control_L);
        rightControl_ = XKeysymToKeycode(display_, XK_Control_R);
        v_ = XKeysymToKeycode(display_, XK_v);
        if ((leftControl_ == 0 && rightControl_ == 0) || v_ == 0)
            reason_ = "the keyboard map has no Control or V key";
    }
    ~XTestKeySender() override {
        if (display_) XCloseDisplay(display_);
    }

    std::optional<std::string> unavailableReason() const override { return reason_; }

    bool postPasteKeyDown() override {
        if (reason_) return false;
        control_ = pasteControl();
        XTestFakeKeyEvent(display_, control_, True, CurrentTime);
        XTestFakeKeyEvent(display_, v_, True, CurrentTime);
        XTestFakeKeyEvent(display_, v_, False, CurrentTime);
        XSync(display_, False);
        return true;
    }

    bool postPasteKeyUp() override {
        if (reason_) return false;
        XTestFakeKeyEvent(display_, control_ ? control_ : pasteControl(), False, CurrentTime);
        XSync(display_, False);
        return true;
    }

private:
    // A Control key that is not the grabbed hotkey.
    KeyCode pasteControl() const {
        const int grabbed = grabbedHotkeyKeycode();
        if (leftControl_ != 0 && leftControl_ != grabbed) return leftControl_;
        if (rightControl_ != 0 && rightControl_ != grabbed) return rightControl_;
        return leftControl_ ? leftControl_ : rightControl_;
    }

    Display* display_ = nullptr;
    KeyCode leftControl_ = 0;
    KeyCode rightControl_ = 0;
    KeyCode control_ = 0;  // the Control key of the paste under way
    KeyCode v_ = 0;
    std::optional<std::string> reason_;
};

}  // namespace

std::shared_ptr<KeySender> makeSystemKeySender() { return std::make_shared<XTestKeySender>(); }

}  // namespace vocalet
