// Every store that keeps a damaged file aside keeps each damage in a copy of its own:
// a second damage never replaces the first copy, and the store's next write leaves
// both alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/settings_store.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/user_defaults.h"
#include "context/correction_tracker.h"
#include "history/recording_store.h"
#include "platform/fake/fake_spell_checker.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

struct StoreCase {
    const char* name;
    const char* logPrefix;
    // The file the store reads, under the test's folder.
    std::string file;
    // Opens the store on the folder (reading the file) and then writes through it once.
    std::function<void(const fs::path& dir)> openAndWrite;
};

TEST(KeptAsideCopies, EachStoreKeepsEveryDamageInACopyOfItsOwn) {
    ManualMainQueue queue;
    const StoreCase cases[] = {
        {"preferences", "UserDefaults", "defaults.json",
         [](const fs::path& dir) {
             UserDefaults defaults(dir / "defaults.json");
             defaults.setBool("after", true);
         }},
        {"history index", "RecordingStore", "recordings.json",
         [](const fs::path& dir) {
             RecordingStore store(dir);
             store.addRecording("after", "prose", {}, 0);
         }},
        {"pending corrections", "CorrectionTracker", "Config/pending_corrections.json",
         [&queue](const fs::path& dir) {
             auto tracker = CorrectionTracker::create(
                 {.queue = &queue,
                  .configFolder = dir / "Config",
                  .spellChecker = std::make_shared<FakeSpellChecker>(std::set<std::string>{"the"})});
             tracker->observeCorrection("teh", "the");
         }},
        {"custom words", "SettingsStore", "Config/custom_words.json",
         [](const fs::path& dir) {
             UserDefaults defaults(dir / "settings-defaults.json");
             SettingsStore settings(defaults, dir);
             settings.loadCustomWords();
             auto words = settings.customWords();
             words.push_back({"after", "After"});
             settings.setCustomWords(words);
             settings.saveCustomWords();
         }},
    };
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
            c.openAndWrite(dir.path());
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

}  // namespace
}  // namespace vocalet
