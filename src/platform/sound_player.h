#pragma once
// Short sounds decoded into memory and played without waiting; several plays of
// one sound may overlap.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace vocalet {

struct DecodedSound {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved, -1 ... 1

    double duration() const {
        return sampleRate > 0 && channels > 0 ? static_cast<double>(samples.size()) / channels / sampleRate : 0;
    }
};

// Decodes an MP3 file's contents; none when they cannot be decoded.
std::shared_ptr<const DecodedSound> decodeSoundFile(std::string_view contents);

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts playing a copy of the sound at `volume` (linear, 0 ... 1) and returns at once.
    virtual void play(std::shared_ptr<const DecodedSound> sound, float volume) = 0;
};

// Plays through the PulseAudio server (PULSE_SERVER or the session's default). The
// connection is made on first use; without a server, plays do nothing and the
// failure is logged once per connection attempt that fails.
std::shared_ptr<SoundPlayer> makePulseSoundPlayer();

}  // namespace vocalet
