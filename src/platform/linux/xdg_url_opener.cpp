#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/child_environment.h"
#include "platform/url_opener.h"

namespace vocalet {
namespace {

class XdgUrlOpener final : public UrlOpener {
public:
    bool open(const std::string& url) override {
        // Only addresses we build ourselves reach here, but an argument that looks like
        // an option would still be read as one by the opener.
        if (url.empty() || url.front() == '-') return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
        // We ignore SIGPIPE; the opener and the browser it starts get the default back.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // Without what this process set for itself alone.
        const std::vector<std::string> environment = childEnvironment();
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            logLine("UrlOpener", "xdg-open could not be started");
            return false;
        }
        // Reap the child in the background; its result is not ours to report.
        std::thread([pid] {
            int status = 0;
            waitpid(pid, &status, 0);
        }).detach();
        return true;
    }
};

}  // namespace

std::shared_ptr<UrlOpener> makeSystemUrlOpener() { return std::make_shared<XdgUrlOpener>(); }

}  // namespace vocalet
