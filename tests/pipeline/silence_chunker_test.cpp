/*
 * Feeds 16 kHz audio into SilenceChunker and checks where it cuts, what the chunks hold and what
 * stays behind. Audio goes in through append(), chunks come out through the callback during that
 * call, state() shows the buffers in between, and flush() hands over the trimmed remainder. Most
 * tests pass a null model, so an energy test classifies the frames and cut positions can be worked
 * out by hand. The last ones load the real model and check bounds instead.
 */
#include "pipeline/silence_chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "base/log.h"
#include "pipeline/silero_vad.h"
#include "support/speech_fixtures.h"

namespace vocalet {
namespace {

// 32 ms at 16 kHz, the unit in which audio is classified. Blocks of whole frames leave nothing
// waiting in vadBuffer.
constexpr size_t kFrame = 512;

// A "speech" sample for the energy test: a tone with RMS well above 0.01, numbered so
// that the position of every sample in a chunk can be checked.
std::vector<float> energyScript(size_t speechSamples, size_t totalSamples) {
    std::vector<float> v(totalSamples, 0.0f);
    for (size_t i = 0; i < speechSamples; ++i) v[i] = 0.1f * std::sin(0.3f * float(i)) + 0.05f;
    return v;
}

// fedSoFar includes the frame whose append() fired the callback, so a chunk that comes one frame
// late fails the comparison.
struct Fired {
    size_t fedSoFar;
    size_t chunkSize;
    bool operator==(const Fired&) const = default;
};

// With n samples held and the last s of them silent, a cut needs n to reach 5 s (80000) and s to
// reach 1 s (16000). It takes n - s + 3200 samples, provided that is above 40000. In the first
// case this is 80384 - 32256 + 3200 = 51328; one frame earlier n was 79872, still too short.
// Ongoing speech is cut at 30 s (480000), which frame 938 is the first to reach.
TEST(SilenceChunker, CutsWhereTheRuleSaysWithTheEnergyTest) {
    struct Case {
        const char* name;
        size_t speechSamples, totalSamples;
        std::vector<Fired> chunks;
        // flush() returns the held audio up to 3200 samples past the last speech, capped at what
        // is held. First case: 29056 samples stay after the cut, 43 silent frames (22016) follow,
        // and 51072 - 22016 + 3200 = 32256. Second case: the formula gives 16384, but only 13184 +
        // 2048 = 15232 are held.
        size_t flushed;
    };
    const Case cases[] = {
        // Cut with the 157th frame (n = 80384, s = 32256): 3200 + 51328 + 3200.
        {"94 speech frames then silence", 94 * kFrame, 200 * kFrame, {{157 * kFrame, 57728}}, 32256},
        // No cut at 5.0 s: the silence is still under 1 s; the cut comes when it reaches 1 s.
        {"4.9 s of speech then silence", 78400, 190 * kFrame, {{186 * kFrame, 3200 + 82048 + 3200}}, 15232},
        // The cut length stays 16384 + 3200 = 19584 <= 40000: never a chunk.
        {"32 speech frames then 20 s of silence", 32 * kFrame, 625 * kFrame, {}, 19584},
        // Forced at 30 s while speech goes on: the whole buffer between room tones.
        {"continuous speech", 970 * kFrame, 970 * kFrame, {{938 * kFrame, 3200 + 480256 + 3200}}, 16384},
        {"silence only", 0, 200 * kFrame, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SilenceChunker chunker(nullptr);
        std::vector<Fired> fired;
        size_t fed = 0;
        chunker.setOnChunkReady([&](const std::vector<float>& chunk) { fired.push_back({fed, chunk.size()}); });
        auto audio = energyScript(c.speechSamples, c.totalSamples);
        for (; fed < audio.size();) {
            std::span<const float> block(audio.data() + fed, kFrame);
            // Advanced before append(), because the callback reads fed during that call and the
            // expected positions count the current frame.
            fed += kFrame;
            chunker.append(block);
        }
        EXPECT_EQ(fired, c.chunks);
        EXPECT_EQ(chunker.flush().size(), c.flushed);
    }
}

// The tone starts at sample 0, so the room tone is non-zero here. That tells the two ends of the
// chunk apart: the start must equal the tone, the end the silence after it.
TEST(SilenceChunker, ChunkIsRoomToneCutAndTheLast200MsAgain) {
    SilenceChunker chunker(nullptr);
    std::vector<std::vector<float>> chunks;
    chunker.setOnChunkReady([&](const std::vector<float>& c) { chunks.push_back(c); });
    auto audio = energyScript(94 * kFrame, 157 * kFrame);
    for (size_t i = 0; i < audio.size(); i += kFrame) chunker.append({audio.data() + i, kFrame});
    ASSERT_EQ(chunks.size(), 1u);
    const auto& chunk = chunks[0];
    ASSERT_EQ(chunk.size(), 57728u);
    // Room tone: the first 3200 samples of the recording.
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + 3200, audio.begin()));
    EXPECT_TRUE(std::equal(chunk.begin() + 3200, chunk.begin() + 3200 + 51328, audio.begin()));
    // The 3200 samples after the speech end close the cut and are repeated.
    EXPECT_TRUE(std::equal(chunk.end() - 3200, chunk.end(), audio.begin() + 48128));
    auto state = chunker.state();
    // 80384 fed less the 51328 cut. The kept samples are silence, yet the silent count restarts at
    // 0, so another cut needs a fresh second of silence.
    EXPECT_EQ(state.accumulatedSamples.size(), 29056u);
    EXPECT_EQ(state.consecutiveSilentSamples, 0);
    EXPECT_TRUE(state.speechDetected);
    EXPECT_TRUE(state.vadBuffer.empty());
}

// Speech runs right up to the cut, so there is no silence to repeat and the saved room tone closes
// the chunk instead.
TEST(SilenceChunker, ForcedCutIsFramedByRoomToneOnBothSides) {
    SilenceChunker chunker(nullptr);
    std::vector<float> chunk;
    chunker.setOnChunkReady([&](const std::vector<float>& c) { chunk = c; });
    auto audio = energyScript(938 * kFrame, 938 * kFrame);
    for (size_t i = 0; i < audio.size(); i += kFrame) chunker.append({audio.data() + i, kFrame});
    ASSERT_EQ(chunk.size(), 3200u + 480256u + 3200u);
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + 3200, audio.begin()));
    EXPECT_TRUE(std::equal(chunk.end() - 3200, chunk.end(), audio.begin()));
    EXPECT_TRUE(chunker.state().accumulatedSamples.empty());
}

// A constant block has an RMS equal to its magnitude, so 0.0099 lies just below the limit and
// counts as silence, while -0.01 lies on it and counts as speech.
TEST(SilenceChunker, EnergyThresholdIsOneHundredth) {
    LogCapture log;
    SilenceChunker chunker(nullptr);
    EXPECT_TRUE(log.contains("SilenceChunker: no VAD model — falling back to energy-based detection\n"));
    chunker.append(std::vector<float>(kFrame, 0.0099f));
    EXPECT_EQ(chunker.state().consecutiveSilentSamples, 512);
    EXPECT_FALSE(chunker.state().speechDetected);
    chunker.append(std::vector<float>(kFrame, -0.01f));
    EXPECT_EQ(chunker.state().consecutiveSilentSamples, 0);
    EXPECT_TRUE(chunker.state().speechDetected);
}

TEST(SilenceChunker, FlushAfterSilenceOrNothing) {
    SilenceChunker chunker(nullptr);
    // Created after the chunker, so that the constructor's fallback message is not among the
    // captured lines.
    LogCapture log;
    EXPECT_TRUE(chunker.flush().empty());
    EXPECT_TRUE(log.lines().empty());

    auto silence = std::vector<float>(48000, 0.0f);
    chunker.append(silence);
    EXPECT_TRUE(chunker.flush().empty());
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"SilenceChunker: no speech detected by VAD — discarding 3.0s of silence\n"});
    auto state = chunker.state();
    EXPECT_TRUE(state.accumulatedSamples.empty());
    EXPECT_TRUE(state.vadBuffer.empty());
    EXPECT_TRUE(state.roomTone.has_value());  // stays until the next reset
}

TEST(SilenceChunker, OddBlocksKeepTheirUnclassifiedRest) {
    SilenceChunker chunker(nullptr);
    // 700 = 512 + 188. Room tone needs 3200 samples, so it is not set yet.
    chunker.append(std::vector<float>(700, 0.0f));
    EXPECT_EQ(chunker.state().vadBuffer.size(), 188u);
    EXPECT_EQ(chunker.state().consecutiveSilentSamples, 512);
    EXPECT_FALSE(chunker.state().roomTone.has_value());

    // Fed in blocks of 700, a cut empties the unclassified rest too.
    chunker.reset();
    size_t chunks = 0;
    chunker.setOnChunkReady([&](const std::vector<float>&) { ++chunks; });
    auto audio = energyScript(94 * kFrame, 200 * 700);
    // Stops at the first chunk, since another block would refill vadBuffer. The cut comes with
    // block 115: 80500 samples are 157 frames and 116 over.
    for (size_t i = 0; i + 700 <= audio.size() && chunks == 0; i += 700) chunker.append({audio.data() + i, 700});
    ASSERT_EQ(chunks, 1u);
    EXPECT_TRUE(chunker.state().vadBuffer.empty());
}

TEST(SilenceChunker, CutWithoutCallbackStillDropsTheAudio) {
    SilenceChunker chunker(nullptr);
    auto audio = energyScript(94 * kFrame, 157 * kFrame);
    for (size_t i = 0; i < audio.size(); i += kFrame) chunker.append({audio.data() + i, kFrame});
    EXPECT_EQ(chunker.state().accumulatedSamples.size(), 29056u);
}

TEST(SilenceChunker, ResetRestoresTheInitialState) {
    SilenceChunker chunker(nullptr);
    // 21000 samples are 41 frames and 8 over, with the last full frame silent, so all five checked
    // fields have changed before reset().
    auto audio = energyScript(20000, 21000);
    chunker.append(audio);
    ASSERT_TRUE(chunker.state().speechDetected);
    chunker.reset();
    auto s = chunker.state();
    EXPECT_TRUE(s.accumulatedSamples.empty());
    EXPECT_EQ(s.consecutiveSilentSamples, 0);
    EXPECT_FALSE(s.speechDetected);
    EXPECT_TRUE(s.vadBuffer.empty());
    EXPECT_FALSE(s.roomTone.has_value());
}

// The RMS of such a frame is NaN, which is neither above nor below the limit, so the way the
// comparison is written decides the result. The loud frame then shows that no NaN carries over.
TEST(SilenceChunker, NonFiniteSamplesCountAsSilenceInTheEnergyTest) {
    SilenceChunker chunker(nullptr);
    std::vector<float> bad(kFrame, std::nanf(""));
    chunker.append(bad);
    EXPECT_EQ(chunker.state().consecutiveSilentSamples, 512);
    chunker.append(std::vector<float>(kFrame, 0.2f));
    EXPECT_TRUE(chunker.state().speechDetected);
}

// ---- With the real voice-activity model and synthesised speech.

const char* kModel = VOCALET_SOURCE_DIR "/resources/DefaultConfig/silero_vad.onnx";

// load() turns the failure into a null pointer and a log line, while the constructor throws and
// gives the reason in kind().
TEST(SileroVAD, MissingModelIsReportedAsTheOwnerLogsIt) {
    LogCapture log;
    EXPECT_EQ(SileroVAD::load("/nonexistent/DefaultConfig/silero_vad.onnx"), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "SileroVAD: failed to load — silero_vad.onnx not found in DefaultConfig\n"});
    try {
        SileroVAD vad("/nonexistent/silero_vad.onnx");
        FAIL();
    } catch (const SileroVADError& e) {
        EXPECT_EQ(e.kind(), SileroVADError::Kind::modelNotFound);
    }
}

TEST(SileroVAD, LoadsTheShippedModelAndReadsShortFramesSafely) {
    LogCapture log;
    auto vad = SileroVAD::load(kModel);
    ASSERT_NE(vad, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"SileroVAD: loaded\n"});
    std::vector<float> shortFrame(100, 0.0f);
    float p = vad->speechProbability(shortFrame.data(), shortFrame.size());
    EXPECT_GE(p, 0.0f);
    EXPECT_LT(p, 0.5f);
}

class ChunkerOnSpeech : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!testing::speechToolsAvailable(why)) GTEST_SKIP() << why;
    }
};

TEST_F(ChunkerOnSpeech, CutsInsideEachLongPauseAndNowhereElse) {
    // Three passages of two sentences each. Inside a passage the sentences are 700 ms
    // apart (too short for a cut); passages are 1.5 s apart.
    const std::vector<std::pair<std::string, std::string>> passages = {
        {"The meeting with the design team moves to Thursday afternoon at three",
         "Please bring the printed drafts and the latest budget figures"},
        {"Our train leaves the central station a little after seven in the morning",
         "We should meet at the main entrance under the large clock"},
        {"Remember to water the plants on the balcony while I am away",
         "The spare key is hidden under the blue flower pot by the door"},
    };
    // A cut needs 16000 silent samples: 11200 falls short, 24000 is enough. The 8000 at the end
    // fall short too, so the last passage is left for flush(). At least 5 s must be held before a
    // long pause ends, so much shorter sentences would lose a cut.
    const size_t shortPause = 11200, longPause = 24000, lead = 8000;
    std::vector<float> audio(lead, 0.0f);
    std::vector<std::pair<size_t, size_t>> longPauses, shortPauses;
    for (size_t p = 0; p < passages.size(); ++p) {
        auto a = testing::synthesizeSpeech(passages[p].first);
        auto b = testing::synthesizeSpeech(passages[p].second);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        audio.insert(audio.end(), a.begin(), a.end());
        shortPauses.push_back({audio.size(), audio.size() + shortPause});
        audio.insert(audio.end(), shortPause, 0.0f);
        audio.insert(audio.end(), b.begin(), b.end());
        if (p + 1 < passages.size()) {
            longPauses.push_back({audio.size(), audio.size() + longPause});
            audio.insert(audio.end(), longPause, 0.0f);
        }
    }
    audio.insert(audio.end(), lead, 0.0f);
    auto noise = testing::whiteNoise(audio.size(), 0.002f, 99);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] += noise[i];

    auto vad = SileroVAD::load(kModel);
    ASSERT_NE(vad, nullptr);
    SilenceChunker chunker(vad);
    std::vector<size_t> cuts;  // stream positions where each chunk's audio ends
    size_t emitted = 0;
    chunker.setOnChunkReady([&](const std::vector<float>& chunk) {
        // Takes off the 3200 samples added at each end, which leaves the cut length. Cuts follow
        // one another without gap or overlap, so their sum is a position in the stream.
        emitted += chunk.size() - 6400;
        cuts.push_back(emitted);
    });
    // Blocks as the recorder hands them over (4096 frames at 48 kHz, whole 10 ms frames).
    for (size_t i = 0; i < audio.size(); i += 1360)
        chunker.append({audio.data() + i, std::min<size_t>(1360, audio.size() - i)});

    ASSERT_EQ(cuts.size(), longPauses.size());
    for (size_t k = 0; k < cuts.size(); ++k) {
        EXPECT_GT(cuts[k], longPauses[k].first) << "cut " << k;
        EXPECT_LT(cuts[k], longPauses[k].second) << "cut " << k;
    }
    auto tail = chunker.flush();
    EXPECT_GT(emitted + tail.size(), shortPauses.back().second);  // the last passage is in the tail
    EXPECT_LE(emitted + tail.size(), audio.size());
}

TEST_F(ChunkerOnSpeech, ResetAlsoResetsTheModel) {
    auto speech = testing::synthesizeSpeech("One two three four five six seven eight nine ten");
    ASSERT_FALSE(speech.empty());
    auto vad = SileroVAD::load(kModel);
    ASSERT_NE(vad, nullptr);
    // The state is read before flush(), which clears the buffers. Both runs share one model, so
    // anything it kept from the first would shift the second's result.
    auto run = [&](SilenceChunker& chunker) {
        chunker.reset();
        chunker.append(speech);
        auto s = chunker.state();
        return std::make_pair(s.consecutiveSilentSamples, chunker.flush());
    };
    SilenceChunker chunker(vad);
    auto first = run(chunker);
    auto second = run(chunker);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.second.empty());
}

}  // namespace
}  // namespace vocalet
