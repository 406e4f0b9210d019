#pragma once
// Output volume for tests: devices with the elements the test gives them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_volume.h"

namespace vocalet {

class FakeOutputVolume final : public OutputVolume {
public:
    // The element of a write made by setAllChannels.
    static constexpr int allChannels = -1;

    struct Write {
        std::string device;
        int element;
        float volume;
        bool operator==(const Write&) const = default;
    };

    std::optional<std::string> defaultOutputDevice() override;
    std::optional<float> volume(const std::string& device, int element) override;
    bool setVolume(const std::string& device, int element, float volume) override;
    // Sets every element the device has, as one write; false (nothing set) without
    // `oneCallForAllChannels`.
    bool setAllChannels(const std::string& device, float volume) override;
    float maximumVolume() const override { return maximum; }

    std::optional<std::string> defaultDevice;
    // device → element → volume; an element that is absent cannot be read or set.
    std::map<std::string, std::map<int, float>> devices;
    std::vector<Write> writes;  // every successful write, in order
    std::function<void()> onSet;  // called at each write asked for, before it changes anything
    bool oneCallForAllChannels = true;
    // False: the sound server is gone (restarting): nothing can be read or set.
    bool reachable = true;
    float maximum = 1.53f;
};

}  // namespace vocalet
