/*
 * Sends usage events as JSON posts through a shared background pool. setup() stores the config
 * without which capture() sends nothing; capture() then checks the user's setting, adds a stored
 * anonymous id and returns a future for the delivery attempt. The mutex guards the config alone
 * and is not held while a request is built or sent.
 */
#include "services/analytics.h"

#include <chrono>

#include "services/heartbeat.h"
#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "build_settings.h"
#include "platform/http_client.h"

namespace vocalet {
namespace {

// Already complete, so a caller can wait on the result of capture() even when no event goes out.
std::shared_future<void> readyFuture() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
}

}  // namespace

Analytics::Analytics(std::shared_ptr<HttpClient> http, UserDefaults& defaults)
    : http_(std::move(http)), defaults_(defaults) {}

Analytics& Analytics::shared() {
    static Analytics* client = new Analytics(HttpClient::shared(), UserDefaults::standard());
    return *client;
}

void Analytics::setup(const AnalyticsConfig& config) {
    std::lock_guard lock(mutex_);
    // An empty key or unusable host also clears an earlier config, which turns capturing off.
    if (config.apiKey.empty() || !isValidHttpUrl(config.host)) {
        config_.reset();
        return;
    }
    config_ = config;
}

bool Analytics::isSetUp() const {
    std::lock_guard lock(mutex_);
    return config_.has_value();
}

std::shared_future<void> Analytics::capture(const std::string& event, nlohmann::json properties) {
    AnalyticsConfig config;
    {
        std::lock_guard lock(mutex_);
        if (!config_) return readyFuture();
        // Works on a copy, so a setup() or reset() on another thread cannot change the config
        // halfway through this event.
        config = *config_;
    }
    if (!defaults_.boolValue("analyticsEnabled")) return readyFuture();

    std::string distinctId = defaults_.stringValue(kAnonymousIdKey);
    // The id is made for the first event that gets this far and stored for later ones; after
    // reset() a new one is made.
    if (distinctId.empty()) {
        distinctId = makeUuidString();
        defaults_.setString(kAnonymousIdKey, distinctId);
    }
    // Writing by key into a JSON array or string would throw, so anything but an object is
    // replaced by an empty one.
    if (!properties.is_object()) properties = nlohmann::json::object();
    properties["$lib"] = "vocalet";
    properties["$lib_version"] = build::kVersion;
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();

    HttpRequest request;
    request.method = "POST";
    std::string host = config.host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    request.url = host + "/capture/";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeoutSeconds = 15;
    request.totalTimeoutSeconds = 30;
    try {
        // dump() throws on text that is not valid UTF-8; such an event is dropped.
        request.body = nlohmann::json{{"api_key", config.apiKey},
                                      {"event", event},
                                      {"distinct_id", distinctId},
                                      {"properties", properties},
                                      {"timestamp", now}}
                           .dump();
    } catch (const std::exception&) {
        return readyFuture();
    }
    // The task owns its client pointer and request, so it needs nothing from this object or the
    // caller's stack.
    auto http = http_;
    return BackgroundPool::shared()
        .run([http, request] {
            try {
                http->send(request);
            } catch (const std::exception&) {
                // Delivery problems are the client's own business.
            }
        })
        .share();
}

void Analytics::reset() {
    {
        std::lock_guard lock(mutex_);
        config_.reset();
    }
    defaults_.remove(kAnonymousIdKey);
}

}  // namespace vocalet
