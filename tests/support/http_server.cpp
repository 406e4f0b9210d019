#include "support/http_server.h"

#include <chrono>
#include <stdexcept>

namespace vocalet::testing {

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test HTTP server cannot bind to 127.0.0.1");
    // The socket listens from here on; connections wait until the thread accepts them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works once the loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[{method, path}] = std::move(handler);
}

void HttpServer::serve(const std::string& path, std::string body, int status, std::string contentType) {
    get(path, [body = std::move(body), status, contentType = std::move(contentType)](const httplib::Request&,
                                                                                     httplib::Response& res) {
        res.status = status;
        res.set_content(body, contentType.c_str());
    });
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

size_t HttpServer::requestCount(const std::string& path) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& r : log_) n += r.path == path;
    return n;
}

void HttpServer::clearRequests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(RecordedRequest{req.method, req.path, req.body, req.headers});
        // HEAD is answered by the GET route, without its body.
        std::string method = req.method == "HEAD" ? "GET" : req.method;
        auto it = routes_.find({method, req.path});
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    handler(req, res);
    // The client has the answer only after this, through a socket, which
    // ThreadSanitizer takes for no order: the lock taken again orders what the handler
    // read (often the test's own locals) before whatever the test does once it has
    // read the log.
    std::lock_guard lock(mutex_);
}

}  // namespace vocalet::testing
