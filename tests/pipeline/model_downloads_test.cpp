/*
 * Runs downloadMissingModels() against a local HTTP server that serves a signed manifest and small
 * zip archives. DownloadFixture ties the pieces together: a test builds models, edits their
 * entries if it wants, publishes the manifest, then runs the download. Progress calls are queued
 * on a manual main queue and gathered in shown once that queue is drained. The tests then compare
 * the progress, the log, the requested archive paths and the folders on disk.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/main_queue.h"
#include "pipeline/model_downloader.h"
#include "pipeline/model_manager.h"
#include "pipeline/model_manager_fixture.h"
#include "support/model_test_support.h"
#include "support/http_server.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::HttpServer;
using testing::namesIn;
using testing::ZipEntry;

// Bytes that do not compress, so the archive arrives in several blocks.
std::string noise(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    // The multiply-and-add wraps modulo 2^32, which is well defined for unsigned values. The top
    // byte is taken because the low bits of such a generator repeat after short cycles and would
    // compress. The fixed seed makes equal sizes give equal bytes on each run.
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

struct Shown {
    std::string status;
    double fraction;
};

// Member order matters: key and server come before manager because its initialiser reads both, and
// queue comes before the line that installs it. The base class has already redirected the paths by
// then, so the manager is built on the temporary folders.
struct DownloadFixture : testing::ModelManagerFixture {
    testing::SigningKey key;
    HttpServer server;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<MainQueue> previousQueue = setMainQueue(queue);
    std::vector<Shown> shown;
    std::unique_ptr<ModelManager> manager =
        makeManager(ModelManifest(server.baseUrl(), key.publicKeyBase64(), makeHttpClient()));

    // Runs before the members are destroyed, so the earlier queue is back in place while manager
    // and queue still exist.
    ~DownloadFixture() { setMainQueue(previousQueue); }

    // The entry returned is made from the archive's own bytes. Tests change its fields afterwards
    // to make the manifest disagree with what the server holds.
    ModelInfo speechModel(const std::string& name) {
        std::string archive = testing::makeZip({ZipEntry::file("model.safetensors", noise(300000)),
                                                ZipEntry::file("config.json", "{}")});
        server.serve("/archives/" + name + ".zip", archive);
        return testing::modelEntry(name, "stt", archive, server.url("/archives/" + name + ".zip"));
    }
    ModelInfo grammarModel(const std::string& name) {
        std::string archive = testing::makeZip({ZipEntry::file("weights.safetensors", "g"),
                                                ZipEntry::file("vocab.txt", "[PAD]"),
                                                ZipEntry::file("tag_vocab.json", "{}")});
        server.serve("/archives/" + name + ".zip", archive);
        return testing::modelEntry(name, "grammar", archive, server.url("/archives/" + name + ".zip"));
    }
    // Signs the entries as they are at this moment. Change a ModelInfo before calling this; a
    // later change stays local to the test, and a change to the signed text breaks the signature.
    void publish(const std::vector<ModelInfo>& models) {
        server.serve("/models/manifest.json", testing::signedManifest(models, key), 200, "application/json");
    }
    // The download runs to its end first, then the queued progress calls are run. If
    // downloadMissingModels() throws, runPending() is not reached, so a failing run does not drain
    // the queue.
    void run() {
        manager->downloadMissingModels([this](const std::string& status, double fraction) {
            EXPECT_TRUE(queue->isMainThread());
            shown.push_back({status, fraction});
        });
        queue->runPending();
    }
    std::vector<std::string> archiveRequests() const {
        std::vector<std::string> out;
        // Keeps the paths that start with /archives/, in request order, so the manifest request
        // does not count as a download.
        for (const auto& r : server.requests())
            if (r.path.rfind("/archives/", 0) == 0) out.push_back(r.path);
        return out;
    }
};

TEST(ModelDownloadsTest, OneMissingSpeechModelShowsItsNameAndRisingPercentages) {
    DownloadFixture f;
    ModelInfo model = f.speechModel("m");
    // Far more than the roughly 300 KB actually served. The size in the manifest shows up in the
    // log line, and the mismatch must not stop the model from being installed.
    model.size = 600000000;
    f.publish({model});
    LogCapture log;
    f.run();
    EXPECT_TRUE(log.contains("ModelManager: downloading m (600 MB)\n"));
    EXPECT_TRUE(log.contains("ModelManager: downloaded m\n"));
    // Three entries are the start at 0, the end at 1 and at least one step between, which is why
    // the archive holds noise. The loop below wants strictly rising fractions, so a repeated value
    // fails as well.
    ASSERT_GE(f.shown.size(), 3u);
    EXPECT_EQ(f.shown.front().status, "Downloading m");
    EXPECT_EQ(f.shown.front().fraction, 0.0);
    for (size_t i = 1; i < f.shown.size(); ++i) {
        EXPECT_EQ(f.shown[i].status, "Downloading m");
        EXPECT_GT(f.shown[i].fraction, f.shown[i - 1].fraction);
    }
    EXPECT_DOUBLE_EQ(f.shown.back().fraction, 1.0);
    EXPECT_TRUE(f.manager->isModelInstalled(model));
    EXPECT_EQ(f.manager->discoverModels().size(), 1u);
    EXPECT_EQ(ModelManager::downloadProgressTooltip(f.shown.front().status, 0.0), "Downloading m... 0%");
    // Percentages are cut, not rounded: 0.4999 gives 49.99, shown as 49%, so 100% appears only at
    // the real end.
    EXPECT_EQ(ModelManager::downloadProgressTooltip("Downloading m", 0.4999), "Downloading m... 49%");
    EXPECT_EQ(ModelManager::downloadProgressTooltip("Downloading m", 1.0), "Downloading m... 100%");
}

TEST(ModelDownloadsTest, SpeechModelsComeFirstAndTheGrammarModelGoesIntoTheDataFolder) {
    DownloadFixture f;
    ModelInfo grammar = f.grammarModel("gector");
    ModelInfo speech = f.speechModel("parakeet");
    // Published with the grammar model first, so the order expected below comes from the manager
    // and not from the manifest.
    f.publish({grammar, speech});
    f.run();
    EXPECT_EQ(f.archiveRequests(), (std::vector<std::string>{"/archives/parakeet.zip", "/archives/gector.zip"}));
    ASSERT_FALSE(f.shown.empty());
    // The counter appears when several models are missing; with a single one the status is just
    // "Downloading m", as in the test above.
    EXPECT_EQ(f.shown.front().status, "Downloading parakeet (1/2)");
    EXPECT_EQ(f.shown.back().status, "Downloading gector (2/2)");
    EXPECT_TRUE(fs::exists(f.data / "gector/weights.safetensors"));
    EXPECT_TRUE(fs::exists(f.models / "parakeet/model.safetensors"));
    EXPECT_FALSE(fs::exists(f.models / "gector"));
    EXPECT_TRUE(f.manager->isModelInstalled(grammar));
}

TEST(ModelDownloadsTest, AFailedGrammarDownloadIsLoggedAndSkipped) {
    DownloadFixture f;
    ModelInfo grammar = f.grammarModel("gector");
    // Changed before publishing, so the manifest's signature is still valid and the failure comes
    // from comparing the fetched archive.
    grammar.sha256 = std::string(64, '0');
    ModelInfo later = f.grammarModel("second-grammar");
    f.publish({f.speechModel("parakeet"), grammar, later});
    LogCapture log;
    EXPECT_NO_THROW(f.run());
    EXPECT_TRUE(log.contains("ModelManager: download failed for gector: "
                             "The downloaded model archive does not match its checksum\n"))
        << log.text();
    // The second grammar model comes after the failed one, so its presence shows that the run went
    // on.
    EXPECT_TRUE(fs::exists(f.data / "second-grammar/weights.safetensors"));
    EXPECT_FALSE(fs::exists(f.data / "gector"));
}

TEST(ModelDownloadsTest, AFailedSpeechDownloadEndsTheRun) {
    DownloadFixture f;
    ModelInfo first = f.speechModel("a-first");
    // Replaces the archive served at this path after the entry was made. The expected error is the
    // checksum one: the reply's body does not match the entry, whatever the status code says.
    f.server.serve("/archives/a-first.zip", "Not Found", 404, "text/plain");
    ModelInfo second = f.speechModel("b-second");
    f.publish({first, second, f.grammarModel("gector")});
    LogCapture log;
    try {
        f.run();
        ADD_FAILURE() << "no error";
    } catch (const ModelDownloader::DownloadError& e) {
        EXPECT_EQ(e.kind(), ModelDownloader::DownloadError::Kind::checksumMismatch);
    }
    // Neither the second speech model nor the grammar model is requested. A speech failure is
    // thrown to the caller, while a grammar failure is logged and passed over.
    EXPECT_EQ(f.archiveRequests(), std::vector<std::string>{"/archives/a-first.zip"});
    EXPECT_TRUE(log.contains("ModelManager: download failed for a-first: "));
    EXPECT_FALSE(log.contains("b-second"));
}

TEST(ModelDownloadsTest, SizesAreLoggedInWholeMegabytes) {
    DownloadFixture f;
    ModelInfo small = f.speechModel("small");
    // A megabyte is 1,000,000 bytes here and the division drops the rest: 999999 gives 0, where
    // rounding would give 1, and 2000000 gives exactly 2.
    small.size = 999999;
    ModelInfo exact = f.speechModel("exact");
    exact.size = 2000000;
    f.publish({small, exact});
    LogCapture log;
    f.run();
    EXPECT_TRUE(log.contains("ModelManager: downloading small (0 MB)\n"));
    EXPECT_TRUE(log.contains("ModelManager: downloading exact (2 MB)\n"));
}

TEST(ModelDownloadsTest, NothingMissingMeansNothingShownOrFetched) {
    DownloadFixture f;
    ModelInfo speech = f.speechModel("parakeet");
    ModelInfo grammar = f.grammarModel("gector");
    // Weights alone are enough to count as installed, sealed or plain, so neither folder needs its
    // other files.
    f.dir.write("data/Models/parakeet/model.safetensors.enc", "sealed");
    f.dir.write("data/gector/weights.safetensors", "w");
    f.publish({speech, grammar});
    LogCapture log;
    f.run();
    EXPECT_TRUE(f.shown.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(f.archiveRequests().empty());
    EXPECT_EQ(f.queue->pendingCount(), 0u);
}

TEST(ModelDownloadsTest, AManifestFailureEndsTheRunBeforeAnyDownload) {
    DownloadFixture f;
    ModelInfo speech = f.speechModel("parakeet");
    std::string doc = testing::signedManifest({speech}, f.key);
    // Alters the text after signing. The new name has the same eight letters' length, so the
    // document stays well formed and only the signature check can refuse it. If the name were not
    // found, replace() would throw.
    doc.replace(doc.find("parakeet"), 8, "parakeeT");
    f.server.serve("/models/manifest.json", doc);
    try {
        // Errors of the asynchronous form surface at get(). No progress callback is given, which
        // must be accepted.
        f.manager->downloadMissingModelsAsync(nullptr).get();
        ADD_FAILURE() << "no error";
    } catch (const ModelManifest::ManifestError& e) {
        EXPECT_EQ(e.kind(), ModelManifest::ManifestError::Kind::invalidSignature);
    }
    EXPECT_TRUE(f.archiveRequests().empty());
}

TEST(ModelDownloadsTest, AManifestNameThatIsNotAFolderNameFailsClearly) {
    DownloadFixture f;
    ModelInfo speech = f.speechModel("parakeet");
    // The manifest is signed with this name, so it passes the signature check and the name itself
    // must be refused. The archive address still works, so without that check the download would
    // go ahead.
    speech.name = "../../outside";
    f.publish({speech});
    try {
        f.run();
        ADD_FAILURE() << "no error";
    } catch (const ModelDownloader::DownloadError& e) {
        EXPECT_STREQ(e.what(), "Invalid model name");
    }
    EXPECT_TRUE(f.archiveRequests().empty());
    // From data/Models the name would lead to a folder named outside, next to data. Listing each
    // level shows that nothing was written there or left half done.
    EXPECT_EQ(namesIn(f.dir.path()), std::vector<std::string>{"data"});
    EXPECT_EQ(namesIn(f.data), std::vector<std::string>{"Models"});
    EXPECT_TRUE(namesIn(f.models).empty());
}

}  // namespace
}  // namespace vocalet
