/*
 * Drives Heartbeat against a loopback HTTP server with a fixed clock and a defaults file in a
 * temporary folder. Every outcome is then read from what the server logged, from the keys left in
 * the defaults, or from both. A table covers when a ping is due and which replies update the
 * stored time; the other tests cover the request body, the opt-out, the installation identifier, a
 * refused connection and the system description. Each test waits on what sendHeartbeatIfDue
 * returns before it looks, since the request may still be under way until then.
 */
#include "services/heartbeat.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/user_defaults.h"
#include "platform/http_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

constexpr double kNow = 1'800'000'000.0;
constexpr double kHour = 3600.0;

// The members depend on their order: defaults takes its path from dir, so dir has to be built
// first and removed last.
struct HeartbeatFixture : ::testing::Test {
    testing::TempDir dir;
    UserDefaults defaults{dir / "defaults.json"};
    testing::HttpServer server;
    int status = 200;

    void SetUp() override {
        // The handler reads status when a request arrives, not when it is installed, so a test can
        // still change the reply after SetUp has run.
        server.post("/heartbeat", [this](const httplib::Request&, httplib::Response& res) { res.status = status; });
    }
    // Each call makes a new Heartbeat over the same defaults, so a second one finds what the first
    // one stored, as after a restart of the program.
    Heartbeat heartbeat(double now = kNow) {
        return Heartbeat(defaults, makeHttpClient(), server.baseUrl(), [now] { return now; });
    }
};

struct DueCase {
    const char* name;
    double lastPingAgo;  // hours before now (negative: in the future); NAN: never sent
    int status;
    bool expectRequest;
    bool expectStored;
};

class HeartbeatDue : public HeartbeatFixture, public ::testing::WithParamInterface<DueCase> {};

TEST_P(HeartbeatDue, SendsAtMostOnceADayAndStoresOnlyAnAcceptedPing) {
    const DueCase& c = GetParam();
    status = c.status;
    bool never = std::isnan(c.lastPingAgo);
    // For 25 hours this gives 1'800'000'000 - 90'000 = 1'799'910'000. When nothing was ever sent,
    // no key is written and 0 stands for the missing time, which is what the Status500KeepsTime
    // row expects to read back.
    double before = never ? 0 : kNow - c.lastPingAgo * kHour;
    if (!never) defaults.setDouble(Heartbeat::kLastPingKey, before);

    heartbeat().sendHeartbeatIfDue(true).wait();

    EXPECT_EQ(server.requestCount("/heartbeat"), c.expectRequest ? 1u : 0u);
    double after = defaults.doubleValue(Heartbeat::kLastPingKey);
    if (c.expectStored) {
        EXPECT_DOUBLE_EQ(after, kNow);
    } else {
        EXPECT_DOUBLE_EQ(after, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeartbeatDue,
    ::testing::Values(DueCase{"FirstLaunch200", NAN, 200, true, true},
                      DueCase{"After23Hours", 23, 200, false, false},
                      DueCase{"After25Hours", 25, 200, true, true},
                      DueCase{"Status204KeepsTime", 25, 204, true, false},
                      DueCase{"Status500KeepsTime", NAN, 500, true, false},
                      // A clock set back before the last ping: negative difference, not due.
                      DueCase{"ClockSetBack", -2, 200, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeartbeatFixture, BodyCarriesTheInstallationAndTheRealArchitecture) {
    heartbeat().sendHeartbeatIfDue(true).wait();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(requests[0].body);
    ASSERT_EQ(body.size(), 4u);
    // The size is checked first because operator[] on a mutable JSON object adds a null entry for
    // a missing key; that null then fails is_string here.
    for (const char* key : {"install_id", "version", "os", "arch"}) ASSERT_TRUE(body[key].is_string()) << key;

    std::string id = body["install_id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, defaults.stringValue(Heartbeat::kInstallIdKey));
    // The length of 36 and this alphabet fit a UUID in its text form with upper-case digits;
    // lower-case ones would fail.
    for (char ch : id) EXPECT_TRUE(ch == '-' || std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'A' && ch <= 'F'));
    EXPECT_EQ(body["version"], "0.1.0-alpha");
    EXPECT_FALSE(std::string(body["os"]).empty());

    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    std::string machine = u.machine;
    // Linux reports 64-bit ARM as aarch64 while the body must say arm64; other machine names, such
    // as x86_64, go through unchanged.
    EXPECT_EQ(body["arch"], machine == "aarch64" ? "arm64" : machine);
}

TEST_F(HeartbeatFixture, AnalyticsOffSendsNothingAndCreatesNoIdentifier) {
    heartbeat().sendHeartbeatIfDue(false).wait();
    EXPECT_EQ(server.requestCount("/heartbeat"), 0u);
    EXPECT_FALSE(defaults.hasKey(Heartbeat::kInstallIdKey));
}

TEST_F(HeartbeatFixture, EmptyStoredIdentifierIsReplacedAndAStoredOneIsKept) {
    defaults.setString(Heartbeat::kInstallIdKey, "");
    heartbeat().sendHeartbeatIfDue(true).wait();
    std::string created = defaults.stringValue(Heartbeat::kInstallIdKey);
    EXPECT_EQ(created.size(), 36u);

    // 30 hours later the next ping is due again. At the same clock time the second call would send
    // nothing, and there would be no second body to compare.
    heartbeat(kNow + 30 * kHour).sendHeartbeatIfDue(true).wait();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(requests[1].body)["install_id"], created);
}

TEST_F(HeartbeatFixture, UnreachableServerIsSilent) {
    Heartbeat hb(defaults, makeHttpClient(), "http://127.0.0.1:1", [] { return kNow; });
    hb.sendHeartbeatIfDue(true).wait();
    // A failed connection must leave no time behind, so that the ping stays due for the next try.
    EXPECT_FALSE(defaults.hasKey(Heartbeat::kLastPingKey));
}

TEST(HeartbeatOs, ReadsPrettyNameOfOsRelease) {
    testing::TempDir dir;
    auto file = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    EXPECT_EQ(Heartbeat::osDescription(file.string()), "Debian GNU/Linux 12 (bookworm)");
    // A file that cannot be read must still give some description, not an empty one.
    EXPECT_FALSE(Heartbeat::osDescription((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace vocalet
