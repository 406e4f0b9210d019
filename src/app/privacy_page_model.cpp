/*
 * Applies the two privacy switches and finds the licences file. Each setter writes the setting to
 * the store and then runs the matching hook, so the client follows a value already saved. Hooks
 * are plain function objects supplied at construction, and an unset one is skipped. The licences
 * file is searched for afresh on every request, with nothing cached.
 */
#include "app/privacy_page_model.h"

#include <system_error>

#include "services/service_hooks.h"
#include "platform/url_opener.h"

namespace vocalet {

namespace fs = std::filesystem;

PrivacyHooks PrivacyHooks::forApplication() {
    PrivacyHooks hooks;
    // The qualification is needed: inside this struct the bare name would find the data member of
    // the same name, not the namespace function.
    hooks.startCrashReporting = [] { vocalet::startCrashReporting(); };
    hooks.closeCrashReporting = [] { CrashReporter::shared().close(); };
    hooks.setupAnalytics = [] { vocalet::setupAnalytics(); };
    hooks.resetAnalytics = [] { Analytics::shared().reset(); };
    return hooks;
}

PrivacyPageModel::PrivacyPageModel(SettingsStore& store, PrivacyHooks hooks, UrlOpener& opener,
                                   fs::path defaultConfigDirectory, fs::path configDirectory)
    : store_(store),
      hooks_(std::move(hooks)),
      opener_(opener),
      defaultConfigDirectory_(std::move(defaultConfigDirectory)),
      configDirectory_(std::move(configDirectory)) {}

void PrivacyPageModel::setCrashReportingEnabled(bool on) {
    // Stored first: starting the client reads the setting back from the defaults.
    store_.setCrashReportingEnabled(on);
    if (on) {
        if (hooks_.startCrashReporting) hooks_.startCrashReporting();
    } else if (hooks_.closeCrashReporting) {
        hooks_.closeCrashReporting();
    }
}

void PrivacyPageModel::setAnalyticsEnabled(bool on) {
    store_.setAnalyticsEnabled(on);
    if (on) {
        if (hooks_.setupAnalytics) hooks_.setupAnalytics();
    } else if (hooks_.resetAnalytics) {
        hooks_.resetAnalytics();
    }
}

std::optional<fs::path> PrivacyPageModel::licencesFile() const {
    for (const auto& dir : {defaultConfigDirectory_, configDirectory_}) {
        // An empty directory would leave just the bare file name, which would be looked up in the
        // process's working directory.
        if (dir.empty()) continue;
        std::error_code ec;
        fs::path file = dir / kLicencesFileName;
        // The error code overload turns an unreadable directory into "not found", so the search
        // moves on instead of throwing.
        if (fs::is_regular_file(file, ec)) return fs::absolute(file, ec);
    }
    return std::nullopt;
}

void PrivacyPageModel::openThirdPartyLicenses() {
    if (auto file = licencesFile()) opener_.open(fileUrl(file->string()));
}

}  // namespace vocalet
