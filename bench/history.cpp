// The recording history on the main thread: one addition of 10 s and of 60 s of
// espeak-ng speech to a full store of 200 entries (AAC write, eviction, index rewrite),
// and loading a 200-entry index at start-up beside a plain JSON parse of the same bytes.
// Targets: the whole addition at least 200x real time, the rewrite under 10 ms, the
// load under 10 ms. Then the current streak of the Insights page over long histories
// of one entry a day (a well-formed index of any length loads), beside the
// day-by-day scan of the whole history that it replaces.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/file_util.h"
#include "history/local_calendar.h"
#include "history/recording_store.h"

using namespace vocalet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Repeats the clip end to end until it fills the wanted length at 16,000 samples a second, the
// rate main also asks of espeakSpeech: 10 s gives 160,000 samples. The clip must not be empty, as
// the modulo would divide by zero; main leaves before calling this if it is.
std::vector<float> speechOf(const std::vector<float>& speech, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i) out[i] = speech[i % speech.size()];
    return out;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of this thread in ms: the work itself, whatever else the machine runs.
double cpuMs() {
    timespec ts{};
    // This clock counts only the calling thread, so waiting for the disk and work done on other
    // threads show up in msSince but not here.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Takes a copy, so the caller's list keeps its order. The list must not be empty; 5 runs give
// index 2, 21 runs give index 10, and an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// 200 entries with 20- to 200-word texts, all with audio, newest first.
std::string fullIndex() {
    static const char* words[] = {"the", "meeting", "tomorrow", "should", "cover", "budget", "and", "hiring",
                                  "please", "send", "notes", "function", "returns", "value", "quickly", "review"};
    // The fixed seed gives the same texts and word counts on every run, so results can be compared
    // from one run to the next.
    std::mt19937 rng(7);
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 200; ++i) {
        Recording r;
        r.id = makeRecordingId();
        r.timestamp = now - std::chrono::minutes(10 * i);
        // The remainder lies between 0 and 180, which makes 20 to 200 words.
        const int count = 20 + static_cast<int>(rng() % 181);
        for (int w = 0; w < count; ++w) {
            if (w) r.transcription += ' ';
            r.transcription += words[rng() % 16];
        }
        r.context = "prose";
        r.wordCount = count;
        // 0.4 s a word is 150 words a minute: 100 words count as 40 s.
        r.audioDuration = count * 0.4;
        r.hasAudio = true;
        // Entries 0, 3, up to 198 carry the cloud fields, 67 in all, so the index mixes records
        // with and without them.
        if (i % 3 == 0) {
            r.cloudCostUSD = 0.000123;
            r.cloudProvider = "Groq";
            r.cloudModel = "llama-3.3-70b-versatile";
        }
        array.push_back(recordingToJson(r));
    }
    return array.dump();
}

// One entry at noon of each of the last `days` days, today first.
std::vector<Recording> dailyEntries(int days) {
    std::vector<Recording> list;
    list.reserve(static_cast<size_t>(days));
    const auto today = local_calendar::startOfDay(std::chrono::system_clock::now());
    // Without a start for today the loop does not run and the list stays empty.
    for (int d = 0; d < days && today; ++d) {
        // Asks the calendar for each day instead of subtracting 24 hours, because a local day
        // lasts 23 or 25 hours when the clocks change.
        const auto day = local_calendar::addDays(*today, -d);
        if (!day) break;
        Recording r;
        r.id = makeRecordingId();
        // Twelve hours after the start stays inside the day even when it is an hour short or long.
        // Before noon, today's entry lies in the future.
        r.timestamp = *day + std::chrono::hours(12);
        r.transcription = "a daily note";
        r.context = "prose";
        r.wordCount = 3;
        r.audioDuration = 1.5;
        list.push_back(std::move(r));
    }
    return list;
}

// The streak as a scan of every entry for each day of it, as it was counted before.
int streakByDailyScan(const std::vector<Recording>& recordings) {
    auto day = local_calendar::startOfDay(std::chrono::system_clock::now());
    int streak = 0;
    // Walks back from today and stops at the first day without an entry, so a history with nothing
    // today counts 0 even if yesterday has one.
    while (day) {
        // The day runs up to, but not including, the start of the next, so an entry at exactly
        // midnight counts for the day that begins there.
        const auto next = local_calendar::addDays(*day, 1);
        if (!next) break;
        bool any = false;
        // With one entry a day, newest first, day d is found only after passing d newer entries.
        // For 20,000 days that adds up to about 200 million checks.
        for (const auto& r : recordings)
            if (*day <= r.timestamp && r.timestamp < *next) {
                any = true;
                break;
            }
        if (!any) break;
        ++streak;
        day = local_calendar::addDays(*day, -1);
    }
    return streak;
}

int benchStreaks(const fs::path& dir) {
    RecordingStore store(dir);
    for (int days : {20000, 40000, 80000}) {
        // Replaces the list in memory only; the index file in the directory is not rewritten here.
        store.recordings = dailyEntries(days);
        std::vector<double> ours;
        int streak = 0;
        for (int run = 0; run < 5; ++run) {
            const auto start = Clock::now();
            streak = store.currentStreakDays();
            ours.push_back(msSince(start));
        }
        // This also stops the benchmark if dailyEntries broke off early, since the streak would
        // then be shorter than `days`.
        if (streak != days) {
            fmt::print("the streak of {} daily entries came out as {}\n", days, streak);
            return 1;
        }
        std::string before = "day-by-day scan skipped (it grows with the square of the days)";
        // Twice the days cost the scan four times the work, so only the shortest history runs it.
        // A wrong count is noted in the printed line but does not fail the benchmark.
        if (days == 20000) {
            const auto start = Clock::now();
            const int scanned = streakByDailyScan(store.recordings);
            before = fmt::format("day-by-day scan {:.0f} ms{}", msSince(start), scanned == days ? "" : " (wrong count)");
        }
        fmt::print("current streak of {} daily entries: {:.2f} ms (median of 5); {}\n", days, median(ours), before);
    }
    return 0;
}

}  // namespace

int main() {
    const auto speech = bench::espeakSpeech(
        "Please schedule the quarterly review for next Tuesday afternoon and send the agenda to the whole team, "
        "including the notes from the last meeting about the budget and the hiring plan.",
        16000);
    if (speech.empty()) {
        fmt::print("espeak-ng and sox are needed for this benchmark\n");
        return 1;
    }
    // The process id keeps two benchmarks running at once from deleting each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("vocalet-bench-history-" + std::to_string(::getpid()));
    fmt::print("{}\n", bench::threadsLine());
    const std::string index = fullIndex();
    fmt::print("index of 200 entries: {:.1f} kB\n", index.size() / 1000.0);

    for (double seconds : {10.0, 60.0}) {
        const auto samples = speechOf(speech, seconds);
        std::vector<double> whole, audio, rewrite, wholeCpu, audioCpu, encodeCpu;
        uintmax_t bytes = 0;
        for (int run = 0; run < 5; ++run) {
            // Each run starts again from the same 200-entry index, so no run builds on the
            // addition made by the one before.
            fs::remove_all(dir);
            fs::create_directories(dir);
            writeFileAtomically(dir / "recordings.json", index);
            RecordingStore store(dir);

            auto start = Clock::now();
            double cpu = cpuMs();
            store.addRecording("a new dictation", "prose", samples, seconds);
            whole.push_back(msSince(start));
            wholeCpu.push_back(cpuMs() - cpu);
            // The new entry is expected at the front of the list, and its id names the audio file.
            // file_size throws if that file is missing, which ends the benchmark.
            const std::string id = store.recordings[0].id;
            bytes = fs::file_size(dir / "Recordings" / (id + ".m4a"));

            // Removes the audio of the addition first, so that the AAC write can be timed alone
            // with the same samples and id.
            store.deleteAudio(id);
            start = Clock::now();
            cpu = cpuMs();
            store.writeAAC(samples, id);
            audio.push_back(msSince(start));
            audioCpu.push_back(cpuMs() - cpu);

            start = Clock::now();
            store.persist();
            rewrite.push_back(msSince(start));

            // Repeats the encoding in memory, without a file, to show how much of the index
            // rewrite is JSON work.
            cpu = cpuMs();
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const auto& r : store.recordings) array.push_back(recordingToJson(r));
            const auto encoded = array.dump();
            encodeCpu.push_back(cpuMs() - cpu);
        }
        // Real time here is the length of the speech divided by the time taken: 10 s handled in 40
        // ms is 10,000 / 40 = 250x.
        const double wholeMs = median(whole), audioMs = median(audio), rewriteMs = median(rewrite);
        fmt::print("{:2.0f} s of speech:\n"
                   "  whole addition  {:7.1f} ms = {:5.0f}x real time (target >= 200x); CPU {:6.1f} ms = {:5.0f}x\n"
                   "  AAC write       {:7.1f} ms = {:5.0f}x real time; CPU {:6.1f} ms = {:5.0f}x; {:.1f} kB ({:.1f} kB/s)\n"
                   "  index rewrite   {:7.2f} ms (target < 10 ms); of it JSON encoding {:.2f} ms CPU\n",
                   seconds, wholeMs, seconds * 1000 / wholeMs, median(wholeCpu), seconds * 1000 / median(wholeCpu),
                   audioMs, seconds * 1000 / audioMs, median(audioCpu), seconds * 1000 / median(audioCpu),
                   bytes / 1000.0, bytes / 1000.0 / seconds, rewriteMs, median(encodeCpu));
    }

    // The last timed run left its own addition in the directory, so the load test begins with a
    // fresh copy of the index.
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFileAtomically(dir / "recordings.json", index);
    std::vector<double> load, parse;
    for (int run = 0; run < 21; ++run) {
        auto start = Clock::now();
        RecordingStore store(dir);
        load.push_back(msSince(start));
        // An index that was rejected or cut down would load quickly and give a flattering time, so
        // the count is checked on every run.
        if (store.recordings.size() != 200) {
            fmt::print("the index did not load\n");
            return 1;
        }
        start = Clock::now();
        auto json = nlohmann::json::parse(index);
        parse.push_back(msSince(start));
        if (json.size() != 200) return 1;
    }
    fmt::print("start-up load of 200 entries: {:.2f} ms with validation (target < 10 ms); plain JSON parse {:.2f} ms\n",
               median(load), median(parse));
    // The result is held until the directory is removed, so a failed streak check still cleans up
    // before it becomes the exit code.
    const int streaks = benchStreaks(dir);
    fs::remove_all(dir);
    return streaks;
}
