// Age-based clean-up on a set clock and time zone; the AAC round trip of real speech.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "history/history_test_util.h"
#include "history/recording_store.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestClock;
using testing::utc;

// Returns the pair that gives away a write to the file: replacing it by a rename changes the
// inode, while writing in place changes the modification time, here in nanoseconds. If stat fails,
// the expectation marks the test as failed and the zeroed struct yields {0, 0}.
std::pair<ino_t, long long> inodeAndMtime(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return {st.st_ino, static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Keeps the store's order, so comparing the result checks the order of the entries as well as
// which ones are left.
std::vector<std::string> idsOf(const RecordingStore& store) {
    std::vector<std::string> out;
    for (const auto& r : store.recordings) out.push_back(r.id);
    return out;
}

class RetentionTest : public ::testing::Test {
protected:
    // The zone has to be in force before localTime turns the wall time into an instant, which is
    // why it is set in the initialiser list and the clock only in the body.
    RetentionTest() : tz_(testing::kCentralEurope) {
        // 2025-03-30 is the spring-forward day: 12:00 local is 10:00Z (CEST), and the same
        // wall time a calendar day earlier, 2025-03-29 12:00 CET, is 11:00Z: 23 hours back.
        clock.now = testing::localTime(2025, 3, 30, 12);
    }
    // Writes the index before the store is built, so the entries under test come in from disk. The
    // store takes its time from the fixture's clock.
    std::unique_ptr<RecordingStore> storeWith(const std::vector<Recording>& list) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& r : list) array.push_back(recordingToJson(r));
        dir.write("recordings.json", array.dump());
        return std::make_unique<RecordingStore>(dir.path(), clock.wallClock());
    }
    // Pads the number to twelve digits, so that id(1) ends in 000000000001 and has the 8-4-4-4-12
    // shape of a UUID. The letters are upper case, which the lower-case file name in a later test
    // relies on.
    std::string id(int n) const { return fmt::format("0E5B1A2C-3D4E-4F60-8172-{:012}", n); }

    testing::ScopedTimeZone tz_;
    TempDir dir;
    TestClock clock;
};

TEST_F(RetentionTest, TheCutOffIsCalendarDaysAcrossTheDstChange) {
    ASSERT_EQ(clock.now, utc("2025-03-30T10:00:00Z"));
    // One calendar day back puts the cut-off at 11:00:00Z on the 29th. A fixed 24 hours would put
    // it at 10:00:00Z and wrongly keep id(4) and id(5), which lie between the two.
    auto store = storeWith({
        testing::entry(id(1), utc("2025-03-30T09:00:00Z")),
        testing::entry(id(2), utc("2025-03-29T11:30:00Z")),
        testing::entry(id(3), utc("2025-03-29T11:00:00Z"), 1, 1, true),  // exactly at the cut-off: stays
        testing::entry(id(4), utc("2025-03-29T10:59:59Z"), 1, 1, true),
        testing::entry(id(5), utc("2025-03-29T10:30:00Z"), 1, 1, true),
        testing::entry(id(6), utc("2025-03-01T10:30:00Z")),
    });
    // id(4) gets no file although its entry is built like that of id(5), so the clean-up also
    // meets an entry whose audio is missing. The exact log comparison below shows that this adds
    // no line.
    dir.write("Recordings/" + id(3) + ".m4a", "a");
    dir.write("Recordings/" + id(5) + ".m4a", "a");
    dir.write("Recordings/" + id(5) + ".wav", "a");
    LogCapture log;
    store->cleanUpOldRecordings(1);
    EXPECT_EQ(idsOf(*store), (std::vector<std::string>{id(1), id(2), id(3)}));
    // The count is of entries, not files: three entries go, but only two files, both belonging to
    // id(5).
    EXPECT_EQ(log.lines(), std::vector<std::string>{"RecordingStore: auto-cleaned 3 recordings older than 1 days\n"});
    EXPECT_TRUE(fs::exists(dir / ("Recordings/" + id(3) + ".m4a")));
    EXPECT_FALSE(fs::exists(dir / ("Recordings/" + id(5) + ".m4a")));
    EXPECT_FALSE(fs::exists(dir / ("Recordings/" + id(5) + ".wav")));
    // A second store reads the index again, which shows that the removal reached the disk and not
    // just the list in memory.
    EXPECT_EQ(idsOf(RecordingStore(dir.path(), clock.wallClock())), idsOf(*store));
}

TEST_F(RetentionTest, NothingOldWritesAndLogsNothing) {
    auto store = storeWith({testing::entry(id(1), utc("2025-03-29T11:00:00Z")),
                            testing::entry(id(2), utc("2025-03-30T09:59:00Z"))});
    // Taken once the store exists, so that only a write by the clean-up itself can change it. The
    // first entry lies exactly on the cut-off and must not count as old.
    const auto before = inodeAndMtime(dir / "recordings.json");
    LogCapture log;
    store->cleanUpOldRecordings(1);
    EXPECT_EQ(store->recordings.size(), 2u);
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(inodeAndMtime(dir / "recordings.json"), before);
}

TEST_F(RetentionTest, LongPeriodsCountCalendarDays) {
    // 30 days back from 2025-03-30 12:00 CEST is 2025-02-28 12:00 CET = 11:00Z.
    auto store = storeWith({testing::entry(id(1), utc("2025-02-28T11:00:00Z")),
                            testing::entry(id(2), utc("2025-02-28T10:59:59Z"))});
    // Thirty times 24 hours would reach back to 10:00Z and keep id(2) at 10:59:59Z; the calendar
    // count removes it.
    store->cleanUpOldRecordings(30);
    EXPECT_EQ(idsOf(*store), std::vector<std::string>{id(1)});
    // About a hundred years back lies before 1970, so the cut-off is negative as a Unix time. It
    // must still count as earlier than the remaining entry.
    store->cleanUpOldRecordings(36500);
    EXPECT_EQ(store->recordings.size(), 1u);
}

// Sets the access and modification times to the same whole second. ASSERT_EQ needs a function
// returning void and leaves only this helper on failure, so the calling test goes on.
void setModified(const fs::path& file, TimePoint when) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Audio that no entry names (an encode cut short by a kill, an entry gone from
// outside) goes with the age clean-up once older than the retention period, unless a
// kept-aside index names it: then it stays as long as that copy does.
TEST_F(RetentionTest, AudioThatNoEntryNamesGoesOnceOlderThanTheRetentionUnlessAKeptIndexNamesIt) {
    // 30 days back from 2025-03-30 12:00 CEST is 2025-02-28 11:00Z.
    const TimePoint old = utc("2025-02-28T10:59:59Z");
    // Exactly the cut-off, while old is one second before it: the two sides of the limit for
    // files, as for entries.
    const TimePoint recent = utc("2025-02-28T11:00:00Z");
    // The file on disk bears the lower-case form while recordings.json.corrupt.1 holds id(7) in
    // upper case, so the match has to ignore case. The cast to unsigned char is needed because
    // tolower is undefined for negative values other than EOF.
    std::string lowerCase = id(7);
    for (auto& ch : lowerCase) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    struct File {
        std::string name;
        TimePoint modified;
        bool stays;
    };
    const File files[] = {
        {id(1) + ".m4a", old, false},            // nothing names it
        {id(2) + ".wav", old, false},            // the WAV fallback, nothing names it
        {id(3) + ".m4a", recent, true},          // not old enough: maybe being written now
        {id(4) + ".m4a", old, true},             // its entry is recent and listed
        {id(5) + ".m4a", old, true},             // named by a kept-aside index
        {lowerCase + ".m4a", old, true},         // named by a kept-aside index in lower case
        {"notes.txt", old, true},                // not audio
    };
    // The time is set after the write, since writing would set it to the present again.
    for (const auto& f : files) setModified(dir.write("Recordings/" + f.name, "bytes"), f.modified);
    // Neither copy is valid JSON: one breaks off inside an entry, the other is loose text. The ids
    // must therefore be found without parsing the copy as an index.
    dir.write("recordings.json.corrupt", "[{\"id\":\"" + id(5) + "\",\"timest");
    dir.write("recordings.json.corrupt.1", "garbage " + id(7) + " more garbage");
    auto store = storeWith({testing::entry(id(4), recent, 1, 1, true)});
    LogCapture log;
    store->cleanUpOldRecordings(30);
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir / "Recordings" / f.name), f.stays) << f.name;
    EXPECT_TRUE(log.contains("RecordingStore: removed 2 audio files without an entry older than 30 days\n"))
        << log.text();
    // Files without an entry are reported apart from removed entries. The one entry here stays, so
    // the line about entries must be missing.
    EXPECT_FALSE(log.contains("auto-cleaned")) << log.text();

    // Once the copy naming it is gone, its audio goes too.
    fs::remove(dir / "recordings.json.corrupt");
    // The same store has to look at the copies afresh on each run. The copy ending in .1 is still
    // there and goes on protecting id(7).
    store->cleanUpOldRecordings(30);
    EXPECT_FALSE(fs::exists(dir / "Recordings" / (id(5) + ".m4a")));
    EXPECT_TRUE(fs::exists(dir / "Recordings" / (lowerCase + ".m4a")));

    // A copy that cannot be read might name any of them: none goes.
    fs::create_directory(dir / "recordings.json.corrupt.2");
    setModified(dir.write("Recordings/" + id(8) + ".m4a", "bytes"), old);
    LogCapture unreadable;
    store->cleanUpOldRecordings(30);
    EXPECT_TRUE(fs::exists(dir / "Recordings" / (id(8) + ".m4a")));
    EXPECT_TRUE(unreadable.contains("RecordingStore: cannot read the damaged index copy " +
                                    (dir / "recordings.json.corrupt.2").string() +
                                    ": Is a directory; audio files without an entry are kept\n"))
        << unreadable.text();
}

// ---- AAC round trip

struct Probe {
    // The defaults double as the result for a file that cannot be opened or analysed: an empty
    // format and no streams, which fail the expectations of the caller.
    std::string format;
    unsigned streams = 0;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int sampleRate = 0;
    int channels = 0;
};

Probe probe(const fs::path& file) {
    Probe p;
    AVFormatContext* ctx = nullptr;
    // On failure avformat_open_input frees the context itself, so returning here leaks nothing.
    // After a successful open each path reaches avformat_close_input, and the values are copied
    // out before that.
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) < 0) return p;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        p.format = ctx->iformat->name;
        p.streams = ctx->nb_streams;
        if (ctx->nb_streams > 0) {
            const AVCodecParameters* par = ctx->streams[0]->codecpar;
            p.codec = par->codec_id;
            p.sampleRate = par->sample_rate;
            p.channels = par->ch_layout.nb_channels;
        }
    }
    avformat_close_input(&ctx);
    return p;
}

// Sums a[i] * b[i + lag] over the first n samples of a, which must have that many; positions
// outside b count as silence. A positive lag means that b runs late: a copy of a delayed by 1024
// samples peaks at lag 1024.
double correlation(const std::vector<float>& a, const std::vector<float>& b, long lag, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j >= 0 && static_cast<size_t>(j) < b.size()) sum += static_cast<double>(a[i]) * b[static_cast<size_t>(j)];
    }
    return sum;
}

TEST(RecordingAudio, SpeechSurvivesTheM4aRoundTrip) {
    std::string why;
    if (!testing::speechToolsAvailable(why)) GTEST_SKIP() << why;
    auto speech = testing::synthesizeSpeech("The quick brown fox jumps over the lazy dog near the river bank.");
    // Checked before the resize, which would otherwise fill up a short clip with silence.
    ASSERT_GE(speech.size(), 32000u);
    speech.resize(32000);  // two seconds
    const size_t n = speech.size();

    TempDir dir;
    RecordingStore store(dir.path());
    LogCapture log;
    store.addRecording("the quick brown fox", "prose", speech, static_cast<double>(n) / 16000);
    EXPECT_TRUE(log.lines().empty()) << log.text();
    const std::string id = store.recordings[0].id;
    const fs::path m4a = dir / ("Recordings/" + id + ".m4a");
    ASSERT_TRUE(fs::exists(m4a));
    EXPECT_FALSE(fs::exists(dir / ("Recordings/" + id + ".wav")));

    const Probe p = probe(m4a);
    // FFmpeg names this demuxer with a comma-separated list of formats, so the test looks for a
    // part of the name.
    EXPECT_NE(p.format.find("mp4"), std::string::npos) << p.format;
    EXPECT_EQ(p.streams, 1u);
    EXPECT_EQ(p.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(p.sampleRate, 16000);
    EXPECT_EQ(p.channels, 1);

    const auto decoded = store.loadAudio(id);
    ASSERT_TRUE(decoded);
    // An AAC frame holds 1024 samples, so the last one may be padded: 32000 samples need 32
    // frames, or 32768 samples, 768 too many. A whole extra frame of encoder delay left in would
    // break the upper limit.
    EXPECT_GE(decoded->size(), n);
    EXPECT_LE(decoded->size(), n + 1023);

    long bestLag = 0;
    double best = -1e300;
    // Searches one frame either way for the best match. A peak at 0 shows that the encoder's delay
    // has been taken off, and the sample-by-sample noise measure below makes sense only then.
    for (long lag = -1024; lag <= 1024; ++lag) {
        const double c = correlation(speech, *decoded, lag, n);
        if (c > best) best = c, bestLag = lag;
    }
    EXPECT_EQ(bestLag, 0);

    const double original = testing::rms(speech.data(), n);
    // The size check above does not stop the test, so the minimum keeps a short result from being
    // read past its end.
    const double back = testing::rms(decoded->data(), std::min(n, decoded->size()));
    EXPECT_NEAR(back / original, 1.0, 0.05);
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n && i < decoded->size(); ++i) {
        signal += double(speech[i]) * speech[i];
        const double d = double(speech[i]) - (*decoded)[i];
        noise += d * d;
    }
    // At 15 dB the energy of the difference is about 3% of that of the speech. The figure is also
    // recorded in the test report.
    const double snr = 10 * std::log10(signal / noise);
    EXPECT_GE(snr, 15.0);
    RecordProperty("snr_db", std::to_string(snr));
}

}  // namespace
}  // namespace vocalet
