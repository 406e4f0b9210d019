#pragma once
// The Parakeet TDT speech-to-text model on the CPU: log-mel front end, FastConformer
// encoder (dw_striding subsampling, relative-position attention, convolution
// modules), LSTM prediction network, joint network and greedy TDT decoding with
// durations. Long audio is transcribed in overlapping windows whose token lists are
// merged. A loaded model is immutable; every call keeps its scratch to itself.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/mel_frontend.h"
#include "runtime/parakeet_config.h"
#include "runtime/quantized.h"
#include "runtime/relative_attention.h"
#include "runtime/speech_runtime.h"
#include "runtime/tensor.h"
#include "runtime/token_merge.h"

namespace vocalet::runtime {

// One decoded token: vocabulary id, encoder frame and duration in frames.
struct TdtToken {
    int64_t id = 0;
    int64_t frame = 0;
    int duration = 0;
    bool operator==(const TdtToken&) const = default;
};

struct ModelLoadOptions {
    // Where the weights laid out for this CPU's kernels and the choices timed at load
    // are kept between starts (in "packed/" there); none: made at every load.
    std::optional<std::filesystem::path> cacheDirectory;
    // defaultCacheDirectory(), unless a WithoutPackedCache lives on this thread.
    static ModelLoadOptions standard();
};

// What a load did, for the log, tests and measurements.
struct ModelLoadReport {
    std::filesystem::path cacheFile;  // empty without a cache folder
    size_t panelsFromCache = 0;       // weights whose integer panels were read from it
    size_t panelsMade = 0;            // weights whose panels were laid out anew
    bool choicesFromCache = false;    // nothing timed: attention, pointwise layout and (unless forced
                                      // or alone) kernel as an earlier start timed them
    bool cacheWritten = false;
    std::string cacheUnused;          // why an existing cache file was not taken
    double cacheSeconds = 0, packSeconds = 0, timingSeconds = 0, writeSeconds = 0;
    // When this load timed the kernel: each candidate with the seconds per encoder frame
    // it predicts for the encoder's products (the least is the one chosen).
    std::vector<std::pair<MatmulKernel, double>> kernelTimes;
};

// The file in the cache folder `cacheDirectory` where loads of the model in `folder` keep
// what they lay out (whether one is there or not).
std::filesystem::path packedCacheFileFor(const std::filesystem::path& cacheDirectory,
                                         const std::filesystem::path& folder);

class ParakeetModel final : public SpeechToTextModel {
public:
    // Reads config.json and model.safetensors from the folder and checks every tensor's
    // presence, dtype and shape against the configuration. Throws vocalet::Error.
    // Then times every matrix kernel the CPU runs on the encoder's products at the
    // lengths of a short and a long dictation (a few tens of milliseconds in all) and
    // keeps the one the encoder would be fastest with, logging the choice and the
    // times; the environment variable
    // VOCALET_MATMUL_KERNEL (a matmulKernelName) names the kernel instead.
    // With a cache folder, the integer panels and the timed choices of an earlier load
    // of the same model file on the same CPU are read from there (after their
    // checksums are checked) instead of being made again; a load that made them
    // writes them there on a thread of its own once the model is ready (a load of the
    // same file meanwhile waits for that file). Choices are taken only from a start
    // under the same VOCALET_MATMUL_KERNEL and VOCALET_CPU_LEVEL. A cache that is
    // missing, damaged, stale, not the user's own or cannot be written only means that
    // they are made (whatever the file holds, it never fails or stops a load).
    static std::shared_ptr<ParakeetModel> load(const std::filesystem::path& folder);
    static std::shared_ptr<ParakeetModel> load(const std::filesystem::path& folder, const ModelLoadOptions& options);
    // Gives up the cache file's write if one is under way (a model released, or the
    // application quitting, right after a first start does not wait for ~460 MB to be
    // written; the next start lays them out again).
    ~ParakeetModel() override;
    // What the load did, once the cache file it writes (if any) is written.
    const ModelLoadReport& loadReport() const;

    GenerationOutput generate(std::span<const float> samples, const GenerationParameters& params) const override;

    const ParakeetConfig& config() const { return config_; }
    // The steps of one window, for tests and measurements.
    Tensor features(std::span<const float> samples) const;  // [mel frames, mels]
    Tensor encode(const Tensor& features) const;             // [encoder frames, d_model]
    // Seconds one encode() spends in each kind of layer (the products' quantizing of
    // their inputs for an integer kernel is counted in their kind, and apart as well).
    struct EncoderTimes {
        double subsampling = 0;  // the convolutions and the product after them
        double feedForward = 0;  // the two feed-forward modules' products
        double projections = 0;  // the attention's query, key, value and output products
        double positions = 0;    // the position projections (when the kept table has none)
        double attention = 0;    // scores, softmax and context
        double pointwise = 0;    // the convolution module's two pointwise products
        double depthwise = 0;    // its gate, depthwise convolution and SiLU
        double norms = 0;        // layer norms
        double quantizing = 0;   // of the products above: quantizing their inputs
        double total() const {
            return subsampling + feedForward + projections + positions + attention + pointwise + depthwise + norms;
        }
    };
    Tensor encode(const Tensor& features, EncoderTimes* times) const;
    std::vector<TdtToken> decode(const Tensor& encoded, int maxTokens) const;  // in float32 whatever the kernel
    std::string detokenize(std::span<const int64_t> ids) const;
    // The tokens of the whole input with their times: windows of at most two minutes,
    // overlapping by at least an eighth and starting on whole encoder frames, each
    // transcribed on its own and merged (generate()
    // detokenizes these). Throws on a failure that generate() only logs.
    std::vector<AlignedToken> transcribeTokens(std::span<const float> samples, const GenerationParameters& params) const;

    // Seconds per encoder frame (subsampling × hop / sample rate).
    double secondsPerFrame() const;
    int64_t encoderFrames(int64_t melFrames) const;
    // Multiply-adds × 2 of the encoder for a window of `melFrames` frames.
    double encoderFlops(int64_t melFrames) const;
    // Bytes held by the weights.
    size_t weightBytes() const;
    // The kernel the model's products use unless a ScopedMatmulKernel forces another.
    MatmulKernel chosenKernel() const { return kernel_; }
    // The attention path the encoder uses, chosen by timing at load (a float32 one
    // when the products run in float32, whether measured, named or forced).
    AttentionPath chosenAttention() const { return attention_; }

    struct Weights;

private:
    ParakeetModel(ParakeetConfig config, std::unique_ptr<Weights> weights);
    Tensor subsample(const Tensor& features) const;
    GenerationOutput generateText(std::span<const float> samples, const GenerationParameters& params) const;
    std::vector<AlignedToken> transcribeWindow(std::span<const float> samples, double offsetSeconds,
                                               int maxTokens) const;

    // Every layer's projection of the relative positions of a window of `frames`
    // encoder frames, [2 · frames − 1, d_model] each. They depend on the window's
    // length alone, and the rows of a shorter window are the middle rows of a longer
    // one's, so one table serves every window up to its length.
    struct ProjectedPositions {
        int64_t frames = 0;
        std::vector<Tensor> layers;
    };
    // The table for windows of at least T frames, made (or made longer) on first use;
    // null past kProjectedPositionFrames.
    std::shared_ptr<const ProjectedPositions> projectedPositions(int64_t T) const;

    ParakeetConfig config_;
    LogMelFrontEnd frontEnd_;
    std::unique_ptr<Weights> weights_;
    MatmulKernel kernel_ = MatmulKernel::Fp32;
    AttentionPath attention_ = AttentionPath::Library;
    ModelLoadReport report_;
    std::shared_future<void> keeping_;  // the cache file's write
    std::atomic<bool> givingUpKeeping_{false};
    mutable std::mutex positionsMutex_;
    mutable std::shared_ptr<const ProjectedPositions> positions_;
};

}  // namespace vocalet::runtime
