// Speech runtime benchmark: a Parakeet TDT model of the real 0.6B sizes with seeded
// random weights (speed does not depend on their values), transcribing 2.7 s (a
// dictation's last chunk), 10 s and 60 s of audio, with the CPU's best matrix kernel
// and, for comparison, the float32 one. Prints the real-time factor, the encoder's GFLOP/s next to the machine's
// own multi-threaded sgemm measured in the same run (the median of samples taken
// before and after the model's runs), and the peak resident memory.
//
//   speech_runtime [--bits N] [--model FOLDER] [--runs N]
//     --bits N       quantization of the generated model (default 4; 0 = bf16 floats)
//     --model DIR    use this model folder instead of generating one
//     --runs N       timed runs per length (default 3)
//     --long S       also transcribe S seconds once (windows of 120 s), to show the memory bound
//     --threads N    a compute pool of N threads instead of one per usable CPU (to set an
//                    oversubscribed pool, as sizing from every core of the machine gave,
//                    beside the one sized from the CPUs the process may use)
//     --text "TEXT"  hand-set the prediction and joint networks to say TEXT (as bench/dictation's
//                    model does), so that the decoder runs a dictation's number of tokens
//     --peer         only the encoder beside its ONNX Runtime peer (float32, and int8 at its default
//                    and at session.x64quantprecision=1) at 3 s, 10 s and 60 s, with one thread and
//                    with every usable CPU (at least 9 rounds, each engine run alone; see
//                    speech_peer.h); the peer's graphs live in --peer-dir DIR (default
//                    build/onnx_reference) and are written there when missing
//     --peer-full    with --peer, also the peer's fully-int8 form (every MatMul and pointwise
//                    convolution in int8) at both settings
//     --kernel NAME  the model's matrix kernel (fp32, bf16-avx512, int8-avx512vnni, int8-avxvnni,
//                    int8-avx512bw, int8-avx2) instead of the one it measures at loading
//     --cache-home DIR  keep the weights laid out at loading in DIR/Vocalet/packed, as the
//                    application does with XDG_CACHE_HOME=DIR (~/.cache: the user's own), so that
//                    a later run with the same --model reads them; by default a temporary folder of
//                    the run's own, removed at the end. Either way the run says whether the weights
//                    came from the cache, and removes what it kept for a model it generated.
//
// Every kernel the CPU runs is also timed on the encoder at each length (interleaved,
// best of --runs), with its output's relative Frobenius distance from fp32's, and
// measured on random products against float64 ones.
//
// The 2.7 s chunk is also timed the way the application meets it: on a thread of the
// background pool, about two seconds after the previous (shorter) chunk, when the compute
// pool's workers sleep and the caches hold other work.
#include <cblas.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "speech_peer.h"
#include "runtime/compute_pool.h"
#include "runtime/cpu_features.h"
#include "runtime/parakeet_model.h"
#include "runtime/parakeet_model_writer.h"
#include "runtime/quantized.h"

namespace {

using namespace vocalet::runtime;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// OpenBLAS with its own threads over every core: the machine's sgemm. A busy
// machine drags single samples around, so the reference is the median of samples
// taken before and after the model's runs; each sample is the best of a short burst.
class MachineSgemm {
public:
    MachineSgemm(int M, int N, int K) : M_(M), N_(N), K_(K) {
        a_.resize(static_cast<size_t>(M) * K), b_.resize(static_cast<size_t>(N) * K), c_.resize(static_cast<size_t>(M) * N);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1, 1);
        for (float& v : a_) v = d(rng);
        for (float& v : b_) v = d(rng);
    }
    void sample(int threads, int count) {
        openblas_set_num_threads(threads);
        for (int s = 0; s < count; ++s) {
            double best = 1e30;
            auto until = Clock::now() + std::chrono::milliseconds(150);
            for (int rep = 0; rep < 3 || Clock::now() < until; ++rep) {
                auto t0 = Clock::now();
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M_, N_, K_, 1.0f, a_.data(), K_, b_.data(), K_,
                            0.0f, c_.data(), N_);
                best = std::min(best, seconds(t0, Clock::now()));
            }
            samples_.push_back(2.0 * M_ * N_ * K_ / best / 1e9);
        }
        openblas_set_num_threads(1);
    }
    double median() const {
        std::vector<double> v = samples_;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    }
    std::string spread() const {
        auto [lo, hi] = std::minmax_element(samples_.begin(), samples_.end());
        return fmt::format("{:.0f} GFLOP/s at {}x{}x{} (median of {}, {:.0f}..{:.0f})", median(), M_, N_, K_,
                           samples_.size(), *lo, *hi);
    }

private:
    int M_, N_, K_;
    std::vector<float> a_, b_, c_;
    std::vector<double> samples_;
};

std::vector<float> audio(double secondsOfAudio, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> s(static_cast<size_t>(secondsOfAudio * 16000));
    for (size_t i = 0; i < s.size(); ++i) {
        double t = static_cast<double>(i) / 16000.0;
        s[i] = noise(rng) + 0.3f * static_cast<float>(std::sin(2 * M_PI * (220 + 80 * std::sin(t)) * t));
    }
    return s;
}

// Every kernel's products on random inputs (126 rows, normal) against float64 ones of
// the same weights, for the weight forms a model holds: 4-bit codes in groups of 64 (its
// linear layers), float32 weights requantized to 8 bits (its pointwise convolutions) and
// 8-bit codes. Prints the relative Frobenius distance of each.
void randomProductDistances() {
    struct Form {
        const char* name;
        int64_t out, in;
        int bits;  // 0: float32 weights with 8-bit panels
    };
    const Form forms[] = {{"4-bit 4096x1024", 4096, 1024, 4}, {"requantized 2048x1024", 2048, 1024, 0},
                          {"8-bit 1024x4096", 1024, 4096, 8}};
    const int64_t M = 126;
    std::mt19937 rng(5);
    std::normal_distribution<float> dist;
    for (const Form& f : forms) {
        std::vector<float> x(static_cast<size_t>(M * f.in)), wv(static_cast<size_t>(f.out * f.in));
        for (float& v : x) v = dist(rng);
        for (float& v : wv) v = 0.05f * dist(rng);
        LinearWeight w;
        if (f.bits) {
            const QuantizedMatrix q = quantizeAffine(wv.data(), f.out, f.in, f.bits, 64);
            w = LinearWeight::quantized(q.packed, q.scales, q.biases, f.out, f.in, f.bits, 64);
        } else {
            w = LinearWeight::dense(Tensor({f.out, f.in}, wv));
            w.addInt8Panels();
        }
        const Tensor wd = w.toDense();
        std::vector<double> want(static_cast<size_t>(M * f.out));
        parallelFor(static_cast<size_t>(M), 1, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i)
                for (int64_t o = 0; o < f.out; ++o) {
                    double sum = 0;
                    for (int64_t k = 0; k < f.in; ++k) sum += double(x[i * f.in + k]) * wd.at(o, k);
                    want[i * f.out + o] = sum;
                }
        });
        std::string line;
        for (MatmulKernel k : supportedMatmulKernels()) {
            ScopedMatmulKernel use(k);
            std::vector<float> y(want.size());
            linearForward(x.data(), M, LinearJob{&w, nullptr, y.data(), f.out, 1.0f, 0.0f});
            double diff = 0, norm = 0;
            for (size_t i = 0; i < y.size(); ++i) {
                diff += (y[i] - want[i]) * (y[i] - want[i]);
                norm += want[i] * want[i];
            }
            line += fmt::format("{}{} {:.2e}", line.empty() ? "" : ", ", matmulKernelName(k), std::sqrt(diff / norm));
        }
        fmt::print("random products {} ({} rows), distance from float64: {}\n", f.name, M, line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int bits = 4, runs = 3, threads = 0;
    double longAudio = 0;
    std::filesystem::path modelFolder;
    std::string text;
    bool peer = false, peerFull = false;
    std::filesystem::path peerDir = VOCALET_BINARY_DIR "/onnx_reference";
    std::filesystem::path cacheHome;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--bits" && i + 1 < argc) {
            bits = std::atoi(argv[++i]);
        } else if (arg == "--model" && i + 1 < argc) {
            modelFolder = argv[++i];
        } else if (arg == "--long" && i + 1 < argc) {
            longAudio = std::atof(argv[++i]);
        } else if (arg == "--text" && i + 1 < argc) {
            text = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--peer") {
            peer = true;
        } else if (arg == "--peer-full") {
            peerFull = true;
        } else if (arg == "--peer-dir" && i + 1 < argc) {
            peerDir = argv[++i];
        } else if (arg == "--cache-home" && i + 1 < argc) {
            cacheHome = argv[++i];
        } else if (arg == "--kernel" && i + 1 < argc) {
            const char* name = argv[++i];
            auto kernel = matmulKernelFromName(name);
            if (!kernel || !matmulKernelSupported(*kernel)) {
                fmt::print(stderr, "this CPU runs no kernel \"{}\"\n", name);
                return 2;
            }
            ::setenv("VOCALET_MATMUL_KERNEL", name, 1);
        } else {
            fmt::print(stderr,
                       "usage: speech_runtime [--bits N] [--model FOLDER] [--runs N] [--long S] [--text TEXT] "
                       "[--threads N] [--kernel NAME] [--cache-home DIR] [--peer] [--peer-full] [--peer-dir DIR]\n");
            return 2;
        }
    }
    // With --threads, this pool answers ComputePool::shared() on the threads that run the model.
    std::unique_ptr<ComputePool> chosenPool;
    if (threads > 0) chosenPool = std::make_unique<ComputePool>(static_cast<unsigned>(threads));
    std::optional<ScopedComputePool> chosenScope;
    if (chosenPool) chosenScope.emplace(*chosenPool);
    const int cores = static_cast<int>(vocalet::usableCpuCount());
    fmt::print("cores: {}, {}\n", cores, vocalet::bench::threadsLine());

    // The machine's sgemm on the encoder's main shapes (10 s and 60 s windows) and a square
    // one: five samples now, five more after the model's runs.
    const int frames3 = 34, frames10 = 126, frames60 = 751, samplesEach = 5;
    MachineSgemm sgemm3(frames3, 4096, 1024), sgemm10(frames10, 4096, 1024), sgemm60(frames60, 4096, 1024),
        sgemmSquare(2048, 2048, 2048);
    auto sampleSgemm = [&] {
        for (MachineSgemm* m : {&sgemm3, &sgemm10, &sgemm60, &sgemmSquare}) m->sample(cores, samplesEach);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let OpenBLAS's threads go idle
    };
    if (!peer) sampleSgemm();
    if (!peer) randomProductDistances();

    // The run's own folder: the generated model, and the cache unless --cache-home names one.
    const std::filesystem::path temp = std::filesystem::temp_directory_path() / fmt::format("vocalet-bench-{}", ::getpid());
    const bool generated = modelFolder.empty();
    const std::filesystem::path cacheDirectory = (cacheHome.empty() ? temp / "cache" : cacheHome) / "Vocalet";
    // Everything this run made goes at its end: the temporary folder, and what it kept
    // for the generated model in a cache folder it was given.
    auto cleanUp = [&] {
        std::error_code ec;
        if (generated && !cacheHome.empty()) {
            waitForKeptWeights();
            std::filesystem::remove(packedCacheFileFor(cacheDirectory, modelFolder), ec);
        }
        std::filesystem::remove_all(temp, ec);
    };
    if (generated) {
        modelFolder = temp / "parakeet-v2-random";
        ParakeetDims dims = ParakeetDims::parakeetV2();
        dims.quantBits = bits;
        dims.floatType = DType::BF16;
        auto t0 = Clock::now();
        ParakeetFolderOptions options;
        options.text = text;
        ParakeetFolderBuilder(dims, options).write(modelFolder);
        fmt::print("wrote a random {} model of the real sizes in {:.1f} s ({:.0f} MB)\n",
                   bits ? fmt::format("{}-bit", bits) : std::string("bf16"), seconds(t0, Clock::now()),
                   static_cast<double>(std::filesystem::file_size(modelFolder / "model.safetensors")) / 1e6);
    }
    auto [rssBefore, peakBefore] = vocalet::bench::memoryMb();
    auto t0 = Clock::now();
    std::shared_ptr<ParakeetModel> model;
    try {
        model = ParakeetModel::load(modelFolder, ModelLoadOptions{cacheDirectory});
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}\n", e.what());
        cleanUp();
        return 1;
    }
    const double loadSeconds = seconds(t0, Clock::now());
    auto [rssLoaded, peakLoaded] = vocalet::bench::memoryMb();
    fmt::print("loaded in {:.2f} s: weights {:.0f} MB, resident {:.0f} MB (before loading {:.0f} MB)\n", loadSeconds,
               static_cast<double>(model->weightBytes()) / 1e6, rssLoaded, rssBefore);
    {
        // Waits for the cache file's write, so that it does not run beside the timed runs.
        const ModelLoadReport& r = model->loadReport();
        const std::string where = cacheHome.empty() ? "the run's own temporary cache folder" : r.cacheFile.string();
        if (r.panelsMade == 0 && r.panelsFromCache > 0) {
            fmt::print("weights: {} laid-out weights read from the cache ({}){}\n", r.panelsFromCache, where,
                       r.choicesFromCache ? ", choices timed at an earlier run" : "");
        } else if (r.panelsMade == 0) {
            fmt::print("weights: none laid out for this CPU's kernels (no integer panels); the choices {}\n",
                       r.choicesFromCache ? "timed at an earlier run, read from the cache (" + where + ")"
                                          : std::string("timed at loading, ") +
                                                (r.cacheWritten ? "kept in " + where : "not kept"));
        } else {
            fmt::print("weights: laid out at loading ({} of them{}), {} ({:.1f} s)\n", r.panelsMade,
                       r.cacheUnused.empty() || r.cacheUnused == "there is none" ? "" : "; the cache file: " + r.cacheUnused,
                       r.cacheWritten ? "kept in " + where : "not kept", r.writeSeconds);
        }
        fmt::print("choices timed at loading in {:.3f} s\n", r.timingSeconds);
    }
    (void)peakBefore;
    (void)peakLoaded;
    if (peer) {
        vocalet::bench::comparePeer(*model, modelFolder, {VOCALET_SOURCE_DIR, peerDir}, std::max(runs, 9), audio,
                                    peerFull);
        model.reset();
        cleanUp();
        return 0;
    }

    struct Result {
        double length, perRun, encoder, flops, frontEnd, decoder;
        size_t words;
        int64_t frames;  // encoder frames
        double fp32Encoder, difference;
        std::vector<std::pair<double, double>> perKernel;  // encoder time, distance from fp32
        std::vector<ParakeetModel::EncoderTimes> kinds;     // each kernel's, by kind of layer
    };
    std::vector<Result> results;
    const MatmulKernel kernel = model->chosenKernel();
    const std::vector<MatmulKernel> kernels = supportedMatmulKernels();
    // 2.7 s is the last chunk of a dictation, transcribed after the key is released.
    for (double length : {2.7, 10.0, 60.0}) {
        auto samples = audio(length, static_cast<uint32_t>(length));
        GenerationParameters params;
        model->generate(samples, params);  // warm-up
        double total = 0;
        size_t words = 0;
        for (int r = 0; r < runs; ++r) {
            auto a = Clock::now();
            auto out = model->generate(samples, params);
            total += seconds(a, Clock::now());
            words = static_cast<size_t>(std::count(out.text.begin(), out.text.end(), ' ') + (out.text.empty() ? 0 : 1));
        }
        double perRun = total / runs;
        // The steps alone: front end, encoder, decoder.
        double best = 1e30, frontEnd = 1e30, decoder = 1e30;
        Tensor mel, enc;
        for (int r = 0; r < runs; ++r) {
            auto a = Clock::now();
            mel = model->features(samples);
            auto b = Clock::now();
            enc = model->encode(mel);
            auto c = Clock::now();
            auto tokens = model->decode(enc, params.maxTokens);
            auto d = Clock::now();
            frontEnd = std::min(frontEnd, seconds(a, b));
            best = std::min(best, seconds(b, c));
            decoder = std::min(decoder, seconds(c, d));
        }
        // Every kernel on the same input, interleaved: its time and its distance from fp32.
        std::vector<double> times(kernels.size(), 1e30);
        std::vector<Tensor> outputs(kernels.size());
        std::vector<ParakeetModel::EncoderTimes> kinds(kernels.size());  // of each kernel's best run
        for (int r = 0; r < runs; ++r)
            for (size_t k = 0; k < kernels.size(); ++k) {
                ScopedMatmulKernel use(kernels[k]);
                ParakeetModel::EncoderTimes run;
                auto a = Clock::now();
                outputs[k] = model->encode(mel, &run);
                const double t = seconds(a, Clock::now());
                if (t < times[k]) kinds[k] = run;
                times[k] = std::min(times[k], t);
            }
        const Tensor& reference = outputs.front();  // fp32
        auto distance = [&](const Tensor& t) {
            double diff = 0, norm = 0;
            for (size_t i = 0; i < reference.size(); ++i) {
                diff += (double(t[i]) - reference[i]) * (double(t[i]) - reference[i]);
                norm += double(reference[i]) * reference[i];
            }
            return std::sqrt(diff / norm);
        };
        std::vector<std::pair<double, double>> perKernel;
        for (size_t k = 0; k < kernels.size(); ++k) perKernel.emplace_back(times[k], distance(outputs[k]));
        const double fp32Encoder = times.front(), difference = distance(enc);
        results.push_back({length, perRun, best, model->encoderFlops(mel.dim(0)), frontEnd, decoder, words,
                           model->encoderFrames(mel.dim(0)), fp32Encoder, difference, perKernel, kinds});
    }
    // The last chunk as the application meets it: the previous chunk (2.0 s) transcribed,
    // two seconds of idle, then the 2.7 s chunk on a background-pool thread.
    std::vector<double> appLike;
    {
        auto previous = audio(2.0, 20);
        auto last = audio(2.7, 2);
        for (int r = 0; r < runs; ++r) {
            vocalet::BackgroundPool::shared()
                .run([&] {
                    std::optional<ScopedComputePool> scope;
                    if (chosenPool) scope.emplace(*chosenPool);
                    model->generate(previous, GenerationParameters{});
                })
                .get();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            vocalet::BackgroundPool::shared()
                .run([&] {
                    std::optional<ScopedComputePool> scope;
                    if (chosenPool) scope.emplace(*chosenPool);
                    auto a = Clock::now();
                    model->generate(last, GenerationParameters{});
                    appLike.push_back(seconds(a, Clock::now()));
                })
                .get();
        }
    }
    sampleSgemm();
    fmt::print("machine sgemm (OpenBLAS, {} threads): {}; {}; {}; {}\n", cores, sgemm3.spread(), sgemm10.spread(),
               sgemm60.spread(), sgemmSquare.spread());
    fmt::print("matrix kernel: {}\n", matmulKernelName(kernel));
    bool ok = true;
    for (const Result& r : results) {
        double gflops = r.flops / r.encoder / 1e9;
        double reference = r.length < 5 ? sgemm3.median() : r.length < 30 ? sgemm10.median() : sgemm60.median();
        double rtf = r.length / r.perRun;
        fmt::print("{:>4.1f} s audio: {:.3f} s per transcription = {:.1f}x real time; encoder {:.3f} s, {:.0f} GFLOP, "
                   "{:.0f} GFLOP/s = {:.0f}% of sgemm at the same shape ({:.0f}% of 2048^3); {} words\n",
                   r.length, r.perRun, rtf, r.encoder, r.flops / 1e9, gflops, 100 * gflops / reference,
                   100 * gflops / sgemmSquare.median(), r.words);
        fmt::print("      front end {:.3f} s, decoder {:.3f} s\n", r.frontEnd, r.decoder);
        for (size_t k = 0; k < kernels.size(); ++k) {
            // What the load predicted for this kernel's products per encoder frame (the mean
            // of a 3 s and a 10 s window), when it timed them, beside the encoder's per frame here.
            std::string predicted;
            for (const auto& [timed, perFrame] : model->loadReport().kernelTimes)
                if (timed == kernels[k])
                    predicted = fmt::format("; per frame {:.2f} ms, its products predicted at loading {:.2f} ms",
                                            1e3 * r.perKernel[k].first / static_cast<double>(r.frames), 1e3 * perFrame);
            fmt::print("      kernel {:<16} encoder {:.3f} s ({:.0f}% of sgemm), {:.2f}x fp32's time, differs from fp32 by "
                       "{:.2e} (relative Frobenius){}\n",
                       matmulKernelName(kernels[k]), r.perKernel[k].first,
                       100 * r.flops / r.perKernel[k].first / 1e9 / reference, r.perKernel[k].first / r.fp32Encoder,
                       r.perKernel[k].second, predicted);
        }
        // Where each kernel's encoder time goes, by kind of layer (its best run).
        for (size_t k = 0; k < kernels.size(); ++k) {
            const ParakeetModel::EncoderTimes& t = r.kinds[k];
            fmt::print("      kernel {:<16} by kind (ms): feed-forward {:.0f}, attention products {:.0f}, positions "
                       "{:.0f}, attention {:.0f}, pointwise {:.0f}, depthwise {:.0f}, norms {:.0f}, subsampling "
                       "{:.0f}; of the products, quantizing inputs {:.0f}\n",
                       matmulKernelName(kernels[k]), 1e3 * t.feedForward, 1e3 * t.projections, 1e3 * t.positions,
                       1e3 * t.attention, 1e3 * t.pointwise, 1e3 * t.depthwise, 1e3 * t.norms, 1e3 * t.subsampling,
                       1e3 * t.quantizing);
        }
        if (r.length >= 10) ok = ok && rtf >= 20 && gflops >= 0.6 * reference;
        if (r.length < 5) {
            auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
            };
            fmt::print("      as the application meets it (2 s after a 2.0 s chunk, on a background-pool thread): "
                       "{:.3f} s (median of {}, {:.3f}..{:.3f})\n",
                       median(appLike), appLike.size(), *std::min_element(appLike.begin(), appLike.end()),
                       *std::max_element(appLike.begin(), appLike.end()));
        }
    }
    if (longAudio > 0) {
        auto samples = audio(longAudio, 7);
        auto [before, peakBefore] = vocalet::bench::memoryMb();
        auto a = Clock::now();
        auto out = model->generate(samples, GenerationParameters{});
        double t = seconds(a, Clock::now());
        auto [after, peakAfter] = vocalet::bench::memoryMb();
        fmt::print("{:.0f} s audio in windows: {:.2f} s = {:.1f}x real time; peak {:.0f} MB before, {:.0f} MB after\n",
                   longAudio, t, longAudio / t, peakBefore, peakAfter);
        (void)before;
        (void)after;
        (void)out;
    }
    auto [rss, peak] = vocalet::bench::memoryMb();
    fmt::print("resident memory {:.0f} MB, peak {:.0f} MB\n", rss, peak);
    fmt::print("targets (>= 20x real time, encoder >= 60% of sgemm{}): {}\n", bits == 4 ? ", peak < 1200 MB at 4 bits" : "",
               ok && (bits != 4 || peak < 1200) ? "met" : "NOT met");
    model.reset();
    cleanUp();
    return 0;
}
