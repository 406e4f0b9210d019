// Damaged files kept aside: every copy survives the next damage and every later one
// (the oldest may be the only one holding the user's data), and the log says where
// each went and, past a handful, how many there are.
#include "base/damaged_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "support/temp_dir.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

// Reduces paths to their file names and keeps their order, so a comparison also checks the order
// in which the copies are listed.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// Damages the same file eight times. The first copy gets the bare suffix, and later ones a number
// counting from 1, so damage 3 becomes index.json.corrupt.3.
TEST(DamagedFile, EachDamageGetsANewNameAndEveryCopyStays) {
    TempDir dir;
    const fs::path file = dir / "index.json";
    std::vector<std::string> expected;
    for (int damage = 0; damage < 8; ++damage) {
        SCOPED_TRACE(damage);
        const std::string bytes = "damage " + std::to_string(damage);
        dir.write("index.json", bytes);
        // A fresh capture for each round, so the checks below see only the lines of this damage.
        LogCapture log;
        auto copy = keepDamagedFileAside(file, "Store");
        ASSERT_TRUE(copy);
        const std::string name = damage == 0 ? "index.json.corrupt" : "index.json.corrupt." + std::to_string(damage);
        EXPECT_EQ(copy->filename(), name);
        EXPECT_EQ(slurp(*copy), bytes);
        // The damaged file is moved, not copied: its old name is free again for a new file.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(log.contains("Store: kept the damaged " + file.string() + " as " + copy->string() + "\n"))
            << log.text();
        expected.push_back(name);
        const std::string many = "Store: " + std::to_string(expected.size()) + " damaged copies of " + file.string() +
                                 " are kept beside it; none is removed\n";
        // Checked in both directions: the line with the total must be there once the copies exceed
        // kManyKeptCopies, and must be absent up to that number.
        EXPECT_EQ(log.contains(many), expected.size() > kManyKeptCopies) << log.text();
        EXPECT_FALSE(log.contains("dropped")) << log.text();
        // The list runs from the oldest copy to the newest, with the unnumbered one first.
        EXPECT_EQ(names(keptCopies(file)), expected);
    }
    // Every copy still holds the bytes of its own damage, the first one included.
    for (int damage = 0; damage < 8; ++damage)
        EXPECT_EQ(slurp(dir / expected[damage]), "damage " + std::to_string(damage));
}

TEST(DamagedFile, CopiesLeftByTheUserOrOtherFilesAreNeverReplaced) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> present;  // name, bytes
        std::string expectedCopy;
    };
    // The new number follows the highest one present, so with only .2 there the copy becomes .3
    // and the gaps below stay open. A suffix that is not a plain number, a number with a leading
    // zero, or another file's copy does not count, which leaves the bare name free in the last
    // case.
    const Case cases[] = {
        {"a later number without the first", {{"a.json.corrupt.2", "two"}}, "a.json.corrupt.3"},
        {"only the first", {{"a.json.corrupt", "zero"}}, "a.json.corrupt.1"},
        {"names that only look alike",
         {{"a.json.corrupt.x", "x"}, {"a.json.corrupt.01", "01"}, {"a.json.corrupted", "ed"}, {"b.json.corrupt", "b"}},
         "a.json.corrupt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, bytes] : c.present) dir.write(name, bytes);
        dir.write("a.json", "new damage");
        auto copy = keepDamagedFileAside(dir / "a.json", "Store");
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->filename(), c.expectedCopy);
        EXPECT_EQ(slurp(*copy), "new damage");
        // Files that were there before must keep their bytes, whether or not they count as copies.
        for (const auto& [name, bytes] : c.present) EXPECT_EQ(slurp(dir / name), bytes) << name;
    }
}

TEST(DamagedFile, AFolderMovesWholeAndAMissingFileIsNoCopy) {
    TempDir dir;
    dir.write("a.json/inside", "kept");
    // A folder standing where the file should be is moved under the new name with its contents.
    auto copy = keepDamagedFileAside(dir / "a.json", "Store");
    ASSERT_TRUE(copy);
    EXPECT_EQ(slurp(*copy / "inside"), "kept");

    LogCapture log;
    // The path is empty since the move above, so this is the ordinary case of no file: no copy and
    // not a word in the log.
    EXPECT_FALSE(keepDamagedFileAside(dir / "a.json", "Store"));
    EXPECT_EQ(log.text(), "");
}

TEST(DamagedFile, AFolderThatCannotBeWrittenKeepsTheFileWhereItIsAndSaysWhy) {
    // Permission bits do not hold root back, so the move would succeed and the test would fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    const auto file = dir.write("ro/a.json", "damaged");
    // Without write permission on the folder its entries cannot be renamed, though the file can
    // still be reached and read for the last check.
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    LogCapture log;
    EXPECT_FALSE(keepDamagedFileAside(file, "Store"));
    EXPECT_TRUE(log.contains("Store: cannot keep the damaged " + file.string() + " aside: ")) << log.text();
    EXPECT_EQ(slurp(file), "damaged");
}

}  // namespace
}  // namespace vocalet
