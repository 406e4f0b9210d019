/*
 * Drives the crash reporter against a local HTTP server, from start-up through error events to a
 * real fatal signal. startCrashReporting() reads the setting and the address and decides whether
 * the reporter runs; captured errors are then posted to the store endpoint derived from that
 * address. A crash cannot be posted by the dying process, so it is written to a record in the
 * Crashes directory, and the next reporter started on that directory sends and removes it. The
 * signal test plays both sides, using a second run of this same program as the one that crashes.
 */
#include "services/crash_reporter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "services/service_hooks.h"
#include "base/user_defaults.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// Becomes the user part of the address and is looked for again in the X-Sentry-Auth header.
const char* kKey = "0123456789abcdef0123456789abcdef";

struct CrashFixture : ::testing::Test {
    testing::TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    testing::HttpServer server;
    std::string dsn;

    void SetUp() override {
        server.post("/api/42/store/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42";
    }
    // Reporters made here share the Crashes directory under dir, which is also where the crashing
    // child leaves its record.
    std::unique_ptr<CrashReporter> reporter() {
        return std::make_unique<CrashReporter>(makeHttpClient(), dir / "Crashes", "1.2.3", [] { return 1000.0; });
    }
};

// The filter matches the category exactly, case included, so "Transcription" stays while both
// "transcription" entries go.
TEST(DropTranscriptionBreadcrumbs, KeepsEveryOtherCategoryInOrder) {
    CrashEvent event;
    event.breadcrumbs = std::vector<Breadcrumb>{
        {"transcription", "the user said hello", "info", 1}, {"ui", "opened settings", "info", 2},
        {"Transcription", "capital T stays", "info", 3}, {"transcription", "again", "info", 4}};
    auto out = dropTranscriptionBreadcrumbs(event);
    ASSERT_TRUE(out.breadcrumbs.has_value());
    ASSERT_EQ(out.breadcrumbs->size(), 2u);
    EXPECT_EQ((*out.breadcrumbs)[0].category, "ui");
    EXPECT_EQ((*out.breadcrumbs)[1].category, "Transcription");

    // An absent list and an empty one are kept apart: an event without breadcrumbs stays without,
    // while one whose breadcrumbs are all dropped keeps an empty list.
    CrashEvent none;
    EXPECT_FALSE(dropTranscriptionBreadcrumbs(none).breadcrumbs.has_value());
    CrashEvent onlyTranscription;
    onlyTranscription.breadcrumbs = std::vector<Breadcrumb>{{"transcription", "x", "info", 1}};
    auto emptied = dropTranscriptionBreadcrumbs(onlyTranscription);
    ASSERT_TRUE(emptied.breadcrumbs.has_value());
    EXPECT_TRUE(emptied.breadcrumbs->empty());
}

TEST(CrashProjectAddress, ParsesTheStoreEndpoint) {
    auto e = CrashReporter::parseProjectAddress("https://abc123@o1.ingest.example.com/77", "9.9");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->url, "https://o1.ingest.example.com/api/77/store/");
    EXPECT_NE(e->authHeader.find("sentry_key=abc123"), std::string::npos);
    // What is refused, in order: an empty string, text that is no URL, an address without a key, a
    // scheme other than http or https, and a project that is not a number.
    for (const char* bad : {"", "not a url", "https://host/77", "ftp://k@host/1", "https://k@host/abc"})
        EXPECT_FALSE(CrashReporter::parseProjectAddress(bad, "1")) << bad;
}

TEST_F(CrashFixture, FreshInstallWritesTheSettingAndStartsTheClient) {
    auto r = reporter();
    // Without this precondition the test would not show that starting is what writes the setting.
    ASSERT_FALSE(defaults.hasKey("crashReportingEnabled"));
    startCrashReporting(defaults, *r, dsn);
    EXPECT_TRUE(defaults.hasKey("crashReportingEnabled"));
    EXPECT_TRUE(defaults.boolValue("crashReportingEnabled"));
    EXPECT_TRUE(r->isEnabled());
    auto options = r->options();
    EXPECT_FALSE(options.debug);
    EXPECT_TRUE(options.enableAutoSessionTracking);
    EXPECT_EQ(options.sessionTrackingIntervalMillis, 60000);
    r->close();
    EXPECT_FALSE(r->isEnabled());
}

TEST_F(CrashFixture, SettingOffStartsNothingAndReportsNothing) {
    defaults.setBool("crashReportingEnabled", false);
    auto r = reporter();
    startCrashReporting(defaults, *r, dsn);
    EXPECT_FALSE(r->isEnabled());
    reportError(defaults, *r, "Model failed to load", {{"stage", "model_load"}});
    // Goes to the reporter directly, past the setting check in reportError(); a reporter that was
    // not started must drop the event and still let the wait finish.
    r->captureError("direct").wait();
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(CrashFixture, EmptyAddressLeavesTheClientOff) {
    auto r = reporter();
    startCrashReporting(defaults, *r, "");
    EXPECT_FALSE(r->isEnabled());
}

TEST_F(CrashFixture, ErrorEventCarriesExtrasTagsAndFilteredBreadcrumbs) {
    auto r = reporter();
    startCrashReporting(defaults, *r, dsn);
    // Tags set through configureScope() stay on the reporter, while the callback given to
    // captureError() below changes the scope for that single event.
    r->configureScope([](CrashScope& scope) { setCrashReportTags(scope, "1.2.3", "parakeet-tdt-0.6b-v2-4bit"); });
    r->addBreadcrumb({"transcription", "secret words", "info", 0});
    r->addBreadcrumb({"model", "loaded", "info", 0});
    r->captureError("Download failed", [](CrashScope& s) { setCrashReportExtras(s, {{"stage", "model_download"}}); })
        .wait();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].header("X-Sentry-Auth").find(kKey), std::string::npos);
    auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["level"], "error");
    EXPECT_EQ(body["message"]["formatted"], "Download failed");
    EXPECT_EQ(body["extra"]["stage"], "model_download");
    EXPECT_EQ(body["tags"]["app_version"], "1.2.3");
    EXPECT_EQ(body["tags"]["model"], "parakeet-tdt-0.6b-v2-4bit");
    // Two breadcrumbs were added; the transcription one must be gone before the event leaves the
    // process.
    ASSERT_EQ(body["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(body["breadcrumbs"]["values"][0]["category"], "model");

    // The extras belonged to that event only.
    r->captureError("Second").wait();
    auto second = nlohmann::json::parse(server.requests().back().body);
    EXPECT_FALSE(second["extra"].contains("stage"));
}

// The child of FatalSignalIsRecordedAndSentAtNextStart: this test program started
// again with VOCALET_CRASH_CHILD_DIR set installs the handlers and crashes before
// any test runs.
struct CrashChild {
    CrashChild() {
        const char* dir = std::getenv("VOCALET_CRASH_CHILD_DIR");
        // In an ordinary test run the variable is unset and the global object below does nothing.
        if (!dir) return;
        // The release 7.7.7 differs from the fixture's 1.2.3, so the report can show which process
        // it came from.
        CrashReporter r(makeHttpClient(), std::filesystem::path(dir) / "Crashes", "7.7.7");
        CrashReporterOptions options;
        // Not the fixture's server, so a request the server sees must come from the parent.
        options.dsn = "http://k@127.0.0.1:1/1";
        r.start(options);
        raise(SIGSEGV);
        _exit(3);  // not reached: the default action ends the process
    }
} crashChild;

TEST_F(CrashFixture, FatalSignalIsRecordedAndSentAtNextStart) {
    // On Linux this link names the running executable, so the child is the same build as the test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    testing::ChildProcess child({self}, {"VOCALET_CRASH_CHILD_DIR=" + dir.path().string()});
    child.wait(30);
    size_t records = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "Crashes")) {
        ++records;
        EXPECT_EQ(testing::fileMode(e.path()), 0600u);
        // 11 is SIGSEGV on Linux, the signal the child raises.
        EXPECT_NE(testing::slurp(e.path()).find("signal=11"), std::string::npos);
    }
    ASSERT_EQ(records, 1u);

    auto r = reporter();
    startCrashReporting(defaults, *r, dsn);
    r->sendPendingCrashRecords().wait();  // the start's own send may still run; this one waits
    // Polls for at most 200 * 10 ms = 2 seconds until the record is gone.
    for (int i = 0; i < 200 && !std::filesystem::is_empty(dir / "Crashes"); ++i) usleep(10000);
    // At least one, not exactly one: the send begun by the start and the explicit one may both
    // post the record.
    ASSERT_GE(server.requests().size(), 1u);
    auto body = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(body["level"], "fatal");
    EXPECT_NE(std::string(body["message"]["formatted"]).find("SIGSEGV"), std::string::npos);
    // The release comes from the crashed process's record, not from the reporter that sends it.
    EXPECT_EQ(body["tags"]["release"], "7.7.7");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "Crashes"));
}

}  // namespace
}  // namespace vocalet
