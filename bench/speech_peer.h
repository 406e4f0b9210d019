#pragma once
// The speech encoder beside its ONNX Runtime peer (bench/speech_runtime --peer): the same
// FastConformer written with PyTorch (bench/onnx_reference/make_encoder.py), exported to
// ONNX as float32 and with its weight products in int8, timed by ONNX Runtime's CPU
// provider in node (bench/onnx_reference/run_encoder.mjs) on the same CPUs, interleaved
// with our encoder run by run.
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
    PeerSession(const std::filesystem::path& runner, const std::filesystem::path& model, int threads, int64_t frames)
        : child_({"node", runner.string(), "--serve", "--model", model.string(), "--threads", std::to_string(threads),
                  "--spinning", "auto", "--frames", std::to_string(frames)}) {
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
    std::filesystem::path info() const { return onnxDir / "encoder.json"; }
};

// Makes the peer ready: its graphs written (by PyTorch, when missing or older than the
// script) and checked. Empty on success, else what is missing.
inline std::string preparePeer(const PeerPaths& p, std::string& checkLine) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(p.sourceDir / "bench/onnx_reference/node_modules/onnxruntime-node/package.json", ec))
        return "onnxruntime-node is not installed in bench/onnx_reference";
    if (runProgram({"node", "--version"}, true) != 0) return "node is not installed";
    bool current = fs::exists(p.info(), ec) && fs::exists(p.fp32(), ec) && fs::exists(p.int8(), ec) &&
                   fs::last_write_time(p.info(), ec) >= fs::last_write_time(p.script(), ec);
    if (!current) {
        if (runProgram({"/usr/bin/python3", "-c", "import torch, onnx"}, true) != 0)
            return "the ONNX graphs are missing and /usr/bin/python3 lacks torch or onnx";
        fmt::print("writing the ONNX Runtime reference with PyTorch into {} (a few minutes):\n", p.onnxDir.string());
        if (runProgram({"/usr/bin/python3", "-u", p.script().string(), "--out", p.onnxDir.string()}, false) != 0)
            return "bench/onnx_reference/make_encoder.py failed";
    }
    try {
        ChildProcess check({"node", p.runner().string(), "--check", p.onnxDir.string()});
        while (auto line = check.readLine()) checkLine += (checkLine.empty() ? "" : "; ") + *line;
        if (check.wait() != 0) return "the ONNX graphs failed their check: " + checkLine;
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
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

// At 10 s and 60 s, with one thread and with every usable CPU: our encoder, ONNX Runtime
// float32 and ONNX Runtime int8, one run of each per round, `runs` rounds. Each engine runs
// alone: before every run, all three processes are idle (waitUntilIdle), and the order
// turns by one each round, so that no engine always follows the same one. One table of
// medians, with the median of the rounds' own ratios beside the ratio of the medians.
inline void comparePeer(const runtime::ParakeetModel& model, const std::filesystem::path& modelFolder,
                        const PeerPaths& paths, int runs,
                        const std::function<std::vector<float>(double, uint32_t)>& audio) {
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

    std::string checkLine;
    std::string missing = preparePeer(paths, checkLine);
    uint64_t ours = 0;
    try {
        ours = encoderParameters(modelFolder, model.config());
    } catch (const std::exception&) {
    }
    if (!missing.empty()) {
        fmt::print("ONNX Runtime peer left out ({}): run scripts/setup.sh --bench for it; timing ours alone\n", missing);
    } else {
        uint64_t theirs = 0;
        try {
            std::ifstream in(paths.info());
            theirs = nlohmann::json::parse(in).value("parameters", uint64_t{0});
        } catch (const std::exception&) {
        }
        fmt::print("peer: the encoder written with PyTorch, {} parameters (ours {}); {}\n", theirs, ours, checkLine);
    }

    enum { Ours, Fp32, Int8, Engines };
    struct Row {
        double length = 0;
        int threads = 0;
        std::vector<double> times[Engines];
        std::vector<double> ratios;  // ours / int8, round by round
        std::vector<double> waits[Engines];  // how long each engine's processes took to go idle after its run
        int pauses = 0, notIdle = 0;
        double busy[Engines] = {0, 0, 0};  // the most CPU each engine's process used during another's run
    };
    std::vector<Row> rows;
    std::vector<std::string> settings;
    std::vector<int> threadCounts{1};
    if (cores > 1) threadCounts.push_back(cores);
    bool peer = missing.empty();
    for (int threads : threadCounts) {
        // One thread: ours and the peer's runner on the same CPU (the runner inherits it).
        std::optional<OneCpu> oneCpu;
        if (threads == 1) oneCpu.emplace();
        runtime::ComputePool pool(static_cast<unsigned>(threads));
        runtime::ScopedComputePool scope(pool);
        std::unique_ptr<PeerSession> fp32, int8;
        std::vector<ProcessCpuClock> clocks{ProcessCpuClock(::getpid())};
        const int64_t frames10 = model.features(audio(10.0, 10)).dim(0);
        if (peer) {
            try {
                fp32 = std::make_unique<PeerSession>(paths.runner(), paths.fp32(), threads, frames10);
                int8 = std::make_unique<PeerSession>(paths.runner(), paths.int8(), threads, frames10);
                clocks.emplace_back(fp32->pid());
                clocks.emplace_back(int8->pid());
                const std::string where = oneCpu && oneCpu->cpu() >= 0
                                              ? fmt::format(" (both engines on CPU {})", oneCpu->cpu())
                                              : std::string();
                settings.push_back(fmt::format("{} thread{}{}: fp32 {}\n              int8 {}", threads,
                                               threads == 1 ? "" : "s", where, fp32->settings(), int8->settings()));
            } catch (const std::exception& e) {
                fmt::print("ONNX Runtime peer failed ({}); timing ours alone\n", e.what());
                peer = false, fp32.reset(), int8.reset(), clocks.erase(clocks.begin() + 1, clocks.end());
            }
        }
        for (double length : {10.0, 60.0}) {
            runtime::Tensor mel = model.features(audio(length, static_cast<uint32_t>(length)));
            model.encode(mel);  // warm-up; the runners warm up at a length's first run
            if (peer) {
                try {
                    fp32->run(mel.dim(0)), int8->run(mel.dim(0));
                } catch (const std::exception& e) {
                    fmt::print("ONNX Runtime peer failed ({}); timing ours alone\n", e.what());
                    peer = false, fp32.reset(), int8.reset(), clocks.erase(clocks.begin() + 1, clocks.end());
                }
            }
            Row row;
            row.length = length, row.threads = threads;
            // One timed run of an engine; its time and the CPU the other engines used meanwhile.
            auto timeRun = [&](int engine) {
                double before[Engines] = {0, 0, 0};
                for (size_t p = 0; p < clocks.size(); ++p) before[p] = clocks[p].seconds();
                double t = 0;
                if (engine == Ours) {
                    auto t0 = Clock::now();
                    model.encode(mel);
                    t = seconds(t0, Clock::now());
                } else {
                    t = (engine == Fp32 ? *fp32 : *int8).run(mel.dim(0));
                }
                // While a runner works, this thread waits on its pipe and uses no CPU.
                for (size_t p = 0; p < clocks.size(); ++p)
                    if (p != static_cast<size_t>(engine))
                        row.busy[p] = std::max(row.busy[p], clocks[p].seconds() - before[p]);
                return t;
            };
            // Whatever ran before (the warm-up, the last row) has gone idle before the first run.
            Pause first = waitUntilIdle(clocks);
            ++row.pauses, row.notIdle += !first.idle;
            for (int r = 0; r < runs; ++r) {
                const int engines = peer ? Engines : 1;
                double t[Engines] = {0, 0, 0};
                try {
                    for (int k = 0; k < engines; ++k) {
                        const int engine = (r + k) % engines;
                        t[engine] = timeRun(engine);
                        Pause after = waitUntilIdle(clocks);
                        ++row.pauses, row.notIdle += !after.idle;
                        row.waits[engine].push_back(after.waited);
                    }
                } catch (const std::exception& e) {
                    fmt::print("ONNX Runtime peer failed ({}); timing ours alone\n", e.what());
                    peer = false, fp32.reset(), int8.reset(), clocks.erase(clocks.begin() + 1, clocks.end());
                    for (int e = Fp32; e < Engines; ++e) row.times[e].clear(), row.waits[e].clear();
                    row.ratios.clear();
                    continue;
                }
                for (int e = 0; e < engines; ++e) row.times[e].push_back(t[e]);
                if (peer) row.ratios.push_back(t[Ours] / t[Int8]);
            }
            rows.push_back(std::move(row));
        }
    }
    auto cell = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format("{:.3f} s ({:.3f}..{:.3f})", medianOf(v), *lo, *hi);
    };
    auto ratioCell = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format("{:.2f}x ({:.2f}..{:.2f})", medianOf(v), *lo, *hi);
    };
    fmt::print("encoder only, medians of {} rounds (min..max); a round runs each engine once, alone, "
               "the order turning by one each round (CPUs usable {}):\n",
               runs, cores);
    const std::string oursHeader = fmt::format("ours, {}", kernel);
    const size_t w = std::max<size_t>(24, oursHeader.size());
    fmt::print("{:>6}  {:>7}  {:>{}}  {:>24}  {:>24}  {:>14}  {:>20}\n", "length", "threads", oursHeader, w, "ORT fp32",
               "ORT int8", "ours/ORT int8", "per-round ratios");
    for (const Row& r : rows) {
        const double a = medianOf(r.times[Ours]), c = medianOf(r.times[Int8]);
        fmt::print("{:>4.0f} s  {:>7}  {:>{}}  {:>24}  {:>24}  {:>14}  {:>20}\n", r.length, r.threads,
                   cell(r.times[Ours]), w, cell(r.times[Fp32]), cell(r.times[Int8]),
                   c > 0 ? fmt::format("{:.2f}x", a / c) : std::string("-"), ratioCell(r.ratios));
    }
    fmt::print("ours/ORT int8: the ratio of the medians; per-round ratios: the median (min..max) of each round's "
               "ours/int8\n");
    // The idle check: how long each engine's processes took to go idle after its runs, and
    // whether every run started and ended with all of them idle.
    int pauses = 0, notIdle = 0;
    double busy[Engines] = {0, 0, 0};
    std::vector<double> waits[Engines];
    for (const Row& r : rows) {
        pauses += r.pauses, notIdle += r.notIdle;
        for (int e = 0; e < Engines; ++e) {
            waits[e].insert(waits[e].end(), r.waits[e].begin(), r.waits[e].end());
            busy[e] = std::max(busy[e], r.busy[e]);
        }
    }
    auto idleAfter = [&](int e) {
        if (waits[e].empty()) return std::string("-");
        return fmt::format("{:.0f} ms (at most {:.0f})", 1e3 * medianOf(waits[e]),
                           1e3 * *std::max_element(waits[e].begin(), waits[e].end()));
    };
    fmt::print("idle check (every process below 0.5 ms of CPU per 10 ms window before and after each run): {}; "
               "idle after a run in: ours {}, ORT fp32 {}, ORT int8 {}; CPU used during another engine's run, at "
               "most: ours {:.1f} ms, ORT fp32 {:.1f} ms, ORT int8 {:.1f} ms\n",
               notIdle == 0 ? fmt::format("every engine idle before each of the {} runs", pauses - static_cast<int>(rows.size()))
                            : fmt::format("NOT idle within 2 s at {} of {} pauses: the table is suspect", notIdle, pauses),
               idleAfter(Ours), idleAfter(Fp32), idleAfter(Int8), 1e3 * busy[Ours], 1e3 * busy[Fp32], 1e3 * busy[Int8]);
    for (const std::string& s : settings) fmt::print("peer settings, {}\n", s);
    fmt::print("load average before {}, after {}\n", loadBefore, load());
}

}  // namespace vocalet::bench
