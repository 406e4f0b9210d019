// The recording history index, recordings.json as found at start-up. Whatever loads
// must give statistics without fault and come back the same after a save and a
// second load.
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.h"
#include "history/recording_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vocalet;
    const auto folder = fuzz::scratch() / "data";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    fuzz::writeInput("data/recordings.json", data, size);
    const TimePoint now = TimePoint(std::chrono::seconds(1'750'000'000));
    WallClock clock = [now] { return now; };

    RecordingStore store(folder, clock);
    (void)store.totalWords();
    (void)store.totalAudioSeconds();
    (void)store.usageAverages();
    (void)store.wordsPerMinute();
    (void)store.currentStreakDays();
    (void)store.mostActiveHour();
    if (store.recordings.empty()) return 0;

    store.persist();
    RecordingStore again(folder, clock);
    if (again.recordings != store.recordings) {
        std::fprintf(stderr, "recordings_fuzz: the history changed across a save and a load\n");
        std::abort();
    }
    again.cleanUpOldRecordings(30);
    return 0;
}
