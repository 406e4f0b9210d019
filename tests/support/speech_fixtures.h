#pragma once
// Audio fixtures made at test time: speech synthesised by espeak-ng and converted by
// sox, tones, noise, and 16-bit WAV files for playing into a sound server.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vocalet::testing {

// True when espeak-ng and sox are on PATH; otherwise whyNot says which is missing.
bool speechToolsAvailable(std::string& whyNot);

// The text spoken by espeak-ng (en-us), as mono float samples at `sampleRate`, with
// the synthesiser's leading and trailing silence cut off. Empty when the tools fail.
std::vector<float> synthesizeSpeech(const std::string& text, int sampleRate = 16000);

// A sine tone of the given frequency and amplitude.
std::vector<float> sineTone(double frequency, double amplitude, double seconds, int sampleRate);
// Deterministic white noise, uniform in [-amplitude, amplitude].
std::vector<float> whiteNoise(size_t count, float amplitude, uint32_t seed);
// Mono → interleaved with the same signal on every channel.
std::vector<float> interleave(const std::vector<float>& mono, int channels);

double rms(const float* samples, size_t count);
inline double rms(const std::vector<float>& samples) { return rms(samples.data(), samples.size()); }
// Frequency of a tone estimated from its zero crossings.
double zeroCrossingFrequency(const std::vector<float>& samples, int sampleRate);

// Writes interleaved samples as a 16-bit PCM WAV file.
void writeWav16(const std::filesystem::path& file, const std::vector<float>& interleaved, int sampleRate,
                int channels);

}  // namespace vocalet::testing
