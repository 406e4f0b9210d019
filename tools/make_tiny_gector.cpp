// Writes a grammar model folder (tag_vocab.json, vocab.txt, weights.safetensors or
// weights.npz) with seeded random weights or hand-set tags, for tests and benchmarks.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "refine/gector_folder_writer.h"

namespace {

// Raw string, so line breaks, quotes and backslashes print as typed; a closing parenthesis
// directly followed by a double quote would end it early. Options and defaults are repeated here
// by hand, so a change in main's parsing needs the same change here.
constexpr std::string_view kHelp = R"(Usage: make_tiny_gector [options] OUTPUT_FOLDER

Writes a grammar model folder: tag_vocab.json, a small vocab.txt (special tokens,
common words and "##" pieces) and weights.safetensors (or weights.npz). The same
options always give the same files. The folder is created when missing; existing
files in it are replaced.

Options:
  --dims tiny|base       sizes: "tiny" (2 layers of width 32, 384 token rows; the
                         default) or "base" (the BERT-base encoder: 12 layers of
                         width 768, 28,997 token rows, 5,002 tags)
  --float-type T         dtype of the arrays: f32, f16 or bf16 (default f32);
                         random weights hold the same numbers in every dtype
  --seed N               seed of the random weights (default 1)
  --tag WORD=TAG         hand-set the encoder and heads so that WORD gets TAG and
                         every other word "$KEEP" (repeatable; WORD and what TAG
                         makes of it become whole vocabulary tokens)
  --error-probability P  hand-set: the error probability of the listed words
                         (default 0.9; the other words get 0.001)
  --npz                  write weights.npz instead of weights.safetensors
  --help                 show this help

Examples:
  make_tiny_gector /tmp/gector-tiny
  make_tiny_gector --tag go='$TRANSFORM_VERB_VB_VBZ' /tmp/GECToR
  make_tiny_gector --dims base --float-type bf16 /tmp/gector-base
)";

// Returns the exit code so that main can report and leave in one statement. 2 marks a bad command
// line, as opposed to 1 for a failed write.
int usageError(const std::string& message) {
    fmt::print(stderr, "make_tiny_gector: {}\nTry --help.\n", message);
    return 2;
}

}  // namespace

// One pass from left to right fills the options, and nothing is written until every argument has
// been accepted. A repeated option overwrites its earlier value, except --tag, which appends.
int main(int argc, char** argv) {
    using namespace vocalet;
    GECToRFolderOptions options;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value by advancing the loop's own index, so the
        // loop does not see it again as an option. It returns false when the option is the last
        // argument. A following option counts as the value too: "--seed --npz" reads "--npz" as
        // the seed, which then fails as a number.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            fmt::print("{}", kHelp);
            return 0;
        } else if (arg == "--dims") {
            if (!value(v) || (v != "tiny" && v != "base")) return usageError("--dims takes tiny or base");
            options.dims = v == "base" ? GECToRDimensions::base() : GECToRDimensions::tiny();
        } else if (arg == "--float-type") {
            if (!value(v) || (v != "f32" && v != "f16" && v != "bf16")) return usageError("--float-type takes f32, f16 or bf16");
            // The check above leaves only bf16 for the last branch, so a new dtype name must be
            // added in both places.
            options.floatType = v == "f32" ? runtime::DType::F32 : v == "f16" ? runtime::DType::F16 : runtime::DType::BF16;
        } else if (arg == "--seed") {
            char* end = nullptr;
            // The empty check is needed because strtoull stops at once on "", leaving end on the
            // terminator, and the test below would accept it as 0.
            if (!value(v) || v.empty()) return usageError("--seed takes a number");
            unsigned long long seed = std::strtoull(v.c_str(), &end, 10);
            if (*end != '\0') return usageError("--seed takes a number");
            options.seed = seed;
        } else if (arg == "--tag") {
            size_t eq;
            // Splits at the first '=', so TAG may contain further ones but WORD cannot. "go=$KEEP"
            // gives eq 2, word "go" and tag "$KEEP"; "=x" and "go=" are refused. value(v) must run
            // first, since it fills v.
            if (!value(v) || (eq = v.find('=')) == std::string::npos || eq == 0 || eq + 1 == v.size())
                return usageError("--tag takes WORD=TAG");
            options.tags.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--error-probability") {
            char* end = nullptr;
            if (!value(v) || v.empty()) return usageError("--error-probability takes a number");
            double p = std::strtod(v.c_str(), &end);
            // Written as a negated range so that NaN, which strtod parses from "nan", is refused
            // as well; both ends are excluded.
            if (*end != '\0' || !(p > 0.0 && p < 1.0)) return usageError("--error-probability takes a number between 0 and 1");
            options.errorProbability = p;
        } else if (arg == "--npz") {
            options.npz = true;
        } else if (!arg.empty() && arg[0] == '-') {
            // Must stay after the known options. A folder whose name begins with '-' has to be
            // given as "./-name".
            return usageError("unknown option " + arg);
        } else if (output.empty()) {
            output = arg;
        } else {
            return usageError("more than one output folder given");
        }
    }
    if (output.empty()) return usageError("no output folder given");
    try {
        writeGECToRFolder(output, options);
        fmt::print("make_tiny_gector: wrote {} ({} layers, width {}, {} tags{})\n", output, options.dims.layers,
                   options.dims.hiddenSize, gectorFolderTags(options).size(),
                   options.handSet() ? fmt::format(", {} hand-set words", options.tags.size()) : std::string());
    } catch (const std::exception& e) {
        // Catching std::exception turns standard library failures into a message and exit code 1
        // too.
        fmt::print(stderr, "make_tiny_gector: {}\n", e.what());
        return 1;
    }
    return 0;
}
