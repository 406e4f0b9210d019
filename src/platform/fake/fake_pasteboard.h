#pragma once
// An in-memory clipboard for tests.
#include <mutex>

#include "platform/pasteboard.h"

namespace vocalet {

class FakePasteboard final : public Pasteboard {
public:
    void clearContents() override;
    void setContents(const std::string& text, const std::string& richText) override;
    std::optional<std::string> string() override;
    std::optional<std::string> richText() override;
    long long changeCount() override;

    // Another application copies plain text.
    void copyFromOtherApplication(const std::string& text);
    // How many times the contents were written or cleared through this object.
    int writeCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> richText_;
    long long changeCount_ = 0;
    int writes_ = 0;
};

}  // namespace vocalet
