#pragma once
// Transcribes the speech chunks of one recording while the user is still
// speaking: chunks run one after another on the transcriber's own serial queue,
// each is cleaned up by the text processor's main pass when filler removal is
// on, and at the end they are joined in recording order, repairing the full
// stops and capitals that only the cuts produced.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/serial_queue.h"

namespace vocalet {

class ChunkTranscriber final {
public:
    // Speech to text for one chunk of 16 kHz mono samples; throws on failure.
    // The application binds it to ModelManager::transcribe.
    using TranscribeFunction = std::function<std::string(const std::vector<float>& samples)>;
    // The cleanup pass of one chunk and the number of fillers it removed. The
    // application binds it to TextProcessor::process and lastFillerCount on a
    // fresh copy of the recording's processor, with the recording's context.
    struct Cleaned {
        std::string text;
        int fillerCount = 0;
    };
    using CleanupFunction = std::function<Cleaned(const std::string& raw)>;
    // Runs chunk work; by default the transcriber's own serial queue.
    using Scheduler = std::function<void(std::function<void()> work)>;

    struct Result {
        std::string text;
        std::string rawText;
        int fillerCount = 0;
    };

    static constexpr const char* kQueueLabel = "com.vocalet.app.chunk-transcriber";

    // `fillers` is the processor's filler set (lower-case words), skipped when
    // looking for the first word after a joint.
    ChunkTranscriber(TranscribeFunction transcribe, CleanupFunction cleanup, std::set<std::string, std::less<>> fillers,
                     bool removeFillers, Scheduler scheduler = nullptr);
    // Runs the chunks still queued first.
    ~ChunkTranscriber();
    ChunkTranscriber(const ChunkTranscriber&) = delete;
    ChunkTranscriber& operator=(const ChunkTranscriber&) = delete;

    // Any thread; returns at once.
    void enqueue(std::vector<float> chunk);
    // Schedules the final piece (when not empty), waits for every chunk and
    // returns the joined texts. Never fails. Call once, off the main thread.
    Result finish(std::optional<std::vector<float>> finalPiece);

    // Repairs each joint of consecutive chunk texts in place.
    static void fixChunkBoundaries(std::vector<std::string>& texts, const std::set<std::string, std::less<>>& fillers);
    // The first word of the text, punctuation stripped, that is not a filler.
    static std::optional<std::string> firstNonFillerWord(std::string_view text,
                                                         const std::set<std::string, std::less<>>& fillers);

private:
    struct ChunkResult {
        int index = 0;
        std::string text;
        std::string raw;
        int fillers = 0;
    };

    void schedule(std::vector<float> chunk, bool isFinal);
    void transcribeChunk(const std::vector<float>& chunk, int index, bool isFinal);

    TranscribeFunction transcribe_;
    CleanupFunction cleanup_;
    std::set<std::string, std::less<>> fillers_;
    bool removeFillers_;
    std::mutex indexLock_;
    int nextIndex_ = 0;
    std::mutex resultsLock_;
    std::vector<ChunkResult> results_;
    TaskGroup group_;
    Scheduler scheduler_;
    // Last, so that it drains while the members above are still alive.
    std::unique_ptr<SerialQueue> queue_;
};


}  // namespace vocalet
