#pragma once
// Button devices for tests: values are injected by the test and reach the handler
// on the calling thread, as the reader thread would deliver them.
#include <optional>
#include <string>

#include "platform/button_devices.h"

namespace vocalet {

class FakeButtonDevices final : public ButtonDevices {
public:
    std::optional<std::string> open(Handler handler) override;
    void close() override;
    bool isOpen() const override { return open_; }

    // Delivers a value when open; returns whether it was delivered.
    bool emit(const ButtonInputValue& value);

    std::optional<std::string> failure;  // when set, open() fails with it
    int openCount = 0;
    int closeCount = 0;

private:
    Handler handler_;
    bool open_ = false;
};

}  // namespace vocalet
