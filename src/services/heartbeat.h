#pragma once
// The daily heartbeat: when analytics are on, tells the API server at most once a
// day that this installation is in use.
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace vocalet {

class HttpClient;
class UserDefaults;

class Heartbeat {
public:
    // `apiServer` is the API server's base address (a build setting; empty sends nothing).
    // `now` gives seconds since 1970.
    Heartbeat(UserDefaults& defaults, std::shared_ptr<HttpClient> http, std::string apiServer,
              std::function<double()> now = {});

    // Returns at once. The request, when one is due, runs on the background pool;
    // the returned future only lets tests wait for it.
    std::shared_future<void> sendHeartbeatIfDue(bool enabled);

    // The operating system as it describes itself for display (PRETTY_NAME of os-release).
    static std::string osDescription(const std::string& osReleasePath = "/etc/os-release");
    // The machine's architecture in the server's vocabulary ("x86_64", "arm64", ...).
    static std::string machineArchitecture();

    static constexpr const char* kInstallIdKey = "heartbeat_install_id";
    static constexpr const char* kLastPingKey = "heartbeat_last_ping";
    static constexpr const char* kVersion = "0.1.0-alpha";
    static constexpr double kInterval = 86400;

private:
    UserDefaults& defaults_;
    std::shared_ptr<HttpClient> http_;
    std::string apiServer_;
    std::function<double()> now_;
};

// A random UUID in its 36-character upper-case text form.
std::string makeUuidString();

}  // namespace vocalet
