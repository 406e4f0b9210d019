#pragma once
// The history of dictations: recordings.json in the data directory (newest first,
// at most 200 entries after an addition) and one audio file per entry in the
// folder Recordings beside it, named by the entry's id (<id>.m4a, or <id>.wav when
// AAC could not be written). Main thread only; every operation is synchronous,
// except that a recording's audio may be written on another thread first by the
// store's RecordingAudioWriter and its entry added afterwards (addSavedRecording),
// and that the index may be written on a FileSaver (saveOn).
// The store announces no changes itself: whoever changes it through the settings
// pages has the settings store announce them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/write_failure.h"
#include "base/paths.h"
#include "history/recording.h"

namespace vocalet {

class AudioFile;
class FileSaver;

// Writes recordings' audio files into one folder, from any thread. It holds the
// folder and the encoder, not the store, so a copy may outlive the store.
//
// A recording's audio is encoded under a temporary name (".<id>.m4a.part",
// ".<id>.wav.part"), synced to the disk and only then given its name, so <id>.m4a
// and <id>.wav are always whole files; a failed write leaves no file behind.
class RecordingAudioWriter {
public:
    RecordingAudioWriter(std::filesystem::path folder, std::shared_ptr<AudioFile> audioFile, int sampleRate);

    // One recording's audio between its encode and its name.
    struct EncodedAudio {
        std::string id;
        // The whole file under its temporary name, until committed or discarded.
        std::optional<std::filesystem::path> temporary;
        // <id>.m4a, or <id>.wav when AAC could not be written.
        std::filesystem::path destination;
        bool committed = false;  // the file is at `destination`
        // Why there is no file (the last write's failure).
        std::optional<WriteFailure> failure;
    };

    // Encodes AAC, or WAV when AAC fails (each failure logged), under the temporary
    // name. An id that is not a UUID names no file and writes nothing.
    EncodedAudio encode(std::span<const float> samples, const std::string& id) const;
    // Gives the encoded file its name; false (logged, the file removed) when it cannot.
    bool commit(EncodedAudio& audio) const;
    // Removes the encoded file, wherever it is.
    void discard(EncodedAudio& audio) const;
    // Removes whatever an encode of the id has written so far under the temporary
    // names (an encode given up on; it may still be writing).
    void discardUnfinished(const std::string& id) const;
    // encode, then commit.
    EncodedAudio save(std::span<const float> samples, const std::string& id) const;
    // Writes <id>.m4a; on failure logs, removes the partial file and returns false.
    bool writeAAC(std::span<const float> samples, const std::string& id) const;
    // <folder>/<id><extension>; none for an id that is not a UUID.
    std::optional<std::filesystem::path> path(const std::string& id, const char* extension) const;
    // The temporary name of the id's file of that extension.
    std::optional<std::filesystem::path> temporaryPath(const std::string& id, const char* extension) const;
    // Whether a folder entry's name is such a temporary name.
    static bool isTemporaryName(const std::string& name);

private:
    // Writes the file of that extension (".m4a" AAC, ".wav") under its temporary
    // name and, when it is whole, puts it in `audio`; else removes the part.
    std::optional<WriteFailure> writeTemporary(std::span<const float> samples, EncodedAudio& audio,
                                               const char* extension) const;

    std::filesystem::path folder_;
    std::shared_ptr<AudioFile> audioFile_;
    int sampleRate_;
};

class RecordingStore {
public:
    static constexpr size_t kMaxRecordings = 200;
    static constexpr int kSampleRate = 16000;

    // Creates `dataDirectory`/Recordings and loads `dataDirectory`/recordings.json.
    // An index that was read but does not decode is kept aside whole
    // (keepDamagedFileAside); the history starts with the entries of it that can
    // still be read completely (at most 200; the audio of the others goes), written
    // to a new index. An index that cannot be read at all (a read error) is logged
    // and left as it is: the history starts empty and nothing but clearAll writes
    // over it in this run. The audio of entries that could not be read stays while
    // a kept-aside index that names them exists.
    // `clock`: the wall clock the store stamps entries with and counts days from.
    explicit RecordingStore(std::filesystem::path dataDirectory = appSupportDirectory(), WallClock clock = {},
                            std::shared_ptr<AudioFile> audioFile = {});
    RecordingStore(const RecordingStore&) = delete;
    RecordingStore& operator=(const RecordingStore&) = delete;
    // Finishes the index writes still queued.
    ~RecordingStore();

    // From now on the index is written on `saver`'s worker (the list is serialised
    // at the change, written after the saves queued before it); none = at the change.
    void saveOn(FileSaver* saver) { saver_ = saver; }
    FileSaver* saver() const { return saver_; }
    // Waits until every index write asked for so far has ended.
    void finishSaves() const;

    // The history, index 0 the newest. Its owner may remove entries directly
    // (then calls persist).
    std::vector<Recording> recordings;

    const std::filesystem::path& metadataFile() const { return metadataFile_; }
    const std::filesystem::path& audioDir() const { return audioDir_; }

    // Adds an entry at the front with a new id, saving the samples (16 kHz mono)
    // when there are any and the index can be saved (the entry has audio only when
    // the whole file was written);
    // evicts the entries past 200 with their audio; writes the index.
    // `context` is the raw value of the dictation's transcription context.
    void addRecording(const std::string& text, const std::string& context, std::span<const float> samples,
                      double audioDuration, std::optional<double> cloudCostUSD = std::nullopt,
                      std::optional<std::string> cloudProvider = std::nullopt,
                      std::optional<std::string> cloudModel = std::nullopt);

    // The same addition in two halves: the audio saved first, on any thread, by
    // audioWriter() under a new id (makeRecordingId), then the entry added on the
    // main thread under that id. `hasAudio`: whether the writer put a whole file
    // under that id (its commit succeeded).
    RecordingAudioWriter audioWriter() const { return writer_; }
    void addSavedRecording(const std::string& id, const std::string& text, const std::string& context, bool hasAudio,
                           double audioDuration, std::optional<double> cloudCostUSD = std::nullopt,
                           std::optional<std::string> cloudProvider = std::nullopt,
                           std::optional<std::string> cloudModel = std::nullopt);

    // Writes <id>.m4a, or <id>.wav when AAC fails; whether a whole file was written.
    bool saveAudio(std::span<const float> samples, const std::string& id) const {
        return writer_.save(samples, id).committed;
    }
    // Writes <id>.m4a; on failure logs, removes the partial file and returns false.
    bool writeAAC(std::span<const float> samples, const std::string& id) const { return writer_.writeAAC(samples, id); }
    // <id>.m4a when it exists, else <id>.wav (existing or not); none for an id that
    // is not a UUID, which never names a file.
    std::optional<std::filesystem::path> audioURL(const std::string& id) const;
    // The samples of the entry's audio file (channel 0, the file's rate); none when
    // there is no file or it cannot be read (logged).
    std::optional<std::vector<float>> loadAudio(const std::string& id) const;
    // Removes <id>.m4a and <id>.wav; failures are ignored.
    void deleteAudio(const std::string& id);
    // The entries past kMaxRecordings go, with their audio.
    void dropPastMax();
    // Writes recordings.json atomically (on the saver, when there is one); a failure
    // is logged and the list stays. After a read error at start the write is left
    // out (logged).
    void persist();
    // Replaces the text and word count of the first entry with the id and writes
    // the index; an unknown id changes and writes nothing.
    void updateTranscription(const std::string& id, const std::string& text);
    // Removes every entry, every audio file in Recordings (named by an entry or not)
    // and the kept-aside copies of damaged indexes, and writes the (empty) index.
    void clearAll();
    // Removes the entries older than `days` calendar days before now, with their
    // audio, and the audio files older than that which no entry names (an encode
    // cut short by a kill) unless a kept-aside index names them.
    void cleanUpOldRecordings(int days);
    // Whether the index could not be read at start (and is not written in this run),
    // and why ("Too many open files").
    bool indexUnreadable() const { return indexUnreadable_; }
    const std::string& indexReadError() const { return indexReadError_; }
    // The failure of the last write of the index that ended; none after a write that
    // reached the disk (a write left out after a read error is no failure). Any thread.
    std::optional<WriteFailure> lastIndexFailure() const;
    // How often the history was cleared in this run: an addition prepared before a
    // clearing (its audio encoded meanwhile) belongs to the cleared history.
    uint64_t clearCount() const { return clearCount_; }

    // ---- Statistics over `recordings` (local calendar and time zone at the call)

    struct UsageAverages {
        int64_t wordsPerDictation = 0;
        int64_t wordsPerDay = 0;
        bool tooFewRecordings = true;
        bool operator==(const UsageAverages&) const = default;
    };
    int64_t totalWords() const;
    double totalAudioSeconds() const;
    // (0, 0, true) below 20 entries.
    UsageAverages usageAverages() const;
    // Words over minutes of audio; 0 up to 6 seconds of audio in all.
    double wordsPerMinute() const;
    // Consecutive days with an entry, counting back from today; 0 without one today.
    int currentStreakDays() const;
    // The hour (0 to 23) with the most entries, the earliest on a tie; none when empty.
    std::optional<int> mostActiveHour() const;

    TimePoint now() const { return clock_(); }

private:
    void load();
    // Writes the index here and now, after the writes queued on the saver.
    bool writeIndex();
    std::string indexBytes() const;
    // The audio files in Recordings, named by an entry or not.
    std::vector<std::filesystem::path> audioFiles() const;
    void removeUnnamedAudio(TimePoint cutoff, int days);
    void removeUnfinishedAudio();
    std::optional<std::filesystem::path> audioPath(const std::string& id, const char* extension) const {
        return writer_.path(id, extension);
    }

    std::filesystem::path metadataFile_;
    std::filesystem::path audioDir_;
    WallClock clock_;
    std::shared_ptr<AudioFile> audioFile_;
    RecordingAudioWriter writer_;
    bool indexUnreadable_ = false;
    std::string indexReadError_;
    struct IndexWrites;
    std::shared_ptr<IndexWrites> indexWrites_;
    FileSaver* saver_ = nullptr;
    uint64_t clearCount_ = 0;
};

}  // namespace vocalet
