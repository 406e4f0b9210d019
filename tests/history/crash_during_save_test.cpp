// A process killed at any moment of an addition leaves a history that loads whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "base/log.h"
#include "history/history_test_util.h"
#include "history/recording_store.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

// Adds entries with half a second of audio forever, reporting each finished addition's id.
[[noreturn]] void addForever(const std::filesystem::path& dir, int reportFd) {
    const auto audio = testing::whiteNoise(8000, 0.3f, 11);
    RecordingStore store(dir);
    for (;;) {
        store.addRecording("crash test entry", "prose", audio, 0.5);
        const std::string line = store.recordings[0].id + "\n";
        if (::write(reportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    }
}

std::vector<std::string> readLines(int fd) {
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    return lines;  // a line cut by the kill is not a finished addition
}

TEST(RecordingStoreCrash, KilledDuringAdditionsTheHistoryLoadsWithEveryReportedEntry) {
    testing::TempDir dir;
    std::vector<Recording> seed;
    const auto base = std::chrono::system_clock::now() - std::chrono::hours(1000);
    for (int i = 0; i < 199; ++i) seed.push_back(testing::entry(makeRecordingId(), base - std::chrono::minutes(i), 3, 2, true));
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& r : seed) array.push_back(recordingToJson(r));
    dir.write("recordings.json", array.dump());

    std::vector<std::string> previous;
    for (const auto& r : seed) previous.push_back(r.id);

    std::mt19937 rng(20251215);
    std::uniform_int_distribution<int> delayMs(5, 120);
    size_t totalReported = 0, unreportedKept = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            addForever(dir.path(), fds[1]);
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const auto reported = readLines(fds[0]);
        ::close(fds[0]);
        totalReported += reported.size();

        LogCapture log;
        RecordingStore store(dir.path());
        EXPECT_FALSE(log.contains("failed to decode")) << log.text();
        std::vector<std::string> loaded;
        for (const auto& r : store.recordings) loaded.push_back(r.id);
        EXPECT_EQ(std::set<std::string>(loaded.begin(), loaded.end()).size(), loaded.size()) << "ids not unique";

        // Newest first: the reported entries in reverse, then what was there before.
        std::vector<std::string> expected(reported.rbegin(), reported.rend());
        expected.insert(expected.end(), previous.begin(), previous.end());
        if (expected.size() > 200) expected.resize(200);
        if (loaded != expected) {
            // At most one more: an addition written but killed before it was reported.
            std::vector<std::string> withOneMore = expected;
            ASSERT_FALSE(loaded.empty());
            withOneMore.insert(withOneMore.begin(), loaded.front());
            if (withOneMore.size() > 200) withOneMore.resize(200);
            ASSERT_EQ(loaded, withOneMore);
            EXPECT_TRUE(std::find(previous.begin(), previous.end(), loaded.front()) == previous.end());
            ++unreportedKept;
        }
        EXPECT_LE(loaded.size(), 200u);
        previous = loaded;
    }
    EXPECT_GT(totalReported, 20u) << "the child rarely finished an addition; the kills tested little";
    RecordProperty("reported", static_cast<int>(totalReported));
    RecordProperty("unreported_kept", static_cast<int>(unreportedKept));
}

}  // namespace
}  // namespace vocalet
