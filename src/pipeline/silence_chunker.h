#pragma once
// Cuts the live 16 kHz stream of a recording into chunks at pauses. Frames of 512
// samples are classified as speech or silence by the voice-activity model (or, without
// one, by their energy); after at least 5 s of audio followed by at least 1 s of
// silence, or after 30 s in any case, the audio up to 200 ms past the end of speech is
// emitted between two 200 ms paddings. The owner resets the chunker before each
// recording, appends every processed block from the audio thread and flushes the tail
// after the recorder has stopped.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace vocalet {

class SileroVAD;

class SilenceChunker {
public:
    struct State {
        std::vector<float> accumulatedSamples;     // received, not yet emitted
        int64_t consecutiveSilentSamples = 0;      // silent run at the end of the classified audio
        bool speechDetected = false;               // some frame since the reset was speech
        std::vector<float> vadBuffer;              // received, not yet classified (< 512 between calls)
        std::optional<std::vector<float>> roomTone;  // the first 3200 samples after the reset
    };

    using ChunkCallback = std::function<void(const std::vector<float>& chunk)>;

    // Without a model the energy test replaces it for the chunker's whole life.
    explicit SilenceChunker(std::shared_ptr<SileroVAD> vad);

    // Audio thread: buffers the block, classifies its whole frames and may emit one chunk.
    void append(std::span<const float> samples);
    // The remaining audio up to 200 ms past the last speech (empty when there was no
    // speech). Called after the recorder has stopped.
    std::vector<float> flush();
    // Back to the initial state, the model's stream state included. Called before the
    // recorder starts.
    void reset();

    // Runs on the audio thread, outside the chunker's lock.
    void setOnChunkReady(ChunkCallback callback);

    // A copy of the state, for inspection.
    State state() const;
    bool hasModel() const { return vad_ != nullptr; }

    const double sampleRate = 16000.0;
    const double silenceThresholdDuration = 1.0;
    const double minChunkDuration = 5.0;
    const double maxChunkDuration = 30.0;
    const int64_t tailPaddingSamples = 3200;
    const int64_t syntheticPaddingSamples = 3200;
    const float vadThreshold = 0.5f;
    static constexpr size_t frameSamples = 512;

private:
    bool isSilent(const float* frame);
    // Applies the cut rule; returns the chunk when one is cut.
    std::optional<std::vector<float>> cutIfDue();

    std::shared_ptr<SileroVAD> vad_;
    mutable std::mutex mutex_;
    State state_;
    ChunkCallback onChunkReady_;
};

}  // namespace vocalet
