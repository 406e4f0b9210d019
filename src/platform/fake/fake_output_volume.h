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
    struct Write {
        std::string device;
        int element;
        float volume;
        bool operator==(const Write&) const = default;
    };

    std::optional<std::string> defaultOutputDevice() override { return defaultDevice; }
    std::optional<float> volume(const std::string& device, int element) override;
    bool setVolume(const std::string& device, int element, float volume) override;

    std::optional<std::string> defaultDevice;
    // device → element → volume; an element that is absent cannot be read or set.
    std::map<std::string, std::map<int, float>> devices;
    std::vector<Write> writes;  // every successful setVolume, in order
    std::function<void()> onSet;  // called at each setVolume, before it changes anything
};

}  // namespace vocalet
