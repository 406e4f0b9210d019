#include "base/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

using testing::TempDir;
using testing::fileMode;
using testing::slurp;

size_t entriesIn(const std::filesystem::path& dir) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileAtomically, WritesReplacesAndSetsTheModeWhateverTheUmask) {
    TempDir dir;
    const auto file = dir / "state.json";
    const mode_t old = ::umask(0077);
    writeFileAtomically(file, std::string("first\0bytes", 11), 0644);
    ::umask(old);
    EXPECT_EQ(slurp(file), std::string("first\0bytes", 11));
    EXPECT_EQ(fileMode(file), 0644u);

    writeFileAtomically(file, "second", 0600);
    EXPECT_EQ(slurp(file), "second");
    EXPECT_EQ(fileMode(file), 0600u);
    writeFileAtomically(file, "");
    EXPECT_EQ(slurp(file), "");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomically, FailureThrowsAndLeavesNoTraces) {
    TempDir dir;
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "f", "x"), Error);
    EXPECT_EQ(entriesIn(dir.path()), 0u);

    // A folder in the way cannot be replaced; it stays as it was, and no temporary file remains.
    std::filesystem::create_directories(dir / "taken" / "inside");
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
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    EXPECT_EQ(readFile(dir.write("big.bin", big)), big);
    EXPECT_EQ(readFile(dir.write("empty", "")), "");
    EXPECT_FALSE(readFile(dir / "missing"));
    EXPECT_FALSE(readFile(dir.path()));
}

TEST(EnsureDirectory, CreatesMissingParentsWithTheMode) {
    TempDir dir;
    EXPECT_TRUE(ensureDirectory(dir / "a" / "b" / "c", 0700));
    EXPECT_EQ(fileMode(dir / "a"), 0700u);
    EXPECT_EQ(fileMode(dir / "a" / "b" / "c"), 0700u);
    EXPECT_TRUE(ensureDirectory(dir / "a" / "b", 0755));  // already there: unchanged
    EXPECT_EQ(fileMode(dir / "a" / "b"), 0700u);
    dir.write("file", "x");
    EXPECT_FALSE(ensureDirectory(dir / "file"));
    EXPECT_FALSE(ensureDirectory(dir / "file" / "sub"));
}

}  // namespace
}  // namespace vocalet
