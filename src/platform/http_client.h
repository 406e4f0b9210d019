#pragma once
// HTTP requests and file downloads over http and https only. One client may serve
// any number of threads; each call runs its transfer on the calling thread, and the
// download handlers of one transfer run there one after the other.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vocalet {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The request fails when connecting, or a pause in the transfer, lasts longer.
    double timeoutSeconds = 60;
    // The whole request may take at most this long; 0 means no limit.
    double totalTimeoutSeconds = 0;
};

struct HttpResponse {
    long status = 0;
    // In the order received; names as the server wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// A transport failure: nothing, or not all, of the response arrived. An HTTP error
// status is not a transport failure; the response carries it.
class HttpError : public Error {
public:
    enum class Kind { invalidURL, cannotConnect, timedOut, connectionLost, fileError, other };
    HttpError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct DownloadHandlers {
    // After each block written to the file: bytes written so far and the expected
    // total (-1 when the server did not say).
    std::function<void(int64_t written, int64_t expected)> progress;
    // The body arrived whole: the temporary file that holds it, and the response
    // (without body). The file is removed when this returns.
    std::function<void(const std::filesystem::path& file, const HttpResponse& head)> finished;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends the request and returns the whole response. Throws HttpError.
    virtual HttpResponse send(const HttpRequest& request) = 0;

    // Downloads the body into a new private file in `temporaryDirectory` and calls the
    // handlers; `finished` is called only when the whole body arrived. Throws HttpError
    // on a transport failure (then `finished` is not called); exceptions thrown by the
    // handlers pass through. The temporary file never outlives the call.
    virtual void download(const HttpRequest& request, const std::filesystem::path& temporaryDirectory,
                          const DownloadHandlers& handlers) = 0;

    // The process-wide client with the default configuration.
    static std::shared_ptr<HttpClient> shared();
};

// A new client on the platform's HTTP library.
std::shared_ptr<HttpClient> makeHttpClient();

// True for an absolute http or https address with a host.
bool isValidHttpUrl(std::string_view url);

// The scheme (lower case) and host of an absolute address of any scheme; an IPv6 host
// keeps its brackets, an IPv4 host is in dotted form. None when the text does not parse.
struct UrlParts {
    std::string scheme;
    std::string host;
};
std::optional<UrlParts> parseUrl(std::string_view url);

}  // namespace vocalet
