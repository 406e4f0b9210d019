/*
 * Turns raw samples into a matrix of frames by mel channels, using two matrix products per block
 * of frames in place of an FFT. The constructor builds the tables once: a windowed cosine and sine
 * basis and a transposed filterbank. compute() is const, only reads those tables and keeps its
 * scratch buffers local. There the samples are pre-emphasised into a padded buffer, cut into
 * frames, projected on the basis, squared into power, mixed into mels and optionally logged.
 * Normalisation comes last because its statistics span all frames.
 */
#include "runtime/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "runtime/compute_pool.h"
#include "runtime/ops.h"

namespace vocalet::runtime {
namespace {

// Linear below 1000 Hz and logarithmic above. The branches meet at 1000 / (200 / 3) = 15 mel, and
// 27 mel further up lies 6400 Hz, at 42.
double hzToMel(double f) {
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logStep = std::log(6.4) / 27.0;
    if (f >= minLogHz) return minLogMel + std::log(f / minLogHz) / logStep;
    return f / fsp;
}

// The inverse of hzToMel, so its constants must stay equal to the ones there: 42 mel gives 1000 ·
// 6.4 = 6400 Hz.
double melToHz(double m) {
    const double fsp = 200.0 / 3.0, minLogHz = 1000.0, minLogMel = minLogHz / fsp, logStep = std::log(6.4) / 27.0;
    if (m >= minLogMel) return minLogHz * std::exp(logStep * (m - minLogMel));
    return fsp * m;
}

// Bounds the scratch buffers in compute(), which would otherwise grow with the length of the
// input.
constexpr int64_t kFrameBlock = 512;

}  // namespace

Tensor slaneyMelFilterbank(int sampleRate, int nFft, int mels, double fmin, double fmax) {
    const int64_t bins = nFft / 2 + 1;
    std::vector<double> edges(static_cast<size_t>(mels + 2));
    const double lo = hzToMel(fmin), hi = hzToMel(fmax);
    // The edges are evenly spaced in mel, not in Hz. Filter m spans edges m to m + 2, so each
    // centre is also where the next filter starts.
    for (int i = 0; i < mels + 2; ++i) edges[i] = melToHz(lo + (hi - lo) * i / (mels + 1));
    Tensor fb({mels, bins});
    for (int m = 0; m < mels; ++m) {
        const double left = edges[m], centre = edges[m + 1], right = edges[m + 2];
        // Gives each triangle an area of 1 over Hz: from 100 to 300 Hz the peak is 2 / 200 = 0.01,
        // and 200 · 0.01 / 2 = 1.
        const double norm = 2.0 / (right - left);
        for (int64_t k = 0; k < bins; ++k) {
            double f = static_cast<double>(k) * sampleRate / nFft;
            double rising = (f - left) / (centre - left);
            double falling = (right - f) / (right - centre);
            // The lower of the two slopes is the triangle; outside it one slope is negative, which
            // the clamp turns into 0.
            double w = std::max(0.0, std::min(rising, falling));
            fb.at(m, k) = static_cast<float>(w * norm);
        }
    }
    return fb;
}

LogMelFrontEnd::LogMelFrontEnd(const ParakeetConfig& config) : config_(config) {
    const int win = config.windowLength, nFft = config.nFft;
    bins_ = nFft / 2 + 1;
    // Symmetric Hann (torch's periodic=False).
    window_.resize(static_cast<size_t>(win));
    // A single-sample window is set to 1, as the formula would divide by win − 1 = 0.
    for (int n = 0; n < win; ++n)
        window_[n] = win == 1 ? 1.0f : static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / (win - 1)));
    // The window sits in the middle of the FFT frame; fold it into the DFT basis.
    const int offset = (nFft - win) / 2;
    basis_ = Tensor({win, 2 * bins_});
    for (int n = 0; n < win; ++n)
        for (int64_t k = 0; k < bins_; ++k) {
            // Reduce k·(n + offset) modulo nFft in integers to keep the angle exact.
            int64_t phase = (k * (n + offset)) % nFft;
            // Whole turns change neither cosine nor sine: with nFft 512, k = 256 and n + offset =
            // 3, 768 becomes 256 and the angle π instead of 3π.
            double angle = 2.0 * std::numbers::pi * static_cast<double>(phase) / nFft;
            basis_.at(n, k) = static_cast<float>(window_[n] * std::cos(angle));
            basis_.at(n, bins_ + k) = static_cast<float>(-window_[n] * std::sin(angle));
        }
    filterbank_ = slaneyMelFilterbank(config.sampleRate, nFft, config.nMels, config.lowFrequency, config.highFrequency);
    // Stored transposed so that power [frames, bins] times this yields [frames, mels] directly.
    filterbankT_ = Tensor({bins_, config.nMels});
    for (int m = 0; m < config.nMels; ++m)
        for (int64_t k = 0; k < bins_; ++k) filterbankT_.at(k, m) = filterbank_.at(m, k);
}

// The division rounds down: with a hop of 160, 16000 samples give 101 frames. Zero samples give 1
// here, although compute() returns no frames for them.
int64_t LogMelFrontEnd::frameCount(size_t samples) const {
    return 1 + static_cast<int64_t>(samples) / config_.hopLength;
}

Tensor LogMelFrontEnd::compute(std::span<const float> samples) const {
    const int64_t mels = config_.nMels;
    const int64_t N = static_cast<int64_t>(samples.size());
    if (N == 0) return Tensor({0, mels});
    const int64_t pad = config_.nFft / 2, hop = config_.hopLength, win = config_.windowLength;
    const int64_t offset = (config_.nFft - win) / 2;

    // Pre-emphasis, then centre padding (reflect when the signal is long enough, as
    // torch.stft requires, else zeros).
    std::vector<float> padded(static_cast<size_t>(N + 2 * pad), 0.0f);
    float* y = padded.data() + pad;
    const float a = config_.preemphasis;
    // Non-finite samples count as 0, both as the current and as the previous value; a single NaN
    // would otherwise spread through the mean to other frames. The first sample has no predecessor
    // and is kept as it is.
    for (int64_t n = 0; n < N; ++n) {
        float x = std::isfinite(samples[n]) ? samples[n] : 0.0f;
        float prev = n > 0 && std::isfinite(samples[n - 1]) ? samples[n - 1] : 0.0f;
        y[n] = n == 0 || a == 0.0f ? x : x - a * prev;
    }
    // The mirror leaves out the edge sample itself and reads as far as y[pad], hence N > pad.
    if (N > pad) {
        for (int64_t i = 0; i < pad; ++i) {
            padded[pad - 1 - i] = y[i + 1];
            padded[pad + N + i] = y[N - 2 - i];
        }
    }

    const int64_t T = frameCount(samples.size());
    Tensor out = Tensor::uninitialized({T, mels});
    const float guard = config_.logGuard;
    const float halfPower = config_.magPower / 2.0f;
    std::vector<float> frames, spectrum, power;
    for (int64_t f0 = 0; f0 < T; f0 += kFrameBlock) {
        const int64_t B = std::min(kFrameBlock, T - f0);
        frames.resize(static_cast<size_t>(B * win));
        // For an even nFft and win ≤ nFft the last frame starts at N or before and ends within N +
        // nFft, the padded length.
        for (int64_t f = 0; f < B; ++f)
            std::copy_n(padded.data() + (f0 + f) * hop + offset, win, frames.data() + f * win);
        spectrum.resize(static_cast<size_t>(B * 2 * bins_));
        gemm(false, false, B, 2 * bins_, win, 1.0f, frames.data(), win, basis_.data(), 2 * bins_, 0.0f,
             spectrum.data(), 2 * bins_);
        power.resize(static_cast<size_t>(B * bins_));
        for (int64_t f = 0; f < B; ++f)
            for (int64_t k = 0; k < bins_; ++k) {
                float re = spectrum[f * 2 * bins_ + k], im = spectrum[f * 2 * bins_ + bins_ + k];
                float p = re * re + im * im;
                // A magPower of 2 needs no pow, since re² + im² is already the squared magnitude.
                power[f * bins_ + k] = halfPower == 1.0f ? p : std::pow(p, halfPower);
            }
        float* mel = out.row(f0);
        // out is uninitialised, so the product must overwrite it (beta 0) and not add to it.
        gemm(false, false, B, mels, bins_, 1.0f, power.data(), bins_, filterbankT_.data(), mels, 0.0f, mel, mels);
        if (config_.logFeatures) {
            for (int64_t i = 0; i < B * mels; ++i)
                mel[i] = config_.logGuardClamp ? std::log(std::max(mel[i], guard)) : std::log(mel[i] + guard);
        }
    }

    // Normalisation over the frames, per mel channel or over everything.
    if (config_.normalize == "per_feature") {
        for (int64_t m = 0; m < mels; ++m) {
            double sum = 0;
            for (int64_t t = 0; t < T; ++t) sum += out.at(t, m);
            double mean = sum / T, sq = 0;
            for (int64_t t = 0; t < T; ++t) sq += (out.at(t, m) - mean) * (out.at(t, m) - mean);
            // A single frame has no spread: sd is 0 and the value minus its mean is 0, so the
            // output is 0. The 1e-5 below keeps constant channels from dividing by zero.
            double sd = T > 1 ? std::sqrt(sq / (T - 1)) : 0.0;
            float inv = static_cast<float>(1.0 / (sd + 1e-5));
            for (int64_t t = 0; t < T; ++t) out.at(t, m) = static_cast<float>(out.at(t, m) - mean) * inv;
        }
    } else if (config_.normalize == "all_features") {
        // One mean and deviation for the whole matrix keeps the level differences between
        // channels. Any other normalize value leaves the features as they are.
        double sum = 0;
        for (float v : out.values()) sum += v;
        double count = static_cast<double>(out.size()), mean = sum / count, sq = 0;
        for (float v : out.values()) sq += (v - mean) * (v - mean);
        double sd = count > 1 ? std::sqrt(sq / (count - 1)) : 0.0;
        float inv = static_cast<float>(1.0 / (sd + 1e-5));
        for (float& v : out.values()) v = static_cast<float>(v - mean) * inv;
    }
    return out;
}

}  // namespace vocalet::runtime
