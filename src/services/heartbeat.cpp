/*
 * Posts a small JSON ping with an installation id, version, system and architecture, at most once
 * per interval. sendHeartbeatIfDue decides on the calling thread from the last successful ping
 * kept in the user defaults, then leaves the request to the background pool. Only a 200 answer
 * moves that time forward, so a failed ping stays due. The installation id is made once and reused
 * from the defaults.
 */
#include "services/heartbeat.h"

#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/background_pool.h"
#include "base/user_defaults.h"
#include "platform/crypto.h"
#include "platform/http_client.h"

namespace vocalet {

// Sixteen random bytes become 32 hex digits with hyphens before bytes 4, 6, 8 and 10, which gives
// the 8-4-4-4-12 grouping.
std::string makeUuidString() {
    std::string b = crypto::randomBytes(16);
    // Keeps the low four bits and forces the high ones to 4: 0xAB becomes 0x4B. The next line
    // likewise fixes the top two bits of byte 8, so 0xFF becomes 0xBF.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        unsigned char c = static_cast<unsigned char>(b[i]);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

Heartbeat::Heartbeat(UserDefaults& defaults, std::shared_ptr<HttpClient> http, std::string apiServer,
                     std::function<double()> now)
    : defaults_(defaults), http_(std::move(http)), apiServer_(std::move(apiServer)), now_(std::move(now)) {
    if (!now_) {
        now_ = [] {
            using namespace std::chrono;
            return duration<double>(system_clock::now().time_since_epoch()).count();
        };
    }
}

std::string Heartbeat::osDescription(const std::string& osReleasePath) {
    std::ifstream in(osReleasePath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=". Quotes are stripped only as a matching pair, and the
        // size test keeps a lone quote from counting as both ends.
        std::string v = line.substr(12);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    // Reached when the file is missing or has no such line; the kernel's name and release stand
    // in.
    utsname u{};
    if (uname(&u) == 0) return std::string(u.sysname) + " " + u.release;
    return "Linux";
}

std::string Heartbeat::machineArchitecture() {
    utsname u{};
    if (uname(&u) != 0) return "unknown";
    std::string m = u.machine;
    // Linux reports "aarch64" where the server expects "arm64"; other names pass unchanged.
    if (m == "aarch64") return "arm64";
    return m;
}

std::shared_future<void> Heartbeat::sendHeartbeatIfDue(bool enabled) {
    std::promise<void> nothing;
    nothing.set_value();
    std::shared_future<void> done = nothing.get_future().share();
    if (!enabled) return done;

    double last = defaults_.doubleValue(kLastPingKey);
    // A clock set back gives a negative difference, which also counts as not due.
    if (last > 0 && now_() - last < kInterval) return done;

    std::string installId = defaults_.stringValue(kInstallIdKey);
    if (installId.empty()) {
        installId = makeUuidString();
        // Stored before the request goes out, so a failed ping and its retry carry the same id.
        defaults_.setString(kInstallIdKey, installId);
    }
    nlohmann::json body = {{"install_id", installId},
                           {"version", kVersion},
                           {"os", osDescription()},
                           {"arch", machineArchitecture()}};

    HttpRequest request;
    request.method = "POST";
    request.url = apiServer_ + "/heartbeat";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeoutSeconds = 10;
    request.totalTimeoutSeconds = 10;
    try {
        // dump throws on text that is not valid UTF-8, which the system description read from a
        // file could contain.
        request.body = body.dump();
    } catch (const std::exception&) {
        return done;  // not serialisable: nothing is sent
    }
    if (!isValidHttpUrl(request.url)) return done;

    auto http = http_;
    auto now = now_;
    // A plain pointer, so the defaults must outlive the queued job; the HTTP client is shared and
    // the clock copied.
    UserDefaults* defaults = &defaults_;
    return BackgroundPool::shared()
        .run([http, request, now, defaults] {
            try {
                HttpResponse response = http->send(request);
                // The time is taken after the answer, so the next interval counts from the success
                // and not from the attempt.
                if (response.status == 200) defaults->setDouble(kLastPingKey, now());
            } catch (const std::exception&) {
                // Silent: the next launch tries again.
            }
        })
        .share();
}

}  // namespace vocalet
