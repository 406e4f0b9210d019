#pragma once
// The speech encoder beside its ONNX Runtime peer (bench/speech_runtime --peer): the same
// FastConformer written with PyTorch (bench/onnx_reference/make_encoder.py), exported to
// ONNX as float32, with its weight products in int8, and in the fully-int8 form (every
// MatMul and pointwise convolution in int8), timed by ONNX Runtime's CPU provider in node
// (bench/onnx_reference/run_encoder.mjs) on the same CPUs, interleaved with our encoder
// run by run.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cpu_count.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/parakeet_model.h"
#include "runtime/safetensors.h"

extern char** environ;

namespace vocalet::bench {

// A program started without a shell, its standard input and output on pipes (or its
// output on /dev/null); it inherits the CPU affinity of the benchmark.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool quiet = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]), ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (quiet) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::fflush(stdout);
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]), ::close(out[0]);
            pid_ = -1;
            throw std::runtime_error(argv[0] + " could not be started");
        }
        input_ = in[1];
        output_ = fdopen(out[0], "r");
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { wait(); }
    pid_t pid() const { return pid_; }

    // The next line of its output without the newline; none at its end.
    std::optional<std::string> readLine() {
        char* line = nullptr;
        size_t capacity = 0;
        ssize_t n = output_ ? getline(&line, &capacity, output_) : -1;
        std::optional<std::string> result;
        if (n >= 0) result = std::string(line, static_cast<size_t>(n) - (n > 0 && line[n - 1] == '\n'));
        std::free(line);
        return result;
    }
    bool writeLine(const std::string& text) {
        std::string line = text + "\n";
        return input_ >= 0 && ::write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // Closes its input and waits for it; its exit status (-1 if it did not exit normally).
    int wait() {
        if (input_ >= 0) ::close(input_), input_ = -1;
        if (output_) std::fclose(output_), output_ = nullptr;
        if (pid_ > 0) {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE* output_ = nullptr;
    int status_ = -1;
};

// Runs a program to its end; its exit status, -1 when it cannot start.
inline int runProgram(const std::vector<std::string>& argv, bool quiet) {
    try {
        ChildProcess child(argv, quiet);
        if (!quiet)
            while (auto line = child.readLine()) fmt::print("      {}\n", *line);
        return child.wait();
    } catch (const std::exception&) {
        return -1;
    }
}

// One ONNX Runtime session in a node process, timing one run per request.
class PeerSession {
public:
    // `precise`: ONNX Runtime's session.x64quantprecision=1 (run_encoder.mjs --precise).
    PeerSession(const std::filesystem::path& runner, const std::filesystem::path& model, int threads, int64_t frames,
                bool precise = false)
        : child_(arguments(runner, model, threads, frames, precise)) {
        auto line = child_.readLine();
        if (!line || !line->starts_with("ready "))
            throw std::runtime_error("the ONNX Runtime runner did not start (" + model.filename().string() + ")");
        settings_ = line->substr(6);
    }
    const std::string& settings() const { return settings_; }
    pid_t pid() const { return child_.pid(); }
    // Seconds of one run on `frames` mel frames.
    double run(int64_t frames) {
        if (!child_.writeLine("run " + std::to_string(frames))) throw std::runtime_error("the ONNX Runtime runner quit");
        auto line = child_.readLine();
        if (!line || !line->starts_with("time ")) throw std::runtime_error("the ONNX Runtime runner failed a run");
        return std::atof(line->c_str() + 5);
    }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& runner, const std::filesystem::path& model,
                                              int threads, int64_t frames, bool precise) {
        std::vector<std::string> argv{"node", runner.string(), "--serve", "--model", model.string(), "--threads",
                                      std::to_string(threads), "--spinning", "auto", "--frames", std::to_string(frames)};
        if (precise) argv.push_back("--precise");
        return argv;
    }
    ChildProcess child_;
    std::string settings_;
};

// The encoder's weight count in a model folder: every encoder tensor of config.json's
// sizes (quantized ones counted by their unpacked shape, their scales and offsets not).
inline uint64_t encoderParameters(const std::filesystem::path& folder, const runtime::ParakeetConfig& config) {
    auto file = runtime::SafetensorsFile::open(folder / "model.safetensors");
    uint64_t count = 0;
    for (const runtime::TensorInfo& t : file.tensors()) {
        if (!t.name.starts_with("encoder.")) continue;
        auto strip = [&](const char* suffix) {
            return t.name.ends_with(suffix) ? t.name.substr(0, t.name.size() - std::strlen(suffix)) : std::string();
        };
        std::string module = strip(".weight");
        if (!module.empty() && file.contains(module + ".scales")) {
            auto spec = config.quantizationFor(module);
            int bits = spec ? spec->bits : 32;
            count += static_cast<uint64_t>(t.shape.front()) * static_cast<uint64_t>(t.shape.back()) * 32 / bits;
            continue;
        }
        std::string owner = strip(".scales");
        if (owner.empty()) owner = strip(".biases");
        if (!owner.empty() && file.contains(owner + ".weight") && file.contains(owner + ".scales")) continue;
        count += t.elements();
    }
    return count;
}

// While it lives, the calling thread (and every process it starts) runs on one CPU
// alone: the first it may use. On a virtual machine the CPUs differ in speed, by a
// quarter here, and which is fast changes from minute to minute, so two one-thread
// runs left to the scheduler may well be timed on CPUs of different speed.
class OneCpu {
public:
    OneCpu() {
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &before_)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                if (sched_setaffinity(0, sizeof one, &one) == 0) cpu_ = c;
                break;
            }
    }
    ~OneCpu() {
        if (cpu_ >= 0) sched_setaffinity(0, sizeof before_, &before_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;
    int cpu() const { return cpu_; }  // -1 when the thread could not be moved

private:
    cpu_set_t before_;
    int cpu_ = -1;
};

struct PeerPaths {
    std::filesystem::path sourceDir, onnxDir;
    std::filesystem::path runner() const { return sourceDir / "bench/onnx_reference/run_encoder.mjs"; }
    std::filesystem::path script() const { return sourceDir / "bench/onnx_reference/make_encoder.py"; }
    std::filesystem::path fp32() const { return onnxDir / "encoder_fp32.onnx"; }
    std::filesystem::path int8() const { return onnxDir / "encoder_int8.onnx"; }
    std::filesystem::path int8Full() const { return onnxDir / "encoder_int8_full.onnx"; }
    std::filesystem::path info() const { return onnxDir / "encoder.json"; }
};

// How far one int8 form of the peer lands from its float32 graph on the check input, at
// ONNX Runtime's default int8 products and at session.x64quantprecision=1.
struct PeerForm {
    double plain = -1, precise = -1;  // relative Frobenius distance from ORT fp32; -1: not measured
    bool preciseChangesOutput = true;
    bool measured() const { return plain >= 0 && precise >= 0; }
};

struct PeerCheck {
    std::string missing;   // why the peer cannot run; empty when it can
    bool install = false;  // whether the reason is a package scripts/setup.sh --bench installs
    std::string line;      // the check's own report
    double limit = 0.1;    // the distance from fp32 an int8 form may have
    PeerForm int8, int8Full;
};

// Makes the peer ready: its graphs written (by PyTorch, when missing or older than the
// script) and checked at both of ONNX Runtime's int8 settings.
inline PeerCheck preparePeer(const PeerPaths& p) {
    namespace fs = std::filesystem;
    PeerCheck c;
    auto fail = [&](std::string why, bool install) {
        c.missing = std::move(why), c.install = install;
        return c;
    };
    std::error_code ec;
    if (!fs::exists(p.sourceDir / "bench/onnx_reference/node_modules/onnxruntime-node/package.json", ec))
        return fail("onnxruntime-node is not installed in bench/onnx_reference", true);
    if (runProgram({"node", "--version"}, true) != 0) return fail("node is not installed", true);
    bool current = fs::exists(p.info(), ec) && fs::exists(p.fp32(), ec) && fs::exists(p.int8(), ec) &&
                   fs::exists(p.int8Full(), ec) && fs::last_write_time(p.info(), ec) >= fs::last_write_time(p.script(), ec);
    if (!current) {
        if (runProgram({"/usr/bin/python3", "-c", "import torch, onnx"}, true) != 0)
            return fail("the ONNX graphs are missing and /usr/bin/python3 lacks torch or onnx", true);
        fmt::print("writing the ONNX Runtime reference with PyTorch into {} (a few minutes):\n", p.onnxDir.string());
        if (runProgram({"/usr/bin/python3", "-u", p.script().string(), "--out", p.onnxDir.string()}, false) != 0)
            return fail("bench/onnx_reference/make_encoder.py failed", false);
    }
    std::string result;
    int status = -1;
    try {
        ChildProcess check({"node", p.runner().string(), "--check", p.onnxDir.string()});
        while (auto line = check.readLine()) {
            if (line->starts_with("result ")) result = line->substr(7);
            else c.line += (c.line.empty() ? "" : "; ") + *line;
        }
        status = check.wait();
    } catch (const std::exception& e) {
        return fail(e.what(), false);
    }
    try {
        const nlohmann::json r = nlohmann::json::parse(result);
        c.limit = r.value("limit", 0.1);
        auto form = [&](const char* name, PeerForm& f) {
            if (!r["forms"].contains(name)) return;
            const nlohmann::json& j = r["forms"][name];
            f.plain = j.value("default", -1.0), f.precise = j.value("precise", -1.0);
            f.preciseChangesOutput = j.value("precise_changes_output", true);
        };
        form("int8", c.int8);
        form("int8_full", c.int8Full);
    } catch (const std::exception&) {
        if (status == 0) return fail("the ONNX graphs' check gave no result: " + c.line, false);
    }
    if (status != 0) return fail("the ONNX graphs failed their check: " + c.line, false);
    return c;
}

inline double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The CPU time a process has used so far, every thread of it: the user and system time
// /proc/PID/stat shows, read from the kernel's CPU clock of the process in nanoseconds
// (the file counts in clock ticks, as long as the 10 ms windows measured with it).
class ProcessCpuClock {
public:
    explicit ProcessCpuClock(pid_t pid) {
        if (clock_getcpuclockid(pid, &clock_) != 0) throw std::runtime_error("no CPU clock for a process");
    }
    double seconds() const {
        timespec t{};
        if (clock_gettime(clock_, &t) != 0) return 0.0;
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }

private:
    clockid_t clock_{};
};

// After a run, waits until every engine's process is idle: a 10 ms window in which all of
// them together used less than 0.5 ms of CPU (a spinning worker uses 10 ms a window). An
// engine whose workers keep spinning after a run returns would otherwise be timed with
// the next engine on the same cores. Gives up after `limit`.
struct Pause {
    double waited = 0;  // seconds until the idle window ended
    bool idle = false;
};
inline Pause waitUntilIdle(const std::vector<ProcessCpuClock>& processes,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    using Clock = std::chrono::steady_clock;
    constexpr auto window = std::chrono::milliseconds(10);
    constexpr double idleCpu = 0.5e-3;
    auto total = [&] {
        double s = 0;
        for (const ProcessCpuClock& p : processes) s += p.seconds();
        return s;
    };
    const auto start = Clock::now();
    Pause pause;
    double before = total();
    auto t = Clock::now();
    while (!pause.idle && t - start < limit) {
        std::this_thread::sleep_until(t + window);
        const double now = total();
        const auto end = Clock::now();
        // A window the scheduler stretched (a loaded machine) counts by its real length.
        const double length = std::chrono::duration<double>(end - t).count();
        pause.idle = now - before < idleCpu * length / 0.010;
        before = now, t = end;
    }
    pause.waited = std::chrono::duration<double>(t - start).count();
    return pause;
}

// Whether a CPU has 8-bit dot products (AVX-512 VNNI or AVX-VNNI): without them ONNX
// Runtime's default int8 products pair into 16-bit sums that saturate.
inline bool hasVnni(const runtime::CpuFeatures& cpu) { return cpu.avx512vnni || cpu.avxVnni; }

// At 3 s, 10 s and 60 s, with one thread and with every usable CPU: our encoder, ONNX
// Runtime float32 and ONNX Runtime int8 at both of its int8 settings (its default, and
// session.x64quantprecision=1, the exact products it offers where the default saturates),
// with `fullInt8` also the fully-int8 form of the graph at both; one run of each per round,
// `runs` rounds. Each engine runs alone: before every run, every engine's process is idle
// (waitUntilIdle), and the order turns by one each round, so that no engine always follows
// the same one. One table of medians, with ours over each int8 engine: the ratio of the
// medians and the median of the rounds' own ratios. The like-for-like peer is the int8
// setting of equal accuracy (within the check's limit of float32): the default where its
// products are exact, else session.x64quantprecision=1.
inline void comparePeer(const runtime::ParakeetModel& model, const std::filesystem::path& modelFolder,
                        const PeerPaths& paths, int runs,
                        const std::function<std::vector<float>(double, uint32_t)>& audio, bool fullInt8 = false) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    const std::string kernel = runtime::matmulKernelName(model.chosenKernel());
    const int cores = static_cast<int>(usableCpuCount());
    std::signal(SIGPIPE, SIG_IGN);  // a runner that dies shows as a failed read, not a killed benchmark
    auto load = [] {
        double l[3] = {0, 0, 0};
        return getloadavg(l, 3) == 3 ? fmt::format("{:.2f} {:.2f} {:.2f}", l[0], l[1], l[2]) : std::string("?");
    };
    const std::string loadBefore = load();

    const PeerCheck check = preparePeer(paths);
    uint64_t ours = 0;
    try {
        ours = encoderParameters(modelFolder, model.config());
    } catch (const std::exception&) {
    }
    // The engines: ours first, then the peer's (none when it cannot run).
    struct Engine {
        std::string name;
        std::filesystem::path graph;
        bool precise = false;
        double distance = -1;  // from ORT fp32 on the check input
        bool likeForLike = false;
        std::unique_ptr<PeerSession> session;
    };
    std::vector<Engine> engines(1);
    engines[0].name = fmt::format("ours, {}", kernel);
    const runtime::CpuFeatures& cpu = runtime::detectedCpuFeatures();
    if (!check.missing.empty()) {
        if (check.install)
            fmt::print("ONNX Runtime peer left out ({}): run scripts/setup.sh --bench for it; timing ours alone\n",
                       check.missing);
        else
            fmt::print("ONNX Runtime peer left out: {}; timing ours alone\n", check.missing);
    } else {
        uint64_t theirs = 0;
        try {
            std::ifstream in(paths.info());
            theirs = nlohmann::json::parse(in).value("parameters", uint64_t{0});
        } catch (const std::exception&) {
        }
        fmt::print("peer: the encoder written with PyTorch, {} parameters (ours {}); {}\n", theirs, ours, check.line);
        engines.push_back({"ORT fp32", paths.fp32(), false, 0.0, false, nullptr});
        auto addForm = [&](const char* name, const std::filesystem::path& graph, const PeerForm& form) {
            // Equal accuracy: the default where it is within the limit, else the exact setting.
            const bool plainAccurate = form.plain < check.limit;
            engines.push_back({fmt::format("ORT {} default", name), graph, false, form.plain, plainAccurate, nullptr});
            engines.push_back({fmt::format("ORT {} precise", name), graph, true, form.precise,
                               !plainAccurate && form.precise < check.limit, nullptr});
        };
        addForm("int8", paths.int8(), check.int8);
        if (fullInt8 && check.int8Full.measured()) addForm("int8-full", paths.int8Full(), check.int8Full);
        if (fullInt8 && !check.int8Full.measured()) fmt::print("the fully-int8 form was not checked; left out\n");
        const bool saturates = !(check.int8.plain < check.limit);
        if (!hasVnni(cpu))
            fmt::print("this CPU lacks VNNI: ONNX Runtime's default int8 products {} (int8 vs fp32 {:.2e}); the peer "
                       "runs at its accurate setting, session.x64quantprecision=1 ({:.2e}), with the default's times "
                       "beside it (the speed a user of that library sees)\n",
                       saturates ? "saturate" : "pair into 16-bit sums, here within the limit", check.int8.plain,
                       check.int8.precise);
        else if (saturates)
            fmt::print("ONNX Runtime's default int8 products land {:.2e} from fp32 (limit {:.2g}): the peer runs at "
                       "its accurate setting, session.x64quantprecision=1 ({:.2e}), with the default's times beside it\n",
                       check.int8.plain, check.limit, check.int8.precise);
        if (!(runtime::cpuFeatures() == cpu))
            fmt::print("ours is capped by VOCALET_CPU_LEVEL={} (VNNI {}); ONNX Runtime reads the CPU itself and runs "
                       "its kernels for this CPU (VNNI {}): these rows are no measurement against the peer on a CPU "
                       "of the capped level\n",
                       std::getenv("VOCALET_CPU_LEVEL") ? std::getenv("VOCALET_CPU_LEVEL") : "",
                       hasVnni(runtime::cpuFeatures()) ? "kept" : "hidden", hasVnni(cpu) ? "yes" : "no");
    }
    const size_t count = engines.size();

    struct Row {
        double length = 0;
        int threads = 0;
        std::vector<std::vector<double>> times, waits;  // per engine: its run times, and how long all took to go idle after
        std::vector<std::vector<double>> ratios;        // per engine: ours / it, round by round
        std::vector<double> busy;                       // the most CPU each engine's process used during another's run
        int pauses = 0, notIdle = 0;
    };
    std::vector<Row> rows;
    std::vector<std::string> settings;
    std::vector<int> threadCounts{1};
    if (cores > 1) threadCounts.push_back(cores);
    bool peer = count > 1;
    std::vector<ProcessCpuClock> clocks;
    auto dropPeer = [&](const std::exception& e) {
        fmt::print("ONNX Runtime peer failed ({}); timing ours alone\n", e.what());
        peer = false;
        for (size_t k = 1; k < count; ++k) engines[k].session.reset();
        clocks.resize(1, ProcessCpuClock(::getpid()));
    };
    for (int threads : threadCounts) {
        // One thread: ours and the peer's runners on the same CPU (the runners inherit it).
        std::optional<OneCpu> oneCpu;
        if (threads == 1) oneCpu.emplace();
        runtime::ComputePool pool(static_cast<unsigned>(threads));
        runtime::ScopedComputePool scope(pool);
        clocks.assign(1, ProcessCpuClock(::getpid()));
        const int64_t frames10 = model.features(audio(10.0, 10)).dim(0);
        if (peer) {
            try {
                const std::string where = oneCpu && oneCpu->cpu() >= 0
                                              ? fmt::format(" (every engine on CPU {})", oneCpu->cpu())
                                              : std::string();
                std::string text = fmt::format("{} thread{}{}:", threads, threads == 1 ? "" : "s", where);
                for (size_t k = 1; k < count; ++k) {
                    engines[k].session.reset();
                    engines[k].session = std::make_unique<PeerSession>(paths.runner(), engines[k].graph, threads,
                                                                       frames10, engines[k].precise);
                    clocks.emplace_back(engines[k].session->pid());
                    text += fmt::format("\n              {}: {}", engines[k].name, engines[k].session->settings());
                }
                settings.push_back(text);
            } catch (const std::exception& e) {
                dropPeer(e);
            }
        }
        for (double length : {3.0, 10.0, 60.0}) {
            runtime::Tensor mel = model.features(audio(length, static_cast<uint32_t>(length)));
            model.encode(mel);  // warm-up; the runners warm up at a length's first run
            if (peer) {
                try {
                    for (size_t k = 1; k < count; ++k) engines[k].session->run(mel.dim(0));
                } catch (const std::exception& e) {
                    dropPeer(e);
                }
            }
            Row row;
            row.length = length, row.threads = threads;
            row.times.resize(count), row.waits.resize(count), row.ratios.resize(count), row.busy.assign(count, 0.0);
            // One timed run of an engine; its time and the CPU the other engines used meanwhile.
            auto timeRun = [&](size_t engine) {
                std::vector<double> before(clocks.size());
                for (size_t p = 0; p < clocks.size(); ++p) before[p] = clocks[p].seconds();
                double t = 0;
                if (engine == 0) {
                    auto t0 = Clock::now();
                    model.encode(mel);
                    t = seconds(t0, Clock::now());
                } else {
                    t = engines[engine].session->run(mel.dim(0));
                }
                // While a runner works, this thread waits on its pipe and uses no CPU.
                for (size_t p = 0; p < clocks.size(); ++p)
                    if (p != engine) row.busy[p] = std::max(row.busy[p], clocks[p].seconds() - before[p]);
                return t;
            };
            // Whatever ran before (the warm-up, the last row) has gone idle before the first run.
            Pause first = waitUntilIdle(clocks);
            ++row.pauses, row.notIdle += !first.idle;
            for (int r = 0; r < runs; ++r) {
                const size_t timed = peer ? count : 1;
                std::vector<double> t(timed, 0.0);
                try {
                    for (size_t k = 0; k < timed; ++k) {
                        const size_t engine = (static_cast<size_t>(r) + k) % timed;
                        t[engine] = timeRun(engine);
                        Pause after = waitUntilIdle(clocks);
                        ++row.pauses, row.notIdle += !after.idle;
                        row.waits[engine].push_back(after.waited);
                    }
                } catch (const std::exception& e) {
                    dropPeer(e);
                    for (size_t e = 1; e < count; ++e) row.times[e].clear(), row.waits[e].clear(), row.ratios[e].clear();
                    continue;
                }
                for (size_t e = 0; e < timed; ++e) {
                    row.times[e].push_back(t[e]);
                    if (e > 0) row.ratios[e].push_back(t[0] / t[e]);
                }
            }
            rows.push_back(std::move(row));
        }
    }
    auto cell = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format("{:.3f} s ({:.3f}..{:.3f})", medianOf(v), *lo, *hi);
    };
    auto ratioCell = [](double ours, const std::vector<double>& theirs, const std::vector<double>& v) {
        if (v.empty() || theirs.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format("{:.2f}x, {:.2f}x ({:.2f}..{:.2f})", ours / medianOf(theirs), medianOf(v), *lo, *hi);
    };
    fmt::print("encoder only, medians of {} rounds (min..max); a round runs each engine once, alone, "
               "the order turning by one each round (CPUs usable {}):\n",
               runs, cores);
    // Ours, ORT fp32, then each int8 engine with ours over it beside it.
    std::string header = fmt::format("{:>6}  {:>7}", "length", "threads");
    for (size_t k = 0; k < count; ++k) {
        header += fmt::format("  {:>24}", engines[k].name + (engines[k].likeForLike ? " *" : ""));
        if (k >= 2) header += fmt::format("  {:>28}", "ours/it, per round");
    }
    fmt::print("{}\n", header);
    for (const Row& r : rows) {
        std::string line = fmt::format("{:>4.0f} s  {:>7}", r.length, r.threads);
        const double a = medianOf(r.times[0]);
        for (size_t k = 0; k < count; ++k) {
            line += fmt::format("  {:>24}", cell(r.times[k]));
            if (k >= 2) line += fmt::format("  {:>28}", ratioCell(a, r.times[k], r.ratios[k]));
        }
        fmt::print("{}\n", line);
    }
    if (count > 1) {
        std::string accuracy;
        for (size_t k = 2; k < count; ++k)
            accuracy += fmt::format("{}{} {:.2e}", accuracy.empty() ? "" : ", ", engines[k].name, engines[k].distance);
        fmt::print("ours/it: ours' median over its median, then the median (min..max) of each round's ours/it; "
                   "default: ONNX Runtime's int8 products as it runs them; precise: session.x64quantprecision=1; "
                   "* the like-for-like peer (its output within {:.2g} of fp32's); distance from ORT fp32 on the "
                   "check input: {}\n",
                   check.limit, accuracy);
    }
    // The idle check: how long each engine's processes took to go idle after its runs, and
    // whether every run started and ended with all of them idle.
    int pauses = 0, notIdle = 0;
    std::vector<double> busy(count, 0.0);
    std::vector<std::vector<double>> waits(count);
    for (const Row& r : rows) {
        pauses += r.pauses, notIdle += r.notIdle;
        for (size_t e = 0; e < count; ++e) {
            waits[e].insert(waits[e].end(), r.waits[e].begin(), r.waits[e].end());
            busy[e] = std::max(busy[e], r.busy[e]);
        }
    }
    std::string idleAfter, busyText;
    for (size_t e = 0; e < count; ++e) {
        const std::string name = e == 0 ? std::string("ours") : engines[e].name;
        idleAfter += fmt::format("{}{} {}", e ? ", " : "", name,
                                 waits[e].empty() ? std::string("-")
                                                  : fmt::format("{:.0f} ms (at most {:.0f})", 1e3 * medianOf(waits[e]),
                                                                1e3 * *std::max_element(waits[e].begin(), waits[e].end())));
        busyText += fmt::format("{}{} {:.1f} ms", e ? ", " : "", name, 1e3 * busy[e]);
    }
    fmt::print("idle check (every process below 0.5 ms of CPU per 10 ms window before and after each run): {}; "
               "idle after a run in: {}; CPU used during another engine's run, at most: {}\n",
               notIdle == 0 ? fmt::format("every engine idle before each of the {} runs", pauses - static_cast<int>(rows.size()))
                            : fmt::format("NOT idle within 2 s at {} of {} pauses: the table is suspect", notIdle, pauses),
               idleAfter, busyText);
    for (const std::string& s : settings) fmt::print("peer settings, {}\n", s);
    fmt::print("load average before {}, after {}\n", loadBefore, load());
}

}  // namespace vocalet::bench
