#include "platform/fake/fake_output_volume.h"

namespace vocalet {

std::optional<float> FakeOutputVolume::volume(const std::string& device, int element) {
    auto d = devices.find(device);
    if (d == devices.end()) return std::nullopt;
    auto e = d->second.find(element);
    if (e == d->second.end()) return std::nullopt;
    return e->second;
}

bool FakeOutputVolume::setVolume(const std::string& device, int element, float value) {
    if (onSet) onSet();
    auto d = devices.find(device);
    if (d == devices.end()) return false;
    auto e = d->second.find(element);
    if (e == d->second.end()) return false;
    e->second = value;
    writes.push_back({device, element, value});
    return true;
}

}  // namespace vocalet
