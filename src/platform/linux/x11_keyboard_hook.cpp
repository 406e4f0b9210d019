// The keyboard hook on X11. Raw XInput2 events report every key of the session to
// this client, whatever window has the focus and whatever grabs are active. A
// passive grab of the hotkey on the root window (any modifiers) makes the server
// deliver the hotkey's press, repeats and release to this client only, so the
// focused application never sees the press. Keycodes whose grab failed are still
// observed through the raw events.
//
// The press activates the grab, and an active passive grab takes the whole
// keyboard: every key typed while the hotkey is held would come to this client
// instead of the focused application. So the grab is let go as soon as the press
// has arrived; the release then comes through the raw events (and reaches the
// focused application as a release it never saw pressed, which applications
// ignore).
//
// What X11 cannot do: the server keeps the hotkey's modifier (Mod1 for Right Alt)
// in its keyboard state while the key is physically down, grab or not, and other
// clients' events carry that state; a client cannot rewrite another client's
// events.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/keyboard_hook.h"
#include "platform/linux/x11_hotkey_grab.h"

namespace vocalet {
namespace {

// X keycodes of the evdev keymap are the Linux key codes offset by 8.
constexpr int kEvdevKeycodeOffset = 8;

// Xlib's error handler is process-wide; a grab's BadAccess is caught with a
// handler installed for the duration of one synchronous request.
std::mutex gErrorTrapMutex;
std::atomic<int> gTrappedError{0};
int trapError(Display*, XErrorEvent* event) {
    gTrappedError.store(event->error_code);
    return 0;
}

class X11KeyboardHook final : public KeyboardHook {
public:
    ~X11KeyboardHook() override { stop(); }

    std::optional<std::string> start(uint16_t consumedKey, Handler handler) override {
        stop();
        // Locks kept for this start only, whether it succeeds or not.
        const std::optional<unsigned> kept = std::exchange(keptLocks_, std::nullopt);
        int keycode = consumedKey + kEvdevKeycodeOffset;
        if (keycode > 255) return "the X server cannot report key code " + std::to_string(consumedKey);
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) return std::string("no X display (DISPLAY is not set)");
        Display* display = XOpenDisplay(nullptr);
        if (!display) return "cannot open the X display " + std::string(name);

        int opcode = 0, firstEvent = 0, firstError = 0;
        if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError)) {
            XCloseDisplay(display);
            return std::string("the X server has no XInput extension");
        }
        int major = 2, minor = 2;
        if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
            XCloseDisplay(display);
            return std::string("the X server does not support XInput 2");
        }
        ioError_.store(false);
        XSetIOErrorExitHandler(display, &X11KeyboardHook::onIoError, this);

        Window root = DefaultRootWindow(display);
        unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(mask, XI_RawKeyPress);
        XISetMask(mask, XI_RawKeyRelease);
        XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
        XISelectEvents(display, root, &eventMask, 1);

        bool grabbed = false;
        {
            std::lock_guard lock(gErrorTrapMutex);
            XSync(display, False);
            gTrappedError.store(0);
            auto previous = XSetErrorHandler(trapError);
            XGrabKey(display, keycode, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
            XSync(display, False);
            XSetErrorHandler(previous);
            grabbed = gTrappedError.load() == 0;
        }
        if (!grabbed) {
            logLine("X11KeyboardHook",
                    "another application holds key code " + std::to_string(consumedKey) +
                        "; it is observed but not consumed");
        }

        // A lock key as the hotkey (Caps Lock) would toggle its lock at every
        // dictation: the lock changes the key makes are undone as they are reported.
        xkbEventBase_ = -1;
        {
            int xkbOpcode = 0, xkbEvent = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
            if (XkbQueryExtension(display, &xkbOpcode, &xkbEvent, &xkbError, &xkbMajor, &xkbMinor) &&
                XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask,
                                      XkbModifierLockMask)) {
                xkbEventBase_ = xkbEvent;
                XkbStateRec state{};
                const bool read = XkbGetState(display, XkbUseCoreKbd, &state) == Success;
                if (kept) {
                    // The locks as they were before the key that is now the hotkey was
                    // chosen: set again, in case its release changed them since.
                    lockedMods_ = *kept;
                    const unsigned differ = read ? (state.locked_mods ^ *kept) & 0xFF : 0xFF;
                    if (differ) {
                        XkbLockModifiers(display, XkbUseCoreKbd, differ, *kept & differ);
                        XFlush(display);
                    }
                } else if (read) {
                    lockedMods_ = state.locked_mods;
                }
            }
        }
        hotkeyKeycode_ = keycode;

        if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(display);
            return std::string("cannot create a wake-up pipe");
        }
        display_ = display;
        xiOpcode_ = opcode;
        keycode_ = grabbed ? keycode : 0;
        setGrabbedHotkeyKeycode(keycode_);
        haveLastTarget_ = false;
        handler_ = std::move(handler);
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    void stop() override {
        if (!display_) return;
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(wakePipe_[1], &byte, 1);
        if (thread_.joinable()) thread_.join();
        if (!ioError_.load()) {
            if (keycode_) XUngrabKey(display_, keycode_, AnyModifier, DefaultRootWindow(display_));
            XCloseDisplay(display_);
        }
        if (keycode_) setGrabbedHotkeyKeycode(0);
        // After a lost connection the display is left as it is: closing it would
        // only raise the error again.
        close(wakePipe_[0]);
        close(wakePipe_[1]);
        display_ = nullptr;
        keycode_ = 0;
        handler_ = nullptr;
    }

    // The server's state: a change the hook undoes is undone long before anyone asks.
    std::optional<unsigned> locks() override { return readLocks(); }

    void restoreLocks(unsigned locks) override {
        keptLocks_ = locks;
        // A connection of its own: the running hook's belongs to its thread.
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbStateRec state{};
        if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor) &&
            XkbGetState(display, XkbUseCoreKbd, &state) == Success) {
            const unsigned differ = (state.locked_mods ^ locks) & 0xFF;
            if (differ) XkbLockModifiers(display, XkbUseCoreKbd, differ, locks & differ);
            XSync(display, False);
        }
        XCloseDisplay(display);
    }

private:
    static std::optional<unsigned> readLocks() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return std::nullopt;
        std::optional<unsigned> locks;
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        XkbStateRec state{};
        if (XkbQueryExtension(display, &opcode, &event, &error, &major, &minor) &&
            XkbGetState(display, XkbUseCoreKbd, &state) == Success)
            locks = state.locked_mods;
        XCloseDisplay(display);
        return locks;
    }

    static void onIoError(Display*, void* self) {
        // Returning keeps the process alive; the connection is unusable from here on.
        static_cast<X11KeyboardHook*>(self)->ioError_.store(true);
    }

    void run() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        for (;;) {
            while (!ioError_.load() && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                dispatch(event);
            }
            if (ioError_.load()) {
                logLine("X11KeyboardHook", "connection to the X server lost; keys are no longer seen");
                return;
            }
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                ioError_.store(true);
            }
        }
    }

    // Keeps the keyboard's locks as they were before the hotkey changed them.
    void lockStateChanged(const XkbStateNotifyEvent& state) {
        if (static_cast<int>(state.keycode) != hotkeyKeycode_) {
            lockedMods_ = state.locked_mods;
            return;
        }
        const unsigned changed = (state.locked_mods ^ lockedMods_) & 0xFF;
        if (!changed) return;
        XkbLockModifiers(display_, XkbUseCoreKbd, changed, lockedMods_ & changed);
        XFlush(display_);
    }

    void dispatch(XEvent& event) {
        if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
            const auto& any = reinterpret_cast<const XkbAnyEvent&>(event);
            if (any.xkb_type == XkbStateNotify) lockStateChanged(reinterpret_cast<const XkbStateNotifyEvent&>(event));
            return;
        }
        // While the grab is active the server gives the grabbing client the hotkey's
        // events as core events and no raw events; before it activates (the press)
        // and when it does not (another client's grab) the raw events come. The same
        // event can arrive both ways, with one server time: it is reported once.
        if ((event.type == KeyPress || event.type == KeyRelease) && keycode_ &&
            static_cast<int>(event.xkey.keycode) == keycode_) {
            // The press is taken: hand the keyboard back at once, so that keys typed
            // during the hold reach the focused application.
            if (event.type == KeyPress) {
                XUngrabKeyboard(display_, event.xkey.time);
                XFlush(display_);
            }
            report(event.xkey.keycode, event.type == KeyPress, false, event.xkey.time);
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xiOpcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        if (event.xcookie.evtype == XI_RawKeyPress || event.xcookie.evtype == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            report(static_cast<unsigned>(raw->detail), event.xcookie.evtype == XI_RawKeyPress,
                   (raw->flags & XIKeyRepeat) != 0, raw->time);
        }
        XFreeEventData(display_, &event.xcookie);
    }

    void report(unsigned keycode, bool down, bool repeat, Time time) {
        if (keycode < kEvdevKeycodeOffset || keycode > 255) return;
        if (static_cast<int>(keycode) == keycode_) {
            if (haveLastTarget_ && lastTargetDown_ == down && lastTargetTime_ == time) return;
            haveLastTarget_ = true;
            lastTargetDown_ = down;
            lastTargetTime_ = time;
        }
        RawKeyEvent key;
        key.keyCode = static_cast<uint16_t>(keycode - kEvdevKeycodeOffset);
        key.down = down;
        key.repeat = repeat;
        if (handler_) handler_(key);
    }

    Display* display_ = nullptr;
    int xiOpcode_ = 0;
    int keycode_ = 0;
    int hotkeyKeycode_ = 0;       // the hotkey's X key code, grabbed or not
    int xkbEventBase_ = -1;       // XKB's event number; -1 without XKB
    unsigned lockedMods_ = 0;                // the locks as the user set them (hook thread)
    std::optional<unsigned> keptLocks_;      // for the next start (main thread)
    bool haveLastTarget_ = false;  // the target's last report, to drop its twin
    bool lastTargetDown_ = false;
    Time lastTargetTime_ = CurrentTime;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> ioError_{false};
    Handler handler_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyboardHook> makeX11KeyboardHook() { return std::make_unique<X11KeyboardHook>(); }

}  // namespace vocalet
