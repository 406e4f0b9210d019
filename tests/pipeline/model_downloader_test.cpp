/*
 * Downloads model archives from a local HTTP server and checks what reaches the disk and the
 * progress stream. A test serves an archive, builds a model entry holding its checksum and
 * address, and reads the stream to its end; the last value says whether the model was completed or
 * failed. The steps tested are the check of name and address, the transfer, the checksum, the
 * check of the archive's contents and the unpacking. Whichever step fails, the tests expect no
 * files left in the models folder. Each fixture has its own temporary folder and server, so cases
 * do not affect one another.
 */
#include "pipeline/model_downloader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/model_test_support.h"
#include "platform/archive_extractor.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::TempDir;
using testing::ZipEntry;
using State = ModelDownloader::DownloadProgress::State;
using Progress = ModelDownloader::DownloadProgress;

const std::string kWeights(400000, 'w');

std::string modelArchive() {
    return testing::makeZip({ZipEntry::file("model.safetensors", kWeights), ZipEntry::file("config.json", "{}")});
}

// next() gives an empty value once the stream has ended, so the list is complete when this returns
// and its last entry is the outcome.
std::vector<Progress> drain(const std::shared_ptr<ModelDownloader::ProgressStream>& stream) {
    std::vector<Progress> out;
    while (auto p = stream->next()) out.push_back(*p);
    return out;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The order of a directory listing is not specified, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
}

// The type behind an exception_ptr can only be found by throwing it again and catching it. Another
// type gives nullopt, so the caller's check fails without ending the test run. The pointer must
// not be null, so callers look for State::failed first.
template <class E>
std::optional<E> errorAs(const Progress& p) {
    try {
        std::rethrow_exception(p.error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

struct Fixture {
    TempDir dir;
    HttpServer server;
    // Built from dir, so it must be declared after it. The folder is not created here, which lets
    // a test see whether the downloader made it.
    fs::path parent = dir / "Models";

    std::vector<Progress> download(const ModelInfo& model) {
        // The temporary downloader lives until drain() has returned; the last test covers one that
        // is gone before the stream is read.
        return drain(ModelDownloader::create()->download(model, parent));
    }
    // The checksum is taken from the same bytes that are served, so a failure in a test using this
    // comes from a step after the checksum.
    ModelInfo serveModel(const std::string& name, const std::string& archive) {
        server.serve("/" + name + ".zip", archive);
        return testing::modelEntry(name, "stt", archive, server.url("/" + name + ".zip"));
    }
};

TEST(ModelDownloaderTest, DownloadsChecksAndUnpacksWithRisingProgress) {
    Fixture f;
    auto model = f.serveModel("m1", modelArchive());
    auto values = f.download(model);
    // At least one progress value and the final state are needed for the checks below.
    ASSERT_GE(values.size(), 2u);
    const Progress& last = values.back();
    ASSERT_EQ(last.state, State::completed) << last.errorDescription();
    EXPECT_EQ(last.folder, f.parent / "m1");
    double previous = 0;
    // Stops before the last value, which carries the completed state and the folder instead of a
    // fraction to compare.
    for (size_t i = 0; i + 1 < values.size(); ++i) {
        EXPECT_EQ(values[i].state, State::downloading);
        // Strictly greater, so a repeated value fails, and so does a first value of 0.
        EXPECT_GT(values[i].fraction, previous);
        previous = values[i].fraction;
    }
    EXPECT_DOUBLE_EQ(previous, 1.0);
    EXPECT_EQ(testing::slurp(f.parent / "m1/model.safetensors"), kWeights);
    EXPECT_EQ(testing::slurp(f.parent / "m1/config.json"), "{}");
    // No download file and no unpacking folder is left beside the model.
    EXPECT_EQ(entries(f.parent), std::vector<std::string>{"m1"});
}

TEST(ModelDownloaderTest, ANewDownloadReplacesAnIncompleteFolderWhole) {
    Fixture f;
    f.dir.write("Models/m1/config.json", "old");
    // This name is not in the archive; a merge into the old folder would leave it behind, whereas
    // a replacement removes it.
    f.dir.write("Models/m1/leftover.bin", "junk");
    auto values = f.download(f.serveModel("m1", modelArchive()));
    ASSERT_EQ(values.back().state, State::completed) << values.back().errorDescription();
    EXPECT_EQ(entries(f.parent / "m1"), (std::vector<std::string>{"config.json", "model.safetensors"}));
    EXPECT_EQ(entries(f.parent), std::vector<std::string>{"m1"});
}

TEST(ModelDownloaderTest, AnInvalidAddressOrNameFailsAtOnceWithoutARequest) {
    Fixture f;
    struct Case {
        std::string name;
        std::string url;
        std::string message;
    };
    // Nothing is served at this path, and no request may reach the server anyway.
    const std::string good = f.server.url("/m.zip");
    // Each case has one fault: bad addresses come with a good name, and bad names with a good
    // address. An absolute name matters because joining "/abs" to a path drops the path before it.
    // The last name is built with a length of 8, since a bare literal would end at the zero byte
    // and leave the valid name "nul".
    const std::vector<Case> cases = {
        {"m", "not an address", "Invalid download URL"},
        {"m", "", "Invalid download URL"},
        {"m", "file:///etc/passwd", "Invalid download URL"},
        {"", good, "Invalid model name"},
        {".", good, "Invalid model name"},
        {"..", good, "Invalid model name"},
        {"../escape", good, "Invalid model name"},
        {"a/b", good, "Invalid model name"},
        {"/abs", good, "Invalid model name"},
        {std::string("nul\0byte", 8), good, "Invalid model name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.url);
        ModelInfo model = testing::modelEntry(c.name, "stt", "x", c.url);
        auto values = f.download(model);
        // Exactly one value: the failure comes first, with no progress before it.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].state, State::failed);
        auto e = errorAs<ModelDownloader::DownloadError>(values[0]);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), ModelDownloader::DownloadError::Kind::downloadFailed);
        EXPECT_EQ(values[0].errorDescription(), c.message);
    }
    // Looked at after all the cases, so a request sent by any of them would show.
    EXPECT_TRUE(f.server.requests().empty());
    // The checks run before the models folder is made, so a refused model leaves no trace on disk.
    EXPECT_FALSE(fs::exists(f.parent));
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{});
}

TEST(ModelDownloaderTest, WhateverFailsTheChecksumIsNeverUnpacked) {
    Fixture f;
    const std::string archive = modelArchive();
    f.server.serve("/m.zip", archive);
    f.server.serve("/missing.zip", "Not Found", 404, "text/plain");
    f.server.serve("/error.zip", "<html>oops</html>", 500, "text/html");
    auto upper = testing::modelEntry("m", "stt", archive, f.server.url("/m.zip"));
    // The right checksum in capitals must still count as a mismatch, so the comparison depends on
    // case.
    std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(), ::toupper);
    // The checksum covers one byte more than the server sends, so a sound archive is turned down.
    auto other = testing::modelEntry("m", "stt", archive + "x", f.server.url("/m.zip"));
    // The status code is not reported as such: the body of the 404 or 500 answer is hashed like an
    // archive and fails as a checksum mismatch.
    auto notFound = testing::modelEntry("m", "stt", archive, f.server.url("/missing.zip"));
    auto serverError = testing::modelEntry("m", "stt", archive, f.server.url("/error.zip"));
    for (const ModelInfo& model : {upper, other, notFound, serverError}) {
        SCOPED_TRACE(model.downloadURL + " " + model.sha256);
        auto values = f.download(model);
        ASSERT_EQ(values.back().state, State::failed);
        auto e = errorAs<ModelDownloader::DownloadError>(values.back());
        ASSERT_TRUE(e.has_value()) << values.back().errorDescription();
        EXPECT_EQ(e->kind(), ModelDownloader::DownloadError::Kind::checksumMismatch);
        // Listing a missing folder would throw, so this also shows that the models folder was made
        // and then left empty.
        EXPECT_TRUE(entries(f.parent).empty());
    }
}

TEST(ModelDownloaderTest, ATruncatedBodyIsATransportFailure) {
    // Before the server: its threads may still be sending from it as it stops.
    const std::string archive = modelArchive();
    Fixture f;
    f.server.get("/cut.zip", [&](const httplib::Request&, httplib::Response& res) {
        // Announces the full length, sends half of it and returns false on the next call, which
        // makes the server drop the connection.
        res.set_content_provider(archive.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            sink.write(archive.data(), archive.size() / 2);
            return true;
        });
    });
    auto values = f.download(testing::modelEntry("m", "stt", archive, f.server.url("/cut.zip")));
    ASSERT_EQ(values.back().state, State::failed);
    // The error is an HttpError and not a checksum mismatch, so a broken transfer is noticed
    // before the hash is compared.
    auto e = errorAs<HttpError>(values.back());
    ASSERT_TRUE(e.has_value()) << values.back().errorDescription();
    EXPECT_EQ(e->kind(), HttpError::Kind::connectionLost);
    EXPECT_TRUE(entries(f.parent).empty());
}

TEST(ModelDownloaderTest, AnArchiveThatIsNotAZipFailsToExtract) {
    Fixture f;
    // The text passes the checksum, so the failure has to come from opening it as an archive.
    auto values = f.download(f.serveModel("m", "plain text that happens to match its checksum"));
    ASSERT_EQ(values.back().state, State::failed);
    EXPECT_EQ(values.back().errorDescription(), "Failed to extract model archive");
    EXPECT_TRUE(entries(f.parent).empty());
}

TEST(ModelDownloaderTest, ArchivesReachingOutsideAreRefusedAndLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    // The chained case needs the links followed: a is the destination itself, b goes through a to
    // the folder above it, and c goes through b one folder higher. No target starts with "..", so
    // looking at the text of one link alone would miss it. Other cases put a harmless entry first,
    // which must not stay on disk when a later one is refused.
    const std::vector<Case> cases = {
        {"zip slip", {ZipEntry::file("config.json", "{}"), ZipEntry::file("../../evil.txt", "x")}},
        {"absolute entry", {ZipEntry::file("/tmp/vocalet-evil-model.txt", "x")}},
        {"link out", {ZipEntry::file("config.json", "{}"), ZipEntry::symlink("model.safetensors", "../../../etc/passwd")}},
        {"absolute link", {ZipEntry::symlink("model.safetensors", "/etc/passwd")}},
        {"chained links", {ZipEntry::symlink("a", "."), ZipEntry::symlink("b", "a/.."), ZipEntry::symlink("c", "b/.."),
                           ZipEntry::symlink("model.safetensors", "c/etc/passwd")}},
        {"link to a device", {ZipEntry::file("model.safetensors", "w"), ZipEntry::symlink("config.json", "/dev/zero")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so files left by one cannot be blamed on the next.
        Fixture f;
        auto values = f.download(f.serveModel("m", testing::makeZip(c.entries)));
        ASSERT_EQ(values.back().state, State::failed);
        auto e = errorAs<ArchiveError>(values.back());
        ASSERT_TRUE(e.has_value()) << values.back().errorDescription();
        EXPECT_EQ(e->kind(), ArchiveError::Kind::unsafeEntry);
        EXPECT_NE(values.back().errorDescription().find("outside the destination folder"), std::string::npos);
        EXPECT_TRUE(entries(f.parent).empty());
        // Looks one level higher as well, where an entry that climbs out of the models folder
        // could land.
        EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"Models"});
        // This path lies outside the temporary folder, so the listings above would not notice it.
        EXPECT_FALSE(fs::exists("/tmp/vocalet-evil-model.txt"));
    }
}

TEST(ModelDownloaderTest, ArchivesAboveTheLimitsAreRefusedAndLeaveNothing) {
    struct Case {
        const char* what;
        std::string archive;
        const char* reason;
    };
    std::vector<ZipEntry> many = {ZipEntry::file("config.json", "{}")};
    // 1000 shards and config.json make 1001 entries, one more than the limit.
    for (int i = 0; i < 1000; ++i) many.push_back(ZipEntry::file("shard-" + std::to_string(i), "w"));
    std::vector<testing::RawZipEntry> huge = {{"config.json", "{}", 2}};
    // The entry holds one byte but declares 4294967280. Four of them plus the 2 bytes of
    // config.json come to 17179869122, still 62 below the limit; the fifth takes the sum over it.
    // The refusal therefore rests on the declared sizes, not on data written to disk.
    for (int i = 0; i < 5; ++i) huge.push_back({"model-" + std::to_string(i) + ".safetensors", "w", 0xFFFFFFF0u});
    const std::vector<Case> cases = {
        {"1,001 entries", testing::makeZip(many), "holds more than 1000 entries"},
        {"20 GB declared", testing::makeRawZip(huge), "would unpack to more than 17179869184 bytes"},
    };
    // Equals the 17179869184 in the message above. The ull suffix matters, because 16 << 30 does
    // not fit a 32-bit int.
    EXPECT_EQ(ModelDownloader::kArchiveLimits.maxTotalBytes, 16ull << 30);
    EXPECT_EQ(ModelDownloader::kArchiveLimits.maxEntries, 1000u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        auto values = f.download(f.serveModel("m", c.archive));
        ASSERT_EQ(values.back().state, State::failed);
        auto e = errorAs<ArchiveError>(values.back());
        ASSERT_TRUE(e.has_value()) << values.back().errorDescription();
        EXPECT_EQ(e->kind(), ArchiveError::Kind::tooLarge);
        EXPECT_NE(values.back().errorDescription().find(c.reason), std::string::npos) << values.back().errorDescription();
        EXPECT_TRUE(entries(f.parent).empty());
        EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"Models"});
    }
}

TEST(ModelDownloaderTest, WithoutALengthTheFractionIsTheByteCount) {
    // Before the server: its threads may still be sending from it as it stops.
    const std::string archive = modelArchive();
    Fixture f;
    f.server.get("/m.zip", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked answer has no Content-Length, so the downloader cannot work out a share of the
        // whole.
        res.set_chunked_content_provider("application/zip", [&](size_t offset, httplib::DataSink& sink) {
            // Called again once all bytes are out; done() then ends the body properly, so the
            // transfer is not taken for a broken one.
            if (offset >= archive.size()) {
                sink.done();
                return true;
            }
            // Sends at most 65536 bytes at a time; min() shortens the last piece so that it does
            // not read past the end of the archive.
            sink.write(archive.data() + offset, std::min<size_t>(65536, archive.size() - offset));
            return true;
        });
    });
    auto values = f.download(testing::modelEntry("m", "stt", archive, f.server.url("/m.zip")));
    ASSERT_EQ(values.back().state, State::completed) << values.back().errorDescription();
    ASSERT_GE(values.size(), 2u);
    // The value before the last is the final progress report, and here it holds the total number
    // of bytes instead of 1.0.
    EXPECT_DOUBLE_EQ(values[values.size() - 2].fraction, static_cast<double>(archive.size()));
}

TEST(ModelDownloaderTest, TheDownloadOutlivesItsDownloader) {
    Fixture f;
    auto model = f.serveModel("m", modelArchive());
    std::shared_ptr<ModelDownloader::ProgressStream> stream;
    {
        auto downloader = ModelDownloader::create();
        // The downloader is released at the end of this block, before the stream is read, so the
        // running download must not depend on it.
        stream = downloader->download(model, f.parent);
    }
    auto values = drain(stream);
    ASSERT_EQ(values.back().state, State::completed) << values.back().errorDescription();
    // The file on disk shows that checking and unpacking also went on without the downloader, not
    // just the transfer.
    EXPECT_TRUE(fs::exists(f.parent / "m/model.safetensors"));
}

}  // namespace
}  // namespace vocalet
