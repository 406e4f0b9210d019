// The audio front end on one core: 60 s of 48 kHz stereo speech-like audio through
// conversion to 16 kHz mono, WebRTC processing, the voice-activity model and the
// silence chunker, as the recorder's capture thread runs them. Prints the real-time
// factor (audio seconds per second of work); the target is at least 200.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "bench_support.h"
#include "base/main_queue.h"
#include "pipeline/audio_recorder.h"
#include "pipeline/silence_chunker.h"
#include "pipeline/silero_vad.h"
#include "platform/fake/fake_audio_input.h"

using namespace vocalet;
using Clock = std::chrono::steady_clock;

namespace {

// A whole multiple of 16000, which the single-frame timing in main relies on when it takes every
// third sample; another rate needs another step there.
constexpr int kRate = 48000;
constexpr double kSeconds = 60.0;

// Sentences 700 ms apart in passages of two, passages 1.5 s apart, for 60 s.
std::vector<float> spokenPassages() {
    const char* sentences[] = {
        "The meeting with the design team moves to Thursday afternoon at three",
        "Please bring the printed drafts and the latest budget figures",
        "Our train leaves the central station a little after seven in the morning",
        "We should meet at the main entrance under the large clock",
        "Remember to water the plants on the balcony while I am away",
        "The spare key is hidden under the blue flower pot by the door",
    };
    std::vector<std::vector<float>> spoken;
    for (const char* s : sentences) {
        spoken.push_back(bench::espeakSpeech(s, kRate));
        // One failed sentence discards them all, and the empty result makes speechLike fall back
        // to the synthetic signal, so the two kinds are never mixed.
        if (spoken.back().empty()) return {};
    }
    const size_t n = size_t(kSeconds * kRate);
    std::vector<float> mono;
    // k picks both the sentence and the gap after it: even k adds 0.7 s (33,600 zeros), odd k 1.5
    // s (72,000). With six sentences, an even count, each one keeps the same gap every time round.
    for (size_t k = 0; mono.size() < n; ++k) {
        const auto& s = spoken[k % spoken.size()];
        mono.insert(mono.end(), s.begin(), s.end());
        mono.insert(mono.end(), size_t((k % 2 == 0 ? 0.7 : 1.5) * kRate), 0.0f);
    }
    // The last sentence or gap usually runs past the end, so the excess is cut to leave exactly
    // 2,880,000 samples.
    mono.resize(n);
    return mono;
}

// Voiced syllables (a gliding pitch with formant-shaped harmonics, four a second),
// grouped into phrases of a few seconds with pauses between them, over a faint noise floor.
std::vector<float> syntheticSpeech() {
    const size_t n = size_t(kSeconds * kRate);
    std::vector<float> mono(n);
    // The fixed seed gives the same noise in every run. It must not be zero, because the xorshift
    // steps below would then stay at zero.
    uint32_t noise = 12345;
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        double t = double(i) / kRate;
        double phraseT = std::fmod(t, 7.0);  // 5.5 s of speech, 1.5 s pause
        double envelope = 0;
        if (phraseT < 5.5) {
            // Runs from 0 to 1 over each 0.25 s, so the squared sine starts and ends at zero and
            // peaks halfway. A phrase holds 22 whole syllables (5.5 / 0.25), so the pause begins
            // without a jump.
            double syllable = std::fmod(phraseT, 0.25) / 0.25;
            envelope = std::pow(std::sin(std::numbers::pi * syllable), 2);
        }
        double pitch = 130 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
        // The phase is summed sample by sample because the pitch glides between 90 and 170 Hz;
        // adding up the increments keeps the wave continuous.
        phase += 2 * std::numbers::pi * pitch / kRate;
        double voiced = 0;
        // The highest harmonic reaches 20 * 170 = 3400 Hz, well under the 8 kHz limit of 16 kHz
        // audio.
        for (int h = 1; h <= 20; ++h) {
            double f = pitch * h;
            double formant = std::exp(-std::pow((f - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((f - 1200) / 400, 2)) +
                             0.3 * std::exp(-std::pow((f - 2500) / 500, 2));
            voiced += formant * std::sin(h * phase) / h;
        }
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // Scales the 32-bit value to -1..1, then to an amplitude of 0.002.
        double floor = 0.002 * (double(noise) / 4294967295.0 * 2 - 1);
        mono[i] = float(0.3 * envelope * voiced + floor);
    }
    return mono;
}

// Sets `spoken` to tell the caller which signal it got. The result is interleaved with the same
// sample in both channels, so it holds two floats per time step.
std::vector<float> speechLike(bool& spoken) {
    std::vector<float> mono = spokenPassages();
    spoken = !mono.empty();
    if (!spoken) mono = syntheticSpeech();
    const size_t n = mono.size();
    std::vector<float> stereo(2 * n);
    for (size_t i = 0; i < n; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    return stereo;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string model = VOCALET_SOURCE_DIR "/resources/DefaultConfig/silero_vad.onnx";
    auto vad = SileroVAD::load(model);
    if (!vad) {
        fmt::print(stderr, "audio_frontend: the voice-activity model is missing; run scripts/fetch_models.sh\n");
        return 1;
    }
    fmt::print("{}\n", bench::threadsLine());
    bool spoken = false;
    const std::vector<float> audio = speechLike(spoken);
    fmt::print("input: {}\n", spoken ? "espeak-ng passages" : "synthetic voiced syllables (espeak-ng or sox missing)");

    ManualMainQueue queue;
    auto system = FakeAudioSystem::create();
    system->format = {double(kRate), 2};
    AudioRecorder recorder([system] { return system->makeInput(); }, queue);
    // The chunker shares `vad` with the network timing at the end of main, which is why that part
    // resets it first.
    SilenceChunker chunker(vad);
    size_t chunks = 0;
    chunker.setOnChunkReady([&](const std::vector<float>&) { ++chunks; });
    double chunkerSeconds = 0;
    // Times the append calls alone, so that their share can be split from the whole run.
    recorder.onSamplesAvailable = [&](const std::vector<float>& block) {
        auto t = Clock::now();
        chunker.append(block);
        chunkerSeconds += secondsSince(t);
    };

    std::vector<double> runs, chunkerRuns;
    for (int run = 0; run < 5; ++run) {
        chunks = 0;
        chunkerSeconds = 0;
        chunker.reset();
        auto start = Clock::now();
        if (auto error = recorder.start()) {
            fmt::print(stderr, "audio_frontend: {}\n", *error);
            return 1;
        }
        system->play(audio);
        auto samples = recorder.stop(false, false);
        // The flush counts towards the run's time but not towards chunkerSeconds.
        auto tail = chunker.flush();
        runs.push_back(secondsSince(start));
        chunkerRuns.push_back(chunkerSeconds);
        // Run after the clock has been read, so work left on the queue stays out of this run's
        // figure.
        queue.runPending();
        if (run == 0)
            fmt::print("recorded {:.2f} s at 16 kHz, {} chunks and a tail of {:.2f} s\n", double(samples.size()) / 16000,
                       chunks, double(tail.size()) / 16000);
    }
    std::sort(runs.begin(), runs.end());
    std::sort(chunkerRuns.begin(), chunkerRuns.end());
    double median = runs[runs.size() / 2];
    double chunkerMedian = chunkerRuns[chunkerRuns.size() / 2];

    // The voice-activity network alone, per 32 ms frame.
    std::vector<float> frame(512);
    // Starts one second in and reads the left channel of every third stereo pair: i = 1 reads
    // index 2 * 48003 = 96,006. The 512 values span 32 ms at 16 kHz.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = audio[2 * (kRate + i * 3)];
    vad->reset();
    const int frames = 5000;
    auto start = Clock::now();
    float sink = 0;
    // Summing the results, and testing the sum in the last print, keeps the calls from being
    // optimised away.
    for (int i = 0; i < frames; ++i) sink += vad->speechProbability(frame.data(), frame.size());
    double perFrame = secondsSince(start) / frames;

    fmt::print("front end: {:.0f} s of 48 kHz stereo in {:.1f} ms (median of {}): {:.0f}x real time (target 200x)\n",
               kSeconds, median * 1000, runs.size(), kSeconds / median);
    // The two medians are sorted separately and may come from different runs, so the second figure
    // is a difference of medians.
    fmt::print("  of which voice activity and chunking {:.1f} ms, conversion and WebRTC {:.1f} ms\n",
               chunkerMedian * 1000, (median - chunkerMedian) * 1000);
    fmt::print("voice-activity network: {:.1f} us per 32 ms frame ({:.0f}x real time){}\n", perFrame * 1e6,
               0.032 / perFrame, sink < 0 ? "" : "");
    return 0;
}
