#pragma once
// The speech-to-text runtime: loads a Parakeet TDT model folder (model.safetensors
// + config.json) and turns 16 kHz mono float samples into text. A loaded model is
// immutable; any number of threads may call generate() on it at once.
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace vocalet::runtime {

struct GenerationParameters {
    int maxTokens = 8192;
    float temperature = 0.0f;
    float topP = 0.95f;
    int topK = 0;
    bool verbose = false;
    std::string language = "en";
    double chunkDuration = 1200.0;    // seconds
    double minChunkDuration = 1.0;    // seconds
};

struct GenerationOutput {
    std::string text;
};

class SpeechToTextModel {
public:
    virtual ~SpeechToTextModel() = default;
    // Never fails; silence or too little audio gives an empty text.
    virtual GenerationOutput generate(std::span<const float> samples, const GenerationParameters& params) const = 0;
};

// Loads the model in `folder`. Throws vocalet::Error with a clear message when the
// folder, its config.json or a tensor is missing or malformed.
std::shared_ptr<SpeechToTextModel> loadSpeechModel(const std::filesystem::path& folder);

// Waits until the laid-out weights that loads of this process keep in the user's cache
// folder are written (a load returns before that; for tests and measurements).
void waitForKeptWeights();

// While it lives, models loaded on this thread neither read nor keep laid-out weights
// in the user's cache folder (a sealed model's weights stay only in its staging folder).
class WithoutPackedCache {
public:
    WithoutPackedCache();
    ~WithoutPackedCache();
    WithoutPackedCache(const WithoutPackedCache&) = delete;
    WithoutPackedCache& operator=(const WithoutPackedCache&) = delete;
    static bool active();

private:
    bool previous_;
};

// Gives the blocks that model calls freed and kept for reuse back to the system (see
// releaseKeptBlocks: a transcription running meanwhile keeps its reuse, and the blocks
// go when it ends).
void clearBufferCache();

}  // namespace vocalet::runtime
