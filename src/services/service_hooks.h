#pragma once
// How the application configures and switches its crash-report and analytics
// clients, and what it sends through them.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "services/analytics.h"
#include "services/crash_reporter.h"

namespace vocalet {

class UserDefaults;

// Writes true under "crashReportingEnabled" when the key is absent, then starts the
// crash client when the setting is true.
void startCrashReporting(UserDefaults& defaults, CrashReporter& reporter, const std::string& projectAddress);
void startCrashReporting();

// The before-send hook: drops breadcrumbs whose category is exactly "transcription".
CrashEvent dropTranscriptionBreadcrumbs(CrashEvent event);

void setCrashReportTags(CrashScope& scope, const std::string& version, const std::string& model);
void setCrashReportExtras(CrashScope& scope, const std::map<std::string, nlohmann::json>& extras);

// Hands an error to the crash client, with its extras, only when "crashReportingEnabled" is true.
void reportError(UserDefaults& defaults, CrashReporter& reporter, const std::string& description,
                 const std::map<std::string, nlohmann::json>& extras);

// Sets the analytics client up when "analyticsEnabled" is true.
void setupAnalytics(UserDefaults& defaults, Analytics& analytics, const AnalyticsConfig& config);
void setupAnalytics();

// Sends "transcription_completed" when "analyticsEnabled" is true.
void trackTranscription(UserDefaults& defaults, Analytics& analytics, int wordCount, const std::string& model,
                        double audioDurationSeconds);
void trackTranscription(int wordCount, const std::string& model, double audioDurationSeconds);

}  // namespace vocalet
