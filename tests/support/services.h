#pragma once
// Desktop services started for a test: an X server (Xvfb) with an optional window
// manager, a session D-Bus with the accessibility bus, and a PulseAudio daemon
// with a virtual microphone. Each start() returns nullptr with a reason when the
// service cannot run here; the test then skips with that reason.
#include <sys/types.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vocalet::testing {

// A child process, stopped (SIGTERM, then SIGKILL) when this object goes away.
class ChildProcess {
public:
    // argv[0] is looked up on PATH. Extra environment entries are "NAME=value".
    // A server of the test's desktop (`endsWithTheTest`) also gets SIGTERM when the
    // thread that started it ends, so that a test process killed or halted by a
    // sanitizer leaves no server behind; start those from the test's own thread.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                 bool quiet = true, bool endsWithTheTest = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the process to end; returns its exit status, or -1 on timeout / signal.
    int wait(double timeoutSeconds);
    // The signal that ended the process; 0 while it runs or when it exited.
    int endingSignal() const { return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Runs a command to completion; returns its exit status (-1 when it could not run).
// Output goes to `output` when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr, double timeoutSeconds = 60);
bool commandExists(const std::string& name);

// `s` quoted for sh.
std::string shellQuote(const std::string& s);
// Starts `program` with only `environment` ("NAME=value" entries, through env -i),
// its standard output to /dev/null and its standard error to `log`.
std::unique_ptr<ChildProcess> startWithEnvironment(const std::string& program, const std::vector<std::string>& environment,
                                                   const std::filesystem::path& log);

// Xvfb on a free display; sets DISPLAY for this process while it lives.
class XvfbSession {
public:
    static std::unique_ptr<XvfbSession> start(std::string& whyNot, bool withWindowManager = false,
                                              const std::string& screen = "1280x720x24");
    ~XvfbSession();
    const std::string& display() const { return display_; }

private:
    XvfbSession() = default;
    std::string display_;
    std::string previousDisplay_;
    bool hadDisplay_ = false;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> windowManager_;
};

// A private session bus with the AT-SPI bus launcher; sets DBUS_SESSION_BUS_ADDRESS.
class AccessibilityBus {
public:
    static std::unique_ptr<AccessibilityBus> start(std::string& whyNot);
    ~AccessibilityBus();
    const std::string& address() const { return address_; }

private:
    AccessibilityBus() = default;
    std::string address_;
    std::string previous_;
    bool hadPrevious_ = false;
    pid_t daemonPid_ = -1;
    std::unique_ptr<ChildProcess> launcher_;
};

// A private PulseAudio daemon with a null sink "vsink" and a microphone "vmic"
// fed by that sink's monitor. Sets PULSE_SERVER for this process while it lives.
class PulseSession {
public:
    static std::unique_ptr<PulseSession> start(std::string& whyNot);
    ~PulseSession();
    const std::string& server() const { return server_; }
    // Plays a WAV file into vsink (paplay) and waits for it to finish. With
    // `latencyMs`, the stream asks for that latency: it starts at once and is played
    // out in small blocks, as a microphone delivers them (by default the server
    // waits for about 2 s of buffered data, the whole of a short file, and the null
    // sink may then render all of it in one block).
    bool play(const std::filesystem::path& wav, std::optional<int> latencyMs = std::nullopt);
    // Runs pactl with the given arguments against this daemon.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr);

private:
    PulseSession() = default;
    std::unique_ptr<TempDir> runtimeDir_;
    std::string server_;
    std::string previous_;
    bool hadPrevious_ = false;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace vocalet::testing
