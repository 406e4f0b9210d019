// HttpClient on libcurl. Only http and https are allowed, for the first request and
// for every redirect; a pause longer than the request's time-out ends the transfer.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <strings.h>

#include "base/file_util.h"
#include "build_settings.h"
#include "platform/http_client.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

// curl_global_init must run before other libcurl use. call_once makes threads that arrive together
// wait until the first one has finished it, so EasyHandle and both URL functions can call this
// freely.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the libcurl handle and the header list of one request. libcurl keeps only a pointer to the
// list, so the list has to live until the transfer is over. Copying is deleted because two owners
// would free both twice.
struct EasyHandle {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    EasyHandle() {
        initCurlOnce();
        curl = curl_easy_init();
        if (!curl) throw HttpError(HttpError::Kind::other, "The request failed: the HTTP library could not start");
    }
    ~EasyHandle() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
};

// State shared with the C callbacks of one transfer.
struct Transfer {
    // Borrowed from the EasyHandle and set by configure; onFileData and fillHead query the running
    // transfer through it.
    CURL* curl = nullptr;
    HttpResponse response;
    // An exception must not unwind through libcurl's C frames, so onFileData parks it here and
    // download rethrows it after curl_easy_perform has returned.
    std::exception_ptr handlerError;
    // Download into a file.
    int fd = -1;
    int64_t written = 0;
    // Stays 0 unless ::write failed, which lets throwFor tell a local file error from other causes
    // of CURLE_WRITE_ERROR.
    int writeErrno = 0;
    const DownloadHandlers* handlers = nullptr;
};

// libcurl passes one complete header line per call, without a terminating zero, hence the explicit
// length. "Content-Type: text/html\r\n" is stored as "Content-Type" and "text/html". Every path
// returns n, since any other count would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim reply): start over.
        t->response.headers.clear();
        return n;
    }
    auto colon = line.find(':');
    // The blank line that ends a header block has no colon and is skipped here.
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    // A header with nothing after the colon gives npos, and substr(npos) would throw; such a
    // header is kept with an empty value.
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string value = start == std::string::npos ? std::string() : line.substr(start);
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->response.body.append(data, n);
    return n;
}

// Writes the whole block to the file before reporting progress, so the reported count covers only
// bytes already handed to the system. Returning 0 for a non-empty block makes libcurl stop with
// CURLE_WRITE_ERROR.
size_t onFileData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    size_t done = 0;
    while (done < n) {
        // write may take only part of the block: if 4096 of 16384 bytes go out, done becomes 4096
        // and the next round writes the remaining 12288.
        ssize_t w = ::write(t->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            t->writeErrno = errno;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        done += static_cast<size_t>(w);
    }
    t->written += static_cast<int64_t>(n);
    if (t->handlers && t->handlers->progress) {
        // Remains -1 when the server announces no length, so a progress handler must expect a
        // negative total.
        curl_off_t expected = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        try {
            t->handlers->progress(t->written, static_cast<int64_t>(expected));
        } catch (...) {
            t->handlerError = std::current_exception();
            return 0;
        }
    }
    return n;
}

// Does the setup common to send and download; the caller adds its own body callback afterwards.
// libcurl keeps pointers to the request body, errorBuffer and transfer, so all three must outlive
// curl_easy_perform.
void configure(EasyHandle& h, const HttpRequest& request, Transfer& transfer, char* errorBuffer) {
    CURL* c = h.curl;
    transfer.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its time-outs, which would affect the whole process
    // when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    std::string agent = std::string("Vocalet/") + build::kVersion;
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl

    // Zero or a negative value means 60 seconds.
    double timeout = request.timeoutSeconds > 0 ? request.timeoutSeconds : 60;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second this ends a stalled transfer, however long a
    // steady one runs. The option takes whole seconds, so the value is rounded up: 2.5 becomes 3,
    // and 0.5 becomes 1, where truncation would give 0 and switch the check off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(timeout)));
    if (request.totalTimeoutSeconds > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeoutSeconds * 1000));

    // curl_slist_append copies the text, so the temporary string may go away at once.
    for (const auto& [name, value] : request.headers)
        h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip for larger bodies.
    h.headers = curl_slist_append(h.headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

    const std::string& method = request.method;
    if (method == "HEAD") {
        // NOBODY also tells libcurl not to wait for a body; changing just the method word to HEAD
        // would leave it waiting for one.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST without a body must come through here too: with size 0 set, libcurl sends an empty
    // body instead of asking its read callback for data.
    if (!request.body.empty() || method == "POST") {
        // The explicit size lets the body contain zero bytes; otherwise libcurl would measure it
        // with strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
}

// Turns a failed libcurl code into an HttpError, preferring the specific text in errorBuffer over
// the generic one. HTTP statuses such as 404 don't arrive here, because they count as completed
// transfers.
[[noreturn]] void throwFor(CURLcode code, const char* errorBuffer, const Transfer& transfer, const std::string& url) {
    std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The first address was checked before: a redirect led elsewhere.
        throw HttpError(HttpError::Kind::invalidURL,
                        "The server redirected " + url + " to an address that is not http or https");
    case CURLE_URL_MALFORMAT:
        throw HttpError(HttpError::Kind::invalidURL, "The address is not a valid http or https address: " + url);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        throw HttpError(HttpError::Kind::cannotConnect, "Could not connect to the server (" + detail + ")");
    case CURLE_OPERATION_TIMEDOUT:
        throw HttpError(HttpError::Kind::timedOut, "The request timed out");
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        throw HttpError(HttpError::Kind::connectionLost, "The network connection was lost (" + detail + ")");
    case CURLE_WRITE_ERROR:
        if (transfer.writeErrno)
            throw HttpError(HttpError::Kind::fileError,
                            "The download could not be written: " + errnoText(transfer.writeErrno));
        break;
    default:
        break;
    }
    throw HttpError(HttpError::Kind::other, "The request failed (" + detail + ")");
}

// Call after curl_easy_perform: the status is that of the last response, matching the headers
// onHeader kept.
void fillHead(Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
}

class CurlHttpClient : public HttpClient {
public:
    HttpResponse send(const HttpRequest& request) override {
        // Checked before the transfer because throwFor takes an unsupported protocol to mean a
        // redirect.
        if (!isValidHttpUrl(request.url))
            throw HttpError(HttpError::Kind::invalidURL,
                            "The address is not a valid http or https address: " + request.url);
        EasyHandle h;
        Transfer transfer;
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        configure(h, request, transfer, errorBuffer);
        curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &transfer);
        CURLcode code = curl_easy_perform(h.curl);
        if (code != CURLE_OK) throwFor(code, errorBuffer, transfer, request.url);
        fillHead(transfer);
        // A member of a local object is not moved implicitly; without std::move the whole body
        // would be copied.
        return std::move(transfer.response);
    }

    // Streams the body into a temporary file, closes it, then calls finished, whatever the HTTP
    // status. The file is unlinked on return, so the handler must move or copy it to keep it.
    void download(const HttpRequest& request, const fs::path& temporaryDirectory,
                  const DownloadHandlers& handlers) override {
        if (!isValidHttpUrl(request.url))
            throw HttpError(HttpError::Kind::invalidURL,
                            "The address is not a valid http or https address: " + request.url);
        fs::path dir = temporaryDirectory;
        if (dir.empty()) {
            std::error_code ec;
            dir = fs::temp_directory_path(ec);
            if (ec) dir = "/tmp";
        }
        std::string templ = (dir / ".vocalet-download-XXXXXX").string();
        int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0)
            throw HttpError(HttpError::Kind::fileError,
                            "The download could not be stored in " + dir.string() + ": " + errnoText(errno));
        // Taken after mkostemp, which replaces the XXXXXX in templ with the real name.
        fs::path file = templ;
        struct Cleanup {
            // A reference, so that setting fd to -1 below also tells the destructor that the
            // descriptor is already closed.
            int& fd;
            const fs::path& file;
            ~Cleanup() {
                if (fd >= 0) ::close(fd);
                ::unlink(file.c_str());
            }
        } cleanup{fd, file};

        EasyHandle h;
        Transfer transfer;
        transfer.fd = fd;
        transfer.handlers = &handlers;
        char errorBuffer[CURL_ERROR_SIZE] = {0};
        configure(h, request, transfer, errorBuffer);
        curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, onFileData);
        curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &transfer);
        CURLcode code = curl_easy_perform(h.curl);
        // Comes before the code check, since a throwing handler also shows up as CURLE_WRITE_ERROR
        // and would otherwise be reported as a general failure.
        if (transfer.handlerError) std::rethrow_exception(transfer.handlerError);
        if (code != CURLE_OK) throwFor(code, errorBuffer, transfer, request.url);
        fillHead(transfer);
        // close can report a delayed write error, so its result decides whether the file counts as
        // complete. errno is saved first, and fd is cleared because Linux releases the descriptor
        // even when close fails.
        if (::close(fd) != 0) {
            int err = errno;
            fd = -1;
            throw HttpError(HttpError::Kind::fileError, "The download could not be written: " + errnoText(err));
        }
        fd = -1;
        if (handlers.finished) handlers.finished(file, transfer.response);
    }
};

}  // namespace

// Ignores case and returns the first match when a header is repeated. Lengths are compared first,
// so "Content" does not match "Content-Type".
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<CurlHttpClient>(); }

// CurlHttpClient has no fields and builds a new handle per call, so one instance can serve all
// callers.
std::shared_ptr<HttpClient> HttpClient::shared() {
    static const std::shared_ptr<HttpClient> client = makeHttpClient();
    return client;
}

bool isValidHttpUrl(std::string_view url) {
    initCurlOnce();
    // A zero byte would cut the text short at c_str(), and only the part before it would be
    // judged.
    if (url.empty() || url.find('\0') != std::string_view::npos) return false;
    CURLU* u = curl_url();
    if (!u) return false;
    std::string text(url);
    // With no flags set, libcurl rejects a missing scheme and schemes it does not support.
    bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    if (ok) {
        char* scheme = nullptr;
        char* host = nullptr;
        ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
             curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host && host[0] != '\0' &&
             (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0);
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
    initCurlOnce();
    if (url.empty() || url.find('\0') != std::string_view::npos) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::string text(url);
    std::optional<UrlParts> parts;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            parts = UrlParts{scheme, {}};
            // tolower is undefined for negative values, hence the unsigned char cast.
            for (char& c : parts->scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) parts->host = host;
        }
        // Both pointers start as null and curl_free accepts null, so this also holds when a part
        // was not found.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return parts;
}

}  // namespace vocalet
