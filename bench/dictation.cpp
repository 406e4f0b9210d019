// Key release to text in the field, with the application delegate on a real
// desktop (Xvfb with openbox, an accessibility bus, PulseAudio with a microphone
// fed by its null sink) and a full-size 4-bit speech model with random weights
// whose joint network is set to answer a fixed text. A 10 s dictation is played in
// real time (7 s of speech, a 1.2 s pause so that one chunk is cut while speaking,
// 1.5 s of speech), the key is released 0.3 s after the audio ends, and the time
// until the paste_target field shows the text is measured. Printed beside it: the
// last chunk's transcription (from the model manager's log line), the text
// pipeline's passes on that text, everything else (the wait before the last chunk,
// the hops onto the main thread, the paste up to the target application's fetch of
// the clipboard, which does not wait for the shortcut's key-up), and, as a ratio, the whole 10 s
// transcribed in one call.
//
// A desktop is never idle, so the dictations alternate between an idle machine and
// one where another process keeps one core busy (a child of this program spinning
// at normal priority, free to run on any CPU, started before the key goes down and
// stopped when the text has arrived); each condition gets its own medians and the
// busy / idle ratio is printed. Last, the resident memory: with the model loaded,
// after the dictations, and after a switch to a second copy of the model.
//
//   dictation [--model FOLDER] [--runs N] [--cache-home DIR]   (5 runs of each condition unless told)
// Without --model a folder is made with make_tiny_model --dims v2 --bits 4. The model's
// laid-out weights are kept in a temporary cache folder of the run's own, or with
// --cache-home in DIR/Vocalet/packed as the application keeps them with XDG_CACHE_HOME=DIR
// (a later run with the same --model reads them there); the run says whether they came
// from the cache, and removes what it kept for the models it made.
#include <QApplication>
#include <QFileSystemWatcher>
#include <QTimer>
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "app/app_delegate.h"
#include "app/dictation_flow.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "history/recording_store.h"
#include "pipeline/model_manager.h"
#include "pipeline/pasteboard_manager.h"
#include "platform/login_item.h"
#include "runtime/packed_cache.h"
#include "runtime/parakeet_model.h"
#include "runtime/tensor.h"
#include "support/desktop_session.h"
#include "support/services.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "text/text_processor.h"
#include "ui/qt_main_queue.h"
#include "ui/system_services.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace fs = std::filesystem;
using namespace vocalet;
using testing::PasteTarget;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kText = "the meeting is at three thirty pm";

void pump() { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); }
void pumpFor(double seconds) { PasteTarget::waitUntil([] { return false; }, seconds, pump); }
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop until `done` holds, asleep between events as the application's own
// loop is: a hop onto the main thread wakes it at once, and so does the paste target's
// report (a watch on the folder its file is renamed into), so no hop waits. Looking every
// half millisecond instead would take a core from the transcription's threads at each look
// (about 15 ms more on a 2.7 s chunk on four cores) and PasteTarget::waitUntil's 10 ms naps
// would add up to 10 ms to every hop. A tick every 20 ms guards against a missed report.
bool runUntil(const std::function<bool()>& done, double seconds, const std::string& watchedFile) {
    QFileSystemWatcher watcher;
    watcher.addPath(QString::fromStdString(fs::path(watchedFile).parent_path().string()));
    QTimer tick;
    tick.start(20);
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return done();
}

// Log lines with the time they were written.
class TimedLog {
public:
    TimedLog() {
        previous_ = setLogSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(Clock::now(), line);
        });
    }
    ~TimedLog() { setLogSink(previous_); }
    std::vector<std::pair<Clock::time_point, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    LogSink previous_;
};

std::vector<float> speechOf(const std::string& text, double seconds) {
    auto one = testing::synthesizeSpeech(text);
    std::vector<float> out;
    while (!one.empty() && out.size() < size_t(seconds * 16000)) out.insert(out.end(), one.begin(), one.end());
    out.resize(size_t(seconds * 16000), 0.0f);
    return out;
}

// Another process that keeps one core busy while it lives: this program started
// again with --spin. Its share of a core is measured when it stops.
class BusyCore {
public:
    BusyCore() {
        char self[] = "/proc/self/exe", spin[] = "--spin";
        char* argv[] = {self, spin, nullptr};
        if (posix_spawn(&pid_, self, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        started_ = Clock::now();
    }
    ~BusyCore() { stop(); }
    // The fraction of one core the spinner had.
    double stop() {
        if (pid_ <= 0) return share_;
        ::kill(pid_, SIGKILL);
        int status = 0;
        struct rusage usage {};
        ::wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
        share_ = cpu / std::chrono::duration<double>(Clock::now() - started_).count();
        return share_;
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    Clock::time_point started_;
    double share_ = 0;
};

double processCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "dictation: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--spin") {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
    }
    std::string modelFolder, cacheHome;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--model") modelFolder = argv[i + 1];
        else if (key == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--cache-home") cacheHome = argv[i + 1];
    }
    // The run's folders, and the cache folder the model manager's loads use (set before
    // any thread starts: setenv beside a getenv elsewhere is undefined).
    testing::TempDir dir;
    // A relative folder is made absolute: the cache takes XDG_CACHE_HOME only when absolute.
    cacheHome = cacheHome.empty() ? (dir / "cache").string() : fs::absolute(cacheHome).string();
    setenv("XDG_CACHE_HOME", cacheHome.c_str(), 1);
    const fs::path cacheDirectory = *runtime::defaultCacheDirectory();
    TimedLog startLog;  // the launch's lines, for where the weights came from
    std::string whyNot;
    auto* desktop = testing::sharedDesktop(whyNot);
    if (!desktop) return fail(whyNot);
    if (!testing::speechToolsAvailable(whyNot)) return fail(whyNot);
    auto pulse = testing::PulseSession::start(whyNot);
    if (!pulse) return fail(whyNot);
    pulse->pactl({"set-default-source", "vmic"});

    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto queue = std::make_shared<QtMainQueue>();
    setMainQueue(queue);

    fs::path data = dir / "data";
    PathSet p = paths();
    p.home = dir / "home";
    p.appSupportDirectory = data;
    p.defaultsFile = dir / "defaults.json";
    p.runtimeDirectory = dir / "run";
    p.resourcesDirectory = fs::path(VOCALET_SOURCE_DIR) / "resources";
    overridePathsForTesting(p);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);

    fs::path model = data / "Models" / "bench";
    if (!modelFolder.empty()) {
        fs::create_directories(model.parent_path());
        fs::create_symlink(fs::absolute(modelFolder), model);
    } else {
        std::fprintf(stderr, "making the full-size 4-bit model folder...\n");
        if (testing::runCommand({VOCALET_MAKE_TINY_MODEL, "--dims", "v2", "--bits", "4", "--text", kText,
                                 model.string()},
                                nullptr, 600) != 0)
            return fail("make_tiny_model failed");
    }

    UserDefaults defaults(dir / "defaults.json");
    defaults.setBool("hasSeenOnboarding", true);
    AppServices services = makeSystemAppServices();
    services.queue = queue.get();
    services.defaults = &defaults;
    services.dataDirectory = data;
    services.crashProjectAddress = "";
    services.loginItem = std::make_shared<XdgLoginItem>(dir / "autostart", "/bin/true");
    auto delegate = AppDelegate::create(std::move(services));
    delegate->applicationDidFinishLaunching();
    if (!PasteTarget::waitUntil(
            [&] {
                return delegate->modelManager().isModelLoaded() && delegate->textProcessor() &&
                       delegate->hotkeyManager().isRunning();
            },
            300, pump))
        return fail("the application never became ready");
    auto* flow = static_cast<DictationFlow*>(delegate->dictation());
    // A write of the cache file ends before the dictations; then the last line says where
    // the weights came from (read, kept, or not kept).
    runtime::waitForKeptWeights();
    pumpFor(1.0);
    std::string weights;
    for (const auto& [when, line] : startLog.lines())
        for (const char* what : {"packed weights read from", "packed weights kept in", "packed weights cannot be kept",
                                 "weights laid out for this CPU are not kept"})
            if (line.find(what) != std::string::npos) weights = line;
    const double residentBeforeDictations = bench::memoryMb().first;

    // 7 s of speech, 1.2 s pause, 1.5 s of speech, 0.3 s before the release.
    std::vector<float> all = speechOf(kText, 7.0);
    all.resize(all.size() + size_t(1.2 * 16000), 0.0f);
    auto tail = speechOf("see you there", 1.5);
    all.insert(all.end(), tail.begin(), tail.end());
    fs::path wav = dir / "dictation.wav";
    testing::writeWav16(wav, all, 16000, 1);

    Display* display = XOpenDisplay(desktop->display->display().c_str());
    if (!display) return fail("no X display");
    auto key = [&](bool press) {
        XTestFakeKeyEvent(display, 108, press ? True : False, CurrentTime);
        XSync(display, False);
    };

    // The figures of one condition (idle or busy), one entry per dictation.
    struct Figures {
        std::vector<double> totals, lastChunks, lastLengths, beforeChunk, afterChunk, cpuCores, busyShare;
    };
    Figures idle, busy;
    std::string pasted;
    for (int run = 0; run < 2 * runs; ++run) {
        const bool loaded = run % 2 == 1;
        Figures& f = loaded ? busy : idle;
        PasteTarget target(VOCALET_PASTE_TARGET, "", 0);
        auto workspace = makeSystemWorkspace();
        if (!target.waitUntilFront(*workspace, "", pump)) return fail("the target window never became active");
        std::optional<BusyCore> spinner;
        if (loaded) {
            spinner.emplace();
            if (!spinner->running()) return fail("could not start the busy process");
        }
        pumpFor(0.5);
        TimedLog log;
        size_t entries = delegate->store().recordings.size();
        key(true);
        pumpFor(0.3);
        bool played = false;
        std::thread player([&] { played = pulse->play(wav); });
        PasteTarget::waitUntil([&] { return played; }, 60, pump);
        player.join();
        pumpFor(0.3);
        const double cpuAtRelease = processCpuSeconds();
        auto released = Clock::now();
        key(false);
        if (!runUntil([&] { return target.text() && !target.text()->empty(); }, 60, target.outputFile()))
            return fail("nothing was pasted");
        auto arrived = Clock::now();
        const double cpuAtText = processCpuSeconds();
        PasteTarget::waitUntil([&] { return delegate->store().recordings.size() > entries; }, 30, pump);
        if (spinner) f.busyShare.push_back(spinner->stop());
        pasted = *target.text();
        f.totals.push_back(ms(arrived - released));
        f.cpuCores.push_back((cpuAtText - cpuAtRelease) * 1000 / ms(arrived - released));
        // The last inference is the flushed tail: "Transcribed <s>s in <s>s — <n> words".
        std::regex line(R"(Transcribed ([0-9.]+)s in ([0-9.]+)s)");
        double length = 0, seconds = 0;
        Clock::time_point transcribed = released;
        for (const auto& [when, l] : log.lines()) {
            std::smatch m;
            if (std::regex_search(l, m, line)) {
                length = std::stod(m[1]);
                seconds = std::stod(m[2]);
                transcribed = when;
            }
        }
        f.lastLengths.push_back(length);
        f.lastChunks.push_back(seconds * 1000);
        // Release to the start of the last chunk's inference, and its end to the text.
        f.beforeChunk.push_back(ms(transcribed - released) - seconds * 1000);
        f.afterChunk.push_back(ms(arrived - transcribed));
        (void)flow;
        pumpFor(1.0);
    }
    // Resident memory once the dictations are over and the flow has cleared the cache.
    pumpFor(1.0);
    const double residentAfterDictations = bench::memoryMb().first;

    // The text pipeline's passes on the transcript, on their own.
    auto& processor = *delegate->textProcessor();
    std::string raw = kText + " " + kText;
    auto t0 = Clock::now();
    std::string cleaned = processor.process(raw, TranscriptionContext::prose);
    std::string text = processor.applyFormatting(processor.applyVocabulary(cleaned, TranscriptionContext::prose),
                                                 TranscriptionContext::prose);
    double pipelineMs = ms(Clock::now() - t0);

    // The same 10 s in one call.
    std::vector<float> recording(all.begin(), all.end());
    auto t1 = Clock::now();
    (void)delegate->modelManager().transcribe(recording);
    double oneCallMs = ms(Clock::now() - t1);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%s\n", bench::threadsLine().c_str());
    std::printf("weights: %s (%s)\n",
                weights.find("read from") != std::string::npos ? "read from the cache" : "laid out at the start",
                weights.empty() ? "no line about the cache" : weights.substr(0, weights.find_last_not_of('\n') + 1).c_str());
    std::printf("pasted: \"%s\"\n", pasted.c_str());
    auto report = [&](const char* condition, const Figures& f) {
        double total = median(f.totals);
        std::printf("%s: key release -> text in the field: %.1f ms (median of %d; target <= 150 ms)\n", condition,
                    total, runs);
        std::string each;
        for (double t : f.totals) each += fmt::format(" {:.1f}", t);
        std::printf("  each:%s ms; the process used %.2f cores on average meanwhile\n", each.c_str(),
                    median(f.cpuCores));
        if (!f.busyShare.empty())
            std::printf("  the busy process had %.0f %% of a core\n", 100 * median(f.busyShare));
        std::printf("  last chunk: %.1f s of audio transcribed in %.1f ms (the log line counts in 10 ms steps)\n",
                    median(f.lastLengths), median(f.lastChunks));
        std::printf("  text pipeline (cleanup, vocabulary, formatting): %.2f ms\n", pipelineMs);
        std::printf("  everything else: %.1f ms (the hops onto the main thread, the paste, the target fetching the clipboard)\n",
                    total - median(f.lastChunks) - pipelineMs);
        std::printf("    release -> last chunk starts: %.1f ms; last chunk ends -> text in the field: %.1f ms\n",
                    median(f.beforeChunk), median(f.afterChunk));
        return total;
    };
    double idleTotal = report("idle", idle);
    double busyTotal = report("one core busy with another process", busy);
    std::printf("busy / idle: %.2f (target <= 1.3)\n", busyTotal / idleTotal);
    std::printf("the whole 10 s in one call: %.1f ms; idle release-to-text / one call = %.3f\n", oneCallMs,
                idleTotal / oneCallMs);

    // A switch to a second copy of the model: the first one's memory should go back.
    const fs::path second = model.parent_path() / "bench-copy";
    fs::create_directories(second);
    for (const auto& entry : fs::directory_iterator(fs::canonical(model)))
        fs::create_symlink(entry.path(), second / entry.path().filename());
    try {
        delegate->modelManager().switchModelAsync("bench-copy").get();
    } catch (const std::exception& e) {
        return fail(std::string("the model switch failed: ") + e.what());
    }
    pumpFor(1.0);
    std::printf("resident: %.0f MB with the model loaded, before dictating; %.0f MB after the dictations; "
                "%.0f MB after a switch to a second copy of the model (%.0f MB of it in blocks kept for reuse)\n",
                residentBeforeDictations, residentAfterDictations, bench::memoryMb().first,
                runtime::detail::keptBlockBytes() / 1048576.0);
    delegate->applicationWillTerminate();
    XCloseDisplay(display);
    (void)text;
    // What the two loads kept for the models made here goes with them (a temporary
    // cache folder goes with the run's folder).
    runtime::waitForKeptWeights();
    if (modelFolder.empty())
        for (const fs::path& m : {model, second}) {
            std::error_code ec;
            fs::remove(runtime::packedCacheFileFor(cacheDirectory, m), ec);
        }
    return 0;
}
