#include "platform/fake/fake_key_sender.h"

namespace vocalet {

bool FakeKeySender::postPasteKeyDown() {
    if (unavailable_ || failing_) return false;
    events_.push_back({true});
    if (onKeyDown_) onKeyDown_();
    return true;
}

bool FakeKeySender::postPasteKeyUp() {
    if (unavailable_ || failing_) return false;
    events_.push_back({false});
    return true;
}

int FakeKeySender::pasteCount() const {
    int pairs = 0;
    for (size_t i = 0; i + 1 < events_.size(); ++i)
        if (events_[i].down && !events_[i + 1].down) ++pairs;
    return pairs;
}

}  // namespace vocalet
