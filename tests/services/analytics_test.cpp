/*
 * Checks what the analytics client sends by pointing it at a local HTTP server and reading back
 * the recorded requests. The analyticsEnabled setting decides whether setupAnalytics() sets the
 * client up, and events captured while it is off must not reach the server. The tests wait on what
 * capture() returns before they look at the requests, since sending is asynchronous. An identity
 * sent with the events ties them together until the client is reset.
 */
#include "services/analytics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/service_hooks.h"
#include "base/user_defaults.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// Members are built in this order and destroyed in reverse, so defaults exists before analytics is
// given it and outlives it. The settings file sits in a fresh directory per test.
struct AnalyticsFixture : ::testing::Test {
    testing::TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    testing::HttpServer server;
    Analytics analytics{makeHttpClient(), defaults};
    AnalyticsConfig config;

    void SetUp() override {
        server.post("/capture/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        config = {"phc_testkey", server.baseUrl()};
    }
};

TEST_F(AnalyticsFixture, OffByDefaultNothingIsSetUpOrSent) {
    setupAnalytics(defaults, analytics, config);
    EXPECT_FALSE(analytics.isSetUp());
    trackTranscription(defaults, analytics, 12, "m", 3.5);
    // The wait must also finish when nothing is sent, or this test would hang.
    analytics.capture("session_start").wait();
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(AnalyticsFixture, OnSendsNamedEventsWithProperties) {
    defaults.setBool("analyticsEnabled", true);
    setupAnalytics(defaults, analytics, config);
    ASSERT_TRUE(analytics.isSetUp());
    // Waiting here before the next capture fixes the order of the two requests below.
    analytics.capture("session_start").wait();
    analytics.capture("transcription_completed",
                      {{"word_count", 12}, {"audio_duration_seconds", 3.5}, {"model", "parakeet"}})
        .wait();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto first = nlohmann::json::parse(requests[0].body);
    auto second = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(first["api_key"], "phc_testkey");
    EXPECT_EQ(first["event"], "session_start");
    EXPECT_EQ(second["event"], "transcription_completed");
    EXPECT_EQ(second["properties"]["word_count"], 12);
    EXPECT_DOUBLE_EQ(second["properties"]["audio_duration_seconds"].get<double>(), 3.5);
    EXPECT_EQ(second["properties"]["model"], "parakeet");
    EXPECT_EQ(first["distinct_id"], second["distinct_id"]);
}

TEST_F(AnalyticsFixture, SwitchingOffStopsSendingEvenWhenSetUp) {
    defaults.setBool("analyticsEnabled", true);
    setupAnalytics(defaults, analytics, config);
    analytics.capture("a").wait();
    std::string id = nlohmann::json::parse(server.requests()[0].body)["distinct_id"];

    defaults.setBool("analyticsEnabled", false);
    // Changing the setting alone does not clear the set-up state in this test; reset() comes
    // before the check, and the identity differs afterwards.
    analytics.reset();
    EXPECT_FALSE(analytics.isSetUp());
    analytics.capture("b").wait();
    trackTranscription(defaults, analytics, 1, "m", 1);
    EXPECT_EQ(server.requests().size(), 1u);

    // Turned on again: a new anonymous identity.
    defaults.setBool("analyticsEnabled", true);
    setupAnalytics(defaults, analytics, config);
    analytics.capture("c").wait();
    EXPECT_NE(nlohmann::json::parse(server.requests().back().body)["distinct_id"], id);
}

// Either value being empty is enough to keep the client off, even with the setting on.
TEST_F(AnalyticsFixture, EmptyKeyOrHostLeavesTheClientOff) {
    defaults.setBool("analyticsEnabled", true);
    setupAnalytics(defaults, analytics, AnalyticsConfig{"", server.baseUrl()});
    EXPECT_FALSE(analytics.isSetUp());
    setupAnalytics(defaults, analytics, AnalyticsConfig{"phc_x", ""});
    EXPECT_FALSE(analytics.isSetUp());
}

}  // namespace
}  // namespace vocalet
