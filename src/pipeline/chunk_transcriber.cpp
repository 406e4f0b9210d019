/*
 * Turns speech chunks into text in the background and joins the pieces into one transcript. Each
 * chunk takes a number as it arrives, is transcribed and, with filler removal on, cleaned up; its
 * text is then stored with that number under a lock. At the end finish waits for the pending
 * chunks, sorts the stored texts by number, repairs the joints and puts a space between
 * neighbours. A chunk that failed or came out empty stores nothing, so its neighbours are joined
 * directly. Chunks must be enqueued in recording order, because the number is the only record of
 * it.
 */
#include "pipeline/chunk_transcriber.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/unicode.h"

namespace vocalet {

namespace {

constexpr std::string_view kLogPrefix = "ChunkTranscriber";

// Words that keep their full stop at a joint.
const WordSet& boundaryAbbreviations() {
    // Entries are lower case and have no stop, because fixChunkBoundaries lowercases and strips a
    // word before looking it up.
    static const WordSet words = {"etc", "vs", "mr",  "mrs",  "dr",   "sr", "jr",
                                  "inc", "corp", "ltd", "prof", "st", "ave"};
    return words;
}

// Runs of spaces give no empty pieces: "a  b" yields "a" and "b", since the second space is found
// right at the start position. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Works on code points, so a multi-byte quote or dash is removed whole. Marks inside the word
// stay, and a word made only of punctuation comes back empty.
std::string trimPunctuation(std::string_view word) {
    std::u32string cps = toCodePoints(word);
    size_t begin = 0, end = cps.size();
    while (begin < end && isPunctuation(cps[begin])) ++begin;
    while (end > begin && isPunctuation(cps[end - 1])) --end;
    return fromCodePoints(std::u32string_view(cps).substr(begin, end - begin));
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool isLowercaseLetter(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool isUppercaseLetter(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
// Any character with a numeric value: digits, and also numerals such as Ⅻ or ½.
bool isNumber(char32_t c) { return u_getNumericValue(static_cast<UChar32>(c)) != U_NO_NUMERIC_VALUE; }

// Words whose capital is not the cut's doing: "I" with its contractions, and
// words with another capital after the first letter (API, iOS, McDonald).
bool keepsItsCapital(const std::string& word) {
    static const std::array<std::string_view, 9> pronoun = {"I",       "I'm",        "I'll",        "I've",
                                                            "I'd",     "I\u2019m",   "I\u2019ll",   "I\u2019ve",
                                                            "I\u2019d"};
    if (std::find(pronoun.begin(), pronoun.end(), word) != pronoun.end()) return true;
    return hasInnerUppercase(word);
}

}  // namespace

// The delegated constructor runs first and gets an empty cleanup, so the fillers are read before
// the body moves the processor into the lambda.
ChunkTranscriber::ChunkTranscriber(TranscribeFunction transcribe, TextProcessor processor,
                                   TranscriptionContext context, bool removeFillers, Scheduler scheduler)
    : ChunkTranscriber(std::move(transcribe), CleanupFunction(), processor.fillers(), removeFillers,
                       std::move(scheduler)) {
    cleanup_ = [processor = std::move(processor), context](const std::string& raw) {
        // Each chunk on its own copy, so one chunk's filler count never leaks into another.
        TextProcessor copy = processor;
        std::string text = copy.process(raw, context);
        return Cleaned{std::move(text), copy.lastFillerCount()};
    };
}

ChunkTranscriber::ChunkTranscriber(const ModelManager& modelManager, TextProcessor processor,
                                   TranscriptionContext context, bool removeFillers, Scheduler scheduler)
    : ChunkTranscriber([&modelManager](const std::vector<float>& samples) { return modelManager.transcribe(samples); },
                       std::move(processor), context, removeFillers, std::move(scheduler)) {}

ChunkTranscriber::ChunkTranscriber(TranscribeFunction transcribe, CleanupFunction cleanup,
                                   WordSet fillers, bool removeFillers,
                                   Scheduler scheduler)
    : transcribe_(std::move(transcribe)),
      cleanup_(std::move(cleanup)),
      fillers_(std::move(fillers)),
      removeFillers_(removeFillers),
      scheduler_(std::move(scheduler)) {
    if (!scheduler_) {
        queue_ = std::make_unique<SerialQueue>(kQueueLabel);
        // Captures the bare queue pointer, which queue_ owns; with a caller's scheduler no queue
        // is created at all.
        scheduler_ = [queue = queue_.get()](std::function<void()> work) { queue->async(std::move(work)); };
    }
}

// The queue, destroyed first, runs the chunks still queued before the other members go.
ChunkTranscriber::~ChunkTranscriber() = default;

void ChunkTranscriber::enqueue(std::vector<float> chunk) { schedule(std::move(chunk), false); }

void ChunkTranscriber::schedule(std::vector<float> chunk, bool isFinal) {
    int index;
    {
        std::lock_guard lock(indexLock_);
        index = nextIndex_++;
    }
    // Entered before the work is handed over, so finish cannot see an empty group while this chunk
    // is on its way.
    group_.enter();
    scheduler_([this, chunk = std::move(chunk), index, isFinal] { transcribeChunk(chunk, index, isFinal); });
}

void ChunkTranscriber::transcribeChunk(const std::vector<float>& chunk, int index, bool isFinal) {
    // Leaves the group on every way out, including the early returns; a missed leave would block
    // finish forever. Being declared before the results lock, it fires after that lock is released
    // and the result is stored.
    struct Leave {
        TaskGroup& group;
        ~Leave() { group.leave(); }
    } leave{group_};

    std::string raw;
    try {
        raw = transcribe_(chunk);
    } catch (const std::exception& e) {
        if (isFinal)
            logLine(kLogPrefix, fmt::format("final chunk failed: {}", e.what()));
        else
            logLine(kLogPrefix, fmt::format("chunk {} failed: {}", index, e.what()));
        return;
    }

    // The cleanup changes only this copy; raw is kept as recognised for the joined rawText.
    std::string text = raw;
    int fillers = 0;
    if (removeFillers_ && cleanup_) {
        Cleaned cleaned = cleanup_(raw);
        text = std::move(cleaned.text);
        fillers = cleaned.fillerCount;
    }
    // A stored empty text would give a doubled space when finish joins the pieces.
    if (text.empty()) return;

    std::lock_guard lock(resultsLock_);
    results_.push_back({index, std::move(text), std::move(raw), fillers});
}

ChunkTranscriber::Result ChunkTranscriber::finish(std::optional<std::vector<float>> finalPiece) {
    if (finalPiece && !finalPiece->empty()) schedule(std::move(*finalPiece), true);
    // Blocks until each scheduled chunk has left the group, so calling this from the serial queue
    // itself would wait for work that cannot start.
    group_.wait();

    std::vector<ChunkResult> results;
    {
        std::lock_guard lock(resultsLock_);
        std::sort(results_.begin(), results_.end(),
                  [](const ChunkResult& a, const ChunkResult& b) { return a.index < b.index; });
        results = results_;
    }

    Result result;
    std::vector<std::string> texts, raws;
    for (const auto& chunk : results) {
        result.fillerCount += chunk.fillers;
        texts.push_back(chunk.text);
        raws.push_back(chunk.raw);
    }
    // Only the cleaned texts are repaired; the raw ones are joined as they came.
    if (texts.size() >= 2) fixChunkBoundaries(texts, fillers_);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            result.text += ' ';
            result.rawText += ' ';
        }
        result.text += texts[i];
        result.rawText += raws[i];
    }
    return result;
}

std::optional<std::string> ChunkTranscriber::firstNonFillerWord(std::string_view text,
                                                                const WordSet& fillers) {
    for (std::string_view piece : splitAtSpaces(text)) {
        std::string word = trimPunctuation(piece);
        if (word.empty()) continue;
        // Lower case serves only the lookup; the word is returned as spelled, since the caller
        // judges its capital.
        if (!fillers.contains(toLower(word))) return word;
    }
    return std::nullopt;
}

void ChunkTranscriber::fixChunkBoundaries(std::vector<std::string>& texts,
                                          const WordSet& fillers) {
    for (size_t i = 1; i < texts.size(); ++i) {
        std::string previous(trimSpacesAndTabs(texts[i - 1]));
        if (previous.empty()) continue;
        auto nextWord = firstNonFillerWord(texts[i], fillers);
        if (!nextWord) continue;
        auto first = firstUnicodeScalar(*nextWord);
        if (!first) continue;

        if (previous.ends_with('.')) {
            std::string_view withoutStop(previous.data(), previous.size() - 1);
            auto pieces = splitAtSpaces(withoutStop);
            // A text that is just a stop has no last word, hence the check before back(). For
            // "apples etc." the last word is "etc", so its stop stays even if the next word is
            // "and".
            if (!pieces.empty() && boundaryAbbreviations().contains(trimPunctuation(toLower(pieces.back()))))
                continue;
            // "we went to the." before "store" loses its stop, and so does "about." before "20
            // people". Before a capital, as in "Done." and "Then", both texts stay as they are.
            if (isLowercaseLetter(*first) || isNumber(*first)) texts[i - 1] = std::string(withoutStop);
        } else if (previous.ends_with('?') || previous.ends_with('!')) {
            // A question or exclamation mark is taken as a real sentence end, so the next capital
            // is right too.
            continue;
        } else if (isUppercaseLetter(*first) && !keepsItsCapital(*nextWord)) {
            size_t at = texts[i].find(*nextWord);
            if (at != std::string::npos) texts[i].replace(at, nextWord->size(), lowercaseFirst(*nextWord));
        }
    }
}

}  // namespace vocalet
