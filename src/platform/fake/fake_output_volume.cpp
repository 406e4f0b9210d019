#include "platform/fake/fake_output_volume.h"

namespace vocalet {

std::optional<std::string> FakeOutputVolume::defaultOutputDevice() {
    return reachable ? defaultDevice : std::nullopt;
}

std::optional<float> FakeOutputVolume::volume(const std::string& device, int element) {
    if (!reachable) return std::nullopt;
    auto d = devices.find(device);
    if (d == devices.end()) return std::nullopt;
    auto e = d->second.find(element);
    if (e == d->second.end()) return std::nullopt;
    return e->second;
}

bool FakeOutputVolume::setVolume(const std::string& device, int element, float value) {
    if (onSet) onSet();
    if (!reachable) return false;
    auto d = devices.find(device);
    if (d == devices.end()) return false;
    auto e = d->second.find(element);
    if (e == d->second.end()) return false;
    e->second = value;
    writes.push_back({device, element, value});
    return true;
}

bool FakeOutputVolume::setAllChannels(const std::string& device, float value) {
    if (!oneCallForAllChannels) return false;
    if (onSet) onSet();
    if (!reachable) return false;
    auto d = devices.find(device);
    if (d == devices.end()) return false;
    for (auto& [element, v] : d->second) v = value;
    writes.push_back({device, allChannels, value});
    return true;
}

}  // namespace vocalet
