#pragma once
// Makes a speech model ready for the first dictation at start-up: loads the active
// installed model (or first downloads the models of the manifest when none is
// installed), warms it and the system word list up on the background pool, hands
// the model's name to the crash reports and the settings store and rebuilds the
// menu; and downloads the grammar model in the background when the manifest lists
// one that is not installed. The floating indicator shows each phase. Returns at once; the
// blocking parts run on the background pool and hop back to the main queue.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/model_manager.h"
#include "pipeline/model_manifest.h"

namespace vocalet {

class BackgroundPool;
class CrashReporter;
class FloatingIndicator;
class HttpClient;
class MainQueue;
class ModelManager;
class SettingsStore;
class UserDefaults;

class InitialModelLoader {
public:
    struct Dependencies {
        ModelManager& modelManager;
        SettingsStore& settings;
        UserDefaults& defaults;
        FloatingIndicator& indicator;
        CrashReporter& crashReporter;
        ModelManifest manifest;
        std::shared_ptr<HttpClient> http;
        std::filesystem::path dataDirectory;  // the grammar model's parent folder
        std::string appVersion;               // "unknown" when empty
        std::function<void()> rebuildMenu;
        MainQueue& queue;
        BackgroundPool& pool;
    };

    explicit InitialModelLoader(Dependencies deps);
    ~InitialModelLoader();

    void loadInitialModel();

    // Seconds the warm-up transcription and the first word-list check took (0 before).
    double warmUpSeconds() const { return warmUpSeconds_; }
    double wordListSeconds() const { return wordListSeconds_; }
    // The first download (no model installed) failed; the menu says so.
    bool downloadFailed() const { return downloadFailed_; }
    // The start-up load failed; the menu says so until a model is loaded.
    bool loadFailed() const { return loadFailed_; }
    // Why no model is loaded, as the indicator said it: a damaged model, no model
    // found, none installed with nothing to download, a failed first download; none
    // while a load or download runs (or once a model is loaded).
    const std::optional<std::string>& problem() const { return problem_; }
    // After a problem: loads again when a model folder has been installed since.
    void loadIfModelAppeared();

    // The models folder as a person writes it (the home folder as "~").
    static std::string modelsFolderForDisplay();
    // No speech model is installed, the bundle brings none and the build has no
    // content server to download one from.
    static bool speechModelUnavailable(const ModelManifest& manifest);

private:
    void startModelLoad();
    void modelLoaded(const ModelManager::LoadReport& report);
    void modelLoadFailed(const std::string& error);
    void fail(const std::string& line);
    void startFirstDownload();
    void startGrammarDownload();
    void resetIndicatorAfter(double seconds);

    Dependencies d_;
    double warmUpSeconds_ = 0;
    double wordListSeconds_ = 0;
    bool downloadFailed_ = false;
    bool loadFailed_ = false;
    bool loading_ = false;
    std::optional<std::string> problem_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vocalet
