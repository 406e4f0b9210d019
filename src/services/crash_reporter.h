#pragma once
// A small crash and error report client. Events go as JSON to the store endpoint
// named by the project address ("https://<public key>@<host>/<project>"); an empty
// or unusable address leaves the client off. Fatal signals are caught by an
// async-signal-safe handler that writes a minimal crash record into the crash
// folder; records are sent when the client is next started.
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vocalet {

class HttpClient;

struct Breadcrumb {
    std::string category;
    std::string message;
    std::string level = "info";
    double timestamp = 0;
};

struct CrashEvent {
    std::string eventId;    // 32 lower-case hex digits
    double timestamp = 0;   // seconds since 1970
    std::string level = "error";
    std::string message;
    std::map<std::string, std::string> tags;
    nlohmann::json extras = nlohmann::json::object();
    std::optional<std::vector<Breadcrumb>> breadcrumbs;

    nlohmann::json toJson() const;
};

// Tags and extras attached to events.
class CrashScope {
public:
    void setTag(const std::string& key, const std::string& value) { tags_[key] = value; }
    void setExtra(const std::string& key, nlohmann::json value) { extras_[key] = std::move(value); }
    const std::map<std::string, std::string>& tags() const { return tags_; }
    const nlohmann::json& extras() const { return extras_; }

private:
    std::map<std::string, std::string> tags_;
    nlohmann::json extras_ = nlohmann::json::object();
};

struct CrashReporterOptions {
    std::string dsn;
    bool debug = false;
    bool enableAutoSessionTracking = true;
    int sessionTrackingIntervalMillis = 60000;
    std::function<CrashEvent(CrashEvent)> beforeSend;
};

class CrashReporter {
public:
    CrashReporter(std::shared_ptr<HttpClient> http, std::filesystem::path crashDirectory,
                  std::string release, std::function<double()> now = {});
    ~CrashReporter();

    // The process-wide client: the shared HTTP client, crash records in the data
    // directory's "Crashes" folder, this build's version as the release.
    static CrashReporter& shared();

    // Starts the client (a second start replaces the options), installs the fatal
    // signal handlers and sends the crash records left by earlier runs. An empty or
    // malformed project address leaves the client off.
    void start(const CrashReporterOptions& options);
    // Stops sending and removes the signal handlers.
    void close();
    bool isEnabled() const;
    CrashReporterOptions options() const;

    void configureScope(const std::function<void(CrashScope&)>& edit);
    // Keeps the newest 100.
    void addBreadcrumb(Breadcrumb crumb);

    // Sends an error event in the background; `scope` edits this event's copy of the
    // scope only. Nothing is sent while the client is off. The future lets tests wait.
    std::shared_future<void> captureError(const std::string& description,
                                          const std::function<void(CrashScope&)>& scope = {});
    // Sends and removes the crash records in the crash folder (kept when sending fails).
    std::shared_future<void> sendPendingCrashRecords();

    // The store endpoint and auth header of a project address; none when malformed.
    struct Endpoint {
        std::string url;
        std::string authHeader;
    };
    static std::optional<Endpoint> parseProjectAddress(const std::string& dsn, const std::string& release);

    const std::filesystem::path& crashDirectory() const { return crashDirectory_; }

private:
    // Runs on the background pool and may outlive the reporter: it touches nothing of it.
    static void sendEvent(HttpClient& http, CrashEvent event, const Endpoint& endpoint,
                          std::function<CrashEvent(CrashEvent)> hook, const std::filesystem::path& recordToRemove);
    void installSignalHandlers();
    void removeSignalHandlers();

    std::shared_ptr<HttpClient> http_;
    std::filesystem::path crashDirectory_;
    std::string release_;
    std::function<double()> now_;

    mutable std::mutex mutex_;
    bool enabled_ = false;
    CrashReporterOptions options_;
    std::optional<Endpoint> endpoint_;
    CrashScope scope_;
    std::vector<Breadcrumb> breadcrumbs_;
};

}  // namespace vocalet
