// Writes a Parakeet TDT model folder (config.json + model.safetensors, MLX layout)
// with seeded random weights, for tests and benchmarks.
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/parakeet_model_writer.h"

namespace {

// Printed through a "{}" format, so braces added to this text would need no escaping. Two defaults
// depend on --dims, which is why main has to tell an option that was not given from one that was.
constexpr std::string_view kHelp = R"(Usage: make_tiny_model [options] OUTPUT_FOLDER

Writes a Parakeet TDT model folder (config.json and model.safetensors in the MLX
layout) with seeded random weights. The same options and seed always give the same
files. The folder is created when missing; existing files in it are replaced.

Options:
  --dims tiny|v2       sizes: "tiny" (32 mels, 2 layers of width 32, 16 pieces;
                       the default) or "v2" (parakeet-tdt-0.6b-v2: 24 layers of
                       width 1024, about 0.6 billion parameters)
  --bits N             store every linear and embedding layer quantized to N bits
                       (2, 3, 4, 5, 6 or 8); 0 keeps float weights (default 0)
  --group-size N       quantization group size (default 32 for tiny, 64 for v2)
  --float-type T       dtype of float tensors and scales: f32, f16 or bf16
                       (default f32 for tiny, bf16 for v2)
  --seed N             seed of the random weights (default 1)
  --text "TEXT"        hand-set the prediction and joint networks so that the model
                       transcribes any audio of at least 10 ms as exactly TEXT
                       (words separated by single spaces)
  --help               show this help

Examples:
  make_tiny_model /tmp/tiny
  make_tiny_model --text "Hello world." /tmp/hello
  make_tiny_model --dims v2 --bits 4 /tmp/parakeet-v2-random-4bit
)";

int usageError(const std::string& message) {
    fmt::print(stderr, "make_tiny_model: {}\nTry --help.\n", message);
    return 2;
}

// Accepts whole decimal numbers from 0 to 1000000 and leaves out unchanged on failure. "12x" fails
// because end stops at 'x', and "" needs its own test since strtol leaves end on the terminator
// there. A number too large for long is clamped by strtol to its limit, which the upper bound then
// rejects, so errno need not be read.
bool parseInt(const std::string& text, int& out) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// The loop only collects values; the dimensions are put together after it. This makes option order
// irrelevant: "--bits 4 --dims v2" gives the same model as "--dims v2 --bits 4", because the
// preset is chosen first and the overrides are laid on top.
int main(int argc, char** argv) {
    using namespace vocalet::runtime;
    // An empty floatType means the option was not given, so the preset's dtype stays.
    std::string dimsName = "tiny", output, floatType;
    // group starts at -1 for "not given", a value parseInt can never produce; bits 0 means float
    // weights.
    int bits = 0, group = -1, seed = 1;
    ParakeetFolderOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances the loop index past the value it takes, so a value beginning with '-' is not
        // mistaken for an option. This lets --text accept such a text.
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
            if (!value(dimsName) || (dimsName != "tiny" && dimsName != "v2")) return usageError("--dims takes tiny or v2");
        } else if (arg == "--bits") {
            if (!value(v) || !parseInt(v, bits)) return usageError("--bits takes a number");
        } else if (arg == "--group-size") {
            // parseInt lets 0 through, so it is refused here; after parsing, group is either -1 or
            // positive.
            if (!value(v) || !parseInt(v, group) || group == 0) return usageError("--group-size takes a positive number");
        } else if (arg == "--seed") {
            if (!value(v) || !parseInt(v, seed)) return usageError("--seed takes a number");
        } else if (arg == "--float-type") {
            if (!value(floatType) || (floatType != "f32" && floatType != "f16" && floatType != "bf16"))
                return usageError("--float-type takes f32, f16 or bf16");
        } else if (arg == "--text") {
            if (!value(options.text)) return usageError("--text takes a text");
        } else if (!arg.empty() && arg[0] == '-') {
            return usageError("unknown option " + arg);
        } else if (output.empty()) {
            output = arg;
        } else {
            return usageError("more than one output folder given");
        }
    }
    if (output.empty()) return usageError("no output folder given");
    ParakeetDims dims = dimsName == "v2" ? ParakeetDims::parakeetV2() : ParakeetDims::tiny();
    // parseInt checks only the general range, so widths such as 1, 7 or 16 get this far and are
    // refused here, before anything is built.
    if (bits != 0 && bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8)
        return usageError("--bits takes 0, 2, 3, 4, 5, 6 or 8");
    dims.quantBits = bits;
    // Without --group-size the preset's own group size stands.
    if (group > 0) dims.groupSize = group;
    // At most one of these three tests matches; with an empty floatType none does.
    if (floatType == "f32") dims.floatType = DType::F32;
    if (floatType == "f16") dims.floatType = DType::F16;
    if (floatType == "bf16") dims.floatType = DType::BF16;
    // The cast loses nothing, as parseInt keeps the seed between 0 and 1000000.
    options.seed = static_cast<uint32_t>(seed);
    try {
        // Built inside the try so that a vocalet::Error from the constructor is reported in the
        // same way as one from write.
        ParakeetFolderBuilder builder(dims, options);
        builder.write(output);
        // The sizes are read back from the builder, not from the local dims, so the summary shows
        // what the builder holds. The quantization part appears only for nonzero bits: 4 bits with
        // a group size of 64 adds ", 4-bit groups of 64".
        fmt::print("make_tiny_model: wrote {} ({} layers, width {}, {} pieces{})\n", output, builder.dims().layers,
                   builder.dims().dModel, builder.dims().vocabSize,
                   bits ? fmt::format(", {}-bit groups of {}", bits, builder.dims().groupSize) : std::string());
    } catch (const vocalet::Error& e) {
        fmt::print(stderr, "make_tiny_model: {}\n", e.what());
        return 1;
    }
    return 0;
}
