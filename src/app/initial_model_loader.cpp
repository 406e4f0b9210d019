/*
 * Brings a speech model into memory at startup and shows the outcome in the indicator and the
 * menu. loadInitialModel() loads what is installed, downloads first when nothing is, or reports a
 * problem when there is no content server either. Loading and downloading run on the pool; their
 * results are posted to the main queue, and the loader's own state changes there, not in the pool
 * jobs. Posted results check lifetime_ and do nothing once the loader is gone, but the model
 * manager and the queue are held as raw pointers and must outlive the jobs. After a failure,
 * loadIfModelAppeared() can start another load.
 */
#include "app/initial_model_loader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <vector>

#include "app/floating_indicator.h"
#include "app/settings_store.h"
#include "app/status_menu_model.h"
#include "base/background_pool.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "pipeline/model_downloader.h"
#include "pipeline/model_manager.h"
#include "services/service_hooks.h"
#include "text/phonetic_matcher.h"

namespace vocalet {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

InitialModelLoader::InitialModelLoader(Dependencies deps) : d_(std::move(deps)) {}

InitialModelLoader::~InitialModelLoader() = default;

// Shortens the home folder to "~": with HOME=/home/u/, the folder /home/u/data/models is shown as
// ~/data/models. With HOME unset or empty the full path is returned.
std::string InitialModelLoader::modelsFolderForDisplay() {
    std::string folder = ModelManager::modelsDirectory().string();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string prefix = std::filesystem::path(home).lexically_normal().string();
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        // The slash is part of the test, so that /home/u does not match /home/u2/models.
        if (folder.starts_with(prefix + "/")) folder = "~" + folder.substr(prefix.size());
    }
    return folder;
}

// True only when there is no content server, no BundledModel entry in the resources and no model
// directory with a visible name.
bool InitialModelLoader::speechModelUnavailable(const ModelManifest& manifest) {
    if (manifest.hasContentServer()) return false;
    std::error_code ec;
    if (std::filesystem::exists(resourcesDirectory() / "BundledModel", ec)) return false;
    // With an error code passed in, a missing or unreadable folder ends the loop instead of
    // throwing, and counts as holding no model.
    for (std::filesystem::directory_iterator it(ModelManager::modelsDirectory(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.' && ModelManager::isModelDirectory(it->path())) return false;
    }
    return true;
}

void InitialModelLoader::loadInitialModel() {
    const auto installed = d_.modelManager.discoverModels();
    d_.indicator.setState(IndicatorState::loading());
    if (!installed.empty()) {
        startModelLoad();
        startGrammarDownload();
        return;
    }
    if (!d_.manifest.hasContentServer()) {
        // Nothing to download from: say where a model goes, as the README does.
        logRaw("No speech model installed in " + ModelManager::modelsDirectory().string() +
               " and no content server to download one from");
        fail(StatusMenuModel::noModelLine(modelsFolderForDisplay()));
        return;
    }
    // The first download fetches every missing model of the manifest, the grammar model too.
    d_.indicator.showTooltip("Downloading speech model...", 600);
    startFirstDownload();
}

void InitialModelLoader::resetIndicatorAfter(double seconds) { d_.indicator.resetToIdleAfter(seconds); }

// Acts only after a recorded problem, with no load under way and no model loaded. The first
// download records a problem only when it fails, so this does not start a load beside it.
void InitialModelLoader::loadIfModelAppeared() {
    if (loading_ || !problem_ || d_.modelManager.isModelLoaded()) return;
    const auto installed = d_.modelManager.discoverModels();
    if (installed.empty()) return;
    // Installed since (copied into the folder by hand, or downloaded from the page):
    // a damaged model that is still the only one stays as it is until it changes.
    if (problem_ == std::optional<std::string>(StatusMenuModel::kModelDamagedLine)) {
        const auto damaged = d_.modelManager.damagedModels();
        // Gives up only if every installed model is on the damaged list: with "a" installed and
        // damaged nothing happens, but once "b" is installed too, a load starts.
        if (std::all_of(installed.begin(), installed.end(), [&](const ModelManager::DiscoveredModel& m) {
                return std::find(damaged.begin(), damaged.end(), m.name) != damaged.end();
            }))
            return;
    }
    logRaw("A speech model was installed — loading it");
    d_.indicator.setState(IndicatorState::loading());
    startModelLoad();
}

void InitialModelLoader::startModelLoad() {
    std::weak_ptr<int> alive = lifetime_;
    ModelManager* manager = &d_.modelManager;
    MainQueue* queue = &d_.queue;
    // Set before the job is queued and cleared in its posted result, so loadIfModelAppeared()
    // cannot start a second load in between.
    loading_ = true;
    const bool hadProblem = problem_.has_value();
    problem_.reset();
    if (hadProblem && d_.rebuildMenu) d_.rebuildMenu();  // "Loading model..." again
    d_.pool.submit([this, alive, manager, queue] {
        // The first dictionary-word check reads the system word list (and the spelling
        // dictionary behind it) before the first dictation needs it, on a thread of its
        // own while the model loads: it needs nothing of the model.
        auto checkWord = [] {
            const auto start = std::chrono::steady_clock::now();
            (void)PhoneticMatcher::isDictionaryWord("warmup");
            return secondsSince(start);
        };
        // Declared outside the try block on purpose: the destructor of a std::async future waits
        // for its thread, so a future local to that block would hold up the model load until the
        // word check had finished.
        std::future<double> wordCheck;
        try {
            wordCheck = std::async(std::launch::async, checkWord);
        } catch (const std::system_error&) {  // no thread to be had: after the load, then
        }
        std::optional<std::string> failure;
        ModelManager::LoadReport report;
        try {
            // An exception must not leave the pool job; its text travels to the main queue, where
            // it selects modelLoadFailed().
            report = manager->loadModel();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // The warm-up runs here too, so that the first dictation finds a warm model
        // while the main thread stays free for a key press; a dictation started
        // meanwhile waits for the model behind its lock.
        double warmUp = 0;
        if (!failure && manager->isModelLoaded()) {
            auto start = std::chrono::steady_clock::now();
            try {
                // The result for these 16000 zero samples is thrown away. A failure here is
                // ignored too: the model still counts as loaded, and warmUp holds the time spent
                // until the throw.
                const std::vector<float> silence(16000, 0.0f);
                (void)manager->transcribe(silence);
            } catch (const std::exception&) {
            }
            warmUp = secondsSince(start);
        }
        // An invalid future means the thread could not be started, so the check runs here instead.
        // Otherwise get() waits for it, and the load is not reported before both are done.
        const double wordList = wordCheck.valid() ? wordCheck.get() : checkWord();
        queue->post([this, alive, failure, report, warmUp, wordList] {
            if (alive.expired()) return;
            loading_ = false;
            if (failure) {
                modelLoadFailed(*failure);
            } else {
                warmUpSeconds_ = warmUp;
                wordListSeconds_ = wordList;
                modelLoaded(report);
            }
        });
    });
}

// problem_ outlasts the indicator's error, which is reset after 5 seconds; it is what later allows
// loadIfModelAppeared() to try again.
void InitialModelLoader::fail(const std::string& line) {
    problem_ = line;
    d_.indicator.setState(IndicatorState::error(line));
    if (d_.rebuildMenu) d_.rebuildMenu();
    resetIndicatorAfter(5.0);
}

void InitialModelLoader::modelLoaded(const ModelManager::LoadReport& report) {
    loadFailed_ = false;
    downloadFailed_ = false;
    problem_.reset();
    const std::string version = d_.appVersion.empty() ? "unknown" : d_.appVersion;
    const std::string model = d_.modelManager.activeModelName();
    // The scope is tagged after the load, when the active model's name is known, and only if crash
    // reporting is switched on.
    if (d_.defaults.boolValue("crashReportingEnabled"))
        d_.crashReporter.configureScope([&](CrashScope& scope) { setCrashReportTags(scope, version, model); });
    logRaw("Model pre-warmed");
    d_.settings.setActiveModelName(d_.modelManager.activeModelName());
    if (d_.rebuildMenu) d_.rebuildMenu();
    if (!report.damaged.empty()) {
        // The chosen model is damaged: another one serves this run, and the choice stays.
        std::string names;
        for (const auto& [name, reason] : report.damaged) names += (names.empty() ? "" : ", ") + name;
        logRaw("Model damaged: " + names + " — using " + report.loaded + " for now");
        d_.indicator.setState(IndicatorState::error(StatusMenuModel::kModelDamagedLine));
        // The menu's first line says the same while the stand-in serves.
        d_.indicator.showTooltip(StatusMenuModel::standInLine(names, report.loaded), 5.0);
        resetIndicatorAfter(5.0);
        // Returning here keeps the done state below from replacing the error just shown, though a
        // model is loaded and usable.
        return;
    }
    d_.indicator.setState(IndicatorState::done());
    resetIndicatorAfter(1.5);
}

void InitialModelLoader::modelLoadFailed(const std::string& error) {
    logRaw("Failed to load model: " + error);
    reportError(d_.defaults, d_.crashReporter, error, {{"stage", "model_load"}});
    loadFailed_ = true;
    // Every installed model was tried: each is damaged, or none is installed.
    const auto damaged = d_.modelManager.damagedModels();
    if (damaged.empty()) {
        fail(StatusMenuModel::kModelMissingLine);
        return;
    }
    std::string names;
    for (const auto& name : damaged) names += (names.empty() ? "" : ", ") + name;
    // loadIfModelAppeared() compares problem_ with this very constant to decide whether to look at
    // the damaged list, so a reworded copy here would skip that test.
    fail(StatusMenuModel::kModelDamagedLine);
    // One name gives "a is damaged", two give "a, b are damaged".
    d_.indicator.showTooltip(names + (damaged.size() == 1 ? " is" : " are") + " damaged \u2014 see docs", 5.0);
}

void InitialModelLoader::startFirstDownload() {
    std::weak_ptr<int> alive = lifetime_;
    ModelManager* manager = &d_.modelManager;
    MainQueue* queue = &d_.queue;
    // Runs on the main queue (the manager posts each report there).
    ModelManager::ProgressDisplay display = [this, alive](const std::string& status, double fraction) {
        // The manager can still report after the loader is gone, hence the check before d_ is
        // touched.
        if (!alive.expired()) d_.indicator.showTooltip(ModelManager::downloadProgressTooltip(status, fraction), 600);
    };
    d_.pool.submit([this, alive, manager, queue, display] {
        std::optional<std::string> failure;
        try {
            manager->downloadMissingModels(display);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        queue->post([this, alive, failure] {
            if (alive.expired()) return;
            if (!failure) {
                d_.indicator.setState(IndicatorState::loading());
                // A finished download takes the same road as an installed model, so load errors
                // and the warm-up are handled in one place.
                startModelLoad();
                return;
            }
            logRaw("Model download failed: " + *failure);
            reportError(d_.defaults, d_.crashReporter, *failure, {{"stage", "model_download"}});
            downloadFailed_ = true;
            fail(StatusMenuModel::kDownloadFailedLine);
        });
    });
}

// The job captures copies and raw pointers but not `this`, so it may run on after the loader is
// gone. Its failures are only logged: problem_, the indicator and the menu stay as they are.
void InitialModelLoader::startGrammarDownload() {
    std::weak_ptr<int> alive = lifetime_;
    ModelManifest manifest = d_.manifest;
    auto http = d_.http ? d_.http : makeHttpClient();
    const ModelManager* manager = &d_.modelManager;
    MainQueue* queue = &d_.queue;
    d_.pool.submit([alive, manifest, http, manager, queue] {
        // Lines are posted so that logRaw runs on the main queue; no lifetime check is needed, as
        // nothing of the loader is used.
        auto log = [queue](std::string line) { queue->post([line = std::move(line)] { logRaw(line); }); };
        std::vector<ModelInfo> models;
        try {
            models = manifest.fetchManifest();
        } catch (const std::exception& e) {
            log(std::string("Grammar model download skipped: ") + e.what());
            return;
        }
        const ModelInfo* grammar = nullptr;
        for (const auto& m : models)
            if (m.category == "grammar") {
                // Points into `models`, which must stay unchanged until the download below has
                // been created. The first entry of the category wins.
                grammar = &m;
                break;
            }
        if (!grammar || manager->isModelInstalled(*grammar)) return;
        log("ModelManager: background-downloading grammar model");
        std::shared_ptr<ModelDownloader::ProgressStream> stream;
        try {
            stream = ModelDownloader::create(http)->download(*grammar, ModelManager::downloadDirectory(*grammar));
        } catch (const std::exception& e) {
            log(std::string("Grammar model download failed: ") + e.what());
            return;
        }
        // Reads the stream until it is exhausted; ordinary progress is dropped, since this
        // download runs unseen beside dictation.
        while (auto progress = stream->next()) {
            if (progress->state == ModelDownloader::DownloadProgress::State::failed)
                log("Grammar model download failed: " + progress->errorDescription());
        }
    });
}

}  // namespace vocalet
