/*
 * Starts and stops the outside programs that tests rely on: single commands, long-running
 * children, an X server, an accessibility bus and a PulseAudio daemon. Everything goes through one
 * fork-and-exec helper that gives each child a process group of its own, so that a shell and what
 * it started can be signalled together. The sessions poll until their server answers, then point
 * an environment variable of the test process at it and put the old value back when they are
 * destroyed. Since that environment belongs to the whole process, sessions of one kind should be
 * destroyed in the reverse order of their start.
 */
#include "support/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace vocalet::testing {
namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the child's pid, or -1 when the fork fails. A program that cannot be executed is not
// reported here; it shows up later as exit code 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool quiet,
            int stdoutFd = -1, bool endsWithTheTest = false) {
    // Taken before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: a disposition the test process set (an ignored SIGPIPE) is not passed on.
    setpgid(0, 0);
    if (endsWithTheTest) {
        // Linux sends this signal when the thread that forked ends, not only when the whole
        // process does, so such children should be started from a thread that outlives their use.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);  // the test ended before the line above
    }
    // An ignored signal stays ignored across exec, unlike a handler, which exec resets by itself.
    signal(SIGPIPE, SIG_DFL);
    // putenv keeps the pointer it is given, so each entry needs a copy of its own; exec then takes
    // over the environment and drops the copies.
    for (const auto& e : extraEnv) putenv(strdup(e.c_str()));
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    // A given descriptor wins over quiet for standard output; quiet then silences only standard
    // error.
    if (stdoutFd >= 0) {
        dup2(stdoutFd, STDOUT_FILENO);
    } else if (quiet) {
        dup2(devnull, STDOUT_FILENO);
    }
    if (quiet) dup2(devnull, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit leaves out the exit handlers and the buffered output that the child copied from the
    // test process, which would otherwise run or be written twice.
    _exit(127);
}

void setEnv(const char* name, const std::string& value, std::string& previous, bool& hadPrevious) {
    const char* old = getenv(name);
    // A variable that was unset is told apart from one that was empty, so that restoreEnv can
    // remove the first and set the second.
    hadPrevious = old != nullptr;
    if (old) previous = old;
    setenv(name, value.c_str(), 1);
}

void restoreEnv(const char* name, const std::string& previous, bool hadPrevious) {
    if (hadPrevious) {
        setenv(name, previous.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           bool quiet, bool endsWithTheTest) {
    pid_ = spawn(argv, extraEnv, quiet, -1, endsWithTheTest);
}

// Asks the child to end, gives it 3 seconds, then kills it and collects its status so that no
// zombie stays behind.
ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || reaped_) return;
    kill(-pid_, SIGTERM);
    // The child makes its group itself after the fork, so right after a start the group may not
    // exist yet; the signal to the plain pid covers that moment.
    kill(pid_, SIGTERM);
    // wait also returns -1 for a child that died from a signal, as it usually does after SIGTERM.
    // Only reaped_ tells that apart from a timeout.
    if (wait(3.0) == -1 && !reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
        // Once the status is collected the system may give the pid to another process, so this
        // flag keeps later calls from waiting on it or signalling it.
        reaped_ = true;
        return false;
    }
    return true;
}

// Returns the exit code, or -1 on a timeout, a waitpid error or a death by signal. A child already
// collected gives its result at once, so the call can be repeated.
int ChildProcess::wait(double timeoutSeconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!reaped_) {
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            break;
        }
        if (r < 0) return -1;
        if (Clock::now() > deadline) return -1;
        sleepMs(10);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// Inside single quotes a shell takes everything literally except the quote itself, which is
// closed, escaped and opened again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::unique_ptr<ChildProcess> startWithEnvironment(const std::string& program, const std::vector<std::string>& environment,
                                                   const std::filesystem::path& log) {
    // exec makes the shell become env, and env becomes the program, so the ChildProcess pid is the
    // program's own. With -i nothing of the test's environment gets through except what is listed.
    std::string cmd = "exec env -i";
    for (const auto& e : environment) cmd += " " + shellQuote(e);
    cmd += " " + shellQuote(program) + " >/dev/null 2>" + shellQuote(log.string());
    return std::make_unique<ChildProcess>(std::vector<std::string>{"sh", "-c", cmd});
}

// Returns the exit code, or -1 when the command could not be started, ran out of time or died from
// a signal. Output is appended to what the string already holds.
int runCommand(const std::vector<std::string>& argv, std::string* output, double timeoutSeconds) {
    int pipeFds[2] = {-1, -1};
    if (output && pipe(pipeFds) != 0) return -1;
    // Without an output string the command is silent; with one, its standard output goes to the
    // pipe and its standard error stays visible in the test's log.
    pid_t pid = spawn(argv, {}, output == nullptr, output ? pipeFds[1] : -1);
    if (pid < 0) return -1;
    if (output) {
        // As long as the parent held this end open, the read below would never see the end of the
        // output.
        close(pipeFds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
        close(pipeFds[0]);
    }
    auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0) return -1;
        if (Clock::now() > deadline) {
            // The whole group is killed, so a program started by sh does not live on after its
            // shell.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        sleepMs(5);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool commandExists(const std::string& name) {
    // command -v is built into the shell, hence the detour through sh; it exits with 0 when the
    // name is found.
    return runCommand({"sh", "-c", "command -v " + name + " >/dev/null 2>&1"}) == 0;
}

// ---- Xvfb

std::unique_ptr<XvfbSession> XvfbSession::start(std::string& whyNot, bool withWindowManager, const std::string& screen) {
    if (!commandExists("Xvfb")) {
        whyNot = "Xvfb is not installed";
        return nullptr;
    }
    // Pick a display number whose socket is free; a few tries guard against races.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Gives numbers from 90 to 489 that depend on the process, so that test programs running
        // side by side tend to start at different ones. With pid 1000 the first try is 90 + 7000 %
        // 400 = 290 and the second 90 + 7013 % 400 = 303.
        int number = 90 + static_cast<int>((getpid() * 7 + attempt * 13) % 400);
        std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
        if (access(lock.c_str(), F_OK) == 0) continue;
        std::string display = ":" + std::to_string(number);
        auto session = std::unique_ptr<XvfbSession>(new XvfbSession());
        session->server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            std::vector<std::string>{}, true, true);
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        bool up = false;
        for (int i = 0; i < 300; ++i) {
            // A server that has already exited, for example because another one took the number
            // first, ends the wait early and the next number is tried.
            if (!session->server_->running()) break;
            // The socket file can be there before the server answers, so xdpyinfo has to connect
            // as well. The cheap file check comes first and spares starting a process at each
            // turn.
            if (access(socket.c_str(), F_OK) == 0 &&
                runCommand({"sh", "-c", "DISPLAY=" + display + " xdpyinfo >/dev/null 2>&1"}, nullptr, 5) == 0) {
                up = true;
                break;
            }
            sleepMs(20);
        }
        if (!up) continue;
        session->display_ = display;
        // Set for the test process itself, so X clients inside it and children started later find
        // this server.
        setEnv("DISPLAY", display, session->previousDisplay_, session->hadDisplay_);
        if (withWindowManager) {
            if (!commandExists("openbox")) {
                whyNot = "openbox is not installed";
                // Dropping the session here stops the server that is already running and restores
                // DISPLAY.
                return nullptr;
            }
            session->windowManager_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"openbox"}, std::vector<std::string>{"DISPLAY=" + display}, true, true);
            // Wait until the window manager has claimed the screen.
            for (int i = 0; i < 200; ++i) {
                std::string out;
                runCommand({"sh", "-c", "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK"}, &out, 5);
                // xprop prints this text only once the root window carries the property that names
                // the window manager's own window.
                if (out.find("window id") != std::string::npos) break;
                sleepMs(25);
            }
        }
        return session;
    }
    whyNot = "no X server could be started";
    return nullptr;
}

XvfbSession::~XvfbSession() {
    // The window manager is a client of the server and goes first; DISPLAY is restored once both
    // have ended.
    windowManager_.reset();
    server_.reset();
    restoreEnv("DISPLAY", previousDisplay_, hadDisplay_);
}

// ---- D-Bus + AT-SPI

std::unique_ptr<AccessibilityBus> AccessibilityBus::start(std::string& whyNot) {
    if (!commandExists("dbus-daemon")) {
        whyNot = "dbus-daemon is not installed";
        return nullptr;
    }
    const char* launcherPath = "/usr/libexec/at-spi-bus-launcher";
    if (access(launcherPath, X_OK) != 0) {
        whyNot = "at-spi2-core is not installed";
        return nullptr;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        whyNot = "pipe failed";
        return nullptr;
    }
    auto bus = std::unique_ptr<AccessibilityBus>(new AccessibilityBus());
    // The daemon writes its address to descriptor 1, which is the pipe here. It stays in the
    // foreground, so the pid is that of the daemon itself.
    pid_t pid = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, true, fds[1], true);
    // With this end closed, a daemon that dies before printing ends the read loop instead of
    // leaving it waiting. The loop stops at the newline because a healthy daemon may keep its end
    // open.
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(fds[0]);
    if (address.empty()) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        whyNot = "dbus-daemon did not start";
        return nullptr;
    }
    bus->address_ = address;
    setEnv("DBUS_SESSION_BUS_ADDRESS", address, bus->previous_, bus->hadPrevious_);
    bus->launcher_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{launcherPath, "--launch-immediately"},
        // Turning accessibility on must not write the machine user's desktop settings.
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address, "GSETTINGS_BACKEND=memory"}, true, true);
    sleepMs(300);
    // The daemon itself is killed through its pid at teardown.
    bus->daemonPid_ = pid;
    return bus;
}

AccessibilityBus::~AccessibilityBus() {
    // The launcher uses the bus, so it is ended before the daemon that carries it.
    launcher_.reset();
    if (daemonPid_ > 0) {
        kill(daemonPid_, SIGTERM);
        waitpid(daemonPid_, nullptr, 0);
    }
    restoreEnv("DBUS_SESSION_BUS_ADDRESS", previous_, hadPrevious_);
}

// ---- PulseAudio

std::unique_ptr<PulseSession> PulseSession::start(std::string& whyNot) {
    if (!commandExists("pulseaudio")) {
        whyNot = "pulseaudio is not installed";
        return nullptr;
    }
    auto session = std::unique_ptr<PulseSession>(new PulseSession());
    session->runtimeDir_ = std::make_unique<TempDir>();
    std::string dir = session->runtimeDir_->path().string();
    ::chmod(dir.c_str(), 0700);
    std::string socket = dir + "/pulse/native";
    // Runtime and home folders of its own keep this daemon apart from a sound server and settings
    // of the user running the tests.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PULSE_RUNTIME_PATH=" + dir + "/pulse"};
    // -n skips the default startup script, so only the modules named here are loaded. The source
    // vmic reads the monitor of the sink vsink, so whatever is played into vsink can be recorded
    // from vmic as if spoken into a microphone.
    session->daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
                                 "--use-pid-file=no", "--system=false",
                                 "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                 "--load=module-null-sink sink_name=vsink",
                                 "--load=module-remap-source source_name=vmic master=vsink.monitor"},
        env, true, true);
    for (int i = 0; i < 300; ++i) {
        if (!session->daemon_->running()) break;
        if (access(socket.c_str(), F_OK) == 0) {
            // pactl builds its arguments from server_, so the address has to be in place before
            // the probe below.
            session->server_ = "unix:" + socket;
            setEnv("PULSE_SERVER", session->server_, session->previous_, session->hadPrevious_);
            if (session->pactl({"info"}) == 0) return session;
        }
        sleepMs(20);
    }
    whyNot = "the PulseAudio daemon did not start";
    return nullptr;
}

PulseSession::~PulseSession() {
    // The daemon ends before its runtime folder is removed with the members. An empty server_
    // means that PULSE_SERVER was never changed, so there is nothing to restore.
    daemon_.reset();
    if (!server_.empty()) restoreEnv("PULSE_SERVER", previous_, hadPrevious_);
}

int PulseSession::pactl(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {"pactl", "--server=" + server_};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, output, 30);
}

bool PulseSession::play(const std::filesystem::path& wav, std::optional<int> latencyMs) {
    // Plays into the sink behind vmic, so a recorder on that source hears the file. The call
    // blocks until paplay exits, and only exit code 0 within 120 seconds counts as played.
    std::vector<std::string> argv = {"paplay", "--server=" + server_, "--device=vsink"};
    if (latencyMs) argv.push_back("--latency-msec=" + std::to_string(*latencyMs));
    argv.push_back(wav.string());
    return runCommand(argv, nullptr, 120) == 0;
}

}  // namespace vocalet::testing
