/*
 * Exercises SecureStateStore, a map of API keys kept on disk as one AES-GCM box, against real
 * files in a temporary folder. A typical test builds a store, which loads at once, changes its
 * public state map, calls save() and then opens a second store on the same path to see what
 * reached the disk. The key is derived from a machine identifier, so opening a file under another
 * identifier stands for moving it to another computer. The load result decides what a later save
 * may do: write, move the old file aside first, or leave the disk alone. LogCapture records what
 * is logged, and several tests create or clear it just before the step whose messages they check.
 */
#include "app/secure_state_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/damaged_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "platform/crypto.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::fileMode;
using testing::slurp;

// Compared with the whole captured log, final newline included, so a second line or a changed
// wording fails the tests that use it.
constexpr const char* kDecryptMessage = "SecureStateStore: failed to decrypt state file — treating as empty\n";

// The data folder is not created here. Tests that need a file make it through a store, writeBox or
// dir.write, which leaves the first-launch case with nothing on disk.
class SecureStateStoreTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir / "data" / ".secure_state"; }
    // Writes a valid box of `plain` under this machine's key.
    void writeBox(const std::string& plain) {
        // Seals the text without going through SecureStateStore, so a test can place contents that
        // decrypt correctly but that save() would not produce, such as a JSON array.
        dir.write("data/.secure_state", crypto::aesGcmSeal(SecureStateStore::deriveKey(kMachine), plain));
    }
    static constexpr const char* kMachine = "4c4c4544-0042-3510-8052-b4c04f4d3232";
    TempDir dir;
};

// Loading must have no side effect on disk: the folder is checked before save() and the file after
// it.
TEST_F(SecureStateStoreTest, FirstLaunchIsEmptyAndSilentAndTheFirstSaveCreatesTheFile) {
    LogCapture log;
    SecureStateStore store(file(), kMachine);
    EXPECT_TRUE(store.state.empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));

    store.save();
    ASSERT_TRUE(std::filesystem::exists(file()));
    // The empty object "{}" plus nonce and tag.
    EXPECT_EQ(std::filesystem::file_size(file()), 30u);
    // Owner-only access on both the file and the folder that save() had to create.
    EXPECT_EQ(fileMode(file()), 0600u);
    EXPECT_EQ(fileMode(dir / "data"), 0700u);
    EXPECT_EQ(log.text(), "");
}

// The inner blocks end one store's life before the next opens the file, so the second can only
// know what was written. The non-ASCII value checks that UTF-8 survives the round trip.
TEST_F(SecureStateStoreTest, SavedKeysOpenAgainAndRemovingTheLastLeavesAnEmptyObject) {
    {
        SecureStateStore store(file(), kMachine);
        store.state["cloudAIKey_Groq"] = "gsk_secret";
        store.state["cloudAIKey_Custom"] = "sk-ünïcode";
        store.save();
    }
    const std::string onDisk = slurp(file());
    // Looks for the plain key in the raw bytes of the file, which would appear there if the map
    // were written unsealed.
    EXPECT_EQ(onDisk.find("gsk_secret"), std::string::npos);  // not in the clear
    {
        SecureStateStore store(file(), kMachine);
        EXPECT_EQ(store.state, (std::map<std::string, std::string>{{"cloudAIKey_Groq", "gsk_secret"},
                                                                   {"cloudAIKey_Custom", "sk-ünïcode"}}));
        store.state.clear();
        store.save();
    }
    // Opens the box directly because an empty state alone proves little: a file that fails to
    // decrypt also loads as empty. Only the exact text "{}" shows that a valid empty object was
    // saved.
    EXPECT_EQ(crypto::aesGcmOpen(SecureStateStore::deriveKey(kMachine), slurp(file())), "{}");
    LogCapture log;
    EXPECT_TRUE(SecureStateStore(file(), kMachine).state.empty());
    EXPECT_EQ(log.text(), "");
}

// A wrong machine key shows up as a failed decryption, so it gives the same message as damage. The
// load must not touch the file, since it may still be good under its own identifier.
TEST_F(SecureStateStoreTest, AFileFromAnotherMachineOpensAsEmptyUntilSavedAgain) {
    {
        SecureStateStore other(file(), "another-machine");
        other.state["cloudAIKey_OpenAI"] = "sk-other";
        other.save();
    }
    const std::string foreign = slurp(file());
    LogCapture log;
    SecureStateStore store(file(), kMachine);
    EXPECT_TRUE(store.state.empty());
    EXPECT_EQ(log.text(), kDecryptMessage);
    EXPECT_EQ(slurp(file()), foreign);  // left alone until the next save

    store.state["cloudAIKey_Groq"] = "mine";
    store.save();
    // Drops the earlier decryption message and what the save logged when it moved the foreign file
    // aside, so the last check sees only the reopening.
    log.clear();
    EXPECT_EQ(SecureStateStore(file(), kMachine).state.at("cloudAIKey_Groq"), "mine");
    EXPECT_EQ(log.text(), "");
}

// Separates two kinds of failure. Contents that cannot be decrypted log the message; a box that
// decrypts but does not hold an object of strings gives an empty state with nothing logged.
TEST_F(SecureStateStoreTest, DamagedOrForeignContentsGiveAnEmptyState) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        bool message;
    };
    // A box is 28 bytes longer than its text (30 for "{}"), so 20 and 27 bytes are both too short,
    // 27 by a single byte. In the non-string case the valid member "cloudAIKey_Groq" is dropped
    // too: the object is taken whole or not at all.
    const Case cases[] = {
        {"20-byte file", [&] { dir.write("data/.secure_state", std::string(20, '\x42')); }, true},
        {"27-byte file", [&] { dir.write("data/.secure_state", std::string(27, '\0')); }, true},
        {"empty file", [&] { dir.write("data/.secure_state", ""); }, true},
        {"flipped byte",
         [&] {
             writeBox(R"({"k":"v"})");
             std::string b = slurp(file());
             // The box is 9 + 28 = 37 bytes long, so index 15 lies inside it. Changing one bit is
             // enough for GCM's authentication to reject the whole box.
             b[15] ^= 4;
             dir.write("data/.secure_state", b);
         },
         true},
        {"JSON array", [&] { writeBox(R"(["cloudAIKey_Groq","x"])"); }, false},
        {"non-string member", [&] { writeBox(R"({"cloudAIKey_Groq":"x","n":1})"); }, false},
        {"not JSON", [&] { writeBox("cloudAIKey_Groq=x"); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts without the previous case's file; prepare() then writes its own.
        std::filesystem::remove_all(dir / "data");
        c.prepare();
        // Created after prepare(), so only what the constructor logs is counted.
        LogCapture log;
        SecureStateStore store(file(), kMachine);
        EXPECT_TRUE(store.state.empty()) << c.what;
        EXPECT_EQ(log.text(), c.message ? kDecryptMessage : "") << c.what;
    }
}

// The file holds every provider's key: a start that could not read it must not
// replace it with the one key typed next.
TEST_F(SecureStateStoreTest, AReadErrorLeavesEveryKeyOnDiskAndWithholdsSavesThisRun) {
    {
        SecureStateStore store(file(), kMachine);
        store.state["cloudAIKey_Groq"] = "gsk_one";
        store.state["cloudAIKey_OpenAI"] = "sk-two";
        store.save();
    }
    // The exact bytes are kept for the later comparison. Sealing the same keys again would
    // normally give different bytes through a new nonce, so equality shows that no write took
    // place.
    const std::string before = slurp(file());
    LogCapture log;
    // An optional lets the store be constructed while no descriptor is free and still be used
    // after the shortage ends.
    std::optional<SecureStateStore> store;
    {
        // Holds the shortage only for the load. By the time save() runs, files can be opened
        // again, so the refusal must come from the remembered load result and not from a second
        // failure.
        testing::NoFreeDescriptors noneLeft;
        store.emplace(file(), kMachine);
    }
    EXPECT_TRUE(store->state.empty());
    EXPECT_EQ(store->load(), SecureStateStore::Load::unreadable);
    // The system's text for EMFILE, which shows that the cause of the failed open is passed on
    // unchanged.
    EXPECT_EQ(store->loadReason(), "Too many open files");
    EXPECT_TRUE(store->savesWithheld());
    EXPECT_TRUE(log.contains("SecureStateStore: cannot read " + file().string() + ": Too many open files")) << log.text();

    store->state["cloudAIKey_Cerebras"] = "csk-three";
    store->save();
    EXPECT_TRUE(log.contains("SecureStateStore: not saving " + file().string())) << log.text();
    EXPECT_EQ(store->state.at("cloudAIKey_Cerebras"), "csk-three");  // usable until quit
    EXPECT_EQ(slurp(file()), before);
    // A withheld save does not move the file aside either: the keys stay at the path where the
    // next start looks.
    EXPECT_TRUE(keptCopies(file()).empty());

    // The next start has both keys back, and saves again.
    SecureStateStore next(file(), kMachine);
    EXPECT_EQ(next.load(), SecureStateStore::Load::fresh);
    // Two and not three: the Cerebras key lived only in the previous store's memory.
    EXPECT_EQ(next.state.size(), 2u);
    next.state["cloudAIKey_Cerebras"] = "csk-three";
    next.save();
    EXPECT_EQ(SecureStateStore(file(), kMachine).state.size(), 3u);
}

// Two more causes of the unreadable result: a path that exists but is not a file, and an
// identifier that exists but cannot be read. In both, save() must leave the disk as it is.
TEST_F(SecureStateStoreTest, AFolderAtThePathOrAnUnreadableMachineIdIsAReadError) {
    // Writing a file below ".secure_state" turns that name into a folder, so reading it fails with
    // EISDIR.
    dir.write("data/.secure_state/inside", "not ours");
    SecureStateStore folder(file(), kMachine);
    EXPECT_EQ(folder.load(), SecureStateStore::Load::unreadable);
    EXPECT_EQ(folder.loadReason(), "Is a directory");
    folder.state["k"] = "v";
    folder.save();
    EXPECT_EQ(slurp(file() / "inside"), "not ours");

    // Without the machine identifier the key is not this machine's: the file is not
    // taken for damage.
    std::filesystem::remove_all(file());
    {
        SecureStateStore store(file(), kMachine);
        store.state["cloudAIKey_Groq"] = "gsk_kept";
        store.save();
    }
    const std::string before = slurp(file());
    dir.write("machine-id/inside", "");
    // The fallback text alone does not tell the two situations apart, as an absent identifier file
    // yields it too. readError does: nonzero means that an identifier is there but could not be
    // read.
    const auto unreadableId = SecureStateStore::hardwareId(dir / "machine-id");
    EXPECT_EQ(unreadableId.id, "unknown-hardware");
    EXPECT_NE(unreadableId.readError, 0);
    EXPECT_EQ(SecureStateStore::hardwareId(dir / "no-machine-id").readError, 0);  // missing: no error
    LogCapture log;
    // Passes the whole HardwareId instead of a string, so the constructor also receives the read
    // error and can refuse to try a key that is known to be wrong.
    SecureStateStore store(file(), unreadableId);
    EXPECT_EQ(store.load(), SecureStateStore::Load::unreadable);
    EXPECT_FALSE(log.contains("failed to decrypt")) << log.text();
    EXPECT_TRUE(log.contains("SecureStateStore: cannot read the machine identifier")) << log.text();
    store.state["cloudAIKey_OpenAI"] = "sk-new";
    store.save();
    EXPECT_EQ(slurp(file()), before);
    EXPECT_TRUE(keptCopies(file()).empty());
}

// A key sealed under the stand-in identifier would not open at the next normal start
// (and that start would move the file aside): a run without the machine identifier
// saves no key, whether or not a key file exists, and says so.
TEST_F(SecureStateStoreTest, ARunWithoutTheMachineIdentifierSavesNoKey) {
    // One way for the identifier to be unreadable. prepare() builds it and returns the path to
    // read; noDescriptors asks for a descriptor shortage during that read.
    struct Unreadable {
        const char* what;
        std::function<std::filesystem::path()> prepare;  // the identifier file
        bool noDescriptors = false;
    };
    // A vector, because the permission case is appended only when it can fail. The dangling link
    // counts as a read error although its target does not exist, unlike a path with nothing at it.
    std::vector<Unreadable> ids = {
        {"a folder", [&] { return dir.write("ids/folder/inside", "").parent_path(); }},
        {"a dangling link",
         [&] {
             const auto link = dir / "ids" / "link";
             std::filesystem::create_directories(link.parent_path());
             std::filesystem::create_symlink(dir / "ids" / "gone", link);
             return link;
         }},
        {"no descriptor free", [&] { return dir.write("ids/readable", std::string(kMachine) + "\n"); }, true},
    };
    if (::geteuid() != 0)  // root reads it whatever its mode
        ids.push_back({"no read permission", [&] {
                           const auto f = dir.write("ids/private", std::string(kMachine) + "\n");
                           std::filesystem::permissions(f, std::filesystem::perms::none);
                           return f;
                       }});
    // Runs the identifier cases without and then with a key file, since the log wording and the
    // final check of the disk depend on it.
    for (const bool keyFileBefore : {false, true}) {
        for (const auto& id : ids) {
            SCOPED_TRACE(std::string(id.what) + (keyFileBefore ? ", with a key file" : ", no key file yet"));
            std::filesystem::remove_all(dir / "data");
            std::filesystem::remove_all(dir / "ids");
            if (keyFileBefore) {
                // Written under the real identifier, so the later normal start is able to open it.
                SecureStateStore normal(file(), kMachine);
                normal.state["cloudAIKey_Groq"] = "gsk_kept";
                normal.save();
            }
            const std::string before = keyFileBefore ? slurp(file()) : "";
            const std::filesystem::path idFile = id.prepare();
            std::optional<SecureStateStore::HardwareId> hardware;
            {
                // The shortage ends with this block. The store below is therefore opened with
                // descriptors available, and its result rests on the readError carried in
                // hardware.
                std::optional<testing::NoFreeDescriptors> noneLeft;
                if (id.noDescriptors) noneLeft.emplace();
                hardware = SecureStateStore::hardwareId(idFile);
            }
            EXPECT_EQ(hardware->id, "unknown-hardware");
            ASSERT_NE(hardware->readError, 0);

            LogCapture log;
            SecureStateStore store(file(), *hardware);
            EXPECT_TRUE(store.state.empty());
            EXPECT_EQ(store.load(), SecureStateStore::Load::unreadable);
            EXPECT_TRUE(store.savesWithheld());
            // The store still reports whether a key file exists even though it does not try to
            // open it.
            EXPECT_EQ(store.fileFound(), keyFileBefore);
            // rfind with position 0 can match only at the start, so this is a prefix test; the
            // system's error text that follows varies by case.
            EXPECT_EQ(store.loadReason().rfind("the machine identifier could not be read: ", 0), 0u)
                << store.loadReason();
            EXPECT_TRUE(log.contains("SecureStateStore: cannot read the machine identifier " + idFile.string() + ": "))
                << log.text();
            EXPECT_TRUE(log.contains(keyFileBefore ? file().string() + " is not opened" : "no API key is saved"))
                << log.text();
            EXPECT_FALSE(log.contains("failed to decrypt")) << log.text();

            store.state["cloudAIKey_OpenAI"] = "sk-typed";
            store.save();
            EXPECT_TRUE(log.contains("SecureStateStore: not saving " + file().string() +
                                     ": the machine identifier could not be read at start"))
                << log.text();
            EXPECT_EQ(store.state.at("cloudAIKey_OpenAI"), "sk-typed");  // usable until quit
            if (keyFileBefore) {
                EXPECT_EQ(slurp(file()), before);
            } else {
                EXPECT_FALSE(std::filesystem::exists(file()));
            }

            // The next normal start opens what is on disk, moves nothing aside and saves again.
            log.clear();
            SecureStateStore next(file(), kMachine);
            EXPECT_EQ(next.load(), SecureStateStore::Load::fresh);
            EXPECT_EQ(log.text(), "");
            using Keys = std::map<std::string, std::string>;
            // The typed "sk-typed" must not appear in either variant, and a key file from before
            // must still yield its one key.
            const Keys expected = keyFileBefore ? Keys{{"cloudAIKey_Groq", "gsk_kept"}} : Keys{};
            EXPECT_EQ(next.state, expected);
            next.state["cloudAIKey_OpenAI"] = "sk-again";
            next.save();
            EXPECT_EQ(SecureStateStore(file(), kMachine).state.at("cloudAIKey_OpenAI"), "sk-again");
            EXPECT_TRUE(keptCopies(file()).empty());
        }
    }
}

// A file that was read but does not open stays in place until a key is saved; that
// save moves it aside first, so its keys can still be had (the old identifier back,
// a copy opened elsewhere).
TEST_F(SecureStateStoreTest, AFileThatDoesNotOpenIsKeptAsideByTheFirstSave) {
    // Here the file can be read but not used, unlike the unreadable cases above. That difference
    // is why saving is allowed, on condition that the old bytes are kept.
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // The array case decrypts correctly, so "unopenable" covers wrong JSON as well as failed
    // decryption.
    const Case cases[] = {
        {"another machine's",
         [&] {
             SecureStateStore other(file(), "another-machine");
             other.state["cloudAIKey_OpenAI"] = "sk-other";
             other.save();
         }},
        {"cut short", [&] { dir.write("data/.secure_state", std::string(20, '\x42')); }},
        {"a JSON array inside", [&] { writeBox(R"(["cloudAIKey_Groq","x"])"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir / "data");
        c.prepare();
        // Taken before the store exists, to compare first with the untouched file and later with
        // the copy.
        const std::string original = slurp(file());
        SecureStateStore store(file(), kMachine);
        EXPECT_EQ(store.load(), SecureStateStore::Load::unopenable);
        EXPECT_FALSE(store.savesWithheld());
        EXPECT_EQ(slurp(file()), original);  // nothing moved by the start
        EXPECT_TRUE(keptCopies(file()).empty());

        LogCapture log;
        store.state["cloudAIKey_Groq"] = "mine";
        store.save();
        // The suffix is added to the full file name, giving ".secure_state.corrupt" in the same
        // folder.
        const std::filesystem::path copy = file().string() + ".corrupt";
        EXPECT_TRUE(log.contains("SecureStateStore: kept the damaged " + file().string() + " as " + copy.string()))
            << log.text();
        ASSERT_EQ(store.keptAside(), copy);
        EXPECT_EQ(slurp(copy), original);
        EXPECT_EQ(SecureStateStore(file(), kMachine).state.at("cloudAIKey_Groq"), "mine");
        // Later saves replace the new file only.
        store.state["cloudAIKey_OpenAI"] = "sk-mine";
        // The file at the path is now the store's own good one. Moving it aside again would add a
        // second copy or overwrite the one holding the old keys, so the count and the copy's bytes
        // are both checked.
        store.save();
        EXPECT_EQ(keptCopies(file()).size(), 1u);
        EXPECT_EQ(slurp(copy), original);
    }
}

// The order matters: the store is built while nothing exists, so saving is not withheld. Only then
// does a regular file take the name "data", which makes it impossible to create the folder.
TEST_F(SecureStateStoreTest, AFailedSaveIsLoggedAndKeepsTheState) {
    SecureStateStore store(file(), kMachine);
    dir.write("data", "a file where the data folder should be");
    store.state["cloudAIKey_Groq"] = "kept";
    LogCapture log;
    store.save();
    EXPECT_EQ(log.count("SecureStateStore: failed to save: "), 1u) << log.text();
    EXPECT_EQ(store.state.at("cloudAIKey_Groq"), "kept");
}

// Covers the constructor without arguments, which takes its location from the process-wide paths,
// so those are redirected into the temporary folder for the test.
TEST_F(SecureStateStoreTest, DefaultStoreLivesInTheDataDirectory) {
    const PathSet saved = paths();
    PathSet p = saved;
    p.appSupportDirectory = dir / "share" / "Vocalet";
    overridePathsForTesting(p);
    {
        SecureStateStore store;
        EXPECT_EQ(store.fileURL, dir / "share" / "Vocalet" / ".secure_state");
        store.state["a"] = "b";
        store.save();
        EXPECT_EQ(SecureStateStore().state.at("a"), "b");
    }
    // Puts the shared paths back for tests run later in the same process. The checks above are
    // EXPECT, which carry on after a failure, so a failed one does not skip this line.
    overridePathsForTesting(saved);
    EXPECT_EQ(fileMode(dir / "share" / "Vocalet"), 0700u);
    EXPECT_EQ(fileMode(dir / "share" / "Vocalet" / ".secure_state"), 0600u);
}

// Trailing blanks and the carriage return are trimmed, and a line with nothing left counts as no
// identifier. The 32 bytes are the key size of AES-256.
TEST(SecureStateHardwareId, FirstLineOfTheMachineIdElseUnknown) {
    TempDir dir;
    EXPECT_EQ(SecureStateStore::readHardwareId(dir.write("id", "0123abcd\nsecond\n")), "0123abcd");
    EXPECT_EQ(SecureStateStore::readHardwareId(dir.write("crlf", "0123abcd \r\n")), "0123abcd");
    EXPECT_EQ(SecureStateStore::readHardwareId(dir.write("empty", "")), "unknown-hardware");
    EXPECT_EQ(SecureStateStore::readHardwareId(dir.write("blank", "\n")), "unknown-hardware");
    EXPECT_EQ(SecureStateStore::readHardwareId(dir / "missing"), "unknown-hardware");
    EXPECT_NE(SecureStateStore::deriveKey("a"), SecureStateStore::deriveKey("b"));
    EXPECT_EQ(SecureStateStore::deriveKey("a").size(), 32u);
}

}  // namespace
}  // namespace vocalet
