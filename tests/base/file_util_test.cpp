/*
 * Checks the file helpers against a real temporary folder: atomic writes, whole-file reads and the
 * making of folders. The write tests count the folder's entries after each outcome, since a
 * leftover temporary file would show up there. The read tests cover both the plain reader, which
 * gives bytes or nothing, and the detailed one, which also carries the error number and whether
 * the path was empty. File modes are read back from the disk.
 */
#include "base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::fileMode;
using testing::slurp;

// Counts direct entries only, so a folder with contents counts as one.
size_t entriesIn(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomically, WritesReplacesAndSetsTheModeWhateverTheUmask) {
    TempDir dir;
    const auto file = dir / "state.json";
    // This mask would cut a requested 0644 down to 0600 if the mode were only passed when creating
    // the file.
    const mode_t old = ::umask(0077);
    // The explicit length of 11 keeps the zero byte and what follows it; a plain literal would end
    // after "first".
    writeFileAtomically(file, std::string("first\0bytes", 11), 0644);
    ::umask(old);
    EXPECT_EQ(slurp(file), std::string("first\0bytes", 11));
    EXPECT_EQ(fileMode(file), 0644u);

    writeFileAtomically(file, "second", 0600);
    EXPECT_EQ(slurp(file), "second");
    EXPECT_EQ(fileMode(file), 0600u);
    // Empty contents are a valid write: they replace the old bytes and leave a file of length
    // zero.
    writeFileAtomically(file, "");
    EXPECT_EQ(slurp(file), "");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomically, FailureThrowsAndLeavesNoTraces) {
    TempDir dir;
    // The parent folder is not made on the way; the write throws and the temporary folder stays
    // empty.
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "f", "x"), Error);
    EXPECT_EQ(entriesIn(dir.path()), 0u);

    // A folder in the way cannot be replaced; it stays as it was, and no temporary file remains.
    std::filesystem::create_directories(dir / "taken" / "inside");
    // Caught by hand rather than with EXPECT_THROW because the message is checked too: it must
    // name the target path.
    try {
        writeFileAtomically(dir / "taken", "x");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "taken").string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(ReadFile, WholeBinaryFilesAndNothingForMissingFilesOrFolders) {
    TempDir dir;
    std::string big(200000, '\0');
    // As 31 is odd, the pattern runs through all 256 byte values, zero included, before it
    // repeats.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    EXPECT_EQ(readFile(dir.write("big.bin", big)), big);
    EXPECT_EQ(readFile(dir.write("empty", "")), "");
    EXPECT_FALSE(readFile(dir / "missing"));
    EXPECT_FALSE(readFile(dir.path()));
}

// A store must tell a first start (nothing at the path) from a file it could not
// read, whose bytes may be fine.
TEST(ReadWholeFile, TellsAMissingFileFromAReadError) {
    TempDir dir;
    dir.write("index.json", "[1]");
    dir.write("Config", "a file where a folder should be");
    std::filesystem::create_directory(dir / "folder.json");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling.json");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::optional<std::string> bytes;
        int error;
        bool missing;
    };
    // Only a path with nothing at it counts as missing. The dangling link gives the same ENOENT as
    // the absent file, yet something is there, so it is a read error; ENOTDIR is one as well.
    const Case cases[] = {
        {"a file", dir / "index.json", "[1]", 0, false},
        {"nothing there", dir / "missing.json", std::nullopt, ENOENT, true},
        {"a folder", dir / "folder.json", std::nullopt, EISDIR, false},
        {"a link to nothing", dir / "dangling.json", std::nullopt, ENOENT, false},
        {"under a file", dir / "Config" / "words.json", std::nullopt, ENOTDIR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileRead read = readWholeFile(c.path);
        EXPECT_EQ(read.bytes, c.bytes);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.missing, c.missing);
        // The three outcomes exclude each other: bytes, missing, or a read error.
        EXPECT_EQ(read.readError(), !c.bytes && !c.missing);
        EXPECT_EQ(readFile(c.path), c.bytes);
    }
    // Declared outside the block so that the result outlives the descriptor shortage, and the
    // checks run once descriptors are available again.
    FileRead read;
    {
        testing::NoFreeDescriptors noneLeft;
        read = readWholeFile(dir / "index.json");
    }
    EXPECT_FALSE(read.bytes);
    EXPECT_EQ(read.error, EMFILE);
    EXPECT_TRUE(read.readError());
}

TEST(EnsureDirectory, CreatesMissingParentsWithTheMode) {
    TempDir dir;
    EXPECT_TRUE(ensureDirectory(dir / "a" / "b" / "c", 0700));
    EXPECT_EQ(fileMode(dir / "a"), 0700u);
    EXPECT_EQ(fileMode(dir / "a" / "b" / "c"), 0700u);
    // The 0755 asked for here is not applied to a folder that exists, so its 0700 stays.
    EXPECT_TRUE(ensureDirectory(dir / "a" / "b", 0755));  // already there: unchanged
    EXPECT_EQ(fileMode(dir / "a" / "b"), 0700u);
    dir.write("file", "x");
    // A plain file at the path, or on the way to it, is a failure and not an existing folder.
    EXPECT_FALSE(ensureDirectory(dir / "file"));
    EXPECT_FALSE(ensureDirectory(dir / "file" / "sub"));
}

}  // namespace
}  // namespace vocalet
