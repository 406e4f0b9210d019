/*
 * Checks version ordering, appcast parsing, the update check as a whole and concurrent reads of
 * the feed address. The update checks run against a loopback server, and their results come back
 * through a main queue that the test pumps by hand, so the callback runs at a known point on the
 * test's own thread. The parser tests and the check for the newest item share one appcast whose
 * items are deliberately out of order.
 */
#include "services/update_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/main_queue.h"
#include "platform/http_client.h"
#include "support/http_server.h"

namespace vocalet {
namespace {

// The expected value is the sign of a compared with b: 1 when a is newer, -1 when it is older, 0
// when they are equal.
struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(CompareVersions, OrdersReleasesAndPreReleases) {
    // The rows fix these rules: missing parts count as zero (1.0 equals 1.0.0), parts compare as
    // numbers (1.10 is above 1.9, 01 equals 1), a letter suffix sorts before the plain release
    // (1.2b1 is below 1.2), and an empty version equals 0.
    const VersionCase cases[] = {
        {"1.0.0", "1.0.0", 0},  {"1.0", "1.0.0", 0},     {"1.10", "1.9", 1},    {"2.0", "10.0", -1},
        {"1.2.1", "1.2", 1},    {"1.2b1", "1.2", -1},    {"1.2b2", "1.2b1", 1}, {"1.2-beta", "1.2", -1},
        {"1.2.1", "1.2b", 1},   {"0.1.0-alpha", "0.1.0", -1}, {"01.02", "1.2", 0}, {"", "0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a rule applied to one side
        // only.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

// The newest item stands in the middle, so taking the first or the last one would fail. The items
// also differ in form: 1.1.0 uses child elements, 1.3.0 carries its versions as enclosure
// attributes, and 1.2.0 has only the short version.
const char* kAppcast = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Vocalet</title>
    <item><title>Version 1.1.0</title><sparkle:version>110</sparkle:version>
      <sparkle:shortVersionString>1.1.0</sparkle:shortVersionString><link>https://example.com/1.1</link></item>
    <item><title>Version 1.3.0</title>
      <enclosure url="https://example.com/v.zip" sparkle:version="130" sparkle:shortVersionString="1.3.0"/></item>
    <item><title>Version 1.2.0</title><sparkle:shortVersionString>1.2.0</sparkle:shortVersionString></item>
  </channel>
</rss>)";

TEST(ParseAppcast, ReadsItemsFromElementsAndEnclosures) {
    auto items = parseAppcast(kAppcast);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].displayVersion(), "1.1.0");
    EXPECT_EQ(items[0].link, "https://example.com/1.1");
    EXPECT_EQ(items[1].version, "130");
    EXPECT_EQ(items[1].displayVersion(), "1.3.0");
    // A document cut off before its closing tags must throw rather than give an empty list.
    EXPECT_THROW(parseAppcast("<rss><channel>"), Error);
}

struct UpdateFixture : ::testing::Test {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previous;
    testing::HttpServer server;
    // The queue is global to the process, so the one in place before is kept and put back in
    // TearDown for the tests that follow.
    void SetUp() override { previous = setMainQueue(queue); }
    void TearDown() override { setMainQueue(previous); }

    // The order matters: the callback is set before the check starts, the wait lets the background
    // part finish, and only runPending delivers the result. If none arrives, the expectation fails
    // and a default result lets the caller go on without reading an empty optional.
    UpdateCheckResult check(UpdateManager& manager) {
        std::optional<UpdateCheckResult> got;
        manager.onCheckFinished = [&](const UpdateCheckResult& r) { got = r; };
        manager.checkForUpdates().wait();
        queue->runPending();
        EXPECT_TRUE(got.has_value());
        return got.value_or(UpdateCheckResult{});
    }
};

TEST_F(UpdateFixture, ReportsTheNewestItemWhenNewerThanThisBuild) {
    server.serve("/releases/appcast-stable.xml", kAppcast, 200, "application/xml");
    UpdateManager older(makeHttpClient(), server.baseUrl(), "1.2.0");
    auto r = check(older);
    EXPECT_TRUE(r.userInitiated);
    ASSERT_TRUE(r.available);
    EXPECT_EQ(r.available->displayVersion(), "1.3.0");
    EXPECT_FALSE(r.error);

    // An item of the same version as the running build is not an update.
    UpdateManager current(makeHttpClient(), server.baseUrl(), "1.3.0");
    EXPECT_FALSE(check(current).available);
}

TEST_F(UpdateFixture, ChannelPicksTheFeedAndFailuresAreReported) {
    UpdateManager latest(makeHttpClient(), server.baseUrl(), "1.0", UpdateChannel::latest);
    EXPECT_EQ(latest.feedURL(), server.baseUrl() + "/releases/appcast-latest.xml");
    auto r = check(latest);  // nothing served there: 404
    EXPECT_FALSE(r.available);
    ASSERT_TRUE(r.error);

    UpdateManager unconfigured(makeHttpClient(), "", "1.0");
    auto none = check(unconfigured);
    ASSERT_TRUE(none.error);
    // The one request logged is the 404 of the latest channel above.
    EXPECT_EQ(server.requests().size(), 1u);  // the unconfigured one sent nothing
}

TEST(UpdateFeedDelegate, ConcurrentReadsAlwaysGiveTheSameAddress) {
    UpdateFeedDelegate delegate("https://content.example/releases/appcast-stable.xml");
    std::vector<std::thread> threads;
    // One set per thread, all made before the threads start, so each thread writes only its own
    // element and the test needs no lock. A torn or changing address would show up as a second
    // entry in a set.
    std::vector<std::set<std::string>> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) seen[t].insert(delegate.feedURLString());
        });
    for (auto& th : threads) th.join();
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(*s.begin(), "https://content.example/releases/appcast-stable.xml");
    }
}

}  // namespace
}  // namespace vocalet
