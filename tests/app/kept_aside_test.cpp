// Every store that keeps a damaged file aside keeps each damage in a copy of its own:
// a second damage never replaces the first copy, and the store's next write leaves
// both alone. A file the store could not read at all is no damage: it stays where
// it is, untouched by every write of that run, and the next start reads it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/secure_state_store.h"
#include "app/settings_store.h"
#include "base/damaged_file.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/user_defaults.h"
#include "context/correction_tracker.h"
#include "history/recording_store.h"
#include "base/wall_clock.h"
#include "history/recording.h"
#include "platform/crypto.h"
#include "platform/fake/fake_spell_checker.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Brackets the store's reading of its file.
struct Reading {
    std::function<void()> begin = [] {};
    std::function<void()> end = [] {};
};

struct StoreCase {
    const char* name;
    const char* logPrefix;
    // The file the store reads, under the test's folder.
    std::string file;
    // A file the store reads as it is, holding the word "before".
    std::string goodBytes;
    // Opens the store on the folder (reading the file) and then writes through it
    // once, adding the word "after".
    std::function<void(const fs::path& dir, const Reading& reading)> openAndWrite;
    // The file's bytes as text (the sealed key file opened).
    std::function<std::string(const std::string& bytes)> readable = [](const std::string& bytes) { return bytes; };
};

constexpr const char* kMachine = "kept-aside-test-machine";

std::vector<StoreCase> storeCases(ManualMainQueue& queue) {
    Recording before;
    before.id = makeRecordingId();
    before.timestamp = systemNow();
    before.transcription = "before";
    before.context = "prose";
    before.wordCount = 1;
    const std::string index = "[" + recordingToJson(before).dump() + "]";
    const std::string pending = R"({"before":{"corrected":"before","sources":["befor"],"totalCount":1,"lastSeen":")" +
                                formatIsoDate(systemNow()) + R"("}})";
    return {
        {"preferences", "UserDefaults", "defaults.json", R"({"before": true})",
         [](const fs::path& dir, const Reading& reading) {
             reading.begin();
             UserDefaults defaults(dir / "defaults.json");
             reading.end();
             defaults.setBool("after", true);
         }},
        {"history index", "RecordingStore", "recordings.json", index,
         [](const fs::path& dir, const Reading& reading) {
             reading.begin();
             RecordingStore store(dir);
             reading.end();
             store.addRecording("after", "prose", {}, 0);
         }},
        {"pending corrections", "CorrectionTracker", "Config/pending_corrections.json", pending,
         [&queue](const fs::path& dir, const Reading& reading) {
             auto spelling = std::make_shared<FakeSpellChecker>(std::set<std::string>{"the", "after"});
             reading.begin();
             auto tracker = CorrectionTracker::create(
                 {.queue = &queue, .configFolder = dir / "Config", .spellChecker = spelling});
             reading.end();
             tracker->observeCorrection("aftr", "after");
         }},
        {"custom words", "SettingsStore", "Config/custom_words.json", R"({"before":"Before"})",
         [](const fs::path& dir, const Reading& reading) {
             UserDefaults defaults(dir / "settings-defaults.json");
             SettingsStore settings(defaults, dir);
             reading.begin();
             settings.loadCustomWords();
             reading.end();
             auto words = settings.customWords();
             words.push_back({"after", "After"});
             settings.setCustomWords(words);
             settings.saveCustomWords();
         }},
        {"API keys", "SecureStateStore", "data/.secure_state",
         crypto::aesGcmSeal(SecureStateStore::deriveKey(kMachine), R"({"before":"key"})"),
         [](const fs::path& dir, const Reading& reading) {
             reading.begin();
             SecureStateStore keys(dir / "data" / ".secure_state", kMachine);
             reading.end();
             keys.state["after"] = "key";
             keys.save();
         },
         [](const std::string& bytes) { return crypto::aesGcmOpen(SecureStateStore::deriveKey(kMachine), bytes); }},
    };
}

TEST(KeptAsideCopies, EachStoreKeepsEveryDamageInACopyOfItsOwn) {
    ManualMainQueue queue;
    const auto cases = storeCases(queue);
    // A file cut short, then one that is not what the store reads.
    const std::string damages[] = {"{\"cut\": [", "\"just a text\""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path file = dir / c.file;
        for (size_t i = 0; i < std::size(damages); ++i) {
            SCOPED_TRACE(i);
            dir.write(c.file, damages[i]);
            const fs::path copy = i == 0 ? fs::path(file.string() + ".corrupt") : fs::path(file.string() + ".corrupt.1");
            LogCapture log;
            c.openAndWrite(dir.path(), {});
            EXPECT_TRUE(log.contains(std::string(c.logPrefix) + ": kept the damaged " + file.string() + " as " +
                                     copy.string() + "\n"))
                << log.text();
            EXPECT_EQ(slurp(copy), damages[i]);
            // The store wrote a new file of its own beside the copies.
            EXPECT_TRUE(fs::exists(file));
            EXPECT_NE(slurp(file), damages[i]);
        }
        EXPECT_EQ(slurp(file.string() + ".corrupt"), damages[0]);
        EXPECT_EQ(slurp(file.string() + ".corrupt.1"), damages[1]);
    }
}

// A read error (a folder at the path, no descriptor left) says nothing about the
// bytes on disk: the store logs the path and the reason, starts as on a first start,
// keeps nothing aside and writes nothing over the file; the next start reads it.
TEST(UnreadableStoreFiles, EachStoreLeavesTheFileAsItIsForTheNextStart) {
    ManualMainQueue queue;
    struct Obstacle {
        const char* name;
        const char* reason;
        bool folder;  // a folder at the path; else a good file read with no descriptor left
    };
    const Obstacle obstacles[] = {
        {"a folder at the path", "Is a directory", true},
        {"no file descriptor left", "Too many open files", false},
    };
    for (const auto& c : storeCases(queue)) {
        for (const auto& obstacle : obstacles) {
            SCOPED_TRACE(std::string(c.name) + ", " + obstacle.name);
            testing::TempDir dir;
            const fs::path file = dir / c.file;
            if (obstacle.folder) {
                dir.write(c.file + "/inside", "the user's");
            } else {
                dir.write(c.file, c.goodBytes);
            }
            std::optional<testing::NoFreeDescriptors> noneLeft;
            Reading reading;
            if (!obstacle.folder) {
                reading.begin = [&] { noneLeft.emplace(); };
                reading.end = [&] { noneLeft.reset(); };
            }
            LogCapture log;
            c.openAndWrite(dir.path(), reading);
            EXPECT_TRUE(log.contains(std::string(c.logPrefix) + ": cannot read " + file.string() + ": " +
                                     obstacle.reason))
                << log.text();
            EXPECT_TRUE(log.contains(std::string(c.logPrefix) + ": not saving " + file.string() +
                                     ": it could not be read at start"))
                << log.text();
            EXPECT_FALSE(log.contains("kept the damaged")) << log.text();
            EXPECT_TRUE(keptCopies(file).empty());
            if (obstacle.folder) {
                EXPECT_EQ(slurp(file / "inside"), "the user's");
                continue;
            }
            EXPECT_EQ(slurp(file), c.goodBytes);
            // The next start reads the file and writes the new change beside the old.
            LogCapture next;
            c.openAndWrite(dir.path(), {});
            EXPECT_FALSE(next.contains("cannot read")) << next.text();
            const std::string written = c.readable(slurp(file));
            EXPECT_NE(written.find("before"), std::string::npos) << written;
            EXPECT_NE(written.find("after"), std::string::npos) << written;
        }
    }
}

}  // namespace
}  // namespace vocalet
