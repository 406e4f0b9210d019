#pragma once
// The volume of output devices as a scalar (100 % = 1.0; an amplified output is above
// it), per element: 1 and 2 are the first two channels, 0 the device as a whole.
#include <memory>
#include <optional>
#include <string>

namespace vocalet {

class OutputVolume {
public:
    static constexpr int mainElement = 0;

    virtual ~OutputVolume() = default;
    // The system's default output device, or none.
    virtual std::optional<std::string> defaultOutputDevice() = 0;
    // The volume of one element; none when the device or the element does not exist.
    virtual std::optional<float> volume(const std::string& device, int element) = 0;
    // Sets one element; false when that is not possible.
    virtual bool setVolume(const std::string& device, int element, float volume) = 0;
    // Sets every channel of the device in one call, so that no moment (and no crash)
    // finds some of them changed and others not; false when the device does not take
    // it (or there is no such call for it).
    virtual bool setAllChannels(const std::string& device, float volume) = 0;
    // The highest level the sound server's volume controls offer (above 1.0 where the
    // output can be amplified).
    virtual float maximumVolume() const = 0;
};

// The sinks of the PulseAudio server. Throws vocalet::Error when no server can be reached.
std::unique_ptr<OutputVolume> makePulseOutputVolume();

}  // namespace vocalet
