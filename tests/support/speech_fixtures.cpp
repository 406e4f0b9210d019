/*
 * Makes audio signals as float samples, measures them and saves them as WAV files. Speech comes
 * from two external programs run one after the other, with files in a temporary folder between
 * them, while tones and noise are computed in memory. The generators return mono, so interleave()
 * goes between them and writeWav16() when a file needs several channels. Nothing is kept between
 * calls.
 */
#include "support/speech_fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>

#include "support/services.h"
#include "support/temp_dir.h"

namespace vocalet::testing {

bool speechToolsAvailable(std::string& whyNot) {
    for (const char* tool : {"espeak-ng", "sox"}) {
        if (!commandExists(tool)) {
            whyNot = std::string(tool) + " is not installed";
            return false;
        }
    }
    return true;
}

std::vector<float> synthesizeSpeech(const std::string& text, int sampleRate) {
    TempDir dir;
    auto wav = dir / "speech.wav";
    auto raw = dir / "speech.raw";
    if (runCommand({"espeak-ng", "-v", "en-us", "-w", wav.string(), text}) != 0) return {};
    // The converted file has no header and holds mono 32-bit floats at the requested rate, so its
    // bytes can be copied straight into a float vector.
    if (runCommand({"sox", "-V1", wav.string(), "-r", std::to_string(sampleRate), "-c", "1", "-e", "float", "-b",
                    "32", "-t", "raw", raw.string()}) != 0)
        return {};
    std::string bytes = slurp(raw);
    // The division rounds down, so trailing bytes that do not fill a whole float are left out of
    // the copy below.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy_n(bytes.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
    auto loud = [](float v) { return std::fabs(v) > 1e-3f; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) return {};
    // base() of the reverse iterator points one past the last loud sample, so the range keeps that
    // sample. Quiet stretches between the first and last loud samples stay.
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    return std::vector<float>(first, last);
}

std::vector<float> sineTone(double frequency, double amplitude, double seconds, int sampleRate) {
    std::vector<float> out(static_cast<size_t>(seconds * sampleRate));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / sampleRate));
    return out;
}

std::vector<float> whiteNoise(size_t count, float amplitude, uint32_t seed) {
    std::vector<float> out(count);
    // A xorshift state of 0 would stay 0 for ever, so seed 0 gives the same noise as seed 1.
    uint32_t state = seed ? seed : 1;
    for (auto& v : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v = amplitude * (static_cast<float>(state) / 4294967295.0f * 2.0f - 1.0f);
    }
    return out;
}

std::vector<float> interleave(const std::vector<float>& mono, int channels) {
    std::vector<float> out(mono.size() * static_cast<size_t>(channels));
    for (size_t i = 0; i < mono.size(); ++i)
        for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = mono[i];
    return out;
}

double rms(const float* samples, size_t count) {
    if (count == 0) return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

double zeroCrossingFrequency(const std::vector<float>& samples, int sampleRate) {
    size_t crossings = 0;
    size_t firstCrossing = 0, lastCrossing = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        // Zero counts as positive here, so a sample of exactly 0 between two positive ones adds no
        // crossing.
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            if (crossings == 0) firstCrossing = i;
            lastCrossing = i;
            ++crossings;
        }
    }
    if (crossings < 3) return 0;
    double seconds = double(lastCrossing - firstCrossing) / sampleRate;
    // Crossings lie half a cycle apart, so n of them span n - 1 half cycles. For 100 Hz at 16000
    // samples per second they are 80 samples apart: 5 crossings span 320 samples or 0.02 s, and 4
    // / 2 / 0.02 gives 100.
    return double(crossings - 1) / 2.0 / seconds;
}

namespace {
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
}  // namespace

void writeWav16(const std::filesystem::path& file, const std::vector<float>& interleaved, int sampleRate,
                int channels) {
    std::string out = "RIFF";
    uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
    // The RIFF size leaves out its own 8 leading bytes of the 44-byte header: 100 samples make 200
    // data bytes and a size of 236.
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<uint16_t>(channels));
    put32(out, static_cast<uint32_t>(sampleRate));
    put32(out, static_cast<uint32_t>(sampleRate * channels * 2));
    put16(out, static_cast<uint16_t>(channels * 2));
    put16(out, 16);
    out += "data";
    put32(out, dataBytes);
    for (float v : interleaved) {
        // Without the clamp, samples beyond full scale would wrap round to the opposite sign in
        // the cast to 16 bits.
        float c = std::clamp(v, -1.0f, 1.0f);
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(c * 32767.0f))));
    }
    std::ofstream(file, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace vocalet::testing
