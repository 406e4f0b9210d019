/*
 * Checks how ModelManager prepares a model folder before the runtime reads it. Sealed files are
 * decrypted into a new folder under the runtime directory, loaded from there and removed again,
 * while plain weights are loaded where they lie. The fixture stands in for the runtime and records
 * each folder it is given with the files present at that moment. Some tests go through loadModel,
 * which cleans up by itself; others call stageModelDirectory directly and must then remove the
 * result.
 */
#include <gtest/gtest.h>

#include "pipeline/model_manager.h"
#include "pipeline/model_manager_fixture.h"
#include "platform/asset_crypto.h"
#include "platform/crypto.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::ModelManagerFixture;
using testing::namesIn;

bool isStagingName(const std::string& name) {
    // "vocalet-model-" + an upper-case UUID, version 4.
    const std::string prefix = "vocalet-model-";
    // The length is settled first, so the fixed index 14 below is always inside the text.
    if (name.size() != prefix.size() + 36 || name.rfind(prefix, 0) != 0) return false;
    std::string uuid = name.substr(prefix.size());
    for (size_t i = 0; i < uuid.size(); ++i) {
        char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // The groups have 8, 4, 4, 4 and 12 digits with hyphens between them, so index 14 is the first
    // digit of the third group, where a UUID carries its version.
    return uuid[14] == '4';
}

TEST(ModelStagingTest, ASealedModelLoadsFromAPrivateStagingFolderThatGoesAfterwards) {
    ModelManagerFixture f;
    f.sealedModel("b");
    std::vector<std::string> stagedFiles;
    unsigned folderMode = 0, weightsMode = 0, configMode = 0;
    std::string weights, config;
    // The hook runs inside the load, the only time the decrypted files can be seen, so it copies
    // modes and contents into locals for checking afterwards. It must be set before loadModel is
    // called.
    f.failLoad = [&](const fs::path& folder) {
        // Not a failure: look at the staging folder while the runtime reads it.
        folderMode = testing::fileMode(folder);
        weightsMode = testing::fileMode(folder / "model.safetensors");
        configMode = testing::fileMode(folder / "config.json");
        weights = testing::slurp(folder / "model.safetensors");
        config = testing::slurp(folder / "config.json");
    };
    auto manager = f.makeManager();
    manager->loadModel("b");
    // Fatal on purpose: the next line reads element 0, which must exist.
    ASSERT_EQ(f.loadedFolders.size(), 1u);
    const fs::path staged = f.loadedFolders[0];
    EXPECT_EQ(staged.parent_path(), f.runtimeDir);
    EXPECT_TRUE(isStagingName(staged.filename().string())) << staged;
    EXPECT_EQ(f.filesAtLoad[0], (std::vector<std::string>{"config.json", "model.safetensors"}));
    EXPECT_EQ(weights, "weights of b");
    EXPECT_EQ(config, R"({"name":"b"})");
    // Octal modes: the folder and its files are open to their owner alone while they hold
    // decrypted data.
    EXPECT_EQ(folderMode, 0700u);
    EXPECT_EQ(weightsMode, 0600u);
    EXPECT_EQ(configMode, 0600u);
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(namesIn(f.runtimeDir).empty());
    EXPECT_EQ(manager->activeModelName(), "b");
    // The sealed folder itself is untouched.
    EXPECT_EQ(namesIn(f.models / "b"), (std::vector<std::string>{"config.json.enc", "model.safetensors.enc"}));
}

TEST(ModelStagingTest, EachStagingHasItsOwnFolder) {
    ModelManagerFixture f;
    f.sealedModel("b");
    auto manager = f.makeManager();
    // Called directly, staging leaves its folder in place until removeStagingDirectory is called,
    // so both exist at once. Staging the same model twice must not reuse or overwrite the first
    // copy.
    fs::path one = manager->stageModelDirectory(f.models / "b");
    fs::path two = manager->stageModelDirectory(f.models / "b");
    EXPECT_NE(one, two);
    EXPECT_EQ(namesIn(f.runtimeDir).size(), 2u);
    manager->removeStagingDirectory(one, {"b", f.models / "b"});
    manager->removeStagingDirectory(two, {"b", f.models / "b"});
    EXPECT_TRUE(namesIn(f.runtimeDir).empty());
}

TEST(ModelStagingTest, PlainWeightsLoadInPlaceEvenBesideSealedOnes) {
    ModelManagerFixture f;
    f.plainModel("both");
    f.sealedModel("both");
    auto manager = f.makeManager();
    // With plain weights present the model's own folder comes back and nothing is decrypted.
    // Callers therefore cannot assume that the returned path is a temporary one they may delete.
    EXPECT_EQ(manager->stageModelDirectory(f.models / "both"), f.models / "both");
    manager->loadModel("both");
    EXPECT_EQ(f.loadedFolders.back(), f.models / "both");
    // Removing the "staging" of a plain model removes nothing.
    manager->removeStagingDirectory(f.models / "both", {"both", f.models / "both"});
    EXPECT_TRUE(fs::exists(f.models / "both/model.safetensors"));
    // The runtime directory was not even created, since no step needed a staging folder.
    EXPECT_FALSE(fs::exists(f.runtimeDir));
}

TEST(ModelStagingTest, AMissingConfigPairIsSkippedAndMissingWeightsAreNoModel) {
    ModelManagerFixture f;
    // Only the weights are required. Without either form of the configuration, staging succeeds
    // and the folder holds just the weights.
    f.dir.write("data/Models/w/model.safetensors.enc", encryptData("only weights", AssetPurpose::model));
    // The reverse case: both forms of the configuration but no weights, which is reported as
    // noModelsFound.
    f.modelFiles("none", {"config.json.enc", "config.json"});
    auto manager = f.makeManager();
    fs::path staged = manager->stageModelDirectory(f.models / "w");
    EXPECT_EQ(namesIn(staged), std::vector<std::string>{"model.safetensors"});
    EXPECT_EQ(testing::slurp(staged / "model.safetensors"), "only weights");
    try {
        manager->stageModelDirectory(f.models / "none");
        ADD_FAILURE() << "no error";
    } catch (const ModelManager::ModelError& e) {
        EXPECT_EQ(e.kind(), ModelManager::ModelError::Kind::noModelsFound);
    }
}

TEST(ModelStagingTest, ASealWithAnotherKeyFailsTheLoadAndLeavesNothingDecrypted) {
    struct Case {
        const char* what;
        std::string weights;
        std::string config;
    };
    const std::string good = encryptData("weights", AssetPurpose::model);
    const std::string goodConfig = encryptData("{}", AssetPurpose::model);
    // One bit of the tag flipped (a fixed replacement byte would change nothing when
    // the random tag already ends in it).
    std::string damagedConfig = goodConfig;
    // Exclusive-or with 1 changes the last byte whatever its value, so the damage is certain on
    // every run.
    damagedConfig.back() = static_cast<char>(damagedConfig.back() ^ 0x01);
    // The first two cases fail on the weights, with a proper seal made under the wrong key. The
    // last two have good weights, so staging fails at the configuration and has decrypted weights
    // to clean up.
    const std::vector<Case> cases = {
        {"weights sealed with the configuration key", encryptData("weights", AssetPurpose::config), goodConfig},
        {"weights sealed with a random key", crypto::aesGcmSeal(crypto::randomBytes(32), "weights"), goodConfig},
        {"config damaged after good weights", good, damagedConfig},
        {"config too short", good, std::string(27, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case keeps the files and the list of loaded folders apart.
        ModelManagerFixture f;
        f.plainModel("a");
        f.dir.write("data/Models/s/model.safetensors.enc", c.weights);
        f.dir.write("data/Models/s/config.json.enc", c.config);
        auto manager = f.makeManager();
        // Loaded first so that there is a working model for the failed load to leave in place. It
        // also accounts for the one loaded folder counted below.
        manager->loadModel("a");
        EXPECT_THROW(manager->loadModel("s"), crypto::CryptoError);
        EXPECT_EQ(manager->activeModelName(), "a");
        EXPECT_TRUE(manager->isModelLoaded());
        EXPECT_EQ(f.loadedFolders.size(), 1u);  // the runtime was never asked
        // The half-filled staging folder is gone too.
        EXPECT_TRUE(namesIn(f.runtimeDir).empty());
    }
}

}  // namespace
}  // namespace vocalet
