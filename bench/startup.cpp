// Start-up of the application executable on a real desktop (Xvfb with openbox, an
// accessibility bus, PulseAudio with a microphone), private XDG folders and a
// full-size 4-bit speech model with random weights: how long after exec the
// application logs "SileroVAD: loaded", "TextProcessor: loaded …", "ModelManager:
// loaded …" and "Model pre-warmed" (ready). One start is made first and not measured
// (it fills the page cache and the Config folder). Then, in this process, the delegate
// is started on the same folders to time the warm-up transcription and the first
// dictionary-word check on their own. The child gets private XDG folders, the
// OPENBLAS_* variables, VOCALET_CPU_LEVEL and the sanitizers' options of this process,
// nothing else of its environment.
//
//   startup [--model FOLDER] [--runs N] [--trace 1] [--cold 1]
// Without --model a folder is made with make_tiny_model --dims v2 --bits 4.
// --trace 1 prints every line of the last start with its time after exec.
// --cold 1 removes the weights the starts keep in the cache folder before each start,
// so that every start lays them out (a first start); by default only the unmeasured
// start does, and the application is ended only once it has kept them.
#include <QApplication>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "app/app_delegate.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "platform/login_item.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/temp_dir.h"
#include "ui/qt_main_queue.h"
#include "ui/system_services.h"

namespace fs = std::filesystem;
using namespace vocalet;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kMilestones = {"SileroVAD: loaded", "TextProcessor: loaded", "ModelManager: loaded",
                                              "Model pre-warmed"};

int fail(const std::string& why) {
    std::fprintf(stderr, "startup: %s\n", why.c_str());
    return 1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One start: the milliseconds after exec at which each milestone's line arrived;
// the child is ended with SIGTERM once it is ready (with `waitForKept`, once it has
// also kept the weights it laid out, which it does after it is ready). Empty on
// failure (`why` set).
std::map<std::string, double> timeOneStart(const std::vector<std::string>& environment, std::string& why,
                                           std::string& lastLog, bool waitForKept) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = "no pipe";
        return {};
    }
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string program = VOCALET_BINARY_DIR "/vocalet";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    const auto exec = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::map<std::string, double> at;
    std::string buffer;
    lastLog.clear();
    const auto deadline = exec + std::chrono::seconds(120);
    // A start that laid its weights out logs their write; one that read them does not.
    auto done = [&] {
        if (at.size() < kMilestones.size()) return false;
        return !waitForKept || lastLog.find("packed weights read from") != std::string::npos ||
               lastLog.find("packed weights kept in") != std::string::npos ||
               lastLog.find("packed weights cannot be kept") != std::string::npos ||
               lastLog.find("weights laid out for this CPU are not kept") != std::string::npos;
    };
    while (!done() && Clock::now() < deadline) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[4096];
        ssize_t n = read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        const double now = ms(Clock::now() - exec);
        buffer.append(chunk, size_t(n));
        size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%8.1f ms  ", now);
            lastLog += stamp + line + "\n";
            for (const auto& m : kMilestones)
                if (!at.count(m) && line.rfind(m, 0) == 0) at[m] = now;
        }
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    if (at.size() < kMilestones.size()) {
        why = "the application never became ready";
        return {};
    }
    return at;
}

}  // namespace

int main(int argc, char** argv) {
    std::string modelFolder;
    int runs = 5;
    bool trace = false, cold = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--model") modelFolder = argv[i + 1];
        else if (key == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--trace") trace = std::string(argv[i + 1]) == "1";
        else if (key == "--cold") cold = std::string(argv[i + 1]) == "1";
    }
    // The folders of the run, and the cache folder of the in-process start below (set
    // before any thread starts: setenv beside a getenv elsewhere is undefined).
    testing::TempDir dir;
    setenv("XDG_CACHE_HOME", (dir / "home" / ".cache").c_str(), 1);
    std::printf("%s; the started application sizes its pools from the same CPUs\n",
                vocalet::bench::threadsLine().c_str());
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) return fail(whyNot);
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) return fail(whyNot);
    pulse->pactl({"set-default-source", "vmic"});

    const fs::path data = dir / "data" / "Vocalet";
    // No first-run window, no autostart entry outside the temporary folders.
    if (std::string why = testing::prepareApplicationFolders(dir.path(), "bench", modelFolder,
                                                             VOCALET_MAKE_TINY_MODEL, "");
        !why.empty())
        return fail(why);

    std::vector<std::string> environment = testing::applicationEnvironment(*desktop, dir.path());
    environment.push_back("PULSE_SERVER=" + pulse->server());
    // VOCALET_CPU_LEVEL times an AVX2-only or a portable start here.
    testing::addInheritedSettings(environment);

    std::string why, log;
    if (timeOneStart(environment, why, log, true).empty()) return fail(why + "\n" + log);  // unmeasured
    std::map<std::string, std::vector<double>> times;
    for (int run = 0; run < runs; ++run) {
        if (cold) fs::remove_all(dir / "home" / ".cache" / "Vocalet" / "packed");
        auto at = timeOneStart(environment, why, log, !cold);
        if (at.empty()) return fail(why + "\n" + log);
        for (const auto& [m, t] : at) times[m].push_back(t);
    }
    if (trace) std::printf("the last start, line by line:\n%s", log.c_str());
    std::printf("exec -> line, median of %d %s starts (min .. max):\n", runs,
                cold ? "cold (weights laid out)" : "warm (weights read from the cache folder)");
    for (const auto& m : kMilestones) {
        const auto& v = times[m];
        std::printf("  %-24s %8.1f ms  (%.1f .. %.1f)\n", (m + ":").c_str(), median(v),
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    }
    std::printf("exec -> ready (\"Model pre-warmed\"): %.1f ms (target <= 1000 ms on 4 cores)\n",
                median(times["Model pre-warmed"]));
    std::printf("  every start, in order:");
    for (double t : times["Model pre-warmed"]) std::printf(" %.0f", t);
    std::printf(" ms\n");

    // In this process: the warm-up transcription and the first word-list check (the
    // model's laid-out weights kept in the temporary home, as the child's are).
    setenv("DISPLAY", desktop->display->display().c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto queue = std::make_shared<QtMainQueue>();
    setMainQueue(queue);
    PathSet p = paths();
    p.home = dir / "home";
    p.appSupportDirectory = data;
    p.defaultsFile = dir / "in-process-defaults.json";
    p.runtimeDirectory = dir / "run";
    p.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
    overridePathsForTesting(p);
    UserDefaults defaults(p.defaultsFile);
    defaults.setBool("hasSeenOnboarding", true);
    AppServices services = makeSystemAppServices();
    services.queue = queue.get();
    services.defaults = &defaults;
    services.dataDirectory = data;
    services.crashProjectAddress = "";
    services.loginItem = std::make_shared<XdgLoginItem>(dir / "autostart", "/bin/true");
    auto delegate = AppDelegate::create(std::move(services));
    const auto launched = Clock::now();
    delegate->applicationDidFinishLaunching();
    const double returnedMs = ms(Clock::now() - launched);
    auto& loader = delegate->modelLoader();
    if (!testing::PasteTarget::waitUntil([&] { return loader.warmUpSeconds() > 0; },
                                         120, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); }))
        return fail("the in-process delegate never warmed its model");
    const double readyMs = ms(Clock::now() - launched);
    std::printf("in process: applicationDidFinishLaunching returned after %.1f ms; ready after %.1f ms\n",
                returnedMs, readyMs);
    std::printf("  warm-up (1 s of silence, background pool): %.1f ms\n", delegate->modelLoader().warmUpSeconds() * 1000);
    std::printf("  first dictionary-word check (word list load, background pool): %.1f ms\n",
                delegate->modelLoader().wordListSeconds() * 1000);
    delegate->applicationWillTerminate();
    return 0;
}
