/*
 * Puts the user's two settings, "crashReportingEnabled" and "analyticsEnabled", in front of the
 * crash and analytics clients. Functions that take the defaults and a client hold the logic, and
 * the shorter overloads pass in the process-wide objects and build settings. Settings are read on
 * each call, so switching one off stops the next report or event made through these functions.
 */
#include "services/service_hooks.h"

#include "base/user_defaults.h"
#include "build_settings.h"

namespace vocalet {

void startCrashReporting(UserDefaults& defaults, CrashReporter& reporter, const std::string& projectAddress) {
    // The default is written out, not merely assumed, so that reportError's plain read of the same
    // key agrees with it.
    if (!defaults.hasKey("crashReportingEnabled")) defaults.setBool("crashReportingEnabled", true);
    if (!defaults.boolValue("crashReportingEnabled")) return;
    CrashReporterOptions options;
    options.dsn = projectAddress;
    options.debug = false;
    options.enableAutoSessionTracking = true;
    options.sessionTrackingIntervalMillis = 60000;
    // Set before start, because the reporter copies the options and takes the hook for each event
    // from that copy.
    options.beforeSend = dropTranscriptionBreadcrumbs;
    reporter.start(options);
}

void startCrashReporting() {
    startCrashReporting(UserDefaults::standard(), CrashReporter::shared(), build::kCrashReportAddress);
}

CrashEvent dropTranscriptionBreadcrumbs(CrashEvent event) {
    // An unset list stays unset. If every breadcrumb is dropped the list remains set but empty,
    // and the event still carries an empty array. The match covers the whole category, so
    // "transcription.start" would be kept.
    if (!event.breadcrumbs) return event;
    std::vector<Breadcrumb> kept;
    for (auto& crumb : *event.breadcrumbs)
        if (crumb.category != "transcription") kept.push_back(std::move(crumb));
    event.breadcrumbs = std::move(kept);
    return event;
}

void setCrashReportTags(CrashScope& scope, const std::string& version, const std::string& model) {
    // Setting a tag again replaces its value, so this can be called whenever the model changes.
    scope.setTag("app_version", version);
    scope.setTag("model", model);
}

void setCrashReportExtras(CrashScope& scope, const std::map<std::string, nlohmann::json>& extras) {
    for (const auto& [key, value] : extras) scope.setExtra(key, value);
}

void reportError(UserDefaults& defaults, CrashReporter& reporter, const std::string& description,
                 const std::map<std::string, nlohmann::json>& extras) {
    if (!defaults.boolValue("crashReportingEnabled")) return;
    // Capturing extras by reference works because captureError runs the callback before it
    // returns; a callback kept for later would refer to a map that may be gone.
    reporter.captureError(description, [&extras](CrashScope& scope) { setCrashReportExtras(scope, extras); });
}

void setupAnalytics(UserDefaults& defaults, Analytics& analytics, const AnalyticsConfig& config) {
    if (!defaults.boolValue("analyticsEnabled")) return;
    analytics.setup(config);
}

void setupAnalytics() {
    setupAnalytics(UserDefaults::standard(), Analytics::shared(),
                   AnalyticsConfig{build::kAnalyticsKey, build::kAnalyticsHost});
}

void trackTranscription(UserDefaults& defaults, Analytics& analytics, int wordCount, const std::string& model,
                        double audioDurationSeconds) {
    if (!defaults.boolValue("analyticsEnabled")) return;
    // The event carries the word count, duration and model name, not the transcribed text.
    analytics.capture("transcription_completed", {{"word_count", wordCount},
                                                  {"audio_duration_seconds", audioDurationSeconds},
                                                  {"model", model}});
}

void trackTranscription(int wordCount, const std::string& model, double audioDurationSeconds) {
    trackTranscription(UserDefaults::standard(), Analytics::shared(), wordCount, model, audioDurationSeconds);
}

}  // namespace vocalet
