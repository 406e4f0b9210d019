// The grammar model's real road: a signed manifest on the loopback server lists a
// "grammar" entry named "GECToR" whose archive holds a small folder with hand-set tags;
// the missing-model download installs it directly in the data folder, and the
// corrector loads it from there and makes the edit.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "base/user_defaults.h"
#include "pipeline/model_manager.h"
#include "refine/gector_folder_writer.h"
#include "refine/grammar_corrector.h"
#include "support/http_server.h"
#include "support/model_test_support.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::ZipEntry;

// One pass through the whole chain: the folder is written, zipped, served with a signed manifest,
// downloaded, installed, loaded and used, so a break at any step shows here.
TEST(GrammarDownloadTest, TheManifestsGrammarModelIsInstalledLoadedAndUsed) {
    TempDir dir;
    const PathSet saved = paths();
    // Starting from a copy keeps the fields that are not redirected below at their current values.
    PathSet p = saved;
    p.home = dir.path();
    p.appSupportDirectory = dir / "data";
    p.defaultsFile = dir / "defaults.json";
    p.runtimeDirectory = dir / "run";
    p.resourcesDirectory = dir / "bundle";
    overridePathsForTesting(p);
    // This queue is drained by hand with runPending, and the previous one is kept so it can go
    // back at the end.
    auto queue = std::make_shared<ManualMainQueue>();
    auto previousQueue = setMainQueue(queue);

    {
        // The enclosing block ends before the saved queue and paths are put back, so the server,
        // manager and corrector are destroyed while the test's own are still in place.
        GECToRFolderOptions options;
        // The only tag set by hand: "go" takes the third-person form, which is the edit checked at
        // the end.
        options.tags = {{"go", "$TRANSFORM_VERB_VB_VBZ"}};
        writeGECToRFolder(dir / "made", options);
        // The entries sit at the top of the archive with no folder prefix, yet must land in a
        // folder named after the model.
        std::string archive = testing::makeZip({ZipEntry::file("tag_vocab.json", testing::slurp(dir / "made/tag_vocab.json")),
                                                ZipEntry::file("vocab.txt", testing::slurp(dir / "made/vocab.txt")),
                                                ZipEntry::file("weights.safetensors", testing::slurp(dir / "made/weights.safetensors"))});
        testing::HttpServer server;
        testing::SigningKey key;
        // The bytes served here are the same ones given to modelEntry, so the manifest entry
        // describes exactly what the download delivers.
        server.serve("/archives/gector.zip", archive);
        server.serve("/models/manifest.json",
                     testing::signedManifest({testing::modelEntry("GECToR", "grammar", archive, server.url("/archives/gector.zip"))}, key),
                     200, "application/json");

        UserDefaults defaults(dir / "defaults.json");
        // The speech model loader throws if called, so a grammar entry has to install without
        // going through it. The manifest is given the public half of the key that signed it.
        ModelManager manager(
            defaults, [](const fs::path&) -> std::shared_ptr<runtime::SpeechToTextModel> { throw Error("no speech model here"); },
            ModelManifest(server.baseUrl(), key.publicKeyBase64(), makeHttpClient()));
        LogCapture log;
        manager.downloadMissingModels([](const std::string&, double) {});
        // Work the download left on the main queue has to run before the results are checked.
        queue->runPending();
        EXPECT_TRUE(log.contains("ModelManager: downloaded GECToR\n")) << log.text();
        const fs::path folder = p.appSupportDirectory / "GECToR";
        // An assertion rather than an expectation, since loading the corrector from this folder
        // makes no sense without the weights.
        ASSERT_TRUE(fs::exists(folder / "weights.safetensors"));
        EXPECT_TRUE(manager.isModelInstalled(testing::modelEntry("GECToR", "grammar", archive, "")));

        GrammarCorrector corrector(GECToRDimensions::tiny());
        corrector.loadModel(folder);
        EXPECT_TRUE(corrector.isLoaded());
        // "go" becomes "goes" through its tag, and the words without a tag must come back
        // untouched.
        EXPECT_EQ(corrector.correct("she go to school", TranscriptionContext::prose), "she goes to school");
        // A single request shows that the archive was fetched once and that loading reads the
        // installed folder.
        EXPECT_EQ(server.requestCount("/archives/gector.zip"), 1u);
    }

    setMainQueue(previousQueue);
    overridePathsForTesting(saved);
}

}  // namespace
}  // namespace vocalet
