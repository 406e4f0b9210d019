#include "platform/fake/fake_button_devices.h"

namespace vocalet {

std::optional<std::string> FakeButtonDevices::open(Handler handler) {
    close();
    if (failure) return failure;
    handler_ = std::move(handler);
    open_ = true;
    ++openCount;
    return std::nullopt;
}

void FakeButtonDevices::close() {
    if (!open_) return;
    open_ = false;
    handler_ = nullptr;
    ++closeCount;
}

bool FakeButtonDevices::emit(const ButtonInputValue& value) {
    if (!open_ || !handler_) return false;
    handler_(value);
    return true;
}

}  // namespace vocalet
