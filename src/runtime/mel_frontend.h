#pragma once
// The log-mel front end of NeMo's audio preprocessor: pre-emphasis, a centred STFT
// (reflect padding, symmetric Hann window centred in the FFT frame), power spectrum,
// Slaney mel filterbank, log with an additive guard, and per-feature normalisation
// with the unbiased standard deviation.
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/parakeet_config.h"
#include "runtime/tensor.h"

namespace vocalet::runtime {

class LogMelFrontEnd {
public:
    explicit LogMelFrontEnd(const ParakeetConfig& config);

    // Frames for `samples` input samples: 1 + samples / hop.
    int64_t frameCount(size_t samples) const;
    // [frames, mels]; an empty input gives [0, mels].
    Tensor compute(std::span<const float> samples) const;

    const Tensor& filterbank() const { return filterbank_; }  // [mels, nFft / 2 + 1]
    const std::vector<float>& window() const { return window_; }
    int64_t bins() const { return bins_; }

private:
    ParakeetConfig config_;
    int64_t bins_ = 0;
    std::vector<float> window_;
    Tensor basis_;        // [windowLength, 2 · bins]: window · cos and window · −sin
    Tensor filterbankT_;  // [bins, mels]
    Tensor filterbank_;
};

// librosa's mel filterbank (Slaney scale, Slaney area normalisation): [mels, nFft / 2 + 1].
Tensor slaneyMelFilterbank(int sampleRate, int nFft, int mels, double fmin, double fmax);

}  // namespace vocalet::runtime
