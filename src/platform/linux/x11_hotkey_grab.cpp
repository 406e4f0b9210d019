/*
 * One atomic keycode for the whole process, read and replaced without a lock.
 */
#include "platform/linux/x11_hotkey_grab.h"

#include <atomic>

namespace vocalet {

namespace {
std::atomic<int> gGrabbedKeycode{0};
}

int grabbedHotkeyKeycode() { return gGrabbedKeycode.load(); }
void setGrabbedHotkeyKeycode(int keycode) { gGrabbedKeycode.store(keycode); }

}  // namespace vocalet
