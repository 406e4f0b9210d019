#pragma once
// A key sender for tests: records the halves of the paste shortcut in the order
// they were posted, and can be made unavailable or failing.
#include <functional>
#include <vector>

#include "platform/key_sender.h"

namespace vocalet {

class FakeKeySender final : public KeySender {
public:
    struct Event {
        bool down = false;
    };

    std::optional<std::string> unavailableReason() const override { return unavailable_; }
    bool postPasteKeyDown() override;
    bool postPasteKeyUp() override;

    void setUnavailable(std::optional<std::string> reason) { unavailable_ = std::move(reason); }
    // Posting fails (nothing is recorded) while set.
    void setFailing(bool failing) { failing_ = failing; }
    // Runs inside postPasteKeyDown, after the event was recorded.
    void onKeyDown(std::function<void()> hook) { onKeyDown_ = std::move(hook); }

    const std::vector<Event>& events() const { return events_; }
    // Completed key-down/key-up pairs.
    int pasteCount() const;

private:
    std::optional<std::string> unavailable_;
    bool failing_ = false;
    std::function<void()> onKeyDown_;
    std::vector<Event> events_;
};

}  // namespace vocalet
