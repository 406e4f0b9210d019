// A process killed at any moment of an addition leaves a history that loads whole.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr size_t kToTheEnd = SIZE_MAX;

// Reads until `lines` complete lines have arrived, or to the end with kToTheEnd.
std::string readUntil(int fd, std::string all, size_t lines) {
    char buf[4096];
    while (lines == kToTheEnd || static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) < lines) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;  // a child that stopped reporting
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

std::vector<std::string> splitLines(const std::string& all) {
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
    // Each round lets the child finish 0 to 2 additions, then kills it within the next
    // 40 ms: on a busy machine too, the kills land in the middle of additions.
    std::uniform_int_distribution<int> waitFor(0, 2);
    std::uniform_int_distribution<int> delayMs(0, 40);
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
        std::string received = readUntil(fds[0], "", static_cast<size_t>(waitFor(rng)));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const auto reported = splitLines(readUntil(fds[0], received, kToTheEnd));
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
    EXPECT_GE(totalReported, 20u);
    RecordProperty("reported", static_cast<int>(totalReported));
    RecordProperty("unreported_kept", static_cast<int>(unreportedKept));
}

}  // namespace
}  // namespace vocalet
