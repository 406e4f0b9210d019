/*
 * Runs the voice-activity network on one frame at a time and returns its speech probability. The
 * constructor throws when the model cannot be used, while load turns that into a null pointer, on
 * which the chunker falls back to its energy test. The network carries state from frame to frame
 * until reset.
 */
#include "pipeline/silero_vad.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/paths.h"
#include "runtime/silero_vad.h"

namespace vocalet {

SileroVADError::SileroVADError(Kind kind) : Error("silero_vad.onnx not found in DefaultConfig"), kind_(kind) {}

std::filesystem::path SileroVAD::defaultModelFile() {
    return resourcesDirectory() / "DefaultConfig" / "silero_vad.onnx";
}

SileroVAD::SileroVAD() : SileroVAD(defaultModelFile()) {}

SileroVAD::SileroVAD(const std::filesystem::path& modelFile) {
    std::error_code ec;
    // With the error code a failed file query does not throw by itself; it counts as a missing
    // model.
    if (!std::filesystem::is_regular_file(modelFile, ec)) throw SileroVADError(SileroVADError::Kind::modelNotFound);
    network_ = std::make_unique<runtime::SileroVad>(modelFile);
}

SileroVAD::~SileroVAD() = default;

std::shared_ptr<SileroVAD> SileroVAD::load(const std::filesystem::path& modelFile) {
    try {
        auto vad = std::make_shared<SileroVAD>(modelFile);
        logLine("SileroVAD", "loaded");
        return vad;
    } catch (const std::exception& e) {
        logLine("SileroVAD", std::string("failed to load — ") + e.what());
        return nullptr;
    }
}

float SileroVAD::speechProbability(const float* frame, size_t count) {
    size_t n = std::min(count, frameSamples);
    // A caller may have filled input_ directly; otherwise a short frame is completed with zeros,
    // so nothing of the previous frame remains.
    if (frame != input_.data()) {
        std::copy_n(frame, n, input_.begin());
        std::fill(input_.begin() + static_cast<std::ptrdiff_t>(n), input_.end(), 0.0f);
    }
    float p = network_->process(input_.data());
    if (!std::isfinite(p)) {
        logLine("SileroVAD", "prediction failed: the network gave no finite probability");
        // Zero lies below the chunker's threshold, so the frame counts as silence.
        return 0.0f;
    }
    return p;
}

void SileroVAD::reset() {
    network_->reset();
}

}  // namespace vocalet
