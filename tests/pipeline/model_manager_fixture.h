#pragma once
// A ModelManager on a temporary data folder, bundle and runtime folder, with a
// scripted speech runtime that records what it was asked to load.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/user_defaults.h"
#include "pipeline/model_manager.h"
#include "support/temp_dir.h"

namespace vocalet::testing {

// A model that answers with a fixed text; it can be held inside generate() until released.
class ScriptedModel : public runtime::SpeechToTextModel {
public:
    explicit ScriptedModel(std::string text) : text_(std::move(text)) {}
    runtime::GenerationOutput generate(std::span<const float> samples,
                                       const runtime::GenerationParameters& params) const override;

    // The next generate() calls wait until release().
    void hold();
    void release();
    // Waits until a generate() call has started.
    void waitUntilGenerating() const;

    mutable std::atomic<size_t> lastSampleCount{0};
    mutable runtime::GenerationParameters lastParams;

private:
    std::string text_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool held_ = false;
    mutable bool generating_ = false;
};

struct ModelManagerFixture {
    ModelManagerFixture();
    ~ModelManagerFixture();

    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::filesystem::path models = dir / "data/Models";
    std::filesystem::path bundle = dir / "bundle";
    std::filesystem::path runtimeDir = dir / "run";
    UserDefaults defaults{dir / "defaults.json"};

    // What the scripted runtime saw: the folder of each load, and the files in it then.
    std::vector<std::filesystem::path> loadedFolders;
    std::vector<std::vector<std::string>> filesAtLoad;
    std::function<void(const std::filesystem::path&)> failLoad;  // throws to fail a load
    std::shared_ptr<ScriptedModel> lastModel;

    ModelManager::Loader loader();
    std::unique_ptr<ModelManager> makeManager(ModelManifest manifest = ModelManifest());

    // A model folder under Models: "plain" (model.safetensors + config.json),
    // "sealed" (both .enc), or the given file names with placeholder contents.
    void plainModel(const std::string& name);
    void sealedModel(const std::string& name);
    void modelFiles(const std::string& name, const std::vector<std::string>& files);

private:
    PathSet saved_;
};

std::vector<std::string> namesIn(const std::filesystem::path& dir);

}  // namespace vocalet::testing
