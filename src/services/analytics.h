#pragma once
// A small product-analytics client: named events with properties, sent as JSON to
// the analytics host's capture endpoint under the project key. Nothing is sent
// unless "analyticsEnabled" is true and the client has been set up.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>

namespace vocalet {

class HttpClient;
class UserDefaults;

struct AnalyticsConfig {
    std::string apiKey;
    std::string host;
};

class Analytics {
public:
    Analytics(std::shared_ptr<HttpClient> http, UserDefaults& defaults);

    // The process-wide client on the shared HTTP client and the standard defaults.
    static Analytics& shared();

    // Sets the client up; an empty key or host leaves it off.
    void setup(const AnalyticsConfig& config);
    bool isSetUp() const;
    // Sends one event in the background; the future lets tests wait.
    std::shared_future<void> capture(const std::string& event, nlohmann::json properties = nlohmann::json::object());
    // Forgets the configuration and the anonymous installation identity.
    void reset();

    static constexpr const char* kAnonymousIdKey = "analytics_anonymous_id";

private:
    std::shared_ptr<HttpClient> http_;
    UserDefaults& defaults_;
    mutable std::mutex mutex_;
    std::optional<AnalyticsConfig> config_;
};

}  // namespace vocalet
