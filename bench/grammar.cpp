// Grammar pass benchmark: one pass of the BERT-base tagger with seeded random weights
// at 32 and 128 tokens, on 1 thread and on every thread of the compute pool, next to
// PyTorch CPU at the same sizes in the same run (its faster of plain eager and oneDNN
// linear layers); the load time, the resident memory, the corrector on a 30-word
// sentence that goes through both passes (a folder with hand-set tags), and WordPiece
// on a 10,000-character word.
//
//   grammar [--model FOLDER] [--runs N] [--tokens N] [--no-reference]
//     --model DIR      use this base-size folder (F32 safetensors) for everything instead
//                      of generating the two folders
//     --runs N         timed passes per thread count (default 20)
//     --tokens N       tokens per pass (default: 32, then 128)
//     --no-reference   skip the PyTorch timing
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "refine/gector_folder_writer.h"
#include "refine/grammar_corrector.h"
#include "bench_support.h"
#include "runtime/compute_pool.h"
#include "runtime/safetensors.h"

namespace {

using namespace vocalet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::vector<int32_t> inputIds(int tokens) {
    std::vector<int32_t> ids{101};
    for (int i = 0; i < tokens - 2; ++i) ids.push_back(1000 + (i * 37) % 20000);
    ids.push_back(102);
    return ids;
}

double timePasses(const GECToRModel& model, int tokens, int runs) {
    auto ids = inputIds(tokens);
    std::vector<int32_t> mask(ids.size(), 1);
    for (int i = 0; i < 3; ++i) model.run(ids, mask);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        model.run(ids, mask);
        times.push_back(ms(t0, Clock::now()));
    }
    return median(times);
}

struct Reference {
    double ms = 0;
    std::string mode;     // "eager" or "mkldnn", whichever was faster
    std::string threads;  // as torch reports them
};

std::string field(const std::string& out, const std::string& key) {
    auto at = out.find(key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 1;
    return out.substr(at, out.find_first_of(" \n", at) - at);
}

// The PyTorch median, or none with the reason printed. Idle OpenMP threads sleep
// (OMP_WAIT_POLICY=PASSIVE) so that they leave the cores to OpenBLAS's threads; the
// script sets both thread counts itself.
std::optional<Reference> reference(const fs::path& folder, unsigned threads, int tokens, int runs) {
    const char* python = "/usr/bin/python3";
    const std::string script = std::string(VOCALET_SOURCE_DIR) + "/bench/grammar_reference.py";
    if (std::system(fmt::format("{} -c 'import torch, numpy' >/dev/null 2>&1", python).c_str()) != 0) {
        fmt::print("PyTorch reference: skipped (no python3-torch under {}; install it with scripts/setup.sh --bench)\n",
                   python);
        return std::nullopt;
    }
    std::string cmd = fmt::format(
        "env -u OMP_NUM_THREADS -u OPENBLAS_NUM_THREADS OMP_WAIT_POLICY=PASSIVE {0} '{1}' '{2}' --threads {3} "
        "--tokens {4} --runs {5} 2>&1",
        python, script, folder.string(), threads, tokens, runs);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int rc = pclose(p);
    std::string median = field(out, "median_ms");
    if (rc != 0 || median.empty()) {
        fmt::print("PyTorch reference failed: {}\n", out);
        return std::nullopt;
    }
    return Reference{std::atof(median.c_str()), field(out, "mode"), field(out, "threads")};
}

fs::path generateFolder(const std::string& name, const GECToRFolderOptions& options) {
    fs::path folder = fs::temp_directory_path() / fmt::format("vocalet-bench-gector-{}-{}", name, ::getpid());
    auto t0 = Clock::now();
    writeGECToRFolder(folder, options);
    fmt::print("generated the {} base folder in {:.0f} ms ({} tags)\n", name, ms(t0, Clock::now()),
               gectorFolderTags(options).size());
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    std::vector<int> tokenCounts{32, 128};
    bool withReference = true;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tokens" && i + 1 < argc) {
            tokenCounts = {std::clamp(std::atoi(argv[++i]), 2, 512)};
        } else if (arg == "--no-reference") {
            withReference = false;
        } else {
            fmt::print(stderr, "usage: grammar [--model FOLDER] [--runs N] [--tokens N] [--no-reference]\n");
            return 2;
        }
    }
    setLogSink([](const std::string&) {});  // the corrector's lines would drown the figures

    const unsigned poolThreads = runtime::ComputePool::shared().threads();
    fmt::print("cores: {}, {}\n", vocalet::usableCpuCount(), vocalet::bench::threadsLine());
    // Random weights for the timed passes: realistic activations, unlike the hand-set
    // folder's mostly zero encoder. The hand-set folder makes the corrector's sentence
    // take both passes.
    std::vector<fs::path> generated;
    fs::path correctorFolder = folder;
    if (folder.empty()) {
        GECToRFolderOptions random;
        random.dims = GECToRDimensions::base();
        folder = generateFolder("random", random);
        generated.push_back(folder);
        GECToRFolderOptions handSet = random;
        handSet.tags = {{"go", "$TRANSFORM_VERB_VB_VBZ"}};
        correctorFolder = generateFolder("hand-set", handSet);
        generated.push_back(correctorFolder);
    }

    {
        // Memory that earlier steps freed goes back to the system first, so that the
        // resident figures show what the model holds.
        malloc_trim(0);
        auto [rss0, peak0] = bench::memoryMb();
        auto t0 = Clock::now();
        auto file = runtime::SafetensorsFile::open(folder / "weights.safetensors");
        std::map<std::string, runtime::Tensor> arrays;
        for (const auto& info : file.tensors()) {
            arrays.emplace(info.name, file.toTensor(info));
            file.release(info);
        }
        GECToRModel model(GECToRDimensions::base(), arrays.at("label_proj.bias").dim(0));
        model.install(std::move(arrays));
        malloc_trim(0);
        auto [rss1, peak1] = bench::memoryMb();
        fmt::print("model load: {:.0f} ms, resident {:.0f} MB (was {:.0f} MB), peak {:.0f} MB\n", ms(t0, Clock::now()), rss1,
                   rss0, peak1);
        (void)peak0;

        std::vector<unsigned> counts{1};
        if (poolThreads > 1) counts.push_back(poolThreads);
        for (int tokens : tokenCounts) {
            for (unsigned n : counts) {
                runtime::ComputePool pool(n);
                double ours;
                {
                    runtime::ScopedComputePool scope(pool);
                    ours = timePasses(model, tokens, runs);
                }
                std::optional<Reference> torch = withReference ? reference(folder, n, tokens, runs) : std::nullopt;
                if (torch) {
                    fmt::print("{} thread{}: {:.2f} ms per pass at {} tokens; PyTorch {:.2f} ms ({}, {} threads); ratio {:.2f}\n",
                               n, n == 1 ? "" : "s", ours, tokens, torch->ms, torch->mode, torch->threads, ours / torch->ms);
                } else {
                    fmt::print("{} thread{}: {:.2f} ms per pass at {} tokens\n", n, n == 1 ? "" : "s", ours, tokens);
                }
            }
        }
    }

    // The corrector on the hand-set folder (or the given one): load, then a sentence whose
    // edit makes both passes run.
    {
        GrammarCorrector corrector;
        auto t0 = Clock::now();
        malloc_trim(0);
        corrector.loadModel(correctorFolder);
        malloc_trim(0);
        auto [rss, peak] = bench::memoryMb();
        fmt::print("corrector load: {:.0f} ms, resident {:.0f} MB, peak {:.0f} MB\n", ms(t0, Clock::now()), rss, peak);
        const std::string sentence =
            "she go to school every day with her friends and they walk along the river before the first bell rings "
            "so that nobody is late for the morning class today";
        std::string result;
        std::vector<double> times;
        for (int i = 0; i < std::max(3, runs / 2); ++i) {
            auto s0 = Clock::now();
            result = corrector.correct(sentence, TranscriptionContext::prose);
            times.push_back(ms(s0, Clock::now()));
        }
        fmt::print("corrector, {} words through both passes on {} threads: {:.2f} ms (median) -> \"{}...\"\n",
                   GrammarCorrector::splitWordsAtSpaces(sentence).size(), runtime::ComputePool::shared().threads(),
                   median(times), result.substr(0, 24));
    }

    // WordPiece on one very long word.
    {
        auto tokenizer = WordPieceTokenizer(folder / "vocab.txt");
        std::string word;
        for (int i = 0; word.size() < 10000; ++i) word += "goes"[i % 4];
        std::vector<double> times;
        size_t pieces = 0;
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            pieces = tokenizer.wordPieces(word).size();
            times.push_back(ms(t0, Clock::now()));
        }
        fmt::print("WordPiece, one word of {} characters: {:.2f} ms ({} pieces)\n", word.size(), median(times), pieces);
    }

    for (const auto& g : generated) fs::remove_all(g);
    return 0;
}
