#pragma once
// The speech model in memory and the models on disk: discovery in the data folder's
// Models folder, loading and switching, transcription, the bundled default model,
// the Config folder set-up from the bundle, staging of encrypted model folders and
// the download of models missing from the manifest.
//
// The loaded model is shared: every inference holds its own reference, so a switch
// or a release during an inference only drops the manager's reference. The lock
// guards the model, its name and the damaged models for single reads and writes only.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/user_defaults.h"
#include "pipeline/model_info.h"
#include "pipeline/model_manifest.h"
#include "runtime/speech_runtime.h"

namespace vocalet {

inline constexpr const char* kDefaultModelName = "parakeet-tdt-0.6b-v2-4bit";
inline constexpr const char* kActiveModelNameKey = "activeModelName";

class ModelManager {
public:
    class ModelError : public Error {
    public:
        enum class Kind { notLoaded, noModelsFound };
        explicit ModelError(Kind kind);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    struct DiscoveredModel {
        std::string name;
        std::filesystem::path folder;
        bool operator==(const DiscoveredModel&) const = default;
    };

    using Loader = std::function<std::shared_ptr<runtime::SpeechToTextModel>(const std::filesystem::path&)>;
    // Shows a download's status text and fraction (0.0 to 1.0); run on the main queue.
    using ProgressDisplay = std::function<void(const std::string& status, double fraction)>;

    // Defaults: the standard user defaults, the speech runtime, the build's manifest.
    ModelManager();
    ModelManager(UserDefaults& defaults, Loader loader, ModelManifest manifest = ModelManifest());
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    // --- Registry, loading and transcription ---

    // Transcribes 16 kHz mono samples with the loaded model; any thread. Throws
    // ModelError (notLoaded).
    std::string transcribe(std::span<const float> samples) const;

    // What one load found: the model it loaded, the models that are installed but
    // could not be loaded (damaged weights or config.json) with the reason, and the
    // wanted model when its folder was missing.
    struct LoadReport {
        std::string loaded;
        std::string wanted;
        bool wantedMissing = false;
        std::vector<std::pair<std::string, std::string>> damaged;  // name, reason
        bool fellBack() const { return loaded != wanted; }
    };

    // Loads the named model (or the stored active one, or the default). Without a
    // name, a wanted model whose folder is missing or that cannot be loaded gives way
    // to the next installed model that loads, for this run only: the stored choice
    // ("activeModelName") is written only when the wanted model itself is loaded.
    // Blocks while the model is read: call it off the main thread, or use
    // loadModelAsync. Throws ModelError (noModelsFound), or the first failure (a
    // staging error or the runtime's error) when no model loads; a model loaded
    // before stays loaded then.
    LoadReport loadModel(std::optional<std::string> name = std::nullopt);
    std::future<void> loadModelAsync(std::optional<std::string> name = std::nullopt);

    // Releases the loaded model, then loads the named one. On failure no model is loaded.
    void switchModel(const std::string& name);
    std::future<void> switchModelAsync(const std::string& name);

    // The installed speech models, sorted by name.
    std::vector<DiscoveredModel> discoverModels() const;
    static std::optional<DiscoveredModel> isModelDirectory(const std::filesystem::path& folder);
    bool isModelInstalled(const ModelInfo& model) const;
    // Copies the bundle's BundledModel into Models when the default model's folder is missing.
    void installBundledModelIfNeeded() const;

    // The guarded state, each read or written under the lock alone.
    bool isModelLoaded() const;
    std::string activeModelName() const;
    // Installed models whose last load failed (damaged weights or config.json), by
    // name; one that has loaded since is not among them.
    std::vector<std::string> damagedModels() const;
    // The same with why each could not be loaded, as its load failed.
    std::vector<std::pair<std::string, std::string>> damagedModelReasons() const;
    // The model the user chose: the stored "activeModelName", else the default name.
    // While a stand-in serves for a damaged or missing choice, it differs from
    // activeModelName().
    std::string chosenModelName() const;
    // At termination: the model goes (once its last inference ends), then the buffer cache.
    void releaseModel();

    // --- Configuration folder and staging ---

    // Fills the data folder's Config folder from the bundle (or built-in defaults).
    // Never fails; problems are logged.
    void prepareConfigDirectory() const;
    void decryptBundledConfig(const std::filesystem::path& folder) const;
    void copyDefaultConfig(const std::filesystem::path& folder) const;
    void writeEmbeddedDefaults() const;

    // The folder to load a model from: the model's own folder when it holds plain
    // weights, else a new private staging folder with the decrypted pair. Throws a
    // file-system Error, a crypto::CryptoError or ModelError (noModelsFound).
    std::filesystem::path stageModelDirectory(const std::filesystem::path& folder) const;
    void removeStagingDirectory(const std::filesystem::path& staged, const DiscoveredModel& model) const;

    // --- Missing-model downloads ---

    // Downloads every manifest model that is not installed, speech models first.
    // Blocks: call it off the main thread, or use the async form. Throws the manifest's
    // error or the error of a speech model's download.
    void downloadMissingModels(ProgressDisplay showDownloadProgress);
    std::future<void> downloadMissingModelsAsync(ProgressDisplay showDownloadProgress);

    // The status text of one download: "Downloading <name>", with " (<position>/<count>)"
    // when several models are downloaded.
    static std::string downloadStatusText(const std::string& name, size_t position, size_t count);
    // The tooltip for a status and fraction: status + "... " + whole percent + "%".
    static std::string downloadProgressTooltip(const std::string& status, double fraction);

    // The folder a downloaded model is unpacked in (as <folder>/<name>), created when
    // missing: the data directory itself for a "grammar" model, where the grammar pass
    // and isModelInstalled look for it; Models for every other category. Every
    // download goes through here. Throws a file-system Error when it cannot be made.
    static std::filesystem::path downloadDirectory(const ModelInfo& model);

    // Folders in the data directory.
    static std::filesystem::path modelsDirectory();
    static std::filesystem::path configDirectory();

private:
    // Stages and loads one installed model; throws what staging or the runtime throws.
    std::shared_ptr<runtime::SpeechToTextModel> loadFolder(const DiscoveredModel& model);

    UserDefaults& defaults_;
    Loader loader_;
    ModelManifest manifest_;

    mutable std::mutex modelLock_;
    std::shared_ptr<const runtime::SpeechToTextModel> model_;
    std::string activeModelName_;
    std::vector<std::pair<std::string, std::string>> damaged_;  // name, reason
};

}  // namespace vocalet
