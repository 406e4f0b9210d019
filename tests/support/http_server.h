#pragma once
// A small HTTP server for tests on 127.0.0.1 with an ephemeral port, serving from its
// own thread. Routes are matched by method and exact path and may be added or replaced
// while it runs; every request is logged. It stops when it goes away.
#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vocalet::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;  // case-insensitive names
    std::string header(const std::string& name) const;
};

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string baseUrl() const;
    std::string url(const std::string& path) const { return baseUrl() + path; }

    // Installs (or replaces) the handler for a method and an exact path. Requests
    // without a route get 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    void get(const std::string& path, Handler handler) { on("GET", path, std::move(handler)); }
    void post(const std::string& path, Handler handler) { on("POST", path, std::move(handler)); }
    // Answers GET on the path with a fixed reply.
    void serve(const std::string& path, std::string body, int status = 200,
               std::string contentType = "application/octet-stream");

    std::vector<RecordedRequest> requests() const;
    size_t requestCount(const std::string& path) const;
    void clearRequests();

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> log_;
};

}  // namespace vocalet::testing
