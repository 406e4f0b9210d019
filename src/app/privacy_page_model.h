#pragma once
// The Privacy settings page: crash reports and anonymous usage analytics switched on
// and off (the clients follow at once, without a restart), and the licences file.
// Main thread only.
#include <filesystem>
#include <functional>
#include <optional>

#include "app/settings_store.h"

namespace vocalet {

class UrlOpener;

// What the page's switches do to the two clients.
struct PrivacyHooks {
    std::function<void()> startCrashReporting;  // reads the (already stored) setting, starts the client
    std::function<void()> closeCrashReporting;
    std::function<void()> setupAnalytics;       // reads the (already stored) setting, sets the client up
    std::function<void()> resetAnalytics;
    // The application's own: the shared clients with the build's addresses.
    static PrivacyHooks forApplication();
};

class PrivacyPageModel {
public:
    // The licences file is looked for in `defaultConfigDirectory` (the resources'
    // DefaultConfig), then in `configDirectory` (the data directory's Config).
    PrivacyPageModel(SettingsStore& store, PrivacyHooks hooks, UrlOpener& opener,
                     std::filesystem::path defaultConfigDirectory, std::filesystem::path configDirectory);

    struct View {
        bool crashReportingEnabled = false;
        bool analyticsEnabled = false;
    };
    View view() const { return {store_.crashReportingEnabled(), store_.analyticsEnabled()}; }

    void setCrashReportingEnabled(bool on);
    void setAnalyticsEnabled(bool on);
    // The licences button: opens the first of the two files that exists as a regular
    // file; with neither, nothing happens.
    void openThirdPartyLicenses();
    std::optional<std::filesystem::path> licencesFile() const;

    static constexpr const char* kLicencesFileName = "ThirdPartyLicenses.txt";

private:
    SettingsStore& store_;
    PrivacyHooks hooks_;
    UrlOpener& opener_;
    std::filesystem::path defaultConfigDirectory_;
    std::filesystem::path configDirectory_;
};

}  // namespace vocalet
