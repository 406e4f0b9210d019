#pragma once
// Opens a web address or a local file in the user's default application (a browser,
// a text editor). Fire and forget: whether the application could show it is not
// reported back.
#include <memory>
#include <string>

namespace vocalet {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // `url` is an http(s) address or a file:// URL. Returns false when the request
    // could not even be handed to the desktop (the opener program is missing).
    virtual bool open(const std::string& url) = 0;
};

// The desktop's opener: runs `xdg-open <url>` as a detached child, without a shell.
std::shared_ptr<UrlOpener> makeSystemUrlOpener();

// A file:// URL for an absolute path, with the characters outside the unreserved
// set and "/" percent-encoded.
std::string fileUrl(const std::string& absolutePath);

}  // namespace vocalet
