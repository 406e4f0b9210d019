#pragma once
// Records the addresses it is asked to open.
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace vocalet {

class FakeUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        opened.push_back(url);
        return result;
    }
    std::vector<std::string> opened;
    bool result = true;
};

}  // namespace vocalet
