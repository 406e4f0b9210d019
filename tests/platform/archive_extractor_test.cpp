/*
 * Unpacks ZIP archives built in memory into a fresh temporary folder, then checks what lands in
 * the destination and what the extractor refuses. Each test owns an Unpacking, which holds the
 * archive and an empty destination side by side and can list both the destination and whatever
 * appears next to it. Refusals are checked by the kind of ArchiveError, mostly with a piece of its
 * message and a look at what was written. makeZip builds archives from ordinary entries, while
 * makeRawZip lets a test declare a size or mode that the stored data does not bear out.
 */
#include "platform/archive_extractor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::RawZipEntry;
using testing::TempDir;
using testing::ZipEntry;

// The fields are the total of unpacked bytes and the number of entries. 1 << 20 is 1048576 bytes,
// well above the 200000-byte file below, so tests using this default do not fail on size by
// accident.
constexpr ArchiveLimits kRoomy{1 << 20, 100};

// root has to stay the first member: members are initialised in the order they are declared, and
// both paths are built from it. The destination is a subfolder, so an entry that climbs one level
// lands in root, where strays() finds it.
struct Unpacking {
    TempDir root;
    fs::path destination = root / "dest";
    fs::path archive = root / "archive.zip";
    // The destination must exist even when extraction throws at once, because unpacked() iterates
    // over it and the iterator throws on a missing folder.
    Unpacking() { fs::create_directories(destination); }
    void extract(const std::vector<ZipEntry>& entries, ArchiveLimits limits = kRoomy) {
        extractBytes(testing::makeZip(entries), limits);
    }
    // Errors from the extractor pass straight to the caller, so a test can inspect them and then
    // still list the folders.
    void extractBytes(const std::string& bytes, ArchiveLimits limits = kRoomy) {
        root.write("archive.zip", bytes);
        ArchiveExtractor(limits).extractZip(archive, destination);
    }
    // Everything unpacked, as paths relative to the destination.
    std::vector<std::string> unpacked() const {
        // Folders count as well as files: "sub/deeper/weights.bin" gives three paths, "sub",
        // "sub/deeper" and the file itself.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(destination))
            out.push_back(fs::relative(e.path(), destination).string());
        // Directory iteration has no defined order, so sorting keeps the result the same from run
        // to run.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Everything in the root apart from the destination and the archive.
    std::vector<std::string> strays() const {
        // Only the direct children of root are listed, which is where "../evil.txt" would end up
        // when resolved from the destination.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root.path()))
            if (e.path() != destination && e.path() != archive) out.push_back(e.path().filename().string());
        return out;
    }
};

TEST(ArchiveExtractorTest, UnpacksFilesAndFolders) {
    Unpacking u;
    // "sub/deeper" and "dot" have no folder entry of their own, so the extractor has to create
    // missing parents. The leading "./" must vanish from the path rather than be refused.
    u.extract({
        ZipEntry::file("config.json", R"({"a":1})"),
        ZipEntry::directory("sub/"),
        ZipEntry::file("sub/deeper/weights.bin", std::string(200000, 'w')),
        ZipEntry::directory("empty/"),
        ZipEntry::file("./dot/file.txt", "dot"),
    });
    const fs::path& d = u.destination;
    EXPECT_EQ(testing::slurp(d / "config.json"), R"({"a":1})");
    EXPECT_EQ(testing::slurp(d / "sub/deeper/weights.bin"), std::string(200000, 'w'));
    EXPECT_TRUE(fs::is_directory(d / "empty"));
    EXPECT_EQ(testing::slurp(d / "dot/file.txt"), "dot");
    EXPECT_TRUE(u.strays().empty());
}

TEST(ArchiveExtractorTest, ModesComeFromTheExtractorNotTheArchive) {
    Unpacking u;
    // Each raw entry is name, data, declared size and Unix mode. The folder has no permission bits
    // at all, so applying its mode straight away could stop an ordinary user from writing run.sh
    // into it; run.sh asks for the setuid bit and full access for everyone.
    u.extractBytes(testing::makeRawZip({
        {"locked/", "", 0, 040000},
        {"locked/run.sh", "#!/bin/sh\n", 10, 0104777},
        {"hidden.txt", "h", 1, 0100000},
    }));
    EXPECT_EQ(testing::fileMode(u.destination / "locked"), 0755u);
    EXPECT_EQ(testing::fileMode(u.destination / "locked/run.sh"), 0644u);
    EXPECT_EQ(testing::fileMode(u.destination / "hidden.txt"), 0644u);
}

TEST(ArchiveExtractorTest, AFileThatIsNotAZipArchiveIsUnreadable) {
    Unpacking u;
    u.root.write("archive.zip", "this is not a zip archive at all, only some text");
    try {
        ArchiveExtractor(kRoomy).extractZip(u.archive, u.destination);
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::unreadable);
    }
    // A missing archive raises the same exception type, so a caller needs only one handler for
    // both; the kind is left unchecked here.
    EXPECT_THROW(ArchiveExtractor(kRoomy).extractZip(u.root / "missing.zip", u.destination), ArchiveError);
}

TEST(ArchiveExtractorTest, RefusesEveryEntryThatWouldLandOutside) {
    // entry is the name the message has to quote, which is the first offender in archive order:
    // the deeper chain holds three links and must be refused for "x/y/p".
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        const char* entry;
        const char* reason;
    };
    // Names are judged by their components, not by where they resolve: "a/../b.txt" would end
    // inside the destination and is refused all the same. Some cases put a harmless file or folder
    // before the bad entry, so an extractor that wrote as it went would leave that behind and fail
    // the emptiness check.
    const std::vector<Case> cases = {
        {"parent component", {ZipEntry::file("../evil.txt", "x")}, "../evil.txt", "leads outside"},
        {"parent deeper down", {ZipEntry::file("a/../../evil.txt", "x")}, "a/../../evil.txt", "leads outside"},
        {"parent inside is refused too", {ZipEntry::file("a/../b.txt", "x")}, "a/../b.txt", "leads outside"},
        {"absolute path", {ZipEntry::file("/tmp/vocalet-evil.txt", "x")}, "/tmp/vocalet-evil.txt", "leads outside"},
        {"link climbing out", {ZipEntry::symlink("out", "../evil")}, "out", "is a link"},
        {"link climbing out from below", {ZipEntry::symlink("a/b/out", "../../../evil")}, "a/b/out", "is a link"},
        {"absolute link", {ZipEntry::symlink("etc", "/etc")}, "etc", "is a link"},
        {"link to a device", {ZipEntry::file("model.safetensors", "w"), ZipEntry::symlink("config.json", "/dev/zero")},
         "config.json", "is a link"},
        // Each link of a chain looks harmless on its own: "a" is the destination,
        // and "a/.." its parent.
        {"chain out through a link to the destination",
         {ZipEntry::symlink("a", "."), ZipEntry::symlink("b", "a/..")}, "a", "is a link"},
        {"deeper chain",
         {ZipEntry::directory("x/y/"), ZipEntry::symlink("x/y/p", "../.."), ZipEntry::symlink("x/q", "y/p/.."),
          ZipEntry::symlink("model.safetensors", "x/q/etc/passwd")},
         "x/y/p", "is a link"},
        {"link inside is refused too", {ZipEntry::file("config.json", "{}"), ZipEntry::symlink("up", "config.json")},
         "up", "is a link"},
        {"file written through an inside link",
         {ZipEntry::directory("real/"), ZipEntry::symlink("alias", "real"), ZipEntry::file("alias/f.txt", "x")},
         "alias", "is a link"},
        {"file replacing a link",
         {ZipEntry::file("target.txt", "t"), ZipEntry::symlink("l", "target.txt"), ZipEntry::file("l", "x")},
         "l", "is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's leftovers from failing the next.
        Unpacking u;
        try {
            u.extract(c.entries);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::unsafeEntry);
            std::string message = e.what();
            // The quotes are part of the search because names such as "a" or "l" would otherwise
            // match a letter anywhere in the message.
            EXPECT_NE(message.find(std::string("\"") + c.entry + "\""), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
        // Every entry is judged before anything is written.
        EXPECT_TRUE(u.unpacked().empty());
        EXPECT_TRUE(u.strays().empty());
        // The absolute path lies outside the temporary folder, where strays() cannot see it.
        EXPECT_FALSE(fs::exists("/tmp/vocalet-evil.txt"));
    }
}

TEST(ArchiveExtractorTest, OnlyFilesAndFoldersAreUnpacked) {
    struct Case {
        const char* what;
        uint32_t mode;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"character device", S_IFCHR | 0644, "neither a file nor a folder"},
        {"block device", S_IFBLK | 0644, "neither a file nor a folder"},
        {"socket", S_IFSOCK | 0644, "neither a file nor a folder"},
        {"link by its mode", S_IFLNK | 0777, "is a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacking u;
        try {
            // The declared size 9 is the true length of "/dev/zero", so nothing but the mode can
            // cause the refusal. The valid first entry must not be written either.
            u.extractBytes(testing::makeRawZip({{"model.safetensors", "w", 1}, {"config.json", "/dev/zero", 9, c.mode}}));
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::unsafeEntry);
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(u.unpacked().empty());
    }
    // libarchive reads a pipe in a ZIP archive as a plain file: it is unpacked as one,
    // holding its bytes, so that nothing can block on opening it.
    Unpacking u;
    u.extractBytes(testing::makeRawZip({{"config.json", "{}", 2, S_IFIFO | 0644}}));
    // symlink_status looks at the entry itself without following or opening it, so a link or a
    // pipe left here would show up as such.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(u.destination / "config.json")));
    EXPECT_EQ(testing::slurp(u.destination / "config.json"), "{}");
}

TEST(ArchiveExtractorTest, ArchivesAboveTheLimitsAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::string archive;
        ArchiveLimits limits;
        const char* reason;
    };
    std::vector<ZipEntry> many;
    // Eleven entries are one more than the limit of 10; the last is dropped further down to meet
    // it exactly.
    for (int i = 0; i < 11; ++i) many.push_back(ZipEntry::file("f" + std::to_string(i), "x"));
    // Declared sizes are added up: 600000 + 600000 exceeds 1000000 though each file fits alone and
    // holds one byte. In the second case 5 x 4294967280 is 21474836400, above 16 << 30 =
    // 17179869184; a 32-bit sum would wrap to 4294967216 and slip under the limit.
    const std::vector<Case> cases = {
        {"declared sizes above the total",
         testing::makeRawZip({{"a.bin", "a", 600000}, {"b.bin", "b", 600000}}), {1000000, 10},
         "would unpack to more than 1000000 bytes"},
        {"declared sizes far beyond what 32 bits of a single total could hold",
         testing::makeRawZip({{"a", "a", 0xFFFFFFF0u}, {"b", "b", 0xFFFFFFF0u}, {"c", "c", 0xFFFFFFF0u},
                              {"d", "d", 0xFFFFFFF0u}, {"e", "e", 0xFFFFFFF0u}}),
         {16ull << 30, 1000}, "would unpack to more than 17179869184 bytes"},
        {"deflated contents above the total", testing::makeZip({ZipEntry::file("zeros", std::string(2000000, '\0'))}),
         {1000000, 10}, "would unpack to more than 1000000 bytes"},
        {"too many entries", testing::makeZip(many), {1000000, 10}, "holds more than 10 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Unpacking u;
        try {
            u.extractBytes(c.archive, c.limits);
            ADD_FAILURE() << "no error";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.kind(), ArchiveError::Kind::tooLarge);
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(u.unpacked().empty());
        EXPECT_TRUE(u.strays().empty());
    }
    // Exactly at the limits is fine.
    Unpacking u;
    many.pop_back();
    // Ten files of one byte reach both limits at once, so a limit is the largest value allowed,
    // not the first one refused.
    u.extract(many, {10, 10});
    EXPECT_EQ(u.unpacked().size(), 10u);
}

TEST(ArchiveExtractorTest, AFileHoldingMoreThanItsHeaderSaysIsCutShort) {
    // The header says 10 bytes; the stored data is a megabyte.
    Unpacking u;
    try {
        // The declared total is only 2 + 10 = 12 bytes, so the check made before writing passes
        // and the excess comes to light while unpacking. That is why this test does not expect an
        // empty destination.
        u.extractBytes(testing::makeRawZip({{"config.json", "{}", 2}, {"model.safetensors", std::string(1 << 20, 'w'), 10}}),
                       {1 << 20, 10});
        ADD_FAILURE() << "no error";
    } catch (const ArchiveError& e) {
        EXPECT_EQ(e.kind(), ArchiveError::Kind::tooLarge);
        EXPECT_NE(std::string(e.what()).find("\"model.safetensors\" holds more than its header says"), std::string::npos)
            << e.what();
    }
    std::error_code ec;
    // With an error_code, file_size returns the largest uintmax_t for a missing file instead of
    // throwing, so this passes only when the file exists and holds at most 10 bytes.
    EXPECT_LE(fs::file_size(u.destination / "model.safetensors", ec), 10u);
}

}  // namespace
}  // namespace vocalet
