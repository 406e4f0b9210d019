// Grammar pass benchmark: one pass of the BERT-base tagger (generated base folder with
// hand-set tags; speed does not depend on the values) at 32 tokens on 1 thread and on
// every core, next to PyTorch CPU at the same sizes in the same run; the load time, the
// resident memory, the corrector on a 30-word sentence that goes through both passes,
// and WordPiece on a 10,000-character word.
//
//   grammar [--model FOLDER] [--runs N] [--tokens N] [--no-reference]
//     --model DIR      use this base-size folder (F32 safetensors) instead of generating one
//     --runs N         timed passes per thread count (default 20)
//     --tokens N       tokens per pass (default 32)
//     --no-reference   skip the PyTorch timing
#include <fmt/format.h>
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

// The PyTorch median in ms, or none with the reason printed.
std::optional<double> referenceMs(const fs::path& folder, unsigned threads, int tokens, int runs) {
    const char* python = "/usr/bin/python3";
    const std::string script = std::string(VOCALET_SOURCE_DIR) + "/bench/grammar_reference.py";
    if (std::system(fmt::format("{} -c 'import torch, numpy' >/dev/null 2>&1", python).c_str()) != 0) {
        fmt::print("PyTorch reference: skipped (no python3-torch under {}; install it with scripts/setup.sh --bench)\n",
                   python);
        return std::nullopt;
    }
    std::string cmd = fmt::format("OPENBLAS_NUM_THREADS={0} OMP_NUM_THREADS={0} {1} '{2}' '{3}' --threads {0} --tokens {4} --runs {5}",
                                  threads, python, script, folder.string(), tokens, runs);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int rc = pclose(p);
    auto at = out.find("median_ms=");
    if (rc != 0 || at == std::string::npos) {
        fmt::print("PyTorch reference failed: {}\n", out);
        return std::nullopt;
    }
    return std::atof(out.c_str() + at + 10);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20, tokens = 32;
    bool reference = true;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tokens" && i + 1 < argc) {
            tokens = std::clamp(std::atoi(argv[++i]), 2, 512);
        } else if (arg == "--no-reference") {
            reference = false;
        } else {
            fmt::print(stderr, "usage: grammar [--model FOLDER] [--runs N] [--tokens N] [--no-reference]\n");
            return 2;
        }
    }
    setLogSink([](const std::string&) {});  // the corrector's lines would drown the figures

    const unsigned cores = vocalet::usableCpuCount();
    fmt::print("cores: {}, {}\n", cores, vocalet::bench::threadsLine());
    std::optional<fs::path> generated;
    if (folder.empty()) {
        generated = fs::temp_directory_path() / fmt::format("vocalet-bench-gector-{}", ::getpid());
        folder = *generated;
        GECToRFolderOptions options;
        options.dims = GECToRDimensions::base();
        options.tags = {{"go", "$TRANSFORM_VERB_VB_VBZ"}};
        auto t0 = Clock::now();
        writeGECToRFolder(folder, options);
        fmt::print("generated the base folder in {:.0f} ms ({} tags)\n", ms(t0, Clock::now()), gectorFolderTags(options).size());
    }

    {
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
        auto [rss1, peak1] = bench::memoryMb();
        fmt::print("model load: {:.0f} ms, resident {:.0f} MB (was {:.0f} MB), peak {:.0f} MB\n", ms(t0, Clock::now()), rss1,
                   rss0, peak1);
        (void)peak0;

        std::vector<unsigned> counts{1};
        if (cores > 1) counts.push_back(cores);
        for (unsigned n : counts) {
            runtime::ComputePool pool(n);
            double ours;
            {
                runtime::ScopedComputePool scope(pool);
                ours = timePasses(model, tokens, runs);
            }
            std::optional<double> torch = reference ? referenceMs(folder, n, tokens, runs) : std::nullopt;
            if (torch) {
                fmt::print("{} thread{}: {:.2f} ms per pass at {} tokens; PyTorch {:.2f} ms; ratio {:.2f}\n", n,
                           n == 1 ? "" : "s", ours, tokens, *torch, ours / *torch);
            } else {
                fmt::print("{} thread{}: {:.2f} ms per pass at {} tokens\n", n, n == 1 ? "" : "s", ours, tokens);
            }
        }
    }

    // The corrector on the same folder: load, then a sentence whose edit makes both passes run.
    {
        GrammarCorrector corrector;
        auto t0 = Clock::now();
        corrector.loadModel(folder);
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

    if (generated) fs::remove_all(*generated);
    return 0;
}
