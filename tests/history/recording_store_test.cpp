/*
 * Runs RecordingStore on real folders to pin how the history index and its audio files are
 * written, reloaded, evicted, cleaned up and recovered after damage. A typical test seeds the
 * folder, opens a store, changes it and then compares the list in memory, the bytes on disk and
 * the captured log. Seeding comes before the store is opened, because loading, recovery and the
 * removal of unfinished audio happen while it is constructed. Time comes from a settable clock,
 * and failing audio writers, exhausted descriptors and a small filled filesystem supply the
 * errors.
 */
#include "history/recording_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include <fmt/format.h>

#include "base/damaged_file.h"
#include "base/error.h"
#include "base/write_failure.h"
#include "base/file_saver.h"
#include "base/file_util.h"
#include "base/log.h"
#include "history/history_test_util.h"
#include "platform/audio_file.h"
#include "support/descriptor_limit.h"
#include "support/small_filesystem.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestClock;

// Tells whether a file was written between two looks at it. A replacement by rename changes the
// inode and a write in place changes the modification time, so equal stamps mean that the file was
// left alone.
struct FileStamp {
    ino_t inode = 0;
    timespec mtime{};
    // timespec has no comparison of its own, so its two fields are compared one by one.
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stampOf(const fs::path& file) {
    // Zeroed first, so that a failed stat reports the failure and still returns a defined stamp.
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {st.st_ino, st.st_mtim};
}

// Sets a file's modification time.
void setModified(const fs::path& file, TimePoint when) {
    // Splits the time into whole seconds and the nanoseconds left over, as utimensat wants them:
    // 1.5 seconds becomes 1 and 500000000. The nanosecond part must not be negative, so this is
    // for times from 1970 on. The two equal entries set the access and the modification time.
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())},
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

std::vector<std::string> ids(const std::vector<Recording>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
}

// Works in a "data" folder below the temporary one, which the fixture does not create, so a test
// can start with no folder at all. Stores read the clock member through a function, so they must
// not outlive the fixture.
class RecordingStoreTest : public ::testing::Test {
protected:
    fs::path data() const { return dir / "data"; }
    // Calling this again opens a second store on the same folder, which is how the tests check
    // what a restart would load. With no audio object given, the store still writes real audio
    // files.
    std::unique_ptr<RecordingStore> makeStore(std::shared_ptr<AudioFile> audio = {}) {
        return std::make_unique<RecordingStore>(data(), clock.wallClock(), std::move(audio));
    }
    // Reads the index from disk each time and throws if the file is missing or is not JSON, so a
    // test can use it only after a write has reached the disk.
    nlohmann::json index() const { return nlohmann::json::parse(testing::slurp(data() / "recordings.json")); }
    // Takes raw bytes, so that a test can also plant an index that does not parse.
    void writeIndex(const std::string& bytes) const { dir.write("data/recordings.json", bytes); }
    // Goes through recordingToJson, the same conversion the reload tests rely on, so a seeded
    // index has the keys the store expects.
    void writeIndex(const std::vector<Recording>& list) const {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& r : list) array.push_back(recordingToJson(r));
        writeIndex(array.dump());
    }

    TempDir dir;
    TestClock clock;
};

const std::vector<float> kTone = testing::sineTone(440, 0.3, 0.25, 16000);

TEST(RecordingWords, CountsPiecesBetweenSpaces) {
    // Only the space separates words: "a\nb" is one word, and "a\tb c" is two because of its
    // single space. Runs of spaces and spaces at the ends add no empty words.
    const std::pair<const char*, int64_t> cases[] = {
        {"  a   b  ", 2}, {"a\nb", 1}, {"", 0}, {"   ", 0}, {"one", 1}, {"a\tb c", 2}, {"héllo wörld", 2},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(countWords(text), words) << '"' << text << '"';
}

TEST(RecordingIds, NewIdsAreUpperCaseVersion4Uuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = makeRecordingId();
        ASSERT_TRUE(isUuidShaped(id)) << id;
        // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds
        // the version, and index 19 the first of the fourth group, which holds the variant: 8, 9,
        // A or B.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(c >= 'a' && c <= 'f') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    // Besides the empty and the path-like string, the bad ids each break one rule: a digit short,
    // a character too many, a plus in place of a hyphen, and a G, which is no hexadecimal digit.
    for (const char* bad : {"", "../../../../notes", "0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E", "0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8/",
                            "0E5B1A2C+3D4E-4F60-8172-93A4B5C6D7E8", "0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7EG"})
        EXPECT_FALSE(isUuidShaped(bad)) << bad;
}

TEST(RecordingDates, IsoDatesInUtcWithWholeSeconds) {
    // The added 750 milliseconds must vanish in the text, since dates are stored in whole seconds.
    const auto t = TimePoint(std::chrono::seconds(1743244200)) + std::chrono::milliseconds(750);
    EXPECT_EQ(formatIsoDate(t), "2025-03-29T10:30:00Z");
    EXPECT_EQ(parseIsoDate("2025-03-29T10:30:00Z"), TimePoint(std::chrono::seconds(1743244200)));
    // 11:30 at one hour ahead of UTC is 10:30 UTC, the same instant as above.
    EXPECT_EQ(parseIsoDate("2025-03-29T11:30:00+01:00"), TimePoint(std::chrono::seconds(1743244200)));
    // The parser is strict: a time and a zone are required, February 30 and hour 24 are refused,
    // and so are fractions of a second and a space in place of the T.
    for (const char* bad : {"", "2025-03-29", "2025-03-29T10:30:00", "2025-02-30T10:30:00Z", "2025-03-29T24:00:00Z",
                            "2025-03-29T10:30:00.5Z", "2025-03-29 10:30:00Z"})
        EXPECT_FALSE(parseIsoDate(bad)) << bad;
}

TEST_F(RecordingStoreTest, AddsEntriesNewestFirstWithTheirFields) {
    auto store = makeStore();
    EXPECT_TRUE(fs::is_directory(data() / "Recordings"));
    // The clock is moved before each addition, since an entry takes its timestamp from it.
    clock.now = testing::utc("2025-06-01T08:00:00Z");
    store->addRecording("  hello   world  ", "code", kTone, 0.25, 0.0012, std::string("Groq"),
                        std::string("llama-3.3-70b-versatile"));
    clock.now = testing::utc("2025-06-01T08:05:00Z");
    store->addRecording("", "chat", kTone, 0.25);
    clock.now = testing::utc("2025-06-01T08:06:00Z");
    // Without samples there is nothing to encode, so the entry is listed with hasAudio false and
    // gets no file.
    store->addRecording("no audio", "prose", {}, 0);

    ASSERT_EQ(store->recordings.size(), 3u);
    const auto& noAudio = store->recordings[0];
    EXPECT_FALSE(noAudio.hasAudio);
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (noAudio.id + ".m4a")));
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (noAudio.id + ".wav")));
    const auto& empty = store->recordings[1];
    EXPECT_EQ(empty.wordCount, 0);
    // A dictation that gave no text still keeps its audio, so it can be transcribed again later.
    EXPECT_TRUE(empty.hasAudio);
    EXPECT_TRUE(fs::exists(data() / "Recordings" / (empty.id + ".m4a")));
    const auto& first = store->recordings[2];
    EXPECT_EQ(first.transcription, "  hello   world  ");
    // The text is stored with its blanks untouched, while the count sees only the two words.
    EXPECT_EQ(first.wordCount, 2);
    EXPECT_EQ(first.context, "code");
    EXPECT_EQ(first.cloudCostUSD, 0.0012);
    EXPECT_EQ(first.cloudProvider, "Groq");

    // The index on disk: newest first, cloud keys only where set, whole-second dates.
    const auto json = index();
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[0]["id"], noAudio.id);
    EXPECT_FALSE(json[0].contains("cloudCostUSD"));
    EXPECT_FALSE(json[0].contains("cloudProvider"));
    EXPECT_EQ(json[2]["timestamp"], "2025-06-01T08:00:00Z");
    EXPECT_EQ(json[2]["cloudModel"], "llama-3.3-70b-versatile");
    // The index is written as compact JSON on a single line.
    EXPECT_EQ(testing::slurp(data() / "recordings.json").find('\n'), std::string::npos);

    auto reloaded = makeStore();
    // Whole entries are compared, cloud fields and timestamps included. The timestamps survive the
    // trip because the clock was set to whole seconds.
    EXPECT_EQ(reloaded->recordings, store->recordings);
}

// With a saver the index is written on its worker, in the order of the changes: a
// clearing queued after additions leaves the disk empty, and a failure is told.
TEST(RecordingStoreOnASaver, TheIndexIsWrittenOnTheWorkerInTheOrderOfTheChanges) {
    TempDir dir;
    FileSaver saver("test.saver");
    const fs::path index = dir / "data" / "recordings.json";
    {
        RecordingStore store(dir / "data");
        store.saveOn(&saver);
        // Holds the worker inside a first task until go is set. Waiting for started makes sure the
        // worker is already there, so every save requested meanwhile has to queue behind it.
        std::promise<void> started, go;
        saver.submit([&] {
            started.set_value();
            go.get_future().wait();
        });
        started.get_future().wait();
        store.addRecording("first", "prose", {}, 1.0);
        store.addRecording("second", "prose", {}, 1.0);
        EXPECT_FALSE(fs::exists(index)) << "written by the changing thread";
        EXPECT_EQ(store.recordings.size(), 2u);
        // Queued between the additions: two entries, then none, then one. If the writes ran out of
        // order, the file could end up with the cleared entries in it.
        store.clearAll();
        store.addRecording("after the clearing", "prose", {}, 1.0);
        // The worker must be released before the scope ends, because the store waits for its
        // queued writes when it is destroyed and would otherwise wait forever.
        go.set_value();
    }  // gone: its writes are on the disk
    const auto onDisk = nlohmann::json::parse(testing::slurp(index));
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk[0].at("transcription"), "after the clearing");

    fs::remove(index);
    RecordingStore blocked(dir / "data");
    blocked.saveOn(&saver);
    // A directory in place of the index makes the write fail with EISDIR. It is made after the
    // store has opened, because at opening it would count as an unreadable index and the store
    // would not try to save at all.
    fs::create_directories(index / "x");
    blocked.addRecording("kept in the list", "prose", {}, 1.0);
    // The write runs on the worker, so its failure can be read only once the queue has been worked
    // off.
    blocked.finishSaves();
    ASSERT_TRUE(blocked.lastIndexFailure());
    EXPECT_EQ(blocked.lastIndexFailure()->error, EISDIR);
    EXPECT_EQ(blocked.recordings.size(), 1u);
}

TEST_F(RecordingStoreTest, The201stAdditionEvictsTheOldestWithItsAudio) {
    std::vector<Recording> seed;
    // Entry i is i + 1 hours old, so the list is newest first, and only the last, oldest one
    // claims to have audio.
    for (int i = 0; i < 200; ++i)
        seed.push_back(testing::entry(makeRecordingId(), clock.now - std::chrono::hours(i + 1), 1, 1, i == 199));
    writeIndex(seed);
    const std::string oldest = seed.back().id;
    dir.write("data/Recordings/" + oldest + ".m4a", "m4a");
    dir.write("data/Recordings/" + oldest + ".wav", "wav");
    // This entry becomes the oldest after the eviction. Its file is there to show that the
    // addition removes one entry and no more.
    const std::string kept = seed[198].id;  // hasAudio false: nothing of it is touched
    dir.write("data/Recordings/" + kept + ".m4a", "m4a");

    auto store = makeStore();
    ASSERT_EQ(store->recordings.size(), 200u);
    store->addRecording("new", "prose", kTone, 0.25);
    ASSERT_EQ(store->recordings.size(), 200u);
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (oldest + ".m4a")));
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (oldest + ".wav")));
    EXPECT_TRUE(fs::exists(data() / "Recordings" / (kept + ".m4a")));
    std::vector<std::string> expected = {store->recordings[0].id};
    // The new entry takes the front and seeds 0 to 198 follow, which makes 200 again. The same
    // order is then expected in memory and on disk.
    for (int i = 0; i < 199; ++i) expected.push_back(seed[static_cast<size_t>(i)].id);
    EXPECT_EQ(ids(store->recordings), expected);
    std::vector<std::string> onDisk;
    for (const auto& o : index()) onDisk.push_back(o["id"]);
    EXPECT_EQ(onDisk, expected);
}

TEST_F(RecordingStoreTest, AudioLookupPrefersM4aThenWav) {
    auto store = makeStore();
    store->addRecording("a", "prose", kTone, 0.25);
    const std::string id = store->recordings[0].id;
    const fs::path m4a = data() / "Recordings" / (id + ".m4a");
    const fs::path wav = data() / "Recordings" / (id + ".wav");
    ASSERT_TRUE(fs::exists(m4a));
    EXPECT_EQ(store->audioURL(id), m4a);

    // The ramp has 1000 samples, fewer than the tone, so the length of what is loaded tells which
    // of the two files was read.
    std::vector<float> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f - 0.5f;
    makeAudioFile()->writeWav(wav, ramp, 16000);
    auto both = store->loadAudio(id);  // the .m4a wins
    ASSERT_TRUE(both);
    // AAC works in whole frames and may pad the end, so the decoded audio can be longer than the
    // tone but not shorter.
    EXPECT_GE(both->size(), kTone.size());

    fs::remove(m4a);
    EXPECT_EQ(store->audioURL(id), wav);
    // The WAV holds floats, so the samples come back exactly and can be compared for equality.
    EXPECT_EQ(store->loadAudio(id), ramp);

    fs::remove(wav);
    // With neither file present the .wav path is still returned. A path from audioURL therefore
    // does not prove that the file exists, and loadAudio gives nothing without logging.
    EXPECT_EQ(store->audioURL(id), wav);
    LogCapture log;
    EXPECT_FALSE(store->loadAudio(id));
    EXPECT_TRUE(log.lines().empty());

    // A file that is there but is no audio: logged, nothing returned.
    dir.write("data/Recordings/" + id + ".m4a", "not audio");
    EXPECT_FALSE(store->loadAudio(id));
    EXPECT_TRUE(log.contains("RecordingStore: failed to load audio for " + id + ": ")) << log.text();
}

TEST_F(RecordingStoreTest, UpdateTranscriptionWritesOnlyForAKnownId) {
    auto store = makeStore();
    store->addRecording("first take", "prose", {}, 0, 0.5, std::string("OpenAI"), std::string("gpt-4o-mini"));
    const Recording before = store->recordings[0];
    // Taken after the first save, so that any further write of the index would show as a different
    // stamp.
    const auto stamp = stampOf(store->metadataFile());

    // The id has the right shape but belongs to no entry: the call must change neither the list
    // nor the file.
    store->updateTranscription("0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8", "other");
    EXPECT_EQ(stampOf(store->metadataFile()), stamp);
    EXPECT_EQ(store->recordings[0], before);

    store->updateTranscription(before.id, "the second  take  here");
    // Starts from a full copy, so the comparison also proves that the date, context and cloud
    // fields stay as they were. The word count follows the new text: 4 words despite the double
    // spaces.
    Recording after = before;
    after.transcription = "the second  take  here";
    after.wordCount = 4;
    EXPECT_EQ(store->recordings[0], after);
    EXPECT_EQ(makeStore()->recordings[0].transcription, "the second  take  here");
}

TEST_F(RecordingStoreTest, ClearAllRemovesAudioAndWritesAnEmptyArray) {
    auto store = makeStore();
    // Clearing a history that is already empty still writes the index, as an empty array.
    store->clearAll();
    EXPECT_EQ(testing::slurp(data() / "recordings.json"), "[]");
    store->addRecording("a", "prose", kTone, 0.25);
    store->addRecording("b", "prose", kTone, 0.25);
    store->clearAll();
    EXPECT_TRUE(store->recordings.empty());
    EXPECT_TRUE(fs::is_empty(data() / "Recordings"));
    EXPECT_EQ(testing::slurp(data() / "recordings.json"), "[]");
}

// Clear All leaves no recording behind: the audio no entry names (an encode cut
// short, the entries of a damaged index) and the kept-aside copies of damaged
// indexes go too; files that are not audio stay.
TEST_F(RecordingStoreTest, ClearAllRemovesEveryAudioFileAndEveryKeptIndexCopy) {
    const auto readable = testing::entry(makeRecordingId(), clock.now, 1, 1, true);
    const auto unreadable = testing::entry(makeRecordingId(), clock.now, 1, 1, true);
    auto broken = recordingToJson(unreadable);
    // A number where a Boolean belongs makes this entry unreadable. The store then recovers the
    // other entry and keeps a copy of the damaged index, while the audio of this one stays in the
    // folder.
    broken["hasAudio"] = 1;
    writeIndex("[" + recordingToJson(readable).dump() + "," + broken.dump() + "]");
    // The plain name for a kept copy is taken already, so the next damaged index must get another
    // name and not replace this one. That gives the two copies expected below.
    dir.write("data/recordings.json.corrupt", "an earlier damage naming " + makeRecordingId());
    const std::string cutShort = makeRecordingId();
    std::string lowerCase = makeRecordingId();
    // Lower-case ids count as audio names too, although the store makes upper-case ones.
    for (auto& ch : lowerCase) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& name : {readable.id + ".m4a", unreadable.id + ".m4a", unreadable.id + ".wav",
                                   cutShort + ".m4a", lowerCase + ".wav", std::string("notes.txt")})
        dir.write("data/Recordings/" + name, "bytes");

    auto store = makeStore();
    ASSERT_EQ(store->recordings.size(), 1u);
    ASSERT_EQ(keptCopies(data() / "recordings.json").size(), 2u);
    LogCapture log;
    store->clearAll();
    EXPECT_TRUE(store->recordings.empty());
    EXPECT_EQ(testing::slurp(data() / "recordings.json"), "[]");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data() / "Recordings")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    EXPECT_TRUE(keptCopies(data() / "recordings.json").empty());
    // The five audio files are one of the readable entry, two of the unreadable one, the cut-short
    // file and the lower-case one. Only one entry was in the list.
    EXPECT_TRUE(log.contains("RecordingStore: cleared the history: 1 entries, 5 audio files and 2 damaged index "
                             "copies removed\n"))
        << log.text();
}

// Past 200 complete entries, the recovery of a damaged index drops the oldest with
// their audio, as an addition does; the audio of the entry that could not be read
// stays with the kept-aside copy.
TEST_F(RecordingStoreTest, RecoveryPastTwoHundredEntriesDropsTheirAudioAsAnAdditionDoes) {
    std::vector<Recording> list;
    for (int i = 0; i < 203; ++i)
        list.push_back(testing::entry(makeRecordingId(), clock.now - std::chrono::minutes(i), 1, 1, true));
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        auto json = recordingToJson(list[i]);
        if (i == 5) json["hasAudio"] = "yes";  // this one cannot be read
        text += (i ? "," : "") + json.dump();
        dir.write("data/Recordings/" + list[i].id + ".m4a", "audio");
    }
    // The control byte and the missing bracket make the file as a whole invalid, so the entries
    // have to be recovered one by one.
    writeIndex(text + ",\x01 garbage");
    auto store = makeStore();
    ASSERT_EQ(store->recordings.size(), 200u);
    // Of 203 entries one is unreadable, which leaves 202. The newest 200 of them are numbers 0 to
    // 200 without number 5, so 201 and 202 are dropped.
    EXPECT_EQ(store->recordings.back().id, list[200].id);
    EXPECT_EQ(index().size(), 200u);
    // The bound includes number 5: it is not in the list, but its audio stays because the kept
    // copy still names it. Only the files of 201 and 202 are gone.
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(fs::exists(data() / "Recordings" / (list[i].id + ".m4a")), i <= 200) << i;
}

TEST_F(RecordingStoreTest, EntriesWithoutCloudKeysRoundTripWithoutThem) {
    // A cloud key set to null reads the same as a missing one, and an unknown key is ignored.
    // Neither counts as damage, so nothing is logged.
    writeIndex(R"([{"id":"0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8","timestamp":"2025-01-02T03:04:05Z",)"
               R"("transcription":"hi there","context":"chat","wordCount":2,"audioDuration":1.5,"hasAudio":true,)"
               R"("cloudModel":null,"extra":"ignored"}])");
    LogCapture log;
    auto store = makeStore();
    EXPECT_TRUE(log.lines().empty()) << log.text();
    ASSERT_EQ(store->recordings.size(), 1u);
    const auto& r = store->recordings[0];
    EXPECT_EQ(r.timestamp, testing::utc("2025-01-02T03:04:05Z"));
    EXPECT_EQ(r.audioDuration, 1.5);
    EXPECT_FALSE(r.cloudCostUSD);
    EXPECT_FALSE(r.cloudProvider);
    EXPECT_FALSE(r.cloudModel);
    store->persist();
    const auto json = index();
    // Seven keys are the required ones: the null cloudModel and the unknown "extra" are not
    // written back.
    EXPECT_EQ(json[0].size(), 7u) << json.dump();
}

// An index that cannot be used is kept aside (the next write would replace it) and
// the history starts with the entries of it that decode on their own.
TEST_F(RecordingStoreTest, AnUnusableIndexIsKeptAsideAsCorrupt) {
    const std::string good = R"({"id":"0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8","timestamp":"2025-01-02T03:04:05Z",)"
                             R"("transcription":"x","context":"prose","wordCount":1,"audioDuration":1,"hasAudio":true})";
    // The reason is a piece of text the log must contain, and recovered is the number of entries
    // that can be read on their own.
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
        size_t recovered;
    };
    const Case cases[] = {
        {"not JSON", "this is not json", "parse error", 0},
        {"not an array", R"({"id":"x"})", "not a JSON array", 0},
        {"without hasAudio",
         R"([{"id":"A","timestamp":"2025-01-02T03:04:05Z","transcription":"","context":"prose","wordCount":0,"audioDuration":0}])",
         "entry 0: key \"hasAudio\" not found", 0},
        {"wordCount as a string", "[" + good + R"(,{"id":"B","timestamp":"2025-01-02T03:04:05Z","transcription":"",)"
                                               R"("context":"prose","wordCount":"3","audioDuration":0,"hasAudio":false}])",
         "entry 1: \"wordCount\" is not an integer", 1},
        {"a bad date", R"([{"id":"A","timestamp":"yesterday","transcription":"","context":"prose","wordCount":0,)"
                       R"("audioDuration":0,"hasAudio":false}])",
         "\"timestamp\" is not an ISO 8601 date", 0},
        {"hasAudio as a number", R"([{"id":"A","timestamp":"2025-01-02T03:04:05Z","transcription":"","context":"prose",)"
                                 R"("wordCount":0,"audioDuration":0,"hasAudio":1}])",
         "\"hasAudio\" is not a Boolean", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder, so that its kept copy gets the plain .corrupt name and
        // not one chosen to avoid an earlier copy.
        fs::remove_all(data());
        writeIndex(c.bytes);
        LogCapture log;
        auto store = makeStore();
        EXPECT_EQ(store->recordings.size(), c.recovered);
        EXPECT_EQ(log.count("RecordingStore: failed to decode recordings: "), 1u) << log.text();
        EXPECT_TRUE(log.contains(c.reason)) << log.text();
        EXPECT_TRUE(log.contains("recordings.json.corrupt")) << log.text();
        EXPECT_TRUE(log.contains("RecordingStore: recovered " + std::to_string(c.recovered) +
                                 " entries from the damaged index"))
            << log.text();
        store->addRecording("after", "prose", {}, 0);
        // Adding an entry writes a new index over the old name. The kept copy is compared
        // afterwards, to show that this write leaves it byte for byte as it was.
        EXPECT_EQ(index().size(), c.recovered + 1);
        EXPECT_EQ(testing::slurp(data() / "recordings.json.corrupt"), c.bytes);
    }
}

TEST_F(RecordingStoreTest, DatesBeyondTheClockAreHeldAtItsEnds) {
    // A year the clock cannot hold keeps its entry, dated at the nearest end of the clock.
    auto entry = [](const char* id, const char* stamp) {
        // The doubled braces are literal ones for the formatter. The single pairs take the id and
        // the timestamp.
        return fmt::format(R"({{"id":"{}","timestamp":"{}","transcription":"t","context":"prose","wordCount":1,)"
                           R"("audioDuration":0,"hasAudio":false}})",
                           id, stamp);
    };
    writeIndex("[" + entry("FUTURE", "9999-12-31T23:59:59Z") + "," + entry("NOW", "2025-06-15T12:00:00Z") + "," +
               entry("PAST", "1012-12-15T12:00:00Z") + "]");
    LogCapture log;
    auto store = makeStore();
    EXPECT_FALSE(log.contains("failed to decode")) << log.text();
    ASSERT_EQ(ids(store->recordings), (std::vector<std::string>{"FUTURE", "NOW", "PAST"}));
    // The clock counts nanoseconds in 64 bits, which reaches about 292 years to each side of 1970.
    // The dates of 9999 and 1012 lie beyond that and are moved to the last and the first whole
    // second it can hold.
    EXPECT_EQ(formatIsoDate(store->recordings[0].timestamp), "2262-04-11T23:47:16Z");
    EXPECT_EQ(formatIsoDate(store->recordings[2].timestamp), "1677-09-21T00:12:44Z");
    store->persist();
    EXPECT_EQ(index()[0]["timestamp"], "2262-04-11T23:47:16Z");
    EXPECT_EQ(index()[2]["timestamp"], "1677-09-21T00:12:44Z");
    // The clock stands at 2025-06-15, about three hours after the NOW entry. PAST is far older
    // than 30 days and goes, while an entry dated in the future does not count as old.
    store->cleanUpOldRecordings(30);
    EXPECT_EQ(ids(store->recordings), (std::vector<std::string>{"FUTURE", "NOW"}));
}

// A damaged index keeps every entry before the damage: the whole file is kept aside,
// the complete entries become the new index at once, and the audio of an entry that
// could not be read stays in Recordings, however old, while the kept-aside copy
// names it; the complete entries keep theirs.
TEST_F(RecordingStoreTest, ADamagedIndexKeepsTheCompleteEntriesBeforeTheDamage) {
    std::vector<Recording> list;
    for (int i = 0; i < 5; ++i)
        list.push_back(testing::entry(makeRecordingId(), clock.now - std::chrono::minutes(i), 2, 1, true));
    // Lets the cases below cut the text at exact places: ends[1] is just past the second entry, so
    // one character more takes in the comma after it.
    std::vector<size_t> ends;  // where each entry's text ends in the file
    std::string whole = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) whole += ",";
        whole += recordingToJson(list[i]).dump();
        ends.push_back(whole.size());
    }
    whole += "]";
    const size_t midLast = ends[3] + (ends[4] - ends[3]) / 2;
    struct Case {
        const char* name;
        std::string bytes;
        size_t recovered;
    };
    // In the garbage case the fourth entry is missing altogether and the fifth is intact behind
    // the garbage. Recovery stops at the damage, so only the first three come back.
    const Case cases[] = {
        {"cut in the middle of the last entry", whole.substr(0, midLast), 4},
        {"cut before the closing bracket", whole.substr(0, ends[4]), 5},
        {"cut right after a comma", whole.substr(0, ends[1] + 1), 2},
        {"garbage after the third entry", whole.substr(0, ends[2]) + ",\x01\x02 garbage" + whole.substr(ends[3]), 3},
        {"cut inside the first entry", whole.substr(0, 40), 0},
        {"an empty file", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        // The audio is dated 400 days back, so the 30-day clean-up would remove each file that
        // nothing protects. Without that age the test could not tell protected files from recent
        // ones.
        for (const auto& r : list)
            setModified(dir.write("data/Recordings/" + r.id + ".m4a", "audio of " + r.id),
                        clock.now - std::chrono::hours(24 * 400));
        writeIndex(c.bytes);
        LogCapture log;
        auto store = makeStore();
        ASSERT_EQ(store->recordings.size(), c.recovered) << log.text();
        for (size_t i = 0; i < c.recovered; ++i) {
            EXPECT_EQ(store->recordings[i].id, list[i].id);
            EXPECT_EQ(store->recordings[i].timestamp, list[i].timestamp);
        }
        EXPECT_EQ(testing::slurp(data() / "recordings.json.corrupt"), c.bytes);
        // The recovered entries are the index on disk already.
        if (c.recovered > 0) {
            EXPECT_EQ(index().size(), c.recovered);
        } else {
            // With nothing recovered no new index is written: the damaged file has been moved
            // aside and its name is free until the next save.
            EXPECT_FALSE(fs::exists(data() / "recordings.json"));
        }
        store->addRecording("after", "prose", {}, 0);
        store->cleanUpOldRecordings(30);
        // An entry cut off before its id is named by nothing: its old audio goes.
        for (size_t i = 0; i < list.size(); ++i) {
            // Looks for the id in the damaged bytes, which are what the kept copy holds. In the
            // garbage case the fifth entry is named there and keeps its audio, while the fourth is
            // not and loses it.
            const bool named = c.bytes.find(list[i].id) != std::string::npos;
            EXPECT_EQ(fs::exists(data() / "Recordings" / (list[i].id + ".m4a")), i < c.recovered || named)
                << "the audio of entry " << i;
        }
    }
}

// An index that cannot be read (here: no descriptor left at start) may be fine: it
// is neither kept aside nor written over, and no audio file is taken for one without
// an entry. Only Clear All, which asks for the old history to go, replaces it.
TEST_F(RecordingStoreTest, AnIndexThatCannotBeReadStaysAsItIsUntilTheUserClearsTheHistory) {
    // The entries and their audio are at least 100 days old, so a clean-up after 30 days would
    // delete them if the store took the unread history for an empty one.
    std::vector<Recording> list;
    for (int i = 0; i < 3; ++i)
        list.push_back(testing::entry(makeRecordingId(), clock.now - std::chrono::hours(24 * (100 + i)), 2, 1, true));
    writeIndex(list);
    const std::string bytes = testing::slurp(data() / "recordings.json");
    for (const auto& r : list)
        setModified(dir.write("data/Recordings/" + r.id + ".m4a", "audio of " + r.id),
                    clock.now - std::chrono::hours(24 * 100));
    LogCapture log;
    std::unique_ptr<RecordingStore> store;
    {
        // Only the opening of the store runs without free descriptors. Afterwards files can be
        // opened again, so the later refusals to save come from what the store remembers of its
        // start.
        testing::NoFreeDescriptors noneLeft;
        store = makeStore();
    }
    EXPECT_TRUE(store->recordings.empty());
    EXPECT_TRUE(store->indexUnreadable());
    EXPECT_TRUE(log.contains("RecordingStore: cannot read " + (data() / "recordings.json").string() +
                             ": Too many open files; starting without it"))
        << log.text();
    EXPECT_FALSE(log.contains("failed to decode")) << log.text();
    EXPECT_TRUE(keptCopies(data() / "recordings.json").empty());

    // A new dictation lives in memory; the index on disk stays the user's.
    store->addRecording("new", "prose", kTone, 0.25);
    ASSERT_EQ(store->recordings.size(), 1u);
    // Its audio would be named by no entry after the quit: none is written.
    EXPECT_FALSE(store->recordings[0].hasAudio);
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (store->recordings[0].id + ".m4a")));
    EXPECT_TRUE(log.contains("RecordingStore: not saving " + (data() / "recordings.json").string() +
                             ": it could not be read at start, so the change is kept in memory only until quit"))
        << log.text();
    // Changes the entry in memory. Like the addition before it, it must leave the bytes on disk
    // alone, which is compared below.
    store->updateTranscription(store->recordings[0].id, "newer");
    store->cleanUpOldRecordings(30);  // nothing tells which audio files are named
    EXPECT_EQ(testing::slurp(data() / "recordings.json"), bytes);
    for (const auto& r : list) EXPECT_TRUE(fs::exists(data() / "Recordings" / (r.id + ".m4a")));

    store->clearAll();
    // Clearing also lifts the block on saving, so the addition that follows reaches the disk like
    // any other.
    EXPECT_FALSE(store->indexUnreadable());
    EXPECT_EQ(testing::slurp(data() / "recordings.json"), "[]");
    EXPECT_TRUE(fs::is_empty(data() / "Recordings"));
    store->addRecording("after", "prose", {}, 0);
    EXPECT_EQ(index().size(), 1u);
}

TEST_F(RecordingStoreTest, AMissingIndexIsAQuietEmptyHistory) {
    LogCapture log;
    auto store = makeStore();
    EXPECT_TRUE(store->recordings.empty());
    EXPECT_TRUE(log.lines().empty()) << log.text();
    // A first start is not an error, and opening the store writes no index until something
    // changes.
    EXPECT_FALSE(fs::exists(data() / "recordings.json"));
}

// Ids read from the file name audio files only when they have the UUID shape: any
// other id is an entry without audio, still listed and deletable.
TEST_F(RecordingStoreTest, IdsThatAreNotUuidsNeverBecomePaths) {
    // data() = <tmp>/home/.local/share/Vocalet, so "../../../../notes" from Recordings is <tmp>/home/notes.
    const fs::path home = dir / "home";
    const fs::path vocalet = home / ".local" / "share" / "Vocalet";
    // Covers steps upwards, an absolute path, the bare parent, the empty id and a well-formed UUID
    // with a path behind it. The last one would pass a check that looked only at the beginning.
    const std::vector<std::string> unsafe = {"../../../../notes", "../../../../notes/..", "/tmp/../" + (home / "notes").string(),
                                             "..", "", "0E5B1A2C-3D4E-4F60-8172-93A4B5C6D7E8/../../../../../notes"};
    // Plants files at places the ids would lead to once .m4a or .wav is appended. The empty id,
    // for instance, would name ".m4a" itself.
    auto bait = [&] {
        dir.write("home/notes.m4a", "keep me");
        dir.write("home/notes.wav", "keep me too");
        dir.write("home/.local/share/Vocalet/.m4a", "keep");
        dir.write("home/.local/share/Vocalet/Recordings/.m4a", "keep");
    };
    auto outsideUntouched = [&] {
        EXPECT_EQ(testing::slurp(home / "notes.m4a"), "keep me");
        EXPECT_EQ(testing::slurp(home / "notes.wav"), "keep me too");
        EXPECT_EQ(testing::slurp(vocalet / ".m4a"), "keep");
        EXPECT_EQ(testing::slurp(vocalet / "Recordings" / ".m4a"), "keep");
    };
    // The unsafe entries come first and claim to have audio, so that each operation has a reason
    // to look for their files. Ordinary entries without audio fill the list up to the wanted
    // count.
    auto seed = [&](size_t count, TimePoint when) {
        std::vector<Recording> list;
        for (const auto& id : unsafe) list.push_back(testing::entry(id, when, 1, 1, true));
        while (list.size() < count) list.push_back(testing::entry(makeRecordingId(), when));
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& r : list) array.push_back(recordingToJson(r));
        dir.write("home/.local/share/Vocalet/recordings.json", array.dump());
        return list;
    };
    auto open = [&] { return std::make_unique<RecordingStore>(vocalet, clock.wallClock()); };

    struct Case {
        const char* name;
        std::function<void(RecordingStore&)> run;
    };
    const Case cases[] = {
        {"load and audioURL",
         [&](RecordingStore& s) {
             for (const auto& id : unsafe) {
                 EXPECT_FALSE(s.audioURL(id)) << id;
                 EXPECT_FALSE(s.loadAudio(id)) << id;
             }
         }},
        {"delete",
         [&](RecordingStore& s) {
             for (const auto& id : unsafe) {
                 // Deletes the audio through the store and the entry by hand, and then saves. For
                 // these ids the audio call must have no effect, while the entry itself can still
                 // go.
                 s.deleteAudio(id);
                 std::erase_if(s.recordings, [&](const Recording& r) { return r.id == id; });
             }
             s.persist();
             EXPECT_EQ(s.recordings.size(), 0u);
         }},
        {"clear", [&](RecordingStore& s) { s.clearAll(); }},
        {"eviction",
         [&](RecordingStore& s) {
             // Move the unsafe entries to the end so that the next addition evicts them.
             std::rotate(s.recordings.begin(), s.recordings.begin() + static_cast<long>(unsafe.size()), s.recordings.end());
             // The list is full, so each addition pushes out one entry from the end: as many
             // additions as there are unsafe ids remove all of them.
             for (size_t i = 0; i < unsafe.size(); ++i) s.addRecording("new", "prose", {}, 0);
             EXPECT_EQ(s.recordings.size(), 200u);
             for (const auto& id : unsafe)
                 EXPECT_TRUE(std::none_of(s.recordings.begin(), s.recordings.end(),
                                          [&](const Recording& r) { return r.id == id; }));
         }},
        {"clean-up",
         [&](RecordingStore& s) {
             // Moves the time on by 40 days, so that the entries, seeded at the old time, are past
             // the limit of 30.
             clock.now += std::chrono::hours(24 * 40);
             s.cleanUpOldRecordings(30);
             EXPECT_TRUE(s.recordings.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        bait();
        // Eviction starts only at 200 entries, so that case alone needs a full list.
        seed(std::string(c.name) == "eviction" ? 200 : unsafe.size(), clock.now);
        LogCapture log;
        auto store = open();
        // An odd id is no damage to the index: the entry loads like any other and merely has no
        // audio.
        ASSERT_FALSE(log.contains("failed to decode")) << log.text();
        EXPECT_EQ(store->recordings.size(), std::string(c.name) == "eviction" ? 200u : unsafe.size());
        c.run(*store);
        outsideUntouched();
        EXPECT_FALSE(log.contains("failed to load audio")) << log.text();
    }
}

// The names in the audio folder, temporary ones included.
std::set<std::string> entriesOf(const fs::path& folder) {
    std::set<std::string> names;
    // Errors end the listing instead of throwing, so a folder that does not exist gives an empty
    // set.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// AudioFile that fails on request, optionally after writing part of the AAC file.
class FailingAudioFile : public AudioFile {
public:
    // The switches can be changed while a store is using the object, since the test keeps a shared
    // pointer to it.
    bool failAac = true;
    bool failWav = false;
    void writeAac(const fs::path& file, std::span<const float> samples, int rate) override {
        if (!failAac) return real_->writeAac(file, samples, rate);
        // Writes half of the samples for real before failing, so that the store has an actual
        // fragment to clean up.
        real_->writeAac(file, samples.first(samples.size() / 2), rate);  // a partial file on disk
        throw Error("No space left on device");
    }
    void writeWav(const fs::path& file, std::span<const float> samples, int rate) override {
        // Fails before anything is written, unlike the AAC case.
        if (failWav) throw Error("Input/output error");
        real_->writeWav(file, samples, rate);
    }
    AudioData read(const fs::path& file) override { return real_->read(file); }

private:
    std::shared_ptr<AudioFile> real_ = makeAudioFile();
};

TEST_F(RecordingStoreTest, AnAacWriterFailingPartWayFallsBackToWav) {
    auto audio = std::make_shared<FailingAudioFile>();
    auto store = makeStore(audio);
    const auto noise = testing::whiteNoise(20000, 0.5f, 7);
    LogCapture log;
    store->addRecording("partial", "prose", noise, 1.25);
    const std::string id = store->recordings[0].id;
    EXPECT_TRUE(log.contains("RecordingStore: AAC encoding failed, falling back to WAV: No space left on device\n"))
        << log.text();
    EXPECT_FALSE(fs::exists(data() / "Recordings" / (id + ".m4a")));
    ASSERT_TRUE(fs::exists(data() / "Recordings" / (id + ".wav")));
    EXPECT_EQ(store->audioURL(id), data() / "Recordings" / (id + ".wav"));
    // The fallback must hold the full signal and not the half that the AAC attempt got. Float
    // samples in the WAV make exact equality possible.
    EXPECT_EQ(store->loadAudio(id), noise);  // bit for bit

    // Now both writers fail, so there is nothing left to fall back to.
    audio->failWav = true;
    log.clear();
    store->addRecording("none", "prose", noise, 1.25);
    const std::string second = store->recordings[0].id;
    EXPECT_TRUE(log.contains("RecordingStore: failed to save WAV for " + second + ": Input/output error\n"))
        << log.text();
    // Neither file was written: the entry says so.
    EXPECT_FALSE(store->recordings[0].hasAudio);
    EXPECT_FALSE(store->loadAudio(second));
    // The first recording's WAV is the one file left: the second attempt's half-written AAC is
    // gone, under its temporary name as well.
    EXPECT_EQ(entriesOf(data() / "Recordings"), (std::set<std::string>{id + ".wav"}));
}

TEST_F(RecordingStoreTest, FailedWritesKeepTheListInMemory) {
    auto store = makeStore();
    // Removes the folder under an open store, so that the AAC, the WAV and the index all fail to
    // be written. The entry must still be listed.
    fs::remove_all(data());
    LogCapture log;
    store->addRecording("lost folder", "prose", kTone, 0.25);
    EXPECT_EQ(store->recordings.size(), 1u);
    EXPECT_FALSE(store->recordings[0].hasAudio);
    EXPECT_TRUE(log.contains("RecordingStore: AAC encoding failed, falling back to WAV: ")) << log.text();
    EXPECT_TRUE(log.contains("RecordingStore: failed to save WAV for " + store->recordings[0].id + ": ")) << log.text();
    EXPECT_TRUE(log.contains("RecordingStore: failed to persist recordings: ")) << log.text();
}

// Writes stop part-way and fail as on a full disk (the error carries ENOSPC).
class FullDiskAudioFile : public AudioFile {
public:
    void writeAac(const fs::path& file, std::span<const float> samples, int rate) override {
        real_->writeAac(file, samples.first(samples.size() / 3), rate);
        // Unlike a plain Error, this one carries the error number, which the encode result hands
        // on to the caller.
        throw SystemError("cannot write audio: No space left on device", ENOSPC);
    }
    void writeWav(const fs::path& file, std::span<const float> samples, int rate) override {
        // The fallback leaves a fragment too, so both kinds of partial file have to be cleaned up.
        real_->writeWav(file, samples.first(samples.size() / 3), rate);
        throw SystemError("short write: No space left on device", ENOSPC);
    }
    AudioData read(const fs::path& file) override { return real_->read(file); }

private:
    std::shared_ptr<AudioFile> real_ = makeAudioFile();
};

// Audio is written under a temporary name and named only when whole: a failed write
// leaves nothing, an interrupted one only a part that the next start removes.
TEST_F(RecordingStoreTest, AudioIsNamedOnlyWhenWholeAndAFailedWriteLeavesNoFragment) {
    auto store = makeStore(std::make_shared<FullDiskAudioFile>());
    const auto noise = testing::whiteNoise(48000, 0.5f, 3);
    // The writer splits saving in two: encode writes a temporary file, and commit gives it its
    // final name. The id used here belongs to no entry, so the steps are seen apart from the list.
    const RecordingAudioWriter writer = store->audioWriter();
    const std::string id = makeRecordingId();
    auto encoded = writer.encode(noise, id);
    EXPECT_FALSE(encoded.temporary);
    ASSERT_TRUE(encoded.failure);
    // The number of the failed write survives the fallback, so a caller can tell a full disk from
    // other errors.
    EXPECT_EQ(encoded.failure->error, ENOSPC);
    EXPECT_TRUE(entriesOf(data() / "Recordings").empty());

    // A whole encode waits under its temporary name until committed.
    auto real = makeStore();
    const RecordingAudioWriter realWriter = real->audioWriter();
    auto whole = realWriter.encode(noise, id);
    ASSERT_TRUE(whole.temporary);
    EXPECT_EQ(entriesOf(data() / "Recordings"), (std::set<std::string>{"." + id + ".m4a.part"}));
    // A lookup goes by the final names, so audio that is still waiting to be committed cannot be
    // loaded.
    EXPECT_FALSE(real->loadAudio(id));
    ASSERT_TRUE(realWriter.commit(whole));
    EXPECT_EQ(entriesOf(data() / "Recordings"), (std::set<std::string>{id + ".m4a"}));
    EXPECT_TRUE(real->loadAudio(id));
    // discard also works after the commit and then removes the named file.
    realWriter.discard(whole);
    EXPECT_TRUE(entriesOf(data() / "Recordings").empty());

    // Parts left by a process that ended mid-write go at the next start; nothing else does.
    const std::string other = makeRecordingId();
    dir.write("data/Recordings/." + other + ".wav.part", "half");
    dir.write("data/Recordings/." + other + ".m4a.part", "half");
    dir.write("data/Recordings/" + other + ".m4a", "whole");
    // Hidden and ending in .part, but without an id in its name, so the start must leave it alone.
    // That is why 2 files are counted as removed below and not 3.
    dir.write("data/Recordings/.notes.part", "not ours");
    LogCapture log;
    auto next = makeStore();
    EXPECT_TRUE(log.contains("RecordingStore: removed 2 unfinished audio files\n")) << log.text();
    EXPECT_EQ(entriesOf(data() / "Recordings"), (std::set<std::string>{other + ".m4a", ".notes.part"}));
}

// A real full disk: a small tmpfs, filled. AAC and WAV stop part-way, the parts go,
// the entry says it has no audio and the failure of the index is kept for the caller.
TEST(RecordingStoreFullDisk, NothingClaimsAudioItDoesNotHaveAndSpaceFreedLaterSavesTheRest) {
    testing::SmallFilesystem disk(1024 * 1024);
    // The small filesystem cannot be mounted everywhere, so the test is skipped with the reason
    // where it is not available.
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    RecordingStore store(disk.path());
    store.addRecording("before", "prose", testing::whiteNoise(16000, 0.3f, 1), 1.0);
    ASSERT_TRUE(store.recordings[0].hasAudio);
    const std::string before = store.recordings[0].id;
    struct Row {
        const char* name;
        size_t leave;        // bytes left free
        bool indexFails;
    };
    // The 24 KB of the first row are too little for the AAC or the WAV but enough for the index,
    // so only the audio fails. With nothing free the index fails as well.
    for (const Row row : {Row{"some space left", 24 * 1024, false}, Row{"no space left", 0, true}}) {
        SCOPED_TRACE(row.name);
        disk.fill(row.leave);
        LogCapture log;
        // 15 s of noise: about 60 KB of AAC, 960 KB of WAV.
        store.addRecording("on a full disk", "prose", testing::whiteNoise(15 * 16000, 0.5f, 2), 15.0);
        // A copy, so that its id stays usable whatever happens to the list.
        const Recording entry = store.recordings[0];
        EXPECT_FALSE(entry.hasAudio);
        EXPECT_TRUE(log.contains("RecordingStore: AAC encoding failed, falling back to WAV: ")) << log.text();
        EXPECT_TRUE(log.contains("RecordingStore: failed to save WAV for " + entry.id + ": ")) << log.text();
        // Only the earlier, whole recording is in the folder.
        EXPECT_EQ(entriesOf(disk.path() / "Recordings"), (std::set<std::string>{before + ".m4a"}));
        EXPECT_EQ(store.lastIndexFailure().has_value(), row.indexFails);
        if (row.indexFails) {
            EXPECT_EQ(store.lastIndexFailure()->error, ENOSPC);
        } else {
            // The index was written, so the entry is on disk although its audio is not.
            EXPECT_NE(testing::slurp(store.metadataFile()).find(entry.id), std::string::npos);
        }
        disk.freeUp();
    }
    // With space again, the next write saves every entry, none claiming audio it lacks.
    store.addRecording("after", "prose", testing::whiteNoise(16000, 0.3f, 4), 1.0);
    // A successful save clears the failure remembered from the full disk.
    EXPECT_FALSE(store.lastIndexFailure());
    RecordingStore next(disk.path());
    // The index is written as a whole, so this one save also brings in the entry that could not be
    // saved before: the first, the two without audio and the last make 4.
    ASSERT_EQ(next.recordings.size(), 4u);
    for (const auto& r : next.recordings) {
        SCOPED_TRACE(r.transcription);
        EXPECT_EQ(r.hasAudio, r.transcription != "on a full disk");
        EXPECT_EQ(next.loadAudio(r.id).has_value(), r.hasAudio);
    }
}

TEST(AudioFileLimits, FloatWavStopsBelowFourGigabytes) {
    EXPECT_TRUE(fitsFloatWav(0));
    // The argument counts samples of 4 bytes each: 16000 * 3600 * 16 samples are 3,686,400,000
    // bytes, still below the 4,294,967,296 that the 32-bit sizes of a WAV file cannot reach.
    EXPECT_TRUE(fitsFloatWav(16000ull * 3600 * 16));  // 16 hours
    EXPECT_FALSE(fitsFloatWav(1ull << 30));           // exactly 4 GiB of data
    // 2^40 samples are 2^42 bytes, which would wrap to 0 in 32 bits and seem to fit if the size
    // were worked out in that width.
    EXPECT_FALSE(fitsFloatWav(1ull << 40));
}

}  // namespace
}  // namespace vocalet
