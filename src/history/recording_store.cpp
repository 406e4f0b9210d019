#include "history/recording_store.h"
#include "base/json.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include "base/damaged_file.h"
#include "base/error.h"
#include "base/file_saver.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "history/local_calendar.h"
#include "platform/audio_file.h"

namespace vocalet {
namespace {

constexpr const char* kLog = "RecordingStore";

}  // namespace

// The outcome of the index writes, told by whichever thread wrote.
struct RecordingStore::IndexWrites {
    std::mutex mutex;
    std::optional<WriteFailure> lastFailure;
    void ended(const std::optional<WriteFailure>& failure) {
        std::lock_guard lock(mutex);
        lastFailure = failure;
    }
};

RecordingStore::RecordingStore(std::filesystem::path dataDirectory, WallClock clock,
                               std::shared_ptr<AudioFile> audioFile)
    : metadataFile_(dataDirectory / "recordings.json"),
      audioDir_(dataDirectory / "Recordings"),
      clock_(std::move(clock)),
      audioFile_(audioFile ? std::move(audioFile) : makeAudioFile()),
      writer_(audioDir_, audioFile_, kSampleRate) {
    VOCALET_ASSERT_MAIN_THREAD();
    indexWrites_ = std::make_shared<IndexWrites>();
    if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
    ensureDirectory(audioDir_, 0700);  // a failure shows later, when audio cannot be written
    removeUnfinishedAudio();
    load();
}

namespace {

// The entries of an index that does not decode whole: every element of its
// top-level array that was complete and decodes on its own, in file order, up to
// where the text breaks off (a file cut in the middle of its last entry keeps all
// the entries before it).
std::vector<Recording> readableEntries(std::string_view text) {
    std::vector<nlohmann::json> elements;
    bool topIsArray = false;
    using Event = nlohmann::json::parse_event_t;
    auto collect = [&](int depth, Event event, nlohmann::json& parsed) -> bool {
        if ((event == Event::object_start || event == Event::array_start) && depth >= int(kMaxJsonDepth))
            throw JsonDepthError(kMaxJsonDepth);
        if (depth == 0 && event == Event::array_start) topIsArray = true;
        if (!topIsArray || depth != 1) return true;
        if (event == Event::object_end || event == Event::array_end || event == Event::value) {
            elements.push_back(std::move(parsed));
            return false;  // taken: the array being built keeps nothing
        }
        return true;
    };
    try {
        (void)nlohmann::json::parse(text, collect);
    } catch (const std::exception&) {
        // The elements before the damage are what can be had.
    }
    std::vector<Recording> entries;
    for (const auto& element : elements) {
        try {
            entries.push_back(recordingFromJson(element));
        } catch (const std::exception&) {
        }
    }
    return entries;
}

}  // namespace

void RecordingStore::load() {
    const FileRead read = readWholeFile(metadataFile_);
    if (read.missing) return;  // first start
    if (!read.bytes) {
        // The file may be fine: it stays as it is, and so does every audio file.
        logUnreadableFile(metadataFile_, read.error, kLog);
        indexUnreadable_ = true;
        indexReadError_ = errnoText(read.error);
        return;
    }
    const std::string& bytes = *read.bytes;
    try {
        const auto json = parseJson(bytes);
        if (!json.is_array()) throw Error("the index is not a JSON array");
        std::vector<Recording> loaded;
        loaded.reserve(json.size());
        for (size_t i = 0; i < json.size(); ++i) {
            try {
                loaded.push_back(recordingFromJson(json[i]));
            } catch (const Error& e) {
                throw Error("entry " + std::to_string(i) + ": " + e.what());
            }
        }
        recordings = std::move(loaded);
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to decode recordings: ") + e.what());
        // The whole file stays as it was, beside the new index; the audio of
        // entries that cannot be read is left in place.
        const bool keptAside = keepDamagedFileAside(metadataFile_, kLog).has_value();
        recordings = readableEntries(bytes);
        dropPastMax();  // as after an addition
        logLine(kLog, "recovered " + std::to_string(recordings.size()) + " entries from the damaged index");
        // A new index at once, so that a kill before the next change loses nothing.
        if (keptAside && !recordings.empty()) persist();
    }
}

RecordingAudioWriter::RecordingAudioWriter(std::filesystem::path folder, std::shared_ptr<AudioFile> audioFile,
                                           int sampleRate)
    : folder_(std::move(folder)), audioFile_(std::move(audioFile)), sampleRate_(sampleRate) {}

std::optional<std::filesystem::path> RecordingAudioWriter::path(const std::string& id, const char* extension) const {
    if (!isUuidShaped(id)) return std::nullopt;
    return folder_ / (id + extension);
}

namespace {
constexpr std::string_view kPartSuffix = ".part";
}  // namespace

std::optional<std::filesystem::path> RecordingAudioWriter::temporaryPath(const std::string& id,
                                                                         const char* extension) const {
    if (!isUuidShaped(id)) return std::nullopt;
    return folder_ / ("." + id + extension + std::string(kPartSuffix));
}

bool RecordingAudioWriter::isTemporaryName(const std::string& name) {
    for (std::string_view extension : {".m4a", ".wav"}) {
        const std::string tail = std::string(extension) + std::string(kPartSuffix);
        if (name.size() == 1 + 36 + tail.size() && name.front() == '.' && name.ends_with(tail) &&
            isUuidShaped(std::string_view(name).substr(1, 36)))
            return true;
    }
    return false;
}

std::optional<WriteFailure> RecordingAudioWriter::writeTemporary(std::span<const float> samples, EncodedAudio& audio,
                                                                 const char* extension) const {
    const auto part = temporaryPath(audio.id, extension);
    if (!part) return WriteFailure{0, "not a recording id"};
    try {
        if (std::string_view(extension) == ".m4a")
            audioFile_->writeAac(*part, samples, sampleRate_);
        else
            audioFile_->writeWav(*part, samples, sampleRate_);
        syncFile(*part);  // a disk that fills at the flush says so here, not after the rename
    } catch (const std::exception& e) {
        std::error_code ec;
        std::filesystem::remove(*part, ec);  // the part written so far
        return writeFailureOf(e);
    }
    audio.temporary = part;
    audio.destination = *path(audio.id, extension);
    return std::nullopt;
}

RecordingAudioWriter::EncodedAudio RecordingAudioWriter::encode(std::span<const float> samples,
                                                               const std::string& id) const {
    EncodedAudio out;
    out.id = id;
    if (!isUuidShaped(id)) {  // the store's own ids are UUIDs; anything else names no file
        out.failure = WriteFailure{0, "not a recording id"};
        return out;
    }
    auto aacFailure = writeTemporary(samples, out, ".m4a");
    if (!aacFailure) return out;
    logLine(kLog, "AAC encoding failed, falling back to WAV: " + aacFailure->reason);
    auto wavFailure = writeTemporary(samples, out, ".wav");
    if (!wavFailure) return out;
    logLine(kLog, "failed to save WAV for " + id + ": " + wavFailure->reason);
    // The reason the user is told: the one with a cause, a full disk first.
    if (wavFailure->error == 0 && aacFailure->error != 0) wavFailure->error = aacFailure->error;
    out.failure = std::move(wavFailure);
    return out;
}

bool RecordingAudioWriter::commit(EncodedAudio& audio) const {
    if (audio.committed) return true;
    if (!audio.temporary) return false;
    const auto temporary = *audio.temporary;
    audio.temporary.reset();
    if (::rename(temporary.c_str(), audio.destination.c_str()) != 0) {
        const int err = errno;
        std::error_code ec;
        std::filesystem::remove(temporary, ec);
        audio.failure = WriteFailure{err, errnoText(err)};
        logLine(kLog, "failed to save audio for " + audio.id + ": " + errnoText(err));
        return false;
    }
    syncFolder(folder_);
    audio.committed = true;
    return true;
}

void RecordingAudioWriter::discard(EncodedAudio& audio) const {
    std::error_code ec;
    if (audio.temporary) std::filesystem::remove(*audio.temporary, ec);
    if (audio.committed) std::filesystem::remove(audio.destination, ec);
    audio.temporary.reset();
    audio.committed = false;
}

void RecordingAudioWriter::discardUnfinished(const std::string& id) const {
    for (const char* extension : {".m4a", ".wav"})
        if (const auto file = temporaryPath(id, extension)) {
            std::error_code ec;
            std::filesystem::remove(*file, ec);
        }
}

RecordingAudioWriter::EncodedAudio RecordingAudioWriter::save(std::span<const float> samples,
                                                             const std::string& id) const {
    EncodedAudio audio = encode(samples, id);
    commit(audio);
    return audio;
}

bool RecordingAudioWriter::writeAAC(std::span<const float> samples, const std::string& id) const {
    if (!isUuidShaped(id)) return false;
    EncodedAudio audio;
    audio.id = id;
    if (auto failure = writeTemporary(samples, audio, ".m4a")) {
        logLine(kLog, "AAC encoding failed, falling back to WAV: " + failure->reason);
        return false;
    }
    return commit(audio);
}

void RecordingStore::addRecording(const std::string& text, const std::string& context, std::span<const float> samples,
                                  double audioDuration, std::optional<double> cloudCostUSD,
                                  std::optional<std::string> cloudProvider, std::optional<std::string> cloudModel) {
    VOCALET_ASSERT_MAIN_THREAD();
    const std::string id = makeRecordingId();
    // While the index cannot be saved the audio would outlive its entry, unnamed.
    const bool hasAudio = !samples.empty() && !indexUnreadable_ && saveAudio(samples, id);
    addSavedRecording(id, text, context, hasAudio, audioDuration, cloudCostUSD, std::move(cloudProvider),
                      std::move(cloudModel));
}

void RecordingStore::addSavedRecording(const std::string& id, const std::string& text, const std::string& context,
                                       bool hasAudio, double audioDuration, std::optional<double> cloudCostUSD,
                                       std::optional<std::string> cloudProvider,
                                       std::optional<std::string> cloudModel) {
    VOCALET_ASSERT_MAIN_THREAD();
    Recording entry;
    entry.id = id;
    entry.wordCount = countWords(text);
    entry.timestamp = clock_();
    entry.transcription = text;
    entry.context = context;
    entry.audioDuration = audioDuration;
    entry.hasAudio = hasAudio;
    entry.cloudCostUSD = cloudCostUSD;
    entry.cloudProvider = std::move(cloudProvider);
    entry.cloudModel = std::move(cloudModel);
    recordings.insert(recordings.begin(), std::move(entry));
    dropPastMax();
    persist();
}

void RecordingStore::dropPastMax() {
    if (recordings.size() <= kMaxRecordings) return;
    for (size_t i = kMaxRecordings; i < recordings.size(); ++i)
        if (recordings[i].hasAudio) deleteAudio(recordings[i].id);
    recordings.resize(kMaxRecordings);
}

std::optional<std::filesystem::path> RecordingStore::audioURL(const std::string& id) const {
    const auto m4a = audioPath(id, ".m4a");
    if (!m4a) return std::nullopt;
    std::error_code ec;
    if (std::filesystem::exists(*m4a, ec)) return m4a;
    return audioPath(id, ".wav");
}

std::optional<std::vector<float>> RecordingStore::loadAudio(const std::string& id) const {
    VOCALET_ASSERT_MAIN_THREAD();
    const auto file = audioURL(id);
    std::error_code ec;
    if (!file || !std::filesystem::exists(*file, ec)) return std::nullopt;
    try {
        return audioFile_->read(*file).samples;
    } catch (const std::exception& e) {
        logLine(kLog, "failed to load audio for " + id + ": " + e.what());
        return std::nullopt;
    }
}

void RecordingStore::deleteAudio(const std::string& id) {
    VOCALET_ASSERT_MAIN_THREAD();
    for (const char* extension : {".m4a", ".wav"}) {
        if (const auto file = audioPath(id, extension)) {
            std::error_code ec;
            std::filesystem::remove(*file, ec);
        }
    }
}

RecordingStore::~RecordingStore() { finishSaves(); }

void RecordingStore::finishSaves() const {
    if (saver_) saver_->finish();
}

std::optional<WriteFailure> RecordingStore::lastIndexFailure() const {
    std::lock_guard lock(indexWrites_->mutex);
    return indexWrites_->lastFailure;
}

void RecordingStore::persist() {
    VOCALET_ASSERT_MAIN_THREAD();
    if (indexUnreadable_) {
        logWriteWithheld(metadataFile_, kLog);
        return;
    }
    if (!saver_) {
        writeIndex();
        return;
    }
    std::string bytes;
    try {
        bytes = indexBytes();
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to persist recordings: ") + e.what());
        indexWrites_->ended(writeFailureOf(e));
        return;
    }
    saver_->save(metadataFile_, std::move(bytes), 0600, std::nullopt,
                 [writes = indexWrites_](const std::optional<WriteFailure>& failure) {
                     if (failure) logLine(kLog, "failed to persist recordings: " + failure->reason);
                     writes->ended(failure);
                 });
}

std::string RecordingStore::indexBytes() const {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : recordings) array.push_back(recordingToJson(r));
    // Bytes that are not UTF-8 become U+FFFD rather than making every later write fail.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RecordingStore::writeIndex() {
    // A write queued before this one would land after it.
    finishSaves();
    try {
        writeFileAtomically(metadataFile_, indexBytes(), 0600);
        indexWrites_->ended(std::nullopt);
        return true;
    } catch (const std::exception& e) {
        logLine(kLog, std::string("failed to persist recordings: ") + e.what());
        indexWrites_->ended(writeFailureOf(e));
        return false;
    }
}

void RecordingStore::updateTranscription(const std::string& id, const std::string& text) {
    VOCALET_ASSERT_MAIN_THREAD();
    for (auto& r : recordings) {
        if (r.id != id) continue;
        r.transcription = text;
        r.wordCount = countWords(text);
        persist();
        return;
    }
}

std::vector<std::filesystem::path> RecordingStore::audioFiles() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(audioDir_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto extension = it->path().extension();
        if (extension != ".m4a" && extension != ".wav") continue;
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == std::filesystem::file_type::directory) continue;
        files.push_back(it->path());
    }
    return files;
}

void RecordingStore::clearAll() {
    VOCALET_ASSERT_MAIN_THREAD();
    // Every recording goes, also the audio no entry names (an encode cut short, the
    // entries of an index that could not be read) and the copies of damaged indexes.
    const size_t entries = recordings.size();
    size_t removedAudio = 0;
    for (const auto& file : audioFiles()) {
        std::error_code ec;
        if (std::filesystem::remove(file, ec)) ++removedAudio;
    }
    size_t removedCopies = 0;
    for (const auto& copy : keptCopies(metadataFile_)) {
        std::error_code ec;
        if (std::filesystem::remove_all(copy, ec) > 0 && !ec) ++removedCopies;
    }
    recordings.clear();
    ++clearCount_;
    // The user asked for the old index to go: it is replaced even when it could not
    // be read at start (then here and now, to know whether it was).
    if (!indexUnreadable_)
        persist();
    else if (writeIndex())
        indexUnreadable_ = false;
    logLine(kLog, "cleared the history: " + std::to_string(entries) + " entries, " + std::to_string(removedAudio) +
                      " audio files and " + std::to_string(removedCopies) + " damaged index copies removed");
}

namespace {

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The UUIDs a damaged index names anywhere in its text, upper-case. The copy need
// not decode: any run of 36 characters shaped like an id counts.
void collectIds(std::string_view text, std::set<std::string>& ids) {
    for (size_t i = 0; i + 36 <= text.size(); ++i) {
        if (!isUuidShaped(text.substr(i, 36))) continue;
        ids.insert(upper(std::string(text.substr(i, 36))));
        i += 35;
    }
}

}  // namespace

void RecordingStore::cleanUpOldRecordings(int days) {
    VOCALET_ASSERT_MAIN_THREAD();
    const auto cutoff = local_calendar::addDays(clock_(), -days);
    if (!cutoff) return;  // no calendar date to compare with: keep everything
    size_t removed = 0;
    for (const auto& r : recordings) {
        if (r.timestamp < *cutoff) {
            ++removed;
            if (r.hasAudio) deleteAudio(r.id);
        }
    }
    if (removed > 0) {
        std::erase_if(recordings, [&](const Recording& r) { return r.timestamp < *cutoff; });
        persist();
        logLine(kLog, "auto-cleaned " + std::to_string(removed) + " recordings older than " + std::to_string(days) +
                          " days");
    }
    removeUnnamedAudio(*cutoff, days);
}

void RecordingStore::removeUnfinishedAudio() {
    // An encode that a quit or a crash cut short left its part under a temporary
    // name: never a whole recording, and no entry names it. Only one instance of the
    // application runs, so none is being written now.
    size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(audioDir_, ec), end; !ec && it != end; it.increment(ec)) {
        if (!RecordingAudioWriter::isTemporaryName(it->path().filename().string())) continue;
        std::error_code typeError;
        if (it->symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        std::error_code removeError;
        if (std::filesystem::remove(it->path(), removeError)) ++removed;
    }
    if (removed > 0) logLine(kLog, "removed " + std::to_string(removed) + " unfinished audio files");
}

void RecordingStore::removeUnnamedAudio(TimePoint cutoff, int days) {
    // Without the index nothing tells which audio files are named.
    if (indexUnreadable_) return;
    std::set<std::string> named;
    for (const auto& r : recordings) named.insert(upper(r.id));
    std::vector<std::filesystem::path> unnamed;
    for (const auto& file : audioFiles())
        if (!named.count(upper(file.stem().string()))) unnamed.push_back(file);
    if (unnamed.empty()) return;  // the usual start: no copy needs reading
    // The audio of entries that could not be read stays while a kept-aside index
    // that names them exists.
    for (const auto& copy : keptCopies(metadataFile_)) {
        const FileRead read = readWholeFile(copy);
        if (!read.bytes) {
            logLine(kLog, "cannot read the damaged index copy " + copy.string() + ": " + errnoText(read.error) +
                              "; audio files without an entry are kept");
            return;
        }
        collectIds(*read.bytes, named);
    }
    size_t removedFiles = 0;
    for (const auto& file : unnamed) {
        if (named.count(upper(file.stem().string()))) continue;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) continue;
        const TimePoint modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (modified >= cutoff) continue;  // possibly a recording being saved now
        std::error_code ec;
        if (std::filesystem::remove(file, ec)) ++removedFiles;
    }
    if (removedFiles > 0)
        logLine(kLog, "removed " + std::to_string(removedFiles) + " audio files without an entry older than " +
                          std::to_string(days) + " days");
}

}  // namespace vocalet
