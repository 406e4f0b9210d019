/*
 * Drives the chunk transcriber with a scripted model instead of speech recognition, so that the
 * answer or failure of a chunk is known in advance. Tests queue chunks with enqueue(), hand over
 * the last piece with finish() and compare the joined text, the raw text and the filler count. The
 * model has to be declared before the transcriber, because the function it hands out points back
 * to it. Work may run on other threads, so what the model records sits behind a mutex or in
 * atomics. Some tests pass their own scheduler or cleanup to control the order of work or to watch
 * the cleanup calls.
 */
#include "pipeline/chunk_transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace vocalet {
namespace {

// Lower case only; text such as "Um," still has to match, which the word lookup test at the end
// covers.
const WordSet kFillers = {"um", "uh", "like"};

// A scripted speech model: a chunk's first sample is its number in the script;
// the answer is the scripted text, or an Error when the entry starts with "!".
class ScriptedModel {
public:
    explicit ScriptedModel(std::vector<std::string> script) : script_(std::move(script)) {}

    // The returned function captures this, so the model must outlive every transcriber that was
    // given it.
    ChunkTranscriber::TranscribeFunction function() {
        return [this](const std::vector<float>& samples) {
            // Counts the calls in progress; the highest count stays at 1 as long as no two calls
            // overlap.
            int now = ++running_;
            maxRunning_ = std::max(maxRunning_.load(), now);
            size_t id = static_cast<size_t>(samples.at(0));
            // Makes the chunks take uneven times: with a delay of 3 ms, ids 0, 1, 2 and 3 sleep 0,
            // 3, 6 and 0 ms, so later chunks can be faster than earlier ones.
            if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_ * ((id * 7) % 3)));
            {
                // The lock covers both lists together, so entry n of seen_ and entry n of threads_
                // belong to the same call.
                std::lock_guard lock(mutex_);
                seen_.push_back(id);
                threads_.push_back(std::this_thread::get_id());
            }
            // Comes before the throw below, so a failing chunk does not stay counted as running.
            --running_;
            const std::string& answer = script_.at(id);
            // The mark is cut off, so the entry "!Model not loaded" throws an Error with the text
            // "Model not loaded".
            if (answer.starts_with("!")) throw Error(answer.substr(1));
            return answer;
        };
    }
    // Fills all 160 samples with the id. Small whole numbers are exact in a float, so the cast
    // back in function() gives the same id.
    static std::vector<float> chunk(size_t id) { return std::vector<float>(160, static_cast<float>(id)); }

    // A plain int without a lock, so it has to be set before the first chunk is queued.
    void setDelayMs(int ms) { delayMs_ = ms; }
    // Returns a copy made under the lock, which stays valid while the model goes on recording.
    std::vector<size_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    int maxRunning() const { return maxRunning_; }

private:
    // Not changed after construction, which is why function() reads it without the lock.
    std::vector<std::string> script_;
    std::mutex mutex_;
    std::vector<size_t> seen_;
    std::vector<std::thread::id> threads_;
    std::atomic<int> running_{0}, maxRunning_{0};
    int delayMs_ = 0;
};

// Hands the text back with a filler count of 0, so a difference between text and rawText can only
// come from the repair at the joints.
ChunkTranscriber::Cleaned unchanged(const std::string& raw) { return {raw, 0}; }

// Transcribes the script as chunks 0..n-2 and the last entry as the final piece.
ChunkTranscriber::Result runScript(const std::vector<std::string>& script, bool removeFillers = true) {
    // Lives until the function returns, and is declared before the transcriber so that it is
    // destroyed after it.
    ScriptedModel model(script);
    ChunkTranscriber transcriber(model.function(), unchanged, kFillers, removeFillers);
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // script. With two entries, chunk 0 is queued and chunk 1 becomes the final piece.
    for (size_t i = 0; i + 1 < script.size(); ++i) transcriber.enqueue(ScriptedModel::chunk(i));
    return transcriber.finish(script.empty() ? std::nullopt : std::optional(ScriptedModel::chunk(script.size() - 1)));
}

struct JointCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string joined;
};

// GoogleTest finds this by its name and shows the case name on a failure in place of a dump of the
// bytes.
void PrintTo(const JointCase& c, std::ostream* os) { *os << c.name; }

class ChunkBoundaryTest : public ::testing::TestWithParam<JointCase> {};

TEST_P(ChunkBoundaryTest, JoinsAndRepairs) {
    const auto& c = GetParam();
    // Filler removal is on, but the cleanup changes nothing, so fillers such as "Um," remain
    // visible in the expected texts.
    auto result = runScript(c.chunks);
    EXPECT_EQ(result.text, c.joined);
}

// The cases pin the rules at a joint. A full stop is dropped when the next chunk goes on with a
// lower-case letter or a number, but stays after an abbreviation, before a capital, before a line
// break or when only fillers follow. Without a stop, the capital of the next non-filler word is
// lowered: "We need the" and "Um, Report by Friday" give "We need the Um, report by Friday".
// Question and exclamation marks end the sentence, so the capital after them stays.
INSTANTIATE_TEST_SUITE_P(
    Joints, ChunkBoundaryTest,
    ::testing::Values(
        JointCase{"StopBeforeLowerCase", {"Then we went home.", "and it rained."}, "Then we went home and it rained."},
        JointCase{"AbbreviationKeepsStop", {"I met Dr.", "smith later"}, "I met Dr. smith later"},
        JointCase{"AbbreviationInsidePunctuation", {"Fruit (apples, pears, etc.", "and more)"},
                  "Fruit (apples, pears, etc. and more)"},
        JointCase{"CapitalAfterNoStop", {"We need the", "Report by Friday"}, "We need the report by Friday"},
        JointCase{"FillerSkipped", {"We need the", "Um, Report by Friday"}, "We need the Um, report by Friday"},
        JointCase{"OnlyFirstOccurrence", {"We need the", "Report and Report"}, "We need the report and Report"},
        JointCase{"QuestionStays", {"Done?", "Yes"}, "Done? Yes"},
        JointCase{"ExclamationStays", {"Wow!", "Great work"}, "Wow! Great work"},
        JointCase{"StopBeforeDigit", {"It costs.", "5 dollars"}, "It costs 5 dollars"},
        JointCase{"StopBeforeNumeral", {"Take.", "\u00bd a cup"}, "Take \u00bd a cup"},
        JointCase{"StopBeforeCapitalStays", {"We left.", "Then it rained"}, "We left. Then it rained"},
        JointCase{"LineBreakAfterStop", {"It ended.\n", "and then"}, "It ended.\n and then"},
        JointCase{"SpacesAndTabsTrimmed", {"Then home. \t", "and rain"}, "Then home and rain"},
        JointCase{"OnlyFillersFollow", {"We need the.", "um uh"}, "We need the. um uh"},
        JointCase{"NonAsciiCapital", {"Wir fahren nach", "\u00d6sterreich morgen"}, "Wir fahren nach \u00f6sterreich morgen"},
        JointCase{"ThreeChunksInOrder", {"We need the", "Report.", "and then more"}, "We need the report and then more"},
        JointCase{"SingleResultUntouched", {"Hello there."}, "Hello there."},
        // The pronoun I and words with inner capitals keep their case.
        JointCase{"PronounI", {"Yesterday", "I went out"}, "Yesterday I went out"},
        JointCase{"PronounIm", {"Honestly", "I'm not sure"}, "Honestly I'm not sure"},
        JointCase{"PronounIll", {"Tomorrow", "I'll call"}, "Tomorrow I'll call"},
        JointCase{"PronounIve", {"Today", "I've seen it"}, "Today I've seen it"},
        JointCase{"PronounId", {"Then", "I'd say no"}, "Then I'd say no"},
        JointCase{"PronounTypographicApostrophe", {"Well", "I\u2019m here"}, "Well I\u2019m here"},
        JointCase{"Acronym", {"Call the", "API later"}, "Call the API later"},
        JointCase{"InnerCapital", {"Lunch at", "McDonald today"}, "Lunch at McDonald today"},
        JointCase{"ItalicLikeIsLowered", {"Check", "It again"}, "Check it again"}),
    [](const auto& info) { return info.param.name; });

TEST(ChunkTranscriberTest, JoinsInIndexOrderWhenResultsArriveOutOfOrder) {
    ScriptedModel model({"one", "two", "three", "four"});
    // Holds the chunk work and runs it last-first on another thread.
    std::mutex mutex;
    std::vector<std::function<void()>> held;
    // Only stores the work and returns, so nothing is transcribed until the runner thread picks it
    // up.
    auto scheduler = [&](std::function<void()> work) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(work));
    };
    ChunkTranscriber transcriber(model.function(), unchanged, kFillers, false, scheduler);
    for (size_t i = 0; i < 3; ++i) transcriber.enqueue(ScriptedModel::chunk(i));
    // A second thread is needed because finish() both hands in the fourth piece and waits for the
    // results; running the work after it on this thread would wait for ever.
    std::thread runner([&] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            // Three queued chunks and the final piece make four. The lock is released at the end
            // of each round, so the scheduler can add work between two looks.
            if (held.size() == 4) break;
        }
        // Leaving the loop has released the lock, and no more work is added once four pieces are
        // held.
        for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)();
    });
    auto result = transcriber.finish(ScriptedModel::chunk(3));
    // Joined before the end of the test, because the thread uses held and mutex by reference, and
    // destroying a joinable thread ends the program.
    runner.join();
    // Proves that the work really ran backwards, so the right order of the text below comes from
    // the chunk index and not from the time of arrival.
    EXPECT_EQ(model.seen(), (std::vector<size_t>{3, 2, 1, 0}));
    EXPECT_EQ(result.text, "one two three four");
    EXPECT_EQ(result.rawText, "one two three four");
}

TEST(ChunkTranscriberTest, TranscribesOneChunkAtATimeOnItsOwnQueue) {
    std::vector<std::string> script;
    for (int i = 0; i < 12; ++i) script.push_back(fmt::format("w{}", i));
    ScriptedModel model(script);
    // Uneven delays give chunks a chance to overlap or overtake one another if they were not run
    // one at a time.
    model.setDelayMs(3);
    ChunkTranscriber transcriber(model.function(), unchanged, kFillers, true);
    // Chunks arrive from another thread, as from the audio callback.
    std::thread audio([&] {
        for (size_t i = 0; i < script.size(); ++i) transcriber.enqueue(ScriptedModel::chunk(i));
    });
    // All twelve chunks must be queued before finish() is called, as nothing may be added after it
    // here.
    audio.join();
    auto result = transcriber.finish(std::nullopt);
    EXPECT_EQ(result.text, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11");
    EXPECT_EQ(model.maxRunning(), 1);
    auto threads = model.threads();
    // Stops the test here on a wrong count, since front() below needs a list that is not empty.
    ASSERT_EQ(threads.size(), script.size());
    // One shared thread id shows a single worker, and it must differ from the thread of the test,
    // which called finish().
    for (auto id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(ChunkTranscriberTest, FailingChunkIsLoggedAndLeftOut) {
    LogCapture log;
    // Chunk 1 drops out, so "We need the" and "Report by Friday" become neighbours and the joint
    // between them is repaired: Report is lowered in the text but not in the raw text.
    auto result = runScript({"We need the", "!Model not loaded", "Report by Friday", "and more."});
    EXPECT_EQ(result.text, "We need the report by Friday and more.");
    EXPECT_EQ(result.rawText, "We need the Report by Friday and more.");
    // The number in the message is the index counted from 0, so the second entry is chunk 1.
    EXPECT_TRUE(log.contains("ChunkTranscriber: chunk 1 failed: Model not loaded\n"));
}

TEST(ChunkTranscriberTest, FailingFinalPieceHasItsOwnLogLine) {
    LogCapture log;
    // With two entries the failing one is passed to finish(), and its message carries no index.
    auto result = runScript({"Hello", "!Decoder broke"});
    EXPECT_EQ(result.text, "Hello");
    EXPECT_TRUE(log.contains("ChunkTranscriber: final chunk failed: Decoder broke\n"));
}

TEST(ChunkTranscriberTest, EveryChunkFailingGivesEmptyResult) {
    LogCapture log;
    auto result = runScript({"!a", "!b"});
    EXPECT_EQ(result.text, "");
    // Two missing results must not leave a lone separator behind.
    EXPECT_EQ(result.rawText, "");
    EXPECT_EQ(result.fillerCount, 0);
}

TEST(ChunkTranscriberTest, CleanupRunsPerChunkWhenFillersAreRemoved) {
    ScriptedModel model({"um so we", "uh", "like Report it"});
    // Atomic because the cleanup may be called on the transcriber's worker thread while the count
    // belongs to the test.
    std::atomic<int> calls{0};
    auto cleanup = [&](const std::string& raw) {
        ++calls;
        // Drops the fillers and counts them, like the processor's main pass.
        std::string out;
        int removed = 0;
        size_t start = 0;
        while (start < raw.size()) {
            // Splits at single spaces; the last word has no space after it and ends at the end of
            // the text.
            size_t end = raw.find(' ', start);
            if (end == std::string::npos) end = raw.size();
            std::string word = raw.substr(start, end - start);
            if (kFillers.contains(word))
                ++removed;
            else
                out += (out.empty() ? "" : " ") + word;
            // Steps over the space. After the last word this gives size() + 1, which also ends the
            // loop.
            start = end + 1;
        }
        return ChunkTranscriber::Cleaned{out, removed};
    };
    ChunkTranscriber transcriber(model.function(), cleanup, kFillers, true);
    transcriber.enqueue(ScriptedModel::chunk(0));
    transcriber.enqueue(ScriptedModel::chunk(1));
    // The cleaned texts are "so we", "" and "Report it". The empty one is left out, so Report
    // follows "we" directly and is lowered at the joint.
    auto result = transcriber.finish(ScriptedModel::chunk(2));
    EXPECT_EQ(calls, 3);
    // The chunk emptied by the cleanup leaves no result, no separator and no
    // filler count; the raw text keeps only the chunks with a result.
    EXPECT_EQ(result.text, "so we report it");
    EXPECT_EQ(result.rawText, "um so we like Report it");
    EXPECT_EQ(result.fillerCount, 2);
}

TEST(ChunkTranscriberTest, WithoutFillerRemovalTheRawTextIsUsed) {
    ScriptedModel model({"um hello", "there"});
    bool called = false;
    auto cleanup = [&](const std::string& raw) {
        called = true;
        // The count of 5 is a marker: if the cleanup ran after all, it would show up in
        // fillerCount.
        return ChunkTranscriber::Cleaned{raw, 5};
    };
    ChunkTranscriber transcriber(model.function(), cleanup, kFillers, false);
    transcriber.enqueue(ScriptedModel::chunk(0));
    auto result = transcriber.finish(ScriptedModel::chunk(1));
    EXPECT_FALSE(called);
    EXPECT_EQ(result.text, "um hello there");
    EXPECT_EQ(result.rawText, "um hello there");
    EXPECT_EQ(result.fillerCount, 0);
}

TEST(ChunkTranscriberTest, EmptyFinalPieceIsNotTranscribed) {
    ScriptedModel model({"only"});
    ChunkTranscriber transcriber(model.function(), unchanged, kFillers, true);
    transcriber.enqueue(ScriptedModel::chunk(0));
    // An empty vector counts as no final piece, just like nullopt. If it reached the model,
    // samples.at(0) would throw.
    auto result = transcriber.finish(std::vector<float>{});
    EXPECT_EQ(model.seen().size(), 1u);
    EXPECT_EQ(result.text, "only");

    // Nothing was ever queued here, so finish() must return an empty result without waiting for
    // work.
    ChunkTranscriber idle(model.function(), unchanged, kFillers, true);
    auto none = idle.finish(std::nullopt);
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.fillerCount, 0);
}

TEST(ChunkTranscriberTest, CleansChunksWithCopiesOfTheRecordingsTextProcessor) {
    // The resource files the application ships: "um" and "uh" are fillers.
    TextProcessor processor(std::filesystem::path(VOCALET_SOURCE_DIR) / "resources" / "DefaultConfig");
    // A precondition of the test: if the shipped list lacked "um", the expected counts below would
    // have no meaning.
    ASSERT_TRUE(processor.fillers().contains("um"));
    ScriptedModel model({"um we need the", "uh", "Um Report by friday"});
    ChunkTranscriber transcriber(model.function(), processor, TranscriptionContext::prose, true);
    transcriber.enqueue(ScriptedModel::chunk(0));
    transcriber.enqueue(ScriptedModel::chunk(1));
    // The raw text keeps "Um" with its capital and skips the "uh" chunk, whose cleaned text is
    // empty.
    auto result = transcriber.finish(ScriptedModel::chunk(2));
    EXPECT_EQ(result.rawText, "um we need the Um Report by friday");
    // Looks for the letters anywhere in the text, which works because no other word of the script
    // contains "um".
    EXPECT_EQ(result.text.find("um"), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("Um"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("report"), std::string::npos) << result.text;  // lowered at the joint
    // One filler in each of the two chunks with a result; the chunk left empty
    // by the cleanup counts nothing.
    EXPECT_EQ(result.fillerCount, 2);

    // Uses the same model and processor again with removal off, which shows that the first run
    // left the processor usable and that "um" now stays.
    ChunkTranscriber raw(model.function(), processor, TranscriptionContext::prose, false);
    raw.enqueue(ScriptedModel::chunk(0));
    auto untouched = raw.finish(std::nullopt);
    EXPECT_EQ(untouched.text, "um we need the");
    EXPECT_EQ(untouched.fillerCount, 0);
}

TEST(ChunkTranscriberTest, FirstNonFillerWordStripsPunctuation) {
    // "Um," and "uh..." match the fillers once punctuation and case are set aside, while the word
    // found keeps its own capital and loses its quotes and comma.
    EXPECT_EQ(ChunkTranscriber::firstNonFillerWord("Um, uh... \"Report\", yes", kFillers), "Report");
    // Words made of punctuation alone are passed over too, so nothing is left to return.
    EXPECT_EQ(ChunkTranscriber::firstNonFillerWord("  ... um  ", kFillers), std::nullopt);
    EXPECT_EQ(ChunkTranscriber::firstNonFillerWord("", kFillers), std::nullopt);
}

}  // namespace
}  // namespace vocalet
