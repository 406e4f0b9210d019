#include "pipeline/audio_ducker.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"

namespace vocalet::AudioDucker {

namespace {

constexpr std::string_view kPrefix = "AudioDucker";

struct Saved {
    std::shared_ptr<OutputVolume> backend;
    std::optional<float> volume;
    std::optional<std::string> device;
    std::filesystem::path file;  // the volumes to put back, across processes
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
// A device read back within half a percent of the lowered level is still lowered
// (the sound server keeps volumes in steps of its own).
constexpr float kSameLevel = 0.005f;
constexpr int kElements[] = {1, 2, OutputVolume::mainElement};

void setAll(OutputVolume& out, const std::string& device, float volume) {
    for (int element : kElements) (void)out.setVolume(device, element, volume);
}

std::string percent(float volume) { return fmt::format("{:.0f}%", volume * 100); }

// ---- The file of lowered devices: {"outputs": [{"device", "volume", "duckedVolume"}]}

struct Lowered {
    std::string device;
    float volume = 0;        // the level to put back
    float duckedVolume = 0;  // the level it was lowered to
};

// The entries of the file; none when there is no file. Throws nlohmann::json::exception
// for a file that is not such a document, Error when it cannot be read.
std::optional<std::vector<Lowered>> readLowered(const std::filesystem::path& file) {
    FileRead read = readWholeFile(file);
    if (read.missing) return std::nullopt;
    if (!read.bytes) throw Error(errnoText(read.error));
    std::vector<Lowered> out;
    const nlohmann::json doc = parseJson(*read.bytes);
    for (const auto& entry : doc.at("outputs")) {
        Lowered l;
        l.device = entry.at("device").get<std::string>();
        l.volume = entry.at("volume").get<float>();
        l.duckedVolume = entry.at("duckedVolume").get<float>();
        out.push_back(std::move(l));
    }
    return out;
}

// Writes the entries atomically, or removes the file when there are none. False
// (logged) when that fails.
bool writeLowered(const std::filesystem::path& file, const std::vector<Lowered>& entries) {
    try {
        if (entries.empty()) {
            std::error_code ec;
            if (std::filesystem::remove(file, ec)) syncFolder(file.parent_path());
            if (ec) throw Error(ec.message());
            return true;
        }
        // Four decimals: the levels as they were set (0.8, not 0.800000011920929).
        auto level = [](float v) { return std::round(double(v) * 10000) / 10000; };
        nlohmann::json outputs = nlohmann::json::array();
        for (const auto& e : entries)
            outputs.push_back(
                {{"device", e.device}, {"volume", level(e.volume)}, {"duckedVolume", level(e.duckedVolume)}});
        ensureDirectory(file.parent_path(), 0700);
        writeFileAtomically(file, nlohmann::json{{"outputs", outputs}}.dump(), 0600);
        return true;
    } catch (const std::exception& e) {
        logLine(kPrefix, "cannot keep the volume to put back in " + file.string() + ": " + e.what());
        return false;
    }
}

// The entries of the file as they are now; an unreadable file counts as none (it is
// replaced by the next write).
std::vector<Lowered> currentEntries(const std::filesystem::path& file) {
    try {
        return readLowered(file).value_or(std::vector<Lowered>{});
    } catch (const std::exception&) {
        return {};
    }
}

void rememberLowered(const std::string& device, float volume) {
    const auto& file = saved().file;
    if (file.empty()) return;
    auto entries = currentEntries(file);
    std::erase_if(entries, [&](const Lowered& e) { return e.device == device; });
    entries.push_back(Lowered{device, volume, kDuckedVolume});
    if (!writeLowered(file, entries)) logLine(kPrefix, "a crash while lowered would leave " + device + " lowered");
}

void forgetLowered(const std::string& device) {
    const auto& file = saved().file;
    if (file.empty()) return;
    auto entries = currentEntries(file);
    const size_t before = entries.size();
    std::erase_if(entries, [&](const Lowered& e) { return e.device == device; });
    if (entries.size() != before || entries.empty()) writeLowered(file, entries);
}

void restoreSaved(bool log) {
    auto& s = saved();
    if (!s.volume || !s.device) return;
    // The ducked device gets its volume back, even if the default output changed since.
    if (OutputVolume* out = backend()) setAll(*out, *s.device, *s.volume);
    if (log) logLine(kPrefix, "restored output to " + percent(*s.volume));
    forgetLowered(*s.device);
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
    // Kept before the volume goes down: a crash from here on leaves what to put back.
    rememberLowered(*device, *volume);
    s.volume = *volume;
    s.device = *device;
    setAll(*out, *device, kDuckedVolume);
    logLine(kPrefix, "ducked output from " + percent(*volume) + " to " + percent(kDuckedVolume));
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

void keepSavedVolumeIn(std::filesystem::path file) { saved().file = std::move(file); }

void restoreLeftLowered() {
    const auto file = saved().file;
    if (file.empty()) return;
    std::vector<Lowered> entries;
    try {
        auto read = readLowered(file);
        if (!read) return;  // nothing was left lowered
        entries = std::move(*read);
    } catch (const nlohmann::json::exception& e) {
        // Not a list of volumes: nothing in it can be put back.
        logLine(kPrefix, "ignoring the damaged " + file.string() + " (" + e.what() + ")");
        writeLowered(file, {});
        return;
    } catch (const std::exception& e) {
        logLine(kPrefix, "cannot read " + file.string() + ": " + e.what() + "; tried again at the next start");
        return;
    }
    OutputVolume* out = backend();
    if (!out) {
        logLine(kPrefix, "no sound server: the volume an earlier run lowered is put back at a later start");
        return;
    }
    std::vector<Lowered> kept;
    for (const auto& entry : entries) {
        const auto now = outputVolume(entry.device);
        if (!now) {
            logLine(kPrefix, entry.device + " is not there; its volume is put back when it is");
            kept.push_back(entry);
        } else if (std::fabs(*now - entry.duckedVolume) <= kSameLevel) {
            setAll(*out, entry.device, entry.volume);
            logLine(kPrefix, "restored output of " + entry.device + " to " + percent(entry.volume) +
                                 " (an earlier run left it lowered)");
        } else {
            logLine(kPrefix, entry.device + " was changed to " + percent(*now) +
                                 " since an earlier run lowered it; left as it is");
        }
    }
    writeLowered(file, kept);
}

}  // namespace vocalet::AudioDucker
