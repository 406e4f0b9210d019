#include "platform/url_opener.h"

#include <fmt/format.h>

namespace vocalet {

std::string fileUrl(const std::string& absolutePath) {
    std::string out = "file://";
    // Unsigned, so bytes from 0x80 up format as two hex digits, not as negative numbers.
    for (unsigned char c : absolutePath) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/';
        if (keep)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace vocalet
