#pragma once
// Writes Parakeet TDT model folders (config.json + model.safetensors) in the MLX
// layout with seeded random weights, for tests, tools and benchmarks. With a text,
// the prediction and joint networks are set by hand so that the model transcribes
// any audio of at least one frame as exactly that text.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/dtype.h"
#include "runtime/safetensors.h"

namespace vocalet::runtime {

struct ParakeetDims {
    int featIn = 128;
    int layers = 24;
    int dModel = 1024;
    int heads = 8;
    int ffExpansion = 4;
    int subsamplingFactor = 8;
    int subsamplingChannels = 256;
    int convKernel = 9;
    int vocabSize = 1024;
    int predHidden = 640;
    int predLayers = 2;
    int jointHidden = 640;
    std::vector<int> durations{0, 1, 2, 3, 4};
    int maxSymbols = 10;
    bool useBias = false;
    bool xscaling = false;
    int quantBits = 0;  // 0: float weights; else 2..8 bits for every linear and embedding layer
    int groupSize = 64;
    DType floatType = DType::BF16;  // float tensors and quantization scales

    // The sizes of parakeet-tdt-0.6b-v2.
    static ParakeetDims parakeetV2();
    // A model of the same layout small enough for unit tests (32 mels, 2 layers, width 32).
    static ParakeetDims tiny();
};

struct ParakeetFolderOptions {
    uint32_t seed = 1;
    // Non-empty: the model says exactly this text for any audio.
    std::string text;
    // Vocabulary pieces; empty: "<unk>" followed by generated pieces.
    std::vector<std::string> vocabulary;
    // Float values for tensors by name (for a quantized layer, the values of its
    // ".weight" before quantization).
    std::map<std::string, std::vector<float>> overrides;
};

class ParakeetFolderBuilder {
public:
    explicit ParakeetFolderBuilder(ParakeetDims dims, ParakeetFolderOptions options = {});

    // The sizes actually written (a text may need a larger vocabulary or prediction network).
    const ParakeetDims& dims() const { return dims_; }
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    // Both may be changed before write().
    nlohmann::json& config() { return config_; }
    SafetensorsWriter& weights() { return weights_; }

    // Creates the folder when needed and writes config.json and model.safetensors.
    void write(const std::filesystem::path& folder) const;

private:
    void addLinear(const std::string& module, int64_t out, int64_t in, float scale, bool bias);
    void addFloats(const std::string& name, std::vector<int64_t> shape, float scale, float offset = 0.0f,
                   bool positive = false);

    ParakeetDims dims_;
    ParakeetFolderOptions options_;
    std::vector<std::string> vocabulary_;
    nlohmann::json config_;
    SafetensorsWriter weights_;
    std::vector<std::string> unquantized_;
};

}  // namespace vocalet::runtime
