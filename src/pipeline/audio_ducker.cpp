#include "pipeline/audio_ducker.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/serial_queue.h"

namespace vocalet::AudioDucker {

namespace {

constexpr std::string_view kPrefix = "AudioDucker";

struct Saved {
    std::shared_ptr<OutputVolume> backend;
    // The level to put back and its device: set from the duck on, also while the
    // lowering still waits for the file.
    std::optional<float> volume;
    std::optional<std::string> device;
    bool lowered = false;     // the device is at the lowered level
    uint64_t generation = 0;  // of the duck whose lowering may still come
    std::filesystem::path file;  // the volumes to put back, across processes
};

Saved& saved() {
    static Saved s;
    return s;
}

// The worker that writes, syncs and removes the file, in the order asked. Made on
// first use and never destroyed: no work of it runs during the process's exit.
SerialQueue* fileWorker = nullptr;

SerialQueue& fileQueue() {
    if (!fileWorker) fileWorker = new SerialQueue("com.vocalet.audio-ducker.file");
    return *fileWorker;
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

struct ReadBack {
    std::vector<Lowered> entries;
    // One line for each entry left out: its level to put back is none a volume can be set to.
    std::vector<std::string> damaged;
};

// The level to put back of one entry, when it is one a volume control can set: a
// finite number from 0 to the sound server's normal maximum (1.0, 100 %).
std::optional<float> settableLevel(const nlohmann::json& entry) {
    auto it = entry.find("volume");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) return std::nullopt;
    return float(v);
}

// The entries of the file; none when there is no file. Throws nlohmann::json::exception
// for a file that is not such a document, Error when it cannot be read.
std::optional<ReadBack> readLowered(const std::filesystem::path& file) {
    FileRead read = readWholeFile(file);
    if (read.missing) return std::nullopt;
    if (!read.bytes) throw Error(errnoText(read.error));
    ReadBack out;
    const nlohmann::json doc = parseJson(*read.bytes);
    for (const auto& entry : doc.at("outputs")) {
        Lowered l;
        l.device = entry.at("device").get<std::string>();
        const auto volume = settableLevel(entry);
        if (!volume) {
            const auto it = entry.find("volume");
            out.damaged.push_back("dropping the damaged entry of " + l.device + " in " + file.string() + ": " +
                                  (it == entry.end() ? std::string("no volume") : "volume " + it->dump()) +
                                  " is no level a volume can be set to; nothing set");
            continue;
        }
        l.volume = *volume;
        l.duckedVolume = entry.at("duckedVolume").get<float>();
        out.entries.push_back(std::move(l));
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
        auto read = readLowered(file);
        return read ? std::move(read->entries) : std::vector<Lowered>{};
    } catch (const std::exception&) {
        return {};
    }
}

// On the file worker.
void rememberLowered(const std::filesystem::path& file, const std::string& device, float volume) {
    auto entries = currentEntries(file);
    std::erase_if(entries, [&](const Lowered& e) { return e.device == device; });
    entries.push_back(Lowered{device, volume, kDuckedVolume});
    if (!writeLowered(file, entries)) logLine(kPrefix, "a crash while lowered would leave " + device + " lowered");
}

// On the file worker.
void forgetLowered(const std::filesystem::path& file, const std::string& device) {
    auto entries = currentEntries(file);
    const size_t before = entries.size();
    std::erase_if(entries, [&](const Lowered& e) { return e.device == device; });
    if (entries.size() != before || entries.empty()) writeLowered(file, entries);
}

void lower(Saved& s) {
    if (OutputVolume* out = backend()) setAll(*out, *s.device, kDuckedVolume);
    s.lowered = true;
    logLine(kPrefix, "ducked output from " + percent(*s.volume) + " to " + percent(kDuckedVolume));
}

// On the main queue, once the file keeps the level of duck `generation`.
void lowerOnceKept(uint64_t generation) {
    auto& s = saved();
    // Restored before the file was synced (or a later duck is on its way): nothing goes down.
    if (generation != s.generation || !s.volume || !s.device || s.lowered) return;
    lower(s);
}

void restoreSaved(bool log) {
    auto& s = saved();
    if (s.volume && s.device) {
        // The ducked device gets its volume back, even if the default output changed
        // since. A lowering still waiting for the file is called off instead.
        if (s.lowered) {
            if (OutputVolume* out = backend()) setAll(*out, *s.device, *s.volume);
            if (log) logLine(kPrefix, "restored output to " + percent(*s.volume));
        }
        ++s.generation;
        if (!s.file.empty())
            fileQueue().async([file = s.file, device = *s.device] { forgetLowered(file, device); });
        s.volume.reset();
        s.device.reset();
        s.lowered = false;
    }
    if (!log) waitForFileWork();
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
    auto& s = saved();
    // On its way down: the level saved first is the one to put back.
    if (s.volume && !s.lowered) return;
    OutputVolume* out = backend();
    if (!out) return;
    auto device = out->defaultOutputDevice();
    if (!device) return;
    auto volume = outputVolume(*device);
    // At 0.2 or below nothing changes; so a second duck finds 0.15 and keeps the level
    // saved first, unless the user has turned it up since.
    if (!volume || !(*volume > 0.2f)) return;
    s.volume = *volume;
    s.device = *device;
    s.lowered = false;
    if (s.file.empty()) {
        lower(s);
        return;
    }
    // Kept (written and synced) before the volume goes down: a crash from the moment it
    // is lower leaves what to put back. The caller does not wait for the disk.
    const uint64_t generation = ++s.generation;
    fileQueue().async([file = s.file, device = *device, volume = *volume, generation] {
        rememberLowered(file, device, volume);
        // Also when the file could not be written (logged): the recording still gets the
        // lowered output, as it would without a file.
        mainQueue().post([generation] { lowerOnceKept(generation); });
    });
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

void keepSavedVolumeIn(std::filesystem::path file) {
    waitForFileWork();
    saved().file = std::move(file);
}

void waitForFileWork() {
    if (fileWorker) fileWorker->sync([] {});
}

void restoreLeftLowered() {
    const auto file = saved().file;
    if (file.empty()) return;
    waitForFileWork();
    ReadBack read;
    try {
        auto found = readLowered(file);
        if (!found) return;  // nothing was left lowered
        read = std::move(*found);
    } catch (const nlohmann::json::exception& e) {
        // Not a list of volumes: nothing in it can be put back.
        logLine(kPrefix, "ignoring the damaged " + file.string() + " (" + e.what() + ")");
        writeLowered(file, {});
        return;
    } catch (const std::exception& e) {
        logLine(kPrefix, "cannot read " + file.string() + ": " + e.what() + "; tried again at the next start");
        return;
    }
    for (const auto& line : read.damaged) logLine(kPrefix, line);
    const auto& entries = read.entries;
    OutputVolume* out = backend();
    if (!out) {
        logLine(kPrefix, "no sound server: the volume an earlier run lowered is put back at a later start");
        if (!read.damaged.empty()) writeLowered(file, entries);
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
