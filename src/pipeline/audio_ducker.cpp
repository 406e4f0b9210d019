#include "pipeline/audio_ducker.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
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

// One lowered device: in the file of lowered devices, and in memory while its level
// is still to be put back after a restore that did not take.
struct Lowered {
    std::string device;
    float volume = 0;        // the level to put back
    float duckedVolume = 0;  // the level it was lowered to
};

struct Saved {
    std::shared_ptr<OutputVolume> backend;
    // The level to put back and its device: set from the duck on, also while the
    // lowering still waits for the file.
    std::optional<float> volume;
    std::optional<std::string> device;
    bool lowered = false;     // the device is at the lowered level
    uint64_t generation = 0;  // of the duck whose lowering may still come
    std::filesystem::path file;  // the volumes to put back, across processes
    // Devices whose level could not be put back yet (the sound server did not take it,
    // or the device was not there): tried again at the next duck, restore and quit.
    std::vector<Lowered> notPutBack;
};

Saved& saved() {
    static Saved s;
    return s;
}

// The worker that writes, syncs and removes the file, in the order asked. Made on
// first use; it ends at the process's exit before the main queue does (it is made
// after it): the work still queued then is done, and none of it posts any more.
struct FileWorker {
    FileWorker();
    ~FileWorker();
    // From the worker: posts to the main queue unless the process is ending.
    void postToMain(std::function<void()> fn) {
        std::lock_guard lock(mutex);
        if (!exiting) mainQueue().post(std::move(fn));
    }

    std::mutex mutex;
    bool exiting = false;
    SerialQueue queue{"com.vocalet.audio-ducker.file"};
};

FileWorker* fileWorker = nullptr;  // while it lives
bool fileWorkerEnded = false;      // the process is ending

// Queues file work; once the process is ending, does it here and now.
void onFileWorker(std::function<void(FileWorker*)> work) {
    if (!fileWorker && !fileWorkerEnded) {
        static FileWorker worker;
    }
    if (!fileWorker) {
        work(nullptr);
        return;
    }
    fileWorker->queue.async([w = fileWorker, work = std::move(work)] { work(w); });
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
// A kept level up to this many times the sound server's highest is one some control
// set (a command line goes past the sliders); one further past it is damage.
constexpr double kFarPast = 2.0;

// Every channel in one call where the device takes that, else element by element.
// True when the volume took (on at least one element).
bool setAll(OutputVolume& out, const std::string& device, float volume) {
    if (out.setAllChannels(device, volume)) return true;
    bool any = false;
    for (int element : kElements) any = out.setVolume(device, element, volume) || any;
    return any;
}

std::string percent(float volume) { return fmt::format("{:.0f}%", volume * 100); }

// The volume of a device as the ducker sees it: its first channel (else the device
// as a whole), and whether it is still lowered, which it is while any of its channels
// (or the device as a whole) is at the lowered level. None when it cannot be read.
struct Reading {
    float volume = 0;
    bool lowered = false;
};

std::optional<Reading> readLevel(OutputVolume& out, const std::string& device, float duckedVolume) {
    std::optional<Reading> r;
    auto take = [&](float v) {
        if (!r) r = Reading{v, false};
        if (std::fabs(v - duckedVolume) <= kSameLevel) r->lowered = true;
    };
    constexpr int kMostChannels = 64;
    for (int element = 1; element <= kMostChannels; ++element) {
        auto v = out.volume(device, element);
        if (!v) break;
        take(*v);
    }
    if (auto v = out.volume(device, OutputVolume::mainElement)) take(*v);
    return r;
}

// ---- The file of lowered devices: {"outputs": [{"device", "volume", "duckedVolume"}]}

struct ReadBack {
    std::vector<Lowered> entries;
    // One line for each entry left out: its level to put back is none a volume can be set to.
    std::vector<std::string> damaged;
};

// The level to put back of one entry, or why it is none any control could have set:
// not a finite number from 0 up, or far past the sound server's highest (`maximum`;
// infinite when it is not known).
std::optional<float> settableLevel(const nlohmann::json& entry, double maximum, std::string& why) {
    auto it = entry.find("volume");
    if (it == entry.end() || !it->is_number()) {
        why = (it == entry.end() ? std::string("no volume") : "volume " + it->dump()) +
              " is no level a volume can be set to";
        return std::nullopt;
    }
    const double v = it->get<double>();
    if (!std::isfinite(v) || v < 0.0) {
        why = "volume " + it->dump() + " is no level a volume can be set to";
        return std::nullopt;
    }
    if (v > kFarPast * maximum) {
        why = "volume " + it->dump() + " is far past the highest level of the sound server (" +
              percent(float(maximum)) + ")";
        return std::nullopt;
    }
    return float(v);
}

// The entries of the file; none when there is no file. Throws nlohmann::json::exception
// for a file that is not such a document, Error when it cannot be read.
std::optional<ReadBack> readLowered(const std::filesystem::path& file, double maximum) {
    FileRead read = readWholeFile(file);
    if (read.missing) return std::nullopt;
    if (!read.bytes) throw Error(errnoText(read.error));
    ReadBack out;
    const nlohmann::json doc = parseJson(*read.bytes);
    for (const auto& entry : doc.at("outputs")) {
        Lowered l;
        l.device = entry.at("device").get<std::string>();
        std::string why;
        const auto volume = settableLevel(entry, maximum, why);
        if (!volume) {
            out.damaged.push_back("dropping the damaged entry of " + l.device + " in " + file.string() + ": " + why +
                                  "; nothing set");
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
        auto read = readLowered(file, std::numeric_limits<double>::infinity());
        return read ? std::move(read->entries) : std::vector<Lowered>{};
    } catch (const std::exception&) {
        return {};
    }
}

// On the file worker.
void rememberLowered(const std::filesystem::path& file, const std::string& device, float volume) {
    auto others = currentEntries(file);
    const size_t before = others.size();
    std::erase_if(others, [&](const Lowered& e) { return e.device == device; });
    auto entries = others;
    entries.push_back(Lowered{device, volume, kDuckedVolume});
    if (writeLowered(file, entries)) return;
    logLine(kPrefix, "a crash while lowered would leave " + device + " lowered");
    if (others.size() == before) return;
    // The level an earlier lowering kept for this device is not the one to put back now:
    // it goes, lest a start after a crash set it.
    if (writeLowered(file, others)) {
        logLine(kPrefix, "dropped the level kept for " + device +
                             " by an earlier lowering: it is not the one to put back now");
        return;
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec)
        logLine(kPrefix, "cannot remove " + file.string() + " either (" + ec.message() +
                             "): a start after a crash would set the earlier level of " + device);
    else
        logLine(kPrefix, "removed " + file.string() + ": the level it kept for " + device +
                             " is not the one to put back now (the levels of other devices went with it)");
}

// On the file worker.
void forgetLowered(const std::filesystem::path& file, const std::string& device) {
    auto entries = currentEntries(file);
    const size_t before = entries.size();
    std::erase_if(entries, [&](const Lowered& e) { return e.device == device; });
    if (entries.size() != before || entries.empty()) writeLowered(file, entries);
}

void forgetLater(const std::string& device) {
    const auto& file = saved().file;
    if (file.empty()) return;
    onFileWorker([file, device](FileWorker*) { forgetLowered(file, device); });
}

// The devices whose restore did not take, put back where they are still lowered.
void putBackWhatDidNotTake() {
    auto& s = saved();
    if (s.notPutBack.empty()) return;
    OutputVolume* out = backend();
    if (!out) return;
    std::vector<Lowered> still;
    for (const auto& entry : s.notPutBack) {
        const auto now = readLevel(*out, entry.device, entry.duckedVolume);
        if (!now) {
            still.push_back(entry);  // not there (yet)
        } else if (!now->lowered) {
            logLine(kPrefix, entry.device + " was changed to " + percent(now->volume) +
                                 " since it was lowered; left as it is");
            forgetLater(entry.device);
        } else if (setAll(*out, entry.device, entry.volume)) {
            logLine(kPrefix, "restored output of " + entry.device + " to " + percent(entry.volume) +
                                 " (the restore after it was lowered did not take then)");
            forgetLater(entry.device);
        } else {
            still.push_back(entry);
        }
    }
    s.notPutBack = std::move(still);
}

std::string whenTriedAgain() {
    return saved().file.empty() ? "tried again at the next recording"
                                : "tried again at the next recording and at the next start";
}

void lower(Saved& s) {
    OutputVolume* out = backend();
    if (out && setAll(*out, *s.device, kDuckedVolume)) {
        s.lowered = true;
        logLine(kPrefix, "ducked output from " + percent(*s.volume) + " to " + percent(kDuckedVolume));
        return;
    }
    // Nothing went down: nothing to put back, and no record of a lowering.
    logLine(kPrefix, "cannot lower output of " + *s.device + " (the sound server did not take the volume); left at " +
                         percent(*s.volume));
    ++s.generation;
    forgetLater(*s.device);
    s.volume.reset();
    s.device.reset();
    s.lowered = false;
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
    putBackWhatDidNotTake();
    if (s.volume && s.device) {
        // The ducked device gets its volume back, even if the default output changed
        // since. A lowering still waiting for the file is called off instead.
        bool keep = false;
        if (s.lowered) {
            OutputVolume* out = backend();
            if (out && setAll(*out, *s.device, *s.volume)) {
                if (log) logLine(kPrefix, "restored output to " + percent(*s.volume));
            } else {
                // Its entry stays, in the file and here, until the level is back.
                keep = true;
                logLine(kPrefix, "could not restore output of " + *s.device + " to " + percent(*s.volume) +
                                     " (the sound server did not take the volume); " + whenTriedAgain());
                s.notPutBack.push_back(Lowered{*s.device, *s.volume, kDuckedVolume});
            }
        }
        ++s.generation;
        if (!keep) forgetLater(*s.device);
        s.volume.reset();
        s.device.reset();
        s.lowered = false;
    }
    if (!log) waitForFileWork();
}

// The unfinished copies of `file` a run that ended while writing it left behind
// (".<name>.tmp-" and the twelve hex digits of the atomic write).
void removeLeftovers(const std::filesystem::path& file) {
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    std::error_code ec;
    std::filesystem::directory_iterator it(file.parent_path(), ec), end;
    int removed = 0;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError)) ++removed;
    }
    if (removed > 0)
        logLine(kPrefix, fmt::format("removed {} unfinished {} of {} an earlier run left", removed,
                                     removed == 1 ? "copy" : "copies", file.string()));
}

FileWorker::FileWorker() {
    // Made before this worker, so that they end after it.
    (void)mainQueue();
    (void)saved();
    fileWorker = this;
}

FileWorker::~FileWorker() {
    {
        std::lock_guard lock(mutex);
        exiting = true;
    }
    // A lowering still on its way never comes now: its record goes.
    auto& s = saved();
    if (s.volume && s.device && !s.lowered) {
        ++s.generation;
        if (!s.file.empty())
            queue.async([file = s.file, device = *s.device] { forgetLowered(file, device); });
        s.volume.reset();
        s.device.reset();
    }
    queue.sync([] {});
    fileWorker = nullptr;
    fileWorkerEnded = true;
}

}  // namespace

void setOutputVolume(std::shared_ptr<OutputVolume> backend) {
    auto& s = saved();
    s.backend = std::move(backend);
    s.notPutBack.clear();  // of the backend before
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
    // A level that did not go back earlier goes back first, from where it was lowered.
    if (!s.volume) putBackWhatDidNotTake();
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
    onFileWorker([file = s.file, device = *device, volume = *volume, generation](FileWorker* worker) {
        rememberLowered(file, device, volume);
        // Also when the file could not be written (logged): the recording still gets the
        // lowered output, as it would without a file.
        if (worker) worker->postToMain([generation] { lowerOnceKept(generation); });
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
    if (fileWorker) fileWorker->queue.sync([] {});
}

void restoreLeftLowered() {
    auto& s = saved();
    const auto file = s.file;
    if (file.empty()) return;
    waitForFileWork();
    removeLeftovers(file);
    OutputVolume* out = backend();
    const double maximum = out ? out->maximumVolume() : std::numeric_limits<double>::infinity();
    ReadBack read;
    try {
        auto found = readLowered(file, maximum);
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
    if (!out) {
        logLine(kPrefix, "no sound server: the volume an earlier run lowered is put back at the next recording "
                         "or a later start");
        if (!read.damaged.empty()) writeLowered(file, entries);
        s.notPutBack = entries;
        return;
    }
    std::vector<Lowered> kept;
    for (const auto& entry : entries) {
        const auto now = readLevel(*out, entry.device, entry.duckedVolume);
        if (!now) {
            logLine(kPrefix, entry.device + " is not there; its volume is put back when it is");
            kept.push_back(entry);
        } else if (!now->lowered) {
            logLine(kPrefix, entry.device + " was changed to " + percent(now->volume) +
                                 " since an earlier run lowered it; left as it is");
        } else if (setAll(*out, entry.device, entry.volume)) {
            logLine(kPrefix, "restored output of " + entry.device + " to " + percent(entry.volume) +
                                 " (an earlier run left it lowered)");
        } else {
            logLine(kPrefix, "could not restore output of " + entry.device + " to " + percent(entry.volume) +
                                 " (the sound server did not take the volume); " + whenTriedAgain());
            kept.push_back(entry);
        }
    }
    writeLowered(file, kept);
    s.notPutBack = kept;
}

}  // namespace vocalet::AudioDucker
