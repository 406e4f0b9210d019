// ModelManager with the real speech runtime on generated tiny Parakeet TDT folders.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/file_util.h"
#include "pipeline/model_manager.h"
#include "pipeline/model_manager_fixture.h"
#include "platform/asset_crypto.h"
#include "runtime/parakeet_model_writer.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::ModelManagerFixture;
using testing::namesIn;

// The given text is what the generated model later returns from transcribe, so each folder can be
// recognized by its output.
void writeTinyModel(const fs::path& folder, const std::string& text) {
    runtime::ParakeetFolderOptions options;
    options.text = text;
    runtime::ParakeetFolderBuilder(runtime::ParakeetDims::tiny(), options).write(folder);
}

// Encrypts both files under the model purpose and adds ".enc" to their names, the form the manager
// looks for. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
void seal(const fs::path& plainFolder, const fs::path& sealedFolder) {
    fs::create_directories(sealedFolder);
    for (const char* name : {"model.safetensors", "config.json"}) {
        auto bytes = readFile(plainFolder / name);
        ASSERT_TRUE(bytes.has_value());
        writeFileAtomically(sealedFolder / (std::string(name) + ".enc"), encryptData(*bytes, AssetPurpose::model));
    }
}

TEST(ModelManagerRuntimeTest, LoadsTranscribesAndSwitchesRealModelFolders) {
    ModelManagerFixture f;
    writeTinyModel(f.models / "tiny-plain", "Hello world.");
    // The plain source lies outside the models folder, so the manager can find this model only in
    // its sealed form.
    writeTinyModel(f.dir / "staging-source", "Sealed words here.");
    seal(f.dir / "staging-source", f.models / "tiny-sealed");
    const char* cacheHome = std::getenv("XDG_CACHE_HOME");
    // Copied because setenv may invalidate the pointer from getenv. Later the pointer is only
    // compared with null, never read.
    const std::string previousCache = cacheHome ? cacheHome : "";
    ::setenv("XDG_CACHE_HOME", (f.dir / "cache").c_str(), 1);
    ModelManager manager(f.defaults, runtime::loadSpeechModel);

    // The samples are all zero; the expected words come from the model folder, not from the sound.
    std::vector<float> second(16000, 0.0f);
    manager.loadModel("tiny-plain");
    EXPECT_EQ(manager.transcribe(second), "Hello world.");
    // The plain model keeps what it laid out and timed in the user's cache folder...
    runtime::waitForKeptWeights();
    const fs::path packed = f.dir / "cache" / "Vocalet" / "packed";
    EXPECT_EQ(namesIn(packed).size(), 1u);

    manager.switchModel("tiny-sealed");
    EXPECT_EQ(manager.activeModelName(), "tiny-sealed");
    EXPECT_EQ(manager.transcribe(second), "Sealed words here.");
    EXPECT_TRUE(namesIn(f.runtimeDir).empty());  // the decrypted copy is gone after the load
    EXPECT_EQ(f.defaults.stringValue("activeModelName"), "tiny-sealed");
    // ...the sealed one nothing, unsealed, outside its staging folder.
    runtime::waitForKeptWeights();
    // Still the single entry left by the plain model, so the sealed load added none.
    EXPECT_EQ(namesIn(packed).size(), 1u);
    // The environment belongs to the whole process, so later tests need it back. A variable that
    // was unset is removed again, not set to an empty text.
    if (cacheHome) {
        ::setenv("XDG_CACHE_HOME", previousCache.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }
}

TEST(ModelManagerRuntimeTest, AFolderTheRuntimeCannotReadKeepsTheLoadedModel) {
    ModelManagerFixture f;
    writeTinyModel(f.models / "good", "Fine.");
    // Both expected file names are present, so the folder passes as a model and the failure comes
    // from the runtime reading it.
    f.dir.write("data/Models/broken/model.safetensors", "not a safetensors file");
    f.dir.write("data/Models/broken/config.json", "{}");
    ModelManager manager(f.defaults, runtime::loadSpeechModel);
    manager.loadModel("good");
    EXPECT_THROW(manager.loadModel("broken"), Error);
    EXPECT_EQ(manager.activeModelName(), "good");
    std::vector<float> second(16000, 0.0f);
    // Transcribing shows that the earlier model still works, not just that its name was kept.
    EXPECT_EQ(manager.transcribe(second), "Fine.");
}

}  // namespace
}  // namespace vocalet
