#pragma once
// The settings of a Parakeet TDT model folder, read from its config.json (NeMo's
// model configuration as JSON, with the vocabulary embedded).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vocalet::runtime {

struct QuantizationSpec {
    int bits = 4;
    int groupSize = 64;
};

struct ParakeetConfig {
    // Front end.
    int sampleRate = 16000;
    int windowLength = 400;  // samples
    int hopLength = 160;     // samples
    int nFft = 512;
    int nMels = 128;
    std::string window = "hann";
    std::string normalize = "per_feature";  // "per_feature", "all_features" or "" (none)
    float preemphasis = 0.97f;              // 0: none
    float magPower = 2.0f;
    bool logFeatures = true;
    bool logGuardClamp = false;  // false: log(x + guard); true: log(max(x, guard))
    float logGuard = 5.9604644775390625e-08f;  // 2^-24
    float lowFrequency = 0.0f;
    float highFrequency = 8000.0f;

    // Encoder (FastConformer).
    int featIn = 128;
    int layers = 24;
    int dModel = 1024;
    int heads = 8;
    int ffHidden = 4096;
    int subsamplingFactor = 8;
    int subsamplingChannels = 256;
    bool xscaling = true;
    bool useBias = true;
    int convKernel = 9;

    // Prediction network and joint.
    int vocabSize = 1024;  // without the blank
    int predHidden = 640;
    int predLayers = 2;
    int jointHidden = 640;
    std::string jointActivation = "relu";  // "relu", "tanh" or "sigmoid"
    std::vector<int> durations{0, 1, 2, 3, 4};
    int maxSymbols = 10;
    std::vector<std::string> vocabulary;

    // Quantization: none, or the folder-wide setting with per-module overrides
    // (an override of none means the module is stored unquantized).
    std::optional<QuantizationSpec> quantization;
    std::map<std::string, std::optional<QuantizationSpec>> quantizationOverrides;

    int blankId() const { return vocabSize; }
    int subsamplingStages() const;
    // The quantization expected for a module path such as "encoder.layers.0.feed_forward1.linear1".
    std::optional<QuantizationSpec> quantizationFor(const std::string& module) const;

    // Reads and checks a configuration; throws vocalet::Error naming the key at fault.
    static ParakeetConfig fromJson(const nlohmann::json& json);
};

}  // namespace vocalet::runtime
