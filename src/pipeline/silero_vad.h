#pragma once
// The voice-activity model of the silence chunker: for one frame of 512 samples at
// 16 kHz (32 ms) the probability that it holds speech. The network's context and
// recurrent state are kept inside; the caller hands over bare frames and keeps no
// state, and resets the model when a new recording begins. Not thread-safe.
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace vocalet {

namespace runtime {
class SileroVad;
}

class SileroVADError : public Error {
public:
    enum class Kind { modelNotFound };
    explicit SileroVADError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class SileroVAD {
public:
    static constexpr size_t frameSamples = 512;

    // The model shipped in the resources: DefaultConfig/silero_vad.onnx. Throws
    // SileroVADError (modelNotFound) when the file is absent, vocalet::Error when it
    // cannot be loaded.
    SileroVAD();
    explicit SileroVAD(const std::filesystem::path& modelFile);
    ~SileroVAD();
    SileroVAD(const SileroVAD&) = delete;
    SileroVAD& operator=(const SileroVAD&) = delete;

    static std::filesystem::path defaultModelFile();

    // Builds the model as its owner does at start-up: logs "SileroVAD: loaded", or the
    // failure, and then gives no model.
    static std::shared_ptr<SileroVAD> load(const std::filesystem::path& modelFile = defaultModelFile());

    // Reads min(count, 512) samples (a shorter frame is padded with silence). A failed
    // prediction logs one line and gives 0.
    float speechProbability(const float* frame, size_t count = frameSamples);

    // Forgets the stream: the next frame starts a new recording.
    void reset();

private:
    std::unique_ptr<runtime::SileroVad> network_;
    std::array<float, frameSamples> input_{};
};

}  // namespace vocalet
