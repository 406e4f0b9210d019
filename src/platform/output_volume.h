#pragma once
// The volume of output devices as a scalar 0...1 (100 % = 1.0), per element: 1 and 2
// are the first two channels, 0 the device as a whole.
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
};

// The sinks of the PulseAudio server. Throws vocalet::Error when no server can be reached.
std::unique_ptr<OutputVolume> makePulseOutputVolume();

}  // namespace vocalet
