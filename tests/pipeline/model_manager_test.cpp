/*
 * Checks how ModelManager finds, loads, switches, runs and installs speech models, using folders
 * from the fixture and a scripted runtime. The load tests follow a wanted name, from an argument,
 * the stored choice or the default, to the model that ends up loaded and the name kept in the
 * defaults. The threaded tests hold an inference open while the model is switched, to pin down who
 * owns a model and when its memory goes back. The last test covers copying the bundled model.
 */
#include "pipeline/model_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

#include <thread>

#include "base/log.h"
#include "pipeline/model_manager_fixture.h"
#include "platform/asset_crypto.h"
#include "platform/crypto.h"
#include "runtime/tensor.h"

namespace vocalet {
namespace {

namespace fs = std::filesystem;
using testing::ModelManagerFixture;
using testing::namesIn;
using Discovered = ModelManager::DiscoveredModel;

std::vector<std::string> names(const std::vector<Discovered>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.name);
    return out;
}

// Fills in just the name and category, which are what isModelInstalled() is tested on.
ModelInfo info(const std::string& name, const std::string& category) {
    ModelInfo m;
    m.name = name;
    m.category = category;
    return m;
}

TEST(ModelManagerRegistryTest, DiscoversPlainAndSealedPairsSortedByExactName) {
    ModelManagerFixture f;
    f.plainModel("b");
    f.sealedModel("a");
    f.plainModel("Zed");  // upper case sorts first
    // None of the entries from here on may be listed: c has no config, d and e mix a plain file
    // with a sealed one, and f has no weights. The hidden folder is complete but skipped for its
    // name, and loose-file is not a folder.
    f.modelFiles("c", {"model.safetensors"});
    f.modelFiles("d", {"model.safetensors", "config.json.enc"});
    f.modelFiles("e", {"model.safetensors.enc", "config.json"});
    f.modelFiles("f", {"config.json"});
    f.plainModel(".hidden");
    f.dir.write("data/Models/loose-file", "x");
    auto found = f.makeManager()->discoverModels();
    EXPECT_EQ(names(found), (std::vector<std::string>{"Zed", "a", "b"}));
    EXPECT_EQ(found[1].folder, f.models / "a");
}

TEST(ModelManagerRegistryTest, AMissingModelsFolderIsAnEmptyListWithALogLine) {
    ModelManagerFixture f;
    LogCapture log;
    // The fixture does not create Models, so the folder is really missing. Discovery answers with
    // an empty list, while loadModel() in the same state throws.
    EXPECT_TRUE(f.makeManager()->discoverModels().empty());
    EXPECT_TRUE(log.contains("ModelManager: no models directory at " + f.models.string() + "\n"));
}

TEST(ModelManagerRegistryTest, IsModelDirectoryNeedsOneCompletePair) {
    ModelManagerFixture f;
    struct Case {
        std::vector<std::string> files;
        bool accepted;
    };
    // A pair is complete when both files are plain or both are sealed. The third case has a stray
    // sealed file beside a full plain pair and is still accepted; the two mixed cases after it
    // have both roles filled but no matching pair.
    const std::vector<Case> cases = {
        {{"model.safetensors", "config.json"}, true},
        {{"model.safetensors.enc", "config.json.enc"}, true},
        {{"model.safetensors", "config.json", "model.safetensors.enc"}, true},
        {{"model.safetensors", "config.json.enc"}, false},
        {{"model.safetensors.enc", "config.json"}, false},
        {{"model.safetensors"}, false},
        {{"config.json"}, false},
        {{}, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string name = fmt::format("m{}", i++);
        SCOPED_TRACE(name);
        f.modelFiles(name, c.files);
        auto result = ModelManager::isModelDirectory(f.models / name);
        // Stops the test on a mismatch, since the comparison below reads the result.
        ASSERT_EQ(result.has_value(), c.accepted);
        if (result) {
            EXPECT_EQ(*result, (Discovered{name, f.models / name}));
        }
    }
    f.dir.write("data/Models/file", "x");
    // A plain file and a missing path both give an empty result, not an exception.
    EXPECT_FALSE(ModelManager::isModelDirectory(f.models / "file"));
    EXPECT_FALSE(ModelManager::isModelDirectory(f.models / "missing"));
}

TEST(ModelManagerRegistryTest, IsModelInstalledLooksOnlyForTheWeightsInTheCategorysFolder) {
    ModelManagerFixture f;
    // Discovery refuses this mixed pair, yet it counts as installed below: isModelInstalled() asks
    // whether the weights are there, not whether the folder can be loaded.
    f.modelFiles("mixed", {"model.safetensors", "config.json.enc"});
    f.modelFiles("sealed-weights", {"model.safetensors.enc"});
    f.modelFiles("config-only", {"config.json"});
    f.dir.write("data/gector/weights.safetensors", "w");
    f.dir.write("data/Models/gector-in-models/weights.safetensors", "w");
    f.dir.write("data/stt-at-root/model.safetensors", "w");
    // A decoy for the name "..": joined to the data folder it would lead to this very file, so the
    // expected false has to come from checking the name.
    f.dir.write("weights.safetensors", "outside the data folder");
    f.dir.write("data/model.safetensors", "right in the data folder");
    struct Case {
        ModelInfo model;
        bool installed;
    };
    // Only the exact category "grammar" looks in the data folder for weights.safetensors. Anything
    // else, even "Grammar", looks under Models for model.safetensors, which is why both odd
    // categories find mixed. The last case would reach the same real folder through a path and is
    // still refused.
    const std::vector<Case> cases = {
        {info("mixed", "stt"), true},
        {info("sealed-weights", "stt"), true},
        {info("config-only", "stt"), false},
        {info("absent", "stt"), false},
        {info("gector", "grammar"), true},
        {info("gector-in-models", "grammar"), false},
        {info("stt-at-root", "stt"), false},
        {info("mixed", "other"), true},
        {info("mixed", "Grammar"), true},
        // Names that are not one safe folder name never count as installed.
        {info("..", "grammar"), false},
        {info(".", "stt"), false},
        {info("", "stt"), false},
        {info("../Models/mixed", "stt"), false},
    };
    auto manager = f.makeManager();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.name + " / " + c.model.category);
        EXPECT_EQ(manager->isModelInstalled(c.model), c.installed);
    }
}

TEST(ModelManagerLoadTest, TheWantedNameFallsBackToTheFirstInstalledModel) {
    struct Case {
        const char* what;
        std::vector<std::string> installed;
        std::optional<std::string> stored;
        std::optional<std::string> argument;
        std::string loaded;
        std::string fallbackLine;  // empty: none
        std::string storedAfter;   // the choice kept ("" for none)
    };
    const std::string def = kDefaultModelName;
    // Fallback takes the first name in sorted order, not in order of creation: with b and a
    // installed it is a. A stored choice that is missing is kept, and a missing default stores
    // nothing. With an argument the loaded name is stored even after a fallback: an empty argument
    // over a stored b loads a and leaves a.
    const std::vector<Case> cases = {
        {"no stored name, default installed", {"a", def}, std::nullopt, std::nullopt, def, "", def},
        // A stand-in serves this run; the choice stays for when its folder is back.
        {"stored name no longer installed", {"a", "b"}, "gone", std::nullopt, "a",
         "ModelManager: 'gone' not found, falling back to 'a'\n", "gone"},
        {"empty stored name is no stored name", {"a", def}, "", std::nullopt, def, "", def},
        {"default missing", {"b", "a"}, std::nullopt, std::nullopt, "a",
         "ModelManager: '" + def + "' not found, falling back to 'a'\n", ""},
        {"stored name installed", {"a", "b", def}, "b", std::nullopt, "b", "", "b"},
        {"argument wins over stored", {"a", "b"}, "a", "b", "b", "", "b"},
        {"empty argument is looked up unchanged", {"a", def}, "b", "", "a",
         "ModelManager: '' not found, falling back to 'a'\n", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture for each case, so neither folders nor the stored name carry over.
        ModelManagerFixture f;
        for (const auto& name : c.installed) f.plainModel(name);
        if (c.stored) f.defaults.setString("activeModelName", *c.stored);
        auto manager = f.makeManager();
        LogCapture log;
        auto report = manager->loadModel(c.argument);
        EXPECT_TRUE(manager->isModelLoaded());
        EXPECT_EQ(manager->activeModelName(), c.loaded);
        EXPECT_EQ(report.loaded, c.loaded);
        EXPECT_EQ(report.wantedMissing, !c.fallbackLine.empty());
        EXPECT_TRUE(report.damaged.empty());
        EXPECT_EQ(f.defaults.stringValue("activeModelName"), c.storedAfter);
        // One load per case: a missing name is settled from the folder list, without trying to
        // load it first.
        ASSERT_EQ(f.loadedFolders.size(), 1u);
        EXPECT_EQ(f.loadedFolders[0], f.models / c.loaded);  // plain folders load in place
        // Counted as well as searched for, so a line logged twice also fails.
        EXPECT_EQ(log.count("not found, falling back"), c.fallbackLine.empty() ? 0u : 1u);
        if (!c.fallbackLine.empty()) {
            EXPECT_TRUE(log.contains(c.fallbackLine)) << log.text();
        }
    }
}

// A chosen model that is installed but cannot be loaded (weights cut short, an
// invalid config.json) gives way to the next installed model that loads, for this
// run: the choice is kept, so the model is used again once it is mended.
TEST(ModelManagerLoadTest, ADamagedChoiceGivesWayForThisRunAndStaysChosen) {
    ModelManagerFixture f;
    f.plainModel("a");
    f.plainModel("b");
    f.plainModel("c");
    f.defaults.setString("activeModelName", "b");
    std::set<std::string> damaged = {"b"};
    // Reads the set by reference, so changing damaged later decides which loads fail for each
    // manager made in this test.
    f.failLoad = [&](const fs::path& folder) {
        if (damaged.count(folder.filename().string())) throw Error("config.json is not valid JSON");
    };
    auto manager = f.makeManager();
    LogCapture log;
    // Loading b fails, then a is tried as the first of the others and loads, so c is never reached
    // and the damaged list holds b alone.
    auto report = manager->loadModel();
    EXPECT_EQ(report.wanted, "b");
    EXPECT_EQ(report.loaded, "a");
    EXPECT_FALSE(report.wantedMissing);
    ASSERT_EQ(report.damaged.size(), 1u);
    EXPECT_EQ(report.damaged[0].first, "b");
    EXPECT_EQ(report.damaged[0].second, "config.json is not valid JSON");
    EXPECT_EQ(manager->activeModelName(), "a");
    EXPECT_EQ(manager->damagedModels(), std::vector<std::string>{"b"});
    EXPECT_EQ(f.defaults.stringValue("activeModelName"), "b");
    EXPECT_TRUE(log.contains("ModelManager: cannot load 'b': config.json is not valid JSON\n")) << log.text();
    EXPECT_TRUE(log.contains("ModelManager: loaded a in place of b for this run\n")) << log.text();

    // Mended: the next start loads the choice again.
    damaged.clear();
    auto again = f.makeManager()->loadModel();
    EXPECT_EQ(again.loaded, "b");
    EXPECT_FALSE(again.fellBack());

    // Every model damaged: the choice's own error, no model, the choice kept.
    damaged = {"a", "b", "c"};
    auto third = f.makeManager();
    try {
        third->loadModel();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "config.json is not valid JSON");
    }
    EXPECT_FALSE(third->isModelLoaded());
    EXPECT_EQ(f.defaults.stringValue("activeModelName"), "b");

    // A switch loads what was chosen or nothing: no stand-in.
    damaged = {"c"};
    auto fourth = f.makeManager();
    // Loads b, the stored choice, so the failed switch below has a model to lose and a choice to
    // leave alone.
    fourth->loadModel();
    EXPECT_THROW(fourth->switchModel("c"), Error);
    EXPECT_FALSE(fourth->isModelLoaded());
    EXPECT_EQ(f.defaults.stringValue("activeModelName"), "b");
    EXPECT_EQ(fourth->damagedModels(), std::vector<std::string>{"c"});

    // Mended and chosen again, it is no longer damaged; a damaged one removed since
    // is no longer listed either.
    damaged.clear();
    fourth->switchModel("c");
    EXPECT_TRUE(fourth->damagedModels().empty());
    damaged = {"a"};
    EXPECT_THROW(fourth->switchModel("a"), Error);
    EXPECT_EQ(fourth->damagedModels(), std::vector<std::string>{"a"});
    fs::remove_all(f.models / "a");
    // Loads c because the successful switch stored it and the failed switch to a did not replace
    // it. This load also drops a from the damaged list, its folder being gone.
    EXPECT_EQ(fourth->loadModel().loaded, "c");
    EXPECT_TRUE(fourth->damagedModels().empty());
}

TEST(ModelManagerLoadTest, WithoutModelsNothingLoadsAndNothingTranscribes) {
    ModelManagerFixture f;
    auto manager = f.makeManager();
    // The same manager is asked twice, first without a Models folder and then with an empty one.
    // Both must give the same error and text.
    for (bool withFolder : {false, true}) {
        if (withFolder) fs::create_directories(f.models);
        try {
            manager->loadModel();
            ADD_FAILURE() << "no error";
        } catch (const ModelManager::ModelError& e) {
            EXPECT_EQ(e.kind(), ModelManager::ModelError::Kind::noModelsFound);
            EXPECT_EQ(std::string(e.what()), "No models found in " + f.models.string());
        }
    }
    try {
        std::vector<float> samples(16000, 0.0f);
        manager->transcribe(samples);
        ADD_FAILURE() << "no error";
    } catch (const ModelManager::ModelError& e) {
        EXPECT_EQ(e.kind(), ModelManager::ModelError::Kind::notLoaded);
        EXPECT_STREQ(e.what(), "Model not loaded");
    }
    EXPECT_FALSE(manager->isModelLoaded());
    // Failed loads must not write a name, or a later start would take it for the user's choice.
    EXPECT_FALSE(f.defaults.hasKey("activeModelName"));
}

TEST(ModelManagerLoadTest, AFailedLoadKeepsTheModelAndAFailedSwitchLeavesNone) {
    ModelManagerFixture f;
    f.plainModel("a");
    f.plainModel("b");
    f.sealedModel("sealed");
    auto manager = f.makeManager();
    manager->loadModel("a");
    auto first = f.lastModel;

    // Fails for each folder, so no installed model can stand in and loadModel() has to throw.
    f.failLoad = [](const fs::path&) { throw Error("The model cannot be read"); };
    EXPECT_THROW(manager->loadModel("sealed"), Error);
    // loadModel() replaces the current model only once a new one has loaded, so a stays in use and
    // remains the stored choice.
    EXPECT_TRUE(manager->isModelLoaded());
    EXPECT_EQ(manager->activeModelName(), "a");
    EXPECT_EQ(f.defaults.stringValue("activeModelName"), "a");
    // The staging folder of the failed load is gone.
    EXPECT_TRUE(namesIn(f.runtimeDir).empty());
    std::vector<float> samples(800, 0.0f);
    EXPECT_EQ(manager->transcribe(samples), "text of a");

    LogCapture log;
    // switchModel() differs: the old model is let go before the new one is read, so a failure
    // leaves nothing loaded. The active name still says a, so use isModelLoaded() and not the name
    // to tell whether a model is there.
    EXPECT_THROW(manager->switchModel("b"), Error);
    EXPECT_TRUE(log.contains("ModelManager: switching to b\n"));
    EXPECT_FALSE(manager->isModelLoaded());
    EXPECT_EQ(manager->activeModelName(), "a");
    EXPECT_THROW(manager->transcribe(samples), ModelManager::ModelError);

    // An empty function is skipped by the loader, so loads succeed again.
    f.failLoad = nullptr;
    manager->switchModelAsync("b").get();
    EXPECT_EQ(manager->activeModelName(), "b");
    EXPECT_EQ(manager->transcribe(samples), "text of b");
    // The asynchronous load follows the same fallback as the plain one: the name is not installed,
    // so a is loaded in place of the current b.
    manager->loadModelAsync("not-there").get();
    EXPECT_EQ(manager->activeModelName(), "a");
}

TEST(ModelManagerLoadTest, TranscribeHandsTheSamplesOverAndLogsTheTiming) {
    ModelManagerFixture f;
    f.plainModel("a");
    // Uses its own loader because the fixture's text has no odd spacing. Spaces at the ends and in
    // a row are needed to check both the untrimmed result and the word count.
    auto manager = std::make_unique<ModelManager>(
        f.defaults,
        [](const fs::path&) { return std::make_shared<testing::ScriptedModel>("  hello   big world "); });
    manager->loadModel();
    std::vector<float> samples(24000, 0.25f);
    // Capture starts after the load, so the single line expected below can only come from
    // transcribe().
    LogCapture log;
    EXPECT_EQ(manager->transcribe(samples), "  hello   big world ");  // not trimmed
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // 24000 samples at 16000 per second are 1.5 seconds.
    EXPECT_EQ(lines[0].rfind("Transcribed 1.5s in ", 0), 0u) << lines[0];
    // Runs of spaces separate words once and those at the ends add none, which leaves hello, big
    // and world.
    EXPECT_TRUE(lines[0].ends_with("s — 3 words\n")) << lines[0];
}

TEST(ModelManagerLoadTest, TheGenerationParametersAreFixed) {
    ModelManagerFixture f;
    f.plainModel("a");
    auto manager = f.makeManager();
    manager->loadModel();
    std::vector<float> samples(16000, 0.0f);
    manager->transcribe(samples);
    // What generate() last received, read after the call has returned. The reference stays valid
    // because lastModel keeps the model alive.
    const auto& p = f.lastModel->lastParams;
    EXPECT_EQ(f.lastModel->lastSampleCount.load(), 16000u);
    EXPECT_EQ(p.maxTokens, 8192);
    EXPECT_EQ(p.temperature, 0.0f);
    EXPECT_EQ(p.topP, 0.95f);
    EXPECT_EQ(p.topK, 0);
    EXPECT_FALSE(p.verbose);
    EXPECT_EQ(p.language, "en");
    EXPECT_EQ(p.chunkDuration, 1200.0);
    EXPECT_EQ(p.minChunkDuration, 1.0);
}

TEST(ModelManagerLoadTest, AnInferenceKeepsItsModelThroughASwitchAndARelease) {
    ModelManagerFixture f;
    f.plainModel("a");
    f.plainModel("b");
    auto manager = f.makeManager();
    manager->loadModel("a");
    // A weak reference lets the test see when the model is freed without keeping it alive itself.
    std::weak_ptr<testing::ScriptedModel> a = f.lastModel;
    // Set before the thread starts, so the inference is sure to stop inside generate().
    f.lastModel->hold();
    std::string result;
    std::thread inference([&] {
        std::vector<float> samples(16000, 0.0f);
        result = manager->transcribe(samples);
    });
    // Without this wait the switch could come first, and the thread would then transcribe with b
    // or find no model at all.
    a.lock()->waitUntilGenerating();
    // The lock is not held during the inference: the switch and the tests run now.
    manager->switchModel("b");
    EXPECT_EQ(manager->activeModelName(), "b");
    manager->releaseModel();
    EXPECT_FALSE(manager->isModelLoaded());
    // Releasing frees the model but keeps its name, as after a failed switch.
    EXPECT_EQ(manager->activeModelName(), "b");
    // By now this is b: the fixture gave up its reference to a when the switch loaded b. The
    // inference is therefore the only owner of a.
    f.lastModel.reset();
    ASSERT_FALSE(a.expired());  // still in use by the inference
    a.lock()->release();
    // Joined before result is read. The join also ensures that the inference has dropped its
    // reference, without which the check on a could run too early.
    inference.join();
    EXPECT_EQ(result, "text of a");
    EXPECT_TRUE(a.expired());  // freed when its last user let go
}

// Memory the speech runtime kept for reuse goes back at a switch, and again when an
// inference that still held the switched-out model lets it go.
TEST(ModelManagerLoadTest, ASwitchGivesTheKeptMemoryBackAndSoDoesTheLastUserOfTheOldModel) {
    // Leaves a block of 1 MiB, 262144 floats, with the runtime. The buffer is a temporary, freed
    // at the end of its statement while the BlockReuse object is still in scope, and so its memory
    // is kept for reuse.
    auto keepABlock = [] {
        runtime::BlockReuse call;
        runtime::FloatBuffer((size_t{1} << 20) / sizeof(float)).data()[0] = 1.0f;
    };
    ModelManagerFixture f;
    f.plainModel("a");
    f.plainModel("b");
    auto manager = f.makeManager();
    manager->loadModel("a");
    keepABlock();
    // Makes sure there is something to give back, or the zero after the switch would prove
    // nothing.
    ASSERT_GT(runtime::detail::keptBlockBytes(), 0u);
    manager->switchModel("b");
    EXPECT_EQ(runtime::detail::keptBlockBytes(), 0u);

    std::weak_ptr<testing::ScriptedModel> b = f.lastModel;
    // Released through a plain pointer: a temporary reference taken here could outlive
    // the inference's own and keep the old model alive when that inference ends.
    testing::ScriptedModel* heldModel = f.lastModel.get();
    heldModel->hold();
    std::thread inference([&] {
        std::vector<float> samples(16000, 0.0f);
        (void)manager->transcribe(samples);
    });
    b.lock()->waitUntilGenerating();
    // The loader replaces lastModel with a new model for a, which drops the fixture's reference to
    // b. From here the held inference alone keeps b alive.
    manager->switchModel("a");
    f.lastModel.reset();
    // Has to come after the switch, which empties the kept memory itself. Only the end of the
    // inference can then account for the zero below.
    keepABlock();  // as the inference's own steps would
    ASSERT_GT(runtime::detail::keptBlockBytes(), 0u);
    heldModel->release();
    inference.join();
    EXPECT_TRUE(b.expired());
    EXPECT_EQ(runtime::detail::keptBlockBytes(), 0u) << "the old model's last user kept the memory";

    // The opposite case: the model used here is still the loaded one, so its blocks must survive
    // for the next inference to reuse.
    keepABlock();
    std::vector<float> samples(16000, 0.0f);
    (void)manager->transcribe(samples);
    EXPECT_GT(runtime::detail::keptBlockBytes(), 0u) << "an inference on the model still loaded emptied the cache";
}

TEST(ModelManagerBundleTest, TheBundledModelIsCopiedOnlyWhenNothingIsThere) {
    const fs::path defaultName = kDefaultModelName;
    {
        // Each block has its own fixture, so the paths are restored and the folders start afresh
        // between the cases.
        ModelManagerFixture f;  // no bundled model: nothing, silently
        LogCapture log;
        f.makeManager()->installBundledModelIfNeeded();
        // Without a bundled model not even the Models folder is created.
        EXPECT_FALSE(fs::exists(f.models));
        EXPECT_TRUE(log.lines().empty());
    }
    {
        ModelManagerFixture f;
        f.dir.write("bundle/BundledModel/model.safetensors.enc", "sealed weights");
        f.dir.write("bundle/BundledModel/config.json.enc", "sealed config");
        // A file in a subfolder shows that the copy goes below the top level.
        f.dir.write("bundle/BundledModel/extra/notes.txt", "n");
        LogCapture log;
        auto manager = f.makeManager();
        manager->installBundledModelIfNeeded();
        fs::path dest = f.models / defaultName;
        EXPECT_EQ(testing::slurp(dest / "model.safetensors.enc"), "sealed weights");
        EXPECT_EQ(testing::slurp(dest / "extra/notes.txt"), "n");
        EXPECT_TRUE(log.contains("ModelManager: copied bundled model to " + dest.string() + "\n"));
        // The final folder must be the only one, with no working copy left beside it. The contents
        // are not real sealed data, so both the copy and the discovery must get by without
        // decrypting them.
        EXPECT_EQ(namesIn(f.models), std::vector<std::string>{kDefaultModelName});
        EXPECT_EQ(names(manager->discoverModels()), std::vector<std::string>{kDefaultModelName});
    }
    {
        ModelManagerFixture f;  // an incomplete destination stays as it is
        f.dir.write("bundle/BundledModel/model.safetensors", "w");
        f.dir.write("bundle/BundledModel/config.json", "{}");
        // This folder lacks weights and would not be discovered, but its existence alone stops the
        // copy, so the user's file is neither replaced nor added to.
        f.dir.write("data/Models/" + defaultName.string() + "/config.json", "mine");
        LogCapture log;
        f.makeManager()->installBundledModelIfNeeded();
        EXPECT_EQ(namesIn(f.models / defaultName), std::vector<std::string>{"config.json"});
        EXPECT_TRUE(log.lines().empty());
    }
    {
        ModelManagerFixture f;  // the copy fails: logged, nothing half-copied left
        f.dir.write("bundle/BundledModel/model.safetensors", "w");
        // A file by the name of the folder means the destination cannot be created. The call must
        // log this and return, since an exception would fail the test, and the file must still be
        // there afterwards.
        f.dir.write("data/Models", "a file where the folder should be");
        LogCapture log;
        f.makeManager()->installBundledModelIfNeeded();
        EXPECT_TRUE(log.contains("ModelManager: failed to copy bundled model: ")) << log.text();
        EXPECT_TRUE(fs::is_regular_file(f.models));
        EXPECT_EQ(namesIn(f.data), std::vector<std::string>{"Models"});
    }
}

}  // namespace
}  // namespace vocalet
