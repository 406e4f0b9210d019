// Files written on a worker: in the order asked, a save that finds the same file
// last in the queue taking its place, failures told, and the settings store on it.
#include "base/file_saver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/user_defaults.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::slurp;

// Keeps the saver's worker busy until let go, so that what is queued meanwhile waits.
struct BusyWorker {
    explicit BusyWorker(FileSaver& saver) {
        saver.submit([this] {
            std::unique_lock lock(mutex);
            running = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return running; });
    }
    ~BusyWorker() { release(); }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false, released = false;
};

TEST(FileSaver, WritesInTheOrderAskedAndASaveTakesTheQueuedPlaceOfTheSameFile) {
    TempDir dir;
    FileSaver saver("test.saver");
    std::mutex mutex;
    std::vector<std::string> told;  // what each callback found on the disk, in the order told
    const auto note = [&](const std::string& name, const fs::path& file) {
        return [&, name, file](const std::optional<WriteFailure>& failure) {
            std::lock_guard lock(mutex);
            told.push_back(name + "=" + (failure ? "failed" : slurp(file)));
        };
    };
    const fs::path a = dir / "a.json", b = dir / "b.json";
    {
        BusyWorker busy(saver);
        saver.save(a, "a1", 0600, {}, note("a1", a));
        saver.save(a, "a2", 0600, {}, note("a2", a));  // replaces a1, queued last
        saver.save(b, "b1", 0644, {}, note("b1", b));
        saver.save(a, "a3", 0600, {}, note("a3", a));  // b1 is between: a new item
        EXPECT_EQ(saver.pending(), 4u);  // the busy work and three writes
        EXPECT_FALSE(fs::exists(a));
    }
    saver.finish();
    EXPECT_EQ(saver.pending(), 0u);
    EXPECT_EQ(told, (std::vector<std::string>{"a1=a2", "a2=a2", "b1=b1", "a3=a3"}));
    EXPECT_EQ(slurp(a), "a3");
    EXPECT_EQ(fileMode(a), 0600);
    EXPECT_EQ(fileMode(b), 0644);
    // Nothing but the two files: no temporary file is left.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(FileSaver, AFailedWriteIsToldWithItsCauseAndMakesTheFolderWhenAsked) {
    TempDir dir;
    FileSaver saver("test.saver");
    dir.write("plain", "x");
    std::promise<std::optional<WriteFailure>> failed, madeFolder;
    saver.save(dir / "plain" / "inside.json", "{}", 0600, {},
               [&](const std::optional<WriteFailure>& f) { failed.set_value(f); });
    saver.save(dir / "new" / "deeper.json", "{}", 0600, mode_t(0700),
               [&](const std::optional<WriteFailure>& f) { madeFolder.set_value(f); });
    const auto failure = failed.get_future().get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, ENOTDIR);
    EXPECT_FALSE(madeFolder.get_future().get());
    EXPECT_EQ(fileMode(dir / "new"), 0700);
    EXPECT_EQ(slurp(dir / "new" / "deeper.json"), "{}");
}

// On a saver a change is in the store at once and on the disk once the worker has
// written it; the store finishes its saves when it goes, and a failure is kept.
TEST(FileSaver, TheSettingsStoreSavedOnAWorker) {
    TempDir dir;
    FileSaver saver("test.saver");
    const fs::path file = dir / "cfg" / "defaults.json";
    {
        UserDefaults d(file, &saver);
        EXPECT_EQ(d.saver(), &saver);
        {
            BusyWorker busy(saver);
            d.setInt("totalRecordings", 1);
            d.setInt("totalRecordings", 2);
            d.setBool("hasCompletedFirstDictation", true);
            EXPECT_EQ(d.intValue("totalRecordings"), 2);
            EXPECT_FALSE(fs::exists(file));
            EXPECT_EQ(saver.pending(), 2u) << "the three changes are one write";
        }
        d.finishSaves();
        EXPECT_EQ(UserDefaults(file).intValue("totalRecordings"), 2);
        EXPECT_EQ(fileMode(file), 0600);
        EXPECT_EQ(fileMode(dir / "cfg"), 0700);
        BusyWorker busy(saver);
        d.setInt("totalRecordings", 3);
        busy.release();
    }  // gone: its last change is on the disk
    EXPECT_EQ(nlohmann::json::parse(slurp(file)).at("totalRecordings"), 3);

    UserDefaults blocked(dir / "blocked" / "defaults.json", &saver);
    fs::create_directories(dir / "blocked" / "defaults.json" / "x");
    blocked.setInt("totalRecordings", 1);
    blocked.finishSaves();
    ASSERT_TRUE(blocked.lastSaveFailure());
    EXPECT_EQ(blocked.lastSaveFailure()->error, EISDIR);
    EXPECT_EQ(blocked.intValue("totalRecordings"), 1);  // kept in the store
}

}  // namespace
}  // namespace vocalet
