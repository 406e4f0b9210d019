#include "pipeline/audio_ducker.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace vocalet::AudioDucker {

namespace {

struct Saved {
    std::shared_ptr<OutputVolume> backend;
    std::optional<float> volume;
    std::optional<std::string> device;
};

Saved& saved() {
    static Saved s;
    return s;
}

OutputVolume* backend() {
    auto& s = saved();
    if (!s.backend) {
        try {
            s.backend = makePulseOutputVolume();
        } catch (const Error&) {
            return nullptr;  // no sound server: no ducking
        }
    }
    return s.backend.get();
}

constexpr float kDuckedVolume = 0.15f;
constexpr int kElements[] = {1, 2, OutputVolume::mainElement};

void setAll(OutputVolume& out, const std::string& device, float volume) {
    for (int element : kElements) (void)out.setVolume(device, element, volume);
}

void restoreSaved(bool log) {
    auto& s = saved();
    if (!s.volume || !s.device) return;
    // The ducked device gets its volume back, even if the default output changed since.
    if (OutputVolume* out = backend()) setAll(*out, *s.device, *s.volume);
    if (log) logLine("AudioDucker", fmt::format("restored output to {:.0f}%", *s.volume * 100));
    s.volume.reset();
    s.device.reset();
}

}  // namespace

void setOutputVolume(std::shared_ptr<OutputVolume> backend) {
    saved().backend = std::move(backend);
}

std::optional<std::string> defaultOutputDevice() {
    OutputVolume* out = backend();
    return out ? out->defaultOutputDevice() : std::nullopt;
}

std::optional<float> outputVolume(const std::string& device) {
    OutputVolume* out = backend();
    if (!out) return std::nullopt;
    if (auto v = out->volume(device, 1)) return v;
    return out->volume(device, OutputVolume::mainElement);
}

void duck() {
    OutputVolume* out = backend();
    if (!out) return;
    auto device = out->defaultOutputDevice();
    if (!device) return;
    auto volume = outputVolume(*device);
    // At 0.2 or below nothing changes; so a second duck finds 0.15 and keeps the level saved first.
    if (!volume || !(*volume > 0.2f)) return;
    auto& s = saved();
    s.volume = *volume;
    s.device = *device;
    setAll(*out, *device, kDuckedVolume);
    logLine("AudioDucker",
            fmt::format("ducked output from {:.0f}% to {:.0f}%", *volume * 100, kDuckedVolume * 100));
}

void restore() {
    restoreSaved(true);
}

void restoreQuietly() {
    restoreSaved(false);
}

bool isDucked() {
    return saved().volume.has_value();
}

}  // namespace vocalet::AudioDucker
