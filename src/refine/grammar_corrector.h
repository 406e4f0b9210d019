#pragma once
// The on-device grammar pass. A GECToR tagger tags each word of a transcript chunk
// with an edit, the edits are applied, and the pass runs once more; rejection rules
// give the chunk back unchanged whenever the edits look destructive. It never fails
// towards its caller: a missing model or any problem leaves the text as it was.
//
// An actor: every call runs on its own serial queue, one at a time. The blocking
// forms wait for the queue; the async forms return a future.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/serial_queue.h"
#include "refine/gector_model.h"
#include "refine/wordpiece_tokenizer.h"
#include "text/transcription_context.h"

namespace vocalet {

// The result of applying one tag to one word.
struct TagApplication {
    std::vector<std::string> words;  // what replaces the word: 0, 1 or 2 entries
    bool changed = false;            // whether the tag counts as an edit
    bool consumedNext = false;       // the following word was merged in and must be skipped
    bool operator==(const TagApplication&) const = default;
};

class GrammarCorrector {
public:
    class GrammarCorrectorError : public Error {
    public:
        enum class Kind { weightsNotFound };
        explicit GrammarCorrectorError(const std::filesystem::path& folder);
        Kind kind() const { return Kind::weightsNotFound; }
    };

    // The fields, as a copy taken on the queue (for tests and diagnostics).
    struct State {
        bool hasModel = false;
        bool hasTokenizer = false;
        std::optional<std::vector<std::string>> tagVocab;
        int64_t keepTagIdx = 1;
        int64_t delTagIdx = 2;
        bool isLoaded = false;
    };

    static constexpr size_t kChunkWords = 40;
    static constexpr size_t kMaxTokens = 512;

    // Loads nothing. `dims` are the encoder's sizes (the BERT-base ones unless a test
    // or a generated small folder asks otherwise).
    explicit GrammarCorrector(GECToRDimensions dims = GECToRDimensions::base());
    GrammarCorrector(const GrammarCorrector&) = delete;
    GrammarCorrector& operator=(const GrammarCorrector&) = delete;

    // Reads tag_vocab.json, vocab.txt and weights.safetensors (else weights.npz) from
    // the folder and installs the model. Throws the reader's error, a JSON error,
    // GrammarCorrectorError (weightsNotFound), or vocalet::Error for a weight whose shape
    // differs from the model's or a vocabulary with ids beyond the embeddings.
    void loadModel(const std::filesystem::path& folder);
    std::future<void> loadModelAsync(std::filesystem::path folder);

    // The corrected text, or the text unchanged. Never throws.
    std::string correct(const std::string& text, TranscriptionContext context);
    std::future<std::string> correctAsync(std::string text, TranscriptionContext context);

    bool isLoaded();
    State state();

    // Runs work on the corrector's queue and returns at once; the blocking calls above
    // may be made from inside it (they then run in place).
    void perform(std::function<void()> work);

    // Installs a tagger directly, as loadModel would after reading a folder (tests).
    void install(WordPieceTokenizer tokenizer, std::vector<std::string> tagVocab,
                 std::shared_ptr<const GrammarTagger> tagger, int64_t keepTagIdx, int64_t delTagIdx);

    // Tuning, fixed after construction.
    static constexpr float keepConfidence = 0.5f;
    static constexpr float chatKeepConfidence = 1.0f;
    static constexpr float delConfidence = -0.2f;
    static constexpr float minErrorProbability = 0.1f;
    static constexpr int maxIterations = 2;

    // ---- text operations, free of any model ----

    static const std::set<std::string>& sentencePunctuation();  // . , ! ? ; :
    static const std::set<std::string>& vowels();               // a e i o u

    // Sentences, or groups of 40 words of a single long sentence.
    static std::vector<std::string> splitForCorrection(std::string_view text);
    static TagApplication applyTag(std::string_view tag, const std::string& word,
                                   const std::optional<std::string>& nextWord);
    // Drops a space directly before . , ! ? ; : and a full stop after a full stop.
    static std::string tidyPunctuationSpacing(std::string_view text);

    static std::string thirdPersonSingular(const std::string& word);
    static std::string presentParticiple(const std::string& word);
    static std::string pastForm(const std::string& word);
    static std::string baseFromThirdPerson(const std::string& word);
    static std::string baseFromParticiple(const std::string& word);
    static std::string baseFromPast(const std::string& word);
    static bool endsConsonantVowelConsonant(const std::string& lowerWord);

    // Words split at single spaces, empty pieces dropped.
    static std::vector<std::string> splitWordsAtSpaces(std::string_view text);
    // Spaces and tabs removed at both ends.
    static std::string trimmed(std::string_view text);

private:
    // Run on the queue.
    void loadOnQueue(const std::filesystem::path& folder);
    std::string correctOnQueue(const std::string& text, TranscriptionContext context);
    std::string correctChunk(const std::string& text, float keepBias);
    template <class F>
    auto onQueue(F&& work);

    GECToRDimensions dims_;
    std::shared_ptr<const GrammarTagger> model_;
    std::optional<WordPieceTokenizer> tokenizer_;
    std::optional<std::vector<std::string>> tagVocab_;
    int64_t keepTagIdx_ = 1;
    int64_t delTagIdx_ = 2;
    bool isLoaded_ = false;
    SerialQueue queue_;  // last: it goes first, finishing queued work while the fields live
};

}  // namespace vocalet
