#pragma once
// Audio files of the recording history: AAC in an MPEG-4 container (.m4a) and
// 32-bit float WAV. Mono samples in, channel 0 out; no resampling either way.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace vocalet {

struct AudioData {
    int sampleRate = 0;
    std::vector<float> samples;  // channel 0
};

class AudioFile {
public:
    virtual ~AudioFile() = default;
    // Writes mono samples as AAC (32,000 bit/s) in an MPEG-4 file. Throws Error
    // (what() = the reason) on failure; a partly written file may be left behind.
    virtual void writeAac(const std::filesystem::path& file, std::span<const float> samples, int sampleRate) = 0;
    // Writes mono samples as 32-bit float WAV. Throws Error on failure, also when the
    // data would not fit the format's 32-bit sizes.
    virtual void writeWav(const std::filesystem::path& file, std::span<const float> samples, int sampleRate) = 0;
    // Reads channel 0 of an audio file as floats at the file's own rate. Throws Error
    // when the file cannot be opened or decoded.
    virtual AudioData read(const std::filesystem::path& file) = 0;
};

// AAC through FFmpeg (libavformat "ipod" muxer, native "aac" encoder), WAV through
// libsndfile; reading decodes WAV with libsndfile and anything else with FFmpeg.
std::shared_ptr<AudioFile> makeAudioFile();

// Whether `count` float samples fit a WAV file (RIFF sizes are 32-bit).
bool fitsFloatWav(uint64_t count);

}  // namespace vocalet
