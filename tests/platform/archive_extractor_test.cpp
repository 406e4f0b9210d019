#include "platform/archive_extractor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipEntry;

struct Unpacking {
    TempDir root;
    fs::path destination = root / "dest";
    fs::path archive = root / "archive.zip";
    Unpacking() { fs::create_directories(destination); }
    void extract(const std::vector<ZipEntry>& entries) {
        root.write("archive.zip", testing::makeZip(entries));
        ArchiveExtractor().extractZip(archive, destination);
    }
    // Everything in the root apart from the destination and the archive.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root.path()))
            if (e.path() != destination && e.path() != archive) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST(ArchiveExtractorTest, UnpacksFilesFoldersAndLinksThatStayInside) {
    Unpacking u;
    u.extract({
        ZipEntry::file("config.json", R"({"a":1})"),
        ZipEntry::directory("sub/"),
        ZipEntry::file("sub/deeper/weights.bin", std::string(200000, 'w')),
        ZipEntry::directory("empty/"),
        ZipEntry::symlink("sub/alias", "deeper/weights.bin"),
        ZipEntry::symlink("up", "sub/../config.json"),
        ZipEntry::file("./dot/file.txt", "dot"),
    });
    const fs::path& d = u.destination;
    EXPECT_EQ(testing::slurp(d / "config.json"), R"({"a":1})");
    EXPECT_EQ(testing::slurp(d / "sub/deeper/weights.bin"), std::string(200000, 'w'));
    EXPECT_TRUE(fs::is_directory(d / "empty"));
    EXPECT_TRUE(fs::is_symlink(d / "sub/alias"));
    EXPECT_EQ(testing::slurp(d / "sub/alias"), std::string(200000, 'w'));
    EXPECT_EQ(testing::slurp(d / "up"), R"({"a":1})");
    EXPECT_EQ(testing::slurp(d / "dot/file.txt"), "dot");
    EXPECT_TRUE(u.strays().empty());
}

TEST(ArchiveExtractorTest, AFileThatIsNotAZipArchiveIsUnreadable) {
    Unpacking u;
    u.root.write("archive.zip", "this is not a zip archive at all, only some text");
    try {
        ArchiveExtractor().extractZip(u.archive, u.destination);
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::unreadable);
    }
    EXPECT_THROW(ArchiveExtractor().extractZip(u.root / "missing.zip", u.destination), ArchiveError);
}

TEST(ArchiveExtractorTest, RefusesEveryEntryThatWouldLandOutside) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        const char* entry;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"parent component", {ZipEntry::file("../evil.txt", "x")}, "../evil.txt", "leads outside"},
        {"parent deeper down", {ZipEntry::file("a/../../evil.txt", "x")}, "a/../../evil.txt", "leads outside"},
        {"parent inside is refused too", {ZipEntry::file("a/../b.txt", "x")}, "a/../b.txt", "leads outside"},
        {"absolute path", {ZipEntry::file("/tmp/vocalet-evil.txt", "x")}, "/tmp/vocalet-evil.txt", "leads outside"},
        {"link climbing out", {ZipEntry::symlink("out", "../evil")}, "out", "link that leads outside"},
        {"link climbing out from below", {ZipEntry::symlink("a/b/out", "../../../evil")}, "a/b/out", "link that leads outside"},
        {"absolute link", {ZipEntry::symlink("etc", "/etc")}, "etc", "link that leads outside"},
        {"file written through an inside link",
         {ZipEntry::directory("real/"), ZipEntry::symlink("alias", "real"), ZipEntry::file("alias/f.txt", "x")},
         "alias/f.txt", "written through a link"},
        {"file replacing a link",
         {ZipEntry::file("target.txt", "t"), ZipEntry::symlink("l", "target.txt"), ZipEntry::file("l", "x")},
         "l", "written through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacking u;
        try {
            u.extract(c.entries);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::unsafeEntry);
            std::string message = e.what();
            EXPECT_NE(message.find(std::string("\"") + c.entry + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
        EXPECT_TRUE(u.strays().empty());
        EXPECT_FALSE(fs::exists("/tmp/vocalet-evil.txt"));
        if (fs::exists(u.destination / "real")) {
            EXPECT_FALSE(fs::exists(u.destination / "real/f.txt"));
        }
        if (fs::exists(u.destination / "target.txt")) {
            EXPECT_EQ(testing::slurp(u.destination / "target.txt"), "t");
        }
    }
}

}  // namespace
}  // namespace vocalet
