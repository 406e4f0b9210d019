#include "platform/fake/fake_pasteboard.h"

namespace vocalet {

void FakePasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    text_.reset();
    richText_.reset();
    ++changeCount_;
    ++writes_;
}

void FakePasteboard::setContents(const std::string& text, const std::string& richText) {
    std::lock_guard lock(mutex_);
    text_ = text;
    if (richText.empty())
        richText_.reset();
    else
        richText_ = richText;
    ++changeCount_;
    ++writes_;
}

std::optional<std::string> FakePasteboard::string() {
    std::lock_guard lock(mutex_);
    return text_;
}

std::optional<std::string> FakePasteboard::richText() {
    std::lock_guard lock(mutex_);
    return richText_;
}

long long FakePasteboard::changeCount() {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

void FakePasteboard::copyFromOtherApplication(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
    richText_.reset();
    ++changeCount_;
}

int FakePasteboard::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace vocalet
