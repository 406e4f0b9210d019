/*
 * Collects audio samples, classifies them in whole frames and cuts them into padded chunks at
 * pauses. Each append stores its block under the lock, classifies the complete frames without it,
 * then takes it again to update the silent run and test the cut rule. A finished chunk goes to the
 * callback after the lock is released, and what lies behind the cut begins the next one. reset
 * comes before a recording, and flush returns the rest after the last append.
 */
#include "pipeline/silence_chunker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "pipeline/silero_vad.h"

namespace vocalet {

SilenceChunker::SilenceChunker(std::shared_ptr<SileroVAD> vad) : vad_(std::move(vad)) {
    if (!vad_) logLine("SilenceChunker", "no VAD model — falling back to energy-based detection");
}

void SilenceChunker::setOnChunkReady(ChunkCallback callback) {
    std::lock_guard lock(mutex_);
    onChunkReady_ = std::move(callback);
}

SilenceChunker::State SilenceChunker::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void SilenceChunker::reset() {
    {
        std::lock_guard lock(mutex_);
        state_ = State{};
    }
    // The model is used without the mutex here and in append, so the two must not run at the same
    // time.
    if (vad_) vad_->reset();
}

bool SilenceChunker::isSilent(const float* frame) {
    if (vad_) return vad_->speechProbability(frame, frameSamples) < vadThreshold;
    double sum = 0;
    for (size_t i = 0; i < frameSamples; ++i) {
        // A NaN would make the sum NaN and the comparison below false, turning the frame into
        // speech; it counts as zero instead.
        double v = std::isfinite(frame[i]) ? frame[i] : 0.0;
        sum += v * v;
    }
    // Compared in single precision, so a frame of constant 0.01f counts as 0.01.
    return static_cast<float>(std::sqrt(sum / double(frameSamples))) < 0.01f;
}

void SilenceChunker::append(std::span<const float> samples) {
    if (samples.empty()) return;

    std::vector<float> frames;
    {
        std::lock_guard lock(mutex_);
        auto& s = state_;
        s.accumulatedSamples.insert(s.accumulatedSamples.end(), samples.begin(), samples.end());
        if (!s.roomTone && s.accumulatedSamples.size() >= size_t(syntheticPaddingSamples))
            s.roomTone.emplace(s.accumulatedSamples.begin(), s.accumulatedSamples.begin() + syntheticPaddingSamples);
        s.vadBuffer.insert(s.vadBuffer.end(), samples.begin(), samples.end());
        // With 300 samples left over and a block of 500, the buffer holds 800: one frame of 512 is
        // classified now and 288 wait for the next block.
        size_t whole = s.vadBuffer.size() / frameSamples * frameSamples;
        if (whole > 0) {
            frames.assign(s.vadBuffer.begin(), s.vadBuffer.begin() + static_cast<std::ptrdiff_t>(whole));
            s.vadBuffer.erase(s.vadBuffer.begin(), s.vadBuffer.begin() + static_cast<std::ptrdiff_t>(whole));
        }
    }
    if (frames.empty()) return;

    // Inference runs outside the lock.
    size_t count = frames.size() / frameSamples;
    std::vector<bool> silent(count);
    for (size_t f = 0; f < count; ++f) silent[f] = isSilent(frames.data() + f * frameSamples);

    std::optional<std::vector<float>> chunk;
    ChunkCallback callback;
    {
        std::lock_guard lock(mutex_);
        for (size_t f = 0; f < count; ++f) {
            if (silent[f]) {
                state_.consecutiveSilentSamples += int64_t(frameSamples);
            } else {
                state_.speechDetected = true;
                state_.consecutiveSilentSamples = 0;
            }
        }
        chunk = cutIfDue();
        // Copied under the lock, as setOnChunkReady may replace it meanwhile, and called after it,
        // so the callback can use the chunker without a deadlock.
        if (chunk) callback = onChunkReady_;
    }
    if (chunk && callback) callback(*chunk);
}

// The caller holds the mutex. For n = 96256 (6.016 s) with 16384 silent samples (1.024 s), speech
// ends at 79872, the cut falls at 83072 and 13184 samples stay behind.
std::optional<std::vector<float>> SilenceChunker::cutIfDue() {
    auto& s = state_;
    const int64_t n = int64_t(s.accumulatedSamples.size());
    const int64_t silent = s.consecutiveSilentSamples;
    double duration = double(n) / sampleRate;
    double silence = double(silent) / sampleRate;
    bool due = (duration >= minChunkDuration && silence >= silenceThresholdDuration) || duration >= maxChunkDuration;
    if (!due) return std::nullopt;

    const int64_t speechEnd = n - silent;
    // When 30 s are reached in the middle of speech, silent is 0 and the end of speech plus
    // padding lies past the buffer; the limit n then takes everything received.
    const int64_t cut = std::min(std::max<int64_t>(speechEnd + tailPaddingSamples, 0), n);
    // This can also hold back a chunk due by length: 480000 samples with 450048 silent ones put
    // the cut at 33152.
    if (cut <= 40000) return std::nullopt;  // 2.5 s or less: keep accumulating

    const std::vector<float> synthetic(size_t(syntheticPaddingSamples), 0.0f);
    const std::vector<float>& padding = s.roomTone ? *s.roomTone : synthetic;
    auto begin = s.accumulatedSamples.begin();

    std::vector<float> chunk;
    chunk.reserve(padding.size() + size_t(cut) + size_t(syntheticPaddingSamples));
    chunk.insert(chunk.end(), padding.begin(), padding.end());
    chunk.insert(chunk.end(), begin, begin + cut);
    if (silent >= tailPaddingSamples) {
        // Real audio that follows the speech end closes the chunk.
        chunk.insert(chunk.end(), begin + speechEnd, begin + speechEnd + tailPaddingSamples);
    } else {
        chunk.insert(chunk.end(), padding.begin(), padding.end());
    }

    s.accumulatedSamples.erase(begin, begin + cut);
    s.consecutiveSilentSamples = 0;
    s.vadBuffer.clear();
    return chunk;
}

std::vector<float> SilenceChunker::flush() {
    std::lock_guard lock(mutex_);
    auto& s = state_;
    std::vector<float> tail;
    if (!s.accumulatedSamples.empty()) {
        const int64_t n = int64_t(s.accumulatedSamples.size());
        if (s.speechDetected) {
            // For 50000 samples ending in 10240 silent ones this keeps 42960; with less than 200
            // ms of silence the upper limit keeps them all.
            int64_t t = std::clamp<int64_t>(n - s.consecutiveSilentSamples + tailPaddingSamples, 0, n);
            tail.assign(s.accumulatedSamples.begin(), s.accumulatedSamples.begin() + t);
        } else {
            logLine("SilenceChunker", fmt::format("no speech detected by VAD — discarding {:.1f}s of silence",
                                                  double(n) / sampleRate));
        }
        s.accumulatedSamples.clear();
        s.consecutiveSilentSamples = 0;
    }
    // Speech flag and room tone stay as they are; only reset clears them for the next recording.
    s.vadBuffer.clear();
    return tail;
}

}  // namespace vocalet
