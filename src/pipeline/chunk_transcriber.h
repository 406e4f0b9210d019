#pragma once
// Transcribes the speech chunks of one recording while the user is still
// speaking: chunks run one after another on the transcriber's own serial queue,
// each is cleaned up by the text processor's main pass when filler removal is
// on, and at the end they are joined in recording order, repairing the full
// stops and capitals that only the cuts produced.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/serial_queue.h"
#include "pipeline/model_manager.h"
#include "text/text_processor.h"
#include "text/transcription_context.h"

namespace vocalet {

class ChunkTranscriber final {
public:
    // Speech to text for one chunk of 16 kHz mono samples; throws on failure.
    // The application binds it to ModelManager::transcribe.
    using TranscribeFunction = std::function<std::string(const std::vector<float>& samples)>;
    // The cleanup pass of one chunk and the number of fillers it removed.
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

    // The transcriber of one recording. When `removeFillers` is on, each chunk
    // is cleaned up by the main pass of a fresh copy of `processor` (the
    // processor as the recording started, with its screen vocabulary) in
    // `context`; the processor's fillers are skipped when looking for the first
    // word after a joint.
    ChunkTranscriber(TranscribeFunction transcribe, TextProcessor processor, TranscriptionContext context,
                     bool removeFillers, Scheduler scheduler = nullptr);
    // The transcriber of one recording as the dictation flow makes it: chunks are
    // transcribed by the model manager's loaded model. The manager outlives it.
    ChunkTranscriber(const ModelManager& modelManager, TextProcessor processor, TranscriptionContext context,
                     bool removeFillers, Scheduler scheduler = nullptr);
    // The same with the cleanup given as a function and `fillers` the lower-case
    // words to skip after a joint.
    ChunkTranscriber(TranscribeFunction transcribe, CleanupFunction cleanup, WordSet fillers, bool removeFillers,
                     Scheduler scheduler = nullptr);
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
    static void fixChunkBoundaries(std::vector<std::string>& texts, const WordSet& fillers);
    // The first word of the text, punctuation stripped, that is not a filler.
    static std::optional<std::string> firstNonFillerWord(std::string_view text,
                                                         const WordSet& fillers);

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
    WordSet fillers_;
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
