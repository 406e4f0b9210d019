#pragma once
// Update checks. Updates themselves come from the system's package manager, so the
// updater only reads the update feed (an appcast), compares its newest item with
// this build's version and reports a newer one; it never downloads or runs anything.
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/main_queue.h"

namespace vocalet {

class HttpClient;

enum class UpdateChannel { stable, latest };

// The feed address of a channel on the content server.
std::string feedAddress(const std::string& contentServer, UpdateChannel channel);

// Holds the feed address fixed when it is created; safe to read from any thread.
class UpdateFeedDelegate {
public:
    explicit UpdateFeedDelegate(std::string feedURL) : _cachedFeedURL(std::move(feedURL)) {}
    std::string feedURLString() const {
        std::lock_guard guard(lock);
        return _cachedFeedURL;
    }

private:
    mutable std::mutex lock;
    std::string _cachedFeedURL;
};

struct AppcastItem {
    std::string title;
    std::string version;               // the build version (sparkle:version)
    std::string shortVersionString;    // the version shown to people, when given
    std::string link;
    // The version compared with ours: the short version when given, else the version.
    const std::string& displayVersion() const { return shortVersionString.empty() ? version : shortVersionString; }
};

// The items of an appcast document. Throws Error for a document that is not XML.
std::vector<AppcastItem> parseAppcast(std::string_view xml);

// Compares two version texts: numeric parts by value, missing trailing parts as 0,
// and a pre-release suffix (1.2b1, 1.2-beta) before the plain release. <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

struct UpdateCheckResult {
    bool userInitiated = false;
    std::optional<AppcastItem> available;  // a newer version than this build's
    std::optional<std::string> error;      // why the check failed
};

class UpdateManager {
public:
    UpdateManager(std::shared_ptr<HttpClient> http, std::string contentServer, std::string currentVersion,
                  UpdateChannel channel = UpdateChannel::stable);
    // The build's content server and version, the stable feed.
    UpdateManager();
    ~UpdateManager() { timer_.cancel(); }
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Checks now and then once a day (on the main queue's timers); the first check's
    // future is ready once its answer is posted to the main queue.
    std::shared_future<void> start();
    // A check the user asked for.
    std::shared_future<void> checkForUpdates();

    std::string feedURL() const { return feedDelegate->feedURLString(); }

    // Called on the main queue after each check.
    std::function<void(const UpdateCheckResult&)> onCheckFinished;

    static constexpr double kCheckInterval = 86400;

private:
    std::shared_future<void> check(bool userInitiated);

    std::shared_ptr<HttpClient> http_;
    std::string currentVersion_;
    std::unique_ptr<UpdateFeedDelegate> feedDelegate;
    TimerHandle timer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vocalet
