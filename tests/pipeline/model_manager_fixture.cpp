/*
 * Gives the model manager tests a private set of folders and a speech model they can steer. The
 * constructor points the process-wide paths at a temporary folder and the destructor puts them
 * back, so a manager should be made and used within the fixture's life. The loader hands out
 * ScriptedModel objects and records each load, while the folder helpers write the model files that
 * the manager finds.
 */
#include "pipeline/model_manager_fixture.h"

#include <algorithm>

#include "platform/asset_crypto.h"

namespace vocalet::testing {
namespace fs = std::filesystem;

// Marks itself as started before it waits, so waitUntilGenerating() returns while the call is
// still held. Waiting gives the mutex up, which lets release() get in. Both kinds of waiter share
// one condition variable, hence notify_all.
runtime::GenerationOutput ScriptedModel::generate(std::span<const float> samples,
                                                  const runtime::GenerationParameters& params) const {
    std::unique_lock lock(mutex_);
    generating_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    lastSampleCount = samples.size();
    lastParams = params;
    return {text_};
}

// Needs no notification, since setting the flag cannot let a waiter go on. Call it before the
// inference starts, or generate() may already be past its wait.
void ScriptedModel::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void ScriptedModel::release() {
    // Notified under the lock: the released call may drop the last reference to this
    // model as soon as it runs on, so nothing here may touch the model after the unlock.
    std::lock_guard lock(mutex_);
    held_ = false;
    cv_.notify_all();
}

void ScriptedModel::waitUntilGenerating() const {
    std::unique_lock lock(mutex_);
    // The flag is not cleared when a call ends, so after a model's first generate() this returns
    // at once.
    cv_.wait(lock, [&] { return generating_; });
}

ModelManagerFixture::ModelManagerFixture() : saved_(paths()) {
    // Starts from the saved set, so paths not named here keep their values. No folders are created
    // at this point; tests rely on a missing Models folder.
    PathSet p = saved_;
    p.home = dir.path();
    p.appSupportDirectory = data;
    p.defaultsFile = dir / "defaults.json";
    p.runtimeDirectory = runtimeDir;
    p.resourcesDirectory = bundle;
    p.logFilePath = (dir / "Vocalet.log").string();
    overridePathsForTesting(p);
}

// Runs before the members are destroyed, so the paths no longer point into the temporary folder
// when it goes.
ModelManagerFixture::~ModelManagerFixture() { overridePathsForTesting(saved_); }

// The returned function keeps a pointer to the fixture, so the fixture must outlive any manager
// that uses it. A load is recorded before failLoad may throw; a failed one is therefore listed
// too, and lastModel stays as it was.
ModelManager::Loader ModelManagerFixture::loader() {
    return [this](const fs::path& folder) -> std::shared_ptr<runtime::SpeechToTextModel> {
        loadedFolders.push_back(folder);
        filesAtLoad.push_back(namesIn(folder));
        if (failLoad) failLoad(folder);
        // The fixture shares ownership of the newest model. A test that checks when a model is
        // freed has to drop this reference first.
        lastModel = std::make_shared<ScriptedModel>("text of " + folder.filename().string());
        return lastModel;
    };
}

std::unique_ptr<ModelManager> ModelManagerFixture::makeManager(ModelManifest manifest) {
    return std::make_unique<ModelManager>(defaults, loader(), std::move(manifest));
}

void ModelManagerFixture::plainModel(const std::string& name) {
    dir.write("data/Models/" + name + "/model.safetensors", "weights of " + name);
    dir.write("data/Models/" + name + "/config.json", "{}");
}

void ModelManagerFixture::sealedModel(const std::string& name) {
    dir.write("data/Models/" + name + "/model.safetensors.enc", encryptData("weights of " + name, AssetPurpose::model));
    dir.write("data/Models/" + name + "/config.json.enc", encryptData(R"({"name":")" + name + "\"}", AssetPurpose::model));
}

void ModelManagerFixture::modelFiles(const std::string& name, const std::vector<std::string>& files) {
    // Made even for an empty file list, which gives a test an empty model folder.
    fs::create_directories(models / name);
    for (const auto& f : files) dir.write("data/Models/" + name + "/" + f, "x");
}

std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list instead of an exception, so missing and
    // empty look alike here. The names are sorted because directory order is unspecified.
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vocalet::testing
