/*
 * Finds, loads and runs speech models, and downloads those the manifest lists but the disk lacks.
 * A load scans the models folder, tries candidates in order, passes each through staging and the
 * injected loader, and publishes the first success under modelLock_. Transcription copies the
 * shared pointer under that lock and infers outside it, so a long inference blocks neither a
 * switch nor a release. The async forms run the blocking ones on a background pool and capture
 * this, so the manager must outlive that work.
 */
#include "pipeline/model_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/background_pool.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/main_queue.h"
#include "base/paths.h"
#include "pipeline/model_downloader.h"
#include "runtime/speech_runtime.h"

namespace vocalet {
namespace fs = std::filesystem;
namespace {

constexpr const char* kLog = "ModelManager";

bool isHidden(const fs::path& p) {
    std::string name = p.filename().string();
    return !name.empty() && name.front() == '.';
}

// Only a space separates words. The end > i test skips the empty pieces that leading or doubled
// spaces make: "a  b" yields pieces of length 1, 0 and 1 and counts as 2, while "a\nb" counts as
// 1.
size_t countWords(const std::string& text) {
    size_t words = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text.find(' ', i);
        if (end == std::string::npos) end = text.size();
        if (end > i) ++words;
        i = end + 1;
    }
    return words;
}

}  // namespace

ModelManager::ModelError::ModelError(Kind kind)
    : Error(kind == Kind::notLoaded ? std::string("Model not loaded")
                                    : "No models found in " + modelsDirectory().string()),
      kind_(kind) {}

ModelManager::ModelManager() : ModelManager(UserDefaults::standard(), runtime::loadSpeechModel) {}

ModelManager::ModelManager(UserDefaults& defaults, Loader loader, ModelManifest manifest)
    : defaults_(defaults), loader_(std::move(loader)), manifest_(std::move(manifest)) {}

fs::path ModelManager::modelsDirectory() { return appSupportDirectory() / "Models"; }
fs::path ModelManager::configDirectory() { return appSupportDirectory() / "Config"; }

fs::path ModelManager::downloadDirectory(const ModelInfo& model) {
    return ensureDataSubdirectory(model.category == "grammar" ? "" : "Models");
}

// --- Registry, loading and transcription ---

std::string ModelManager::transcribe(std::span<const float> samples) const {
    std::shared_ptr<const runtime::SpeechToTextModel> model;
    {
        // The lock covers just the pointer copy. From here on this reference keeps the model
        // alive, even if switchModel or releaseModel resets model_ during the inference.
        std::lock_guard lock(modelLock_);
        model = model_;
    }
    if (!model) throw ModelError(ModelError::Kind::notLoaded);

    runtime::GenerationParameters params;
    params.maxTokens = 8192;
    params.temperature = 0.0f;
    params.topP = 0.95f;
    params.topK = 0;
    params.verbose = false;
    params.language = "en";
    params.chunkDuration = 1200.0;
    params.minChunkDuration = 1.0;

    auto start = std::chrono::steady_clock::now();
    std::string text = model->generate(samples, params).text;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The length follows from the 16 kHz sample rate: 48,000 samples are logged as 3.0s.
    logRaw(fmt::format("Transcribed {:.1f}s in {:.2f}s — {} words", static_cast<double>(samples.size()) / 16000.0,
                       elapsed, countWords(text)));
    // A model switched out or released while this call ran goes with this reference:
    // its memory goes back to the system as at a switch.
    std::weak_ptr<const runtime::SpeechToTextModel> used = model;
    // The own reference must go before the test below, or the weak pointer could not have expired.
    // While the manager or another inference still holds the model, the cache is kept.
    model.reset();
    if (used.expired()) runtime::clearBufferCache();
    return text;
}

// Returns a non-null model or throws. Both ways out pass the folder to removeStagingDirectory, so
// a staged copy is given up once the loader has finished with it, whether or not the load worked.
std::shared_ptr<runtime::SpeechToTextModel> ModelManager::loadFolder(const DiscoveredModel& model) {
    fs::path folder = stageModelDirectory(model.folder);
    std::shared_ptr<runtime::SpeechToTextModel> loaded;
    try {
        // A sealed model's weights are laid out afresh at each start rather than kept,
        // unsealed, in the cache folder.
        std::optional<runtime::WithoutPackedCache> sealed;
        // Staging returns the model's own folder for plain weights, so a different path means a
        // sealed model. The optional keeps the guard alive across the loader call and ends it with
        // the try block.
        if (folder != model.folder) sealed.emplace();
        loaded = loader_(folder);
        // A null result becomes an exception, so loadModel has one kind of failure to handle.
        if (!loaded) throw Error("The speech runtime could not load " + model.folder.string());
    } catch (...) {
        removeStagingDirectory(folder, model);
        throw;
    }
    removeStagingDirectory(folder, model);
    return loaded;
}

// Tries the candidates until one loads, collecting the failures on the way. model_ is replaced
// only after a success, so a load that fails altogether leaves the earlier model in use. It takes
// modelLock_ itself, several times and briefly, so a caller must not hold that lock.
ModelManager::LoadReport ModelManager::loadModel(std::optional<std::string> name) {
    std::vector<DiscoveredModel> models = discoverModels();
    {
        // A damaged model that has been removed since is no longer one.
        std::lock_guard lock(modelLock_);
        // This runs before the check for an empty list, so the damaged list is also cleared when
        // the last model has been removed.
        std::erase_if(damaged_, [&](const auto& damaged) {
            return std::none_of(models.begin(), models.end(),
                                [&](const DiscoveredModel& m) { return m.name == damaged.first; });
        });
    }
    if (models.empty()) throw ModelError(ModelError::Kind::noModelsFound);

    LoadReport report;
    const bool chosenByName = name.has_value();
    report.wanted = name ? *name : chosenModelName();
    // The wanted model first, then (without a name) every other installed one by name.
    std::vector<DiscoveredModel> candidates;
    // With a, b and c installed and b wanted, the order is b, a, c when no name was given and b
    // alone when b was named. If the wanted model is not installed, all three are tried as a, b, c
    // in both cases.
    auto found = std::find_if(models.begin(), models.end(), [&](const DiscoveredModel& m) { return m.name == report.wanted; });
    if (found != models.end()) candidates.push_back(*found);
    if (found == models.end() || !chosenByName)
        for (const auto& m : models)
            if (m.name != report.wanted) candidates.push_back(m);
    if (found == models.end()) {
        report.wantedMissing = true;
        // front() exists here: models is not empty, and since none has the wanted name, the loop
        // above added them all.
        logLine(kLog, "'" + report.wanted + "' not found, falling back to '" + candidates.front().name + "'");
    }

    std::exception_ptr firstFailure;
    for (const auto& candidate : candidates) {
        std::shared_ptr<runtime::SpeechToTextModel> loaded;
        try {
            loaded = loadFolder(candidate);
        } catch (const std::exception& e) {
            if (!firstFailure) firstFailure = std::current_exception();
            report.damaged.emplace_back(candidate.name, e.what());
            {
                std::lock_guard lock(modelLock_);
                // A model that fails again gets its reason replaced, so damaged_ holds one entry
                // per name.
                auto known = std::find_if(damaged_.begin(), damaged_.end(),
                                          [&](const auto& d) { return d.first == candidate.name; });
                if (known == damaged_.end())
                    damaged_.emplace_back(candidate.name, e.what());
                else
                    known->second = e.what();
            }
            logLine(kLog, "cannot load '" + candidate.name + "': " + e.what());
            if (chosenByName && found != models.end()) break;  // a switch loads what was chosen or nothing
            continue;
        }
        {
            // Model, name and damaged list change under one hold of the lock, so no reader sees
            // the new model listed as damaged.
            std::lock_guard lock(modelLock_);
            model_ = std::move(loaded);
            activeModelName_ = candidate.name;
            std::erase_if(damaged_, [&](const auto& d) { return d.first == candidate.name; });
        }
        report.loaded = candidate.name;
        // Only the wanted model becomes the stored choice: a stand-in for a missing or
        // damaged one is used for this run, and the choice is tried again next time.
        if (candidate.name == report.wanted || (chosenByName && report.wantedMissing))
            defaults_.setString(kActiveModelNameKey, candidate.name);
        if (report.fellBack())
            logLine(kLog, "loaded " + candidate.name + " in place of " + report.wanted + " for this run");
        else
            logLine(kLog, "loaded " + candidate.name);
        return report;
    }
    // Reached only when no attempt succeeded. There was at least one candidate, so firstFailure is
    // set; rethrowing a null pointer would be undefined.
    std::rethrow_exception(firstFailure);
}

// The report is dropped here; activeModelName and damagedModelReasons tell afterwards what was
// loaded and what failed.
std::future<void> ModelManager::loadModelAsync(std::optional<std::string> name) {
    return BackgroundPool::shared().run([this, name = std::move(name)] { loadModel(name); });
}

// The old model goes before the new one is read, so the two need not fill memory together unless
// an inference still holds the old one. The cost is that transcribe throws notLoaded until the
// load has succeeded.
void ModelManager::switchModel(const std::string& name) {
    logLine(kLog, "switching to " + name);
    {
        std::lock_guard lock(modelLock_);
        model_.reset();
    }
    // The lock has been released by now, which loadModel needs: it locks the same non-recursive
    // mutex.
    runtime::clearBufferCache();
    loadModel(name);
}

std::future<void> ModelManager::switchModelAsync(const std::string& name) {
    return BackgroundPool::shared().run([this, name] { switchModel(name); });
}

std::vector<ModelManager::DiscoveredModel> ModelManager::discoverModels() const {
    const fs::path dir = modelsDirectory();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        logLine(kLog, "no models directory at " + dir.string());
        return {};
    }
    std::vector<DiscoveredModel> found;
    // The error_code form of increment does not throw on a read error; the scan ends and the
    // models found so far are returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Skips the dot-named folders in which installBundledModelIfNeeded builds its copy, so a
        // half-copied model is not offered.
        if (isHidden(it->path())) continue;
        if (auto model = isModelDirectory(it->path())) found.push_back(std::move(*model));
    }
    // Directory order is unspecified; sorting makes the order of the fallbacks in loadModel
    // repeatable.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

// Weights and config must both be present in the same form: plain weights beside a sealed config
// do not make a model.
std::optional<ModelManager::DiscoveredModel> ModelManager::isModelDirectory(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    auto has = [&](const char* file) { return fs::exists(folder / file, ec); };
    bool plain = has("model.safetensors") && has("config.json");
    bool sealed = has("model.safetensors.enc") && has("config.json.enc");
    if (!plain && !sealed) return std::nullopt;
    // A path with a trailing slash has an empty filename, so for "Models/a/" the name "a" comes
    // from the parent path.
    fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    return DiscoveredModel{name.string(), folder};
}

bool ModelManager::isModelInstalled(const ModelInfo& model) const {
    // The name becomes a folder name; one that would lead elsewhere is never installed.
    if (!isSafeModelName(model.name)) return false;
    std::error_code ec;
    // Grammar models lie beside the Models folder, as downloadDirectory places them, and are
    // recognised by another weights file.
    if (model.category == "grammar") return fs::exists(appSupportDirectory() / model.name / "weights.safetensors", ec);
    fs::path folder = modelsDirectory() / model.name;
    return fs::exists(folder / "model.safetensors", ec) || fs::exists(folder / "model.safetensors.enc", ec);
}

void ModelManager::installBundledModelIfNeeded() const {
    const fs::path destination = modelsDirectory() / kDefaultModelName;
    struct stat st {};
    // lstat does not follow links, so even a dangling link at the destination counts as present
    // and is left alone. Errors other than a missing path, such as denied access, also end the
    // attempt, since it is then unknown what is there.
    if (::lstat(destination.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
    std::error_code ec;
    const fs::path bundled = resourcesDirectory() / "BundledModel";
    if (!fs::exists(bundled, ec)) return;

    // Copied beside its place and moved in whole, so a failed copy leaves nothing that
    // would count as installed and block the next attempt.
    fs::path partial;
    try {
        ensureDataSubdirectory("Models");
        if (!fs::is_directory(modelsDirectory()))
            throw Error("cannot create " + modelsDirectory().string());
        // mkdtemp writes the final name into this string, so it needs a writable buffer. Building
        // the copy inside Models keeps it on the same file system as a plain folder there, which
        // the rename below needs.
        std::string templ = (modelsDirectory() / (std::string(".") + kDefaultModelName + ".copy-XXXXXX")).string();
        if (!::mkdtemp(templ.data())) throw Error("cannot create a folder in " + modelsDirectory().string() + ": " + errnoText(errno));
        // Set only once the folder exists, so the handler removes nothing that this call did not
        // create.
        partial = templ;
        // mkdtemp creates the folder with mode 0700; the mode is widened after the copy and before
        // the rename, so the folder appears in its place with its final mode.
        fs::copy(bundled, partial, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        ::chmod(partial.c_str(), 0755);
        fs::rename(partial, destination);
        logLine(kLog, "copied bundled model to " + destination.string());
    } catch (const std::exception& e) {
        if (!partial.empty()) fs::remove_all(partial, ec);
        logLine(kLog, std::string("failed to copy bundled model: ") + e.what());
    }
}

bool ModelManager::isModelLoaded() const {
    std::lock_guard lock(modelLock_);
    return model_ != nullptr;
}

// The name of the last model loaded remains after releaseModel or a failed switch; isModelLoaded
// tells whether the manager still holds a model.
std::string ModelManager::activeModelName() const {
    std::lock_guard lock(modelLock_);
    return activeModelName_;
}

std::vector<std::string> ModelManager::damagedModels() const {
    std::vector<std::string> names;
    for (const auto& [name, reason] : damagedModelReasons()) names.push_back(name);
    return names;
}

// Returns a copy made under the lock, so the caller can walk it while a load changes the list.
std::vector<std::pair<std::string, std::string>> ModelManager::damagedModelReasons() const {
    std::lock_guard lock(modelLock_);
    return damaged_;
}

std::string ModelManager::chosenModelName() const {
    std::string stored = defaults_.stringValue(kActiveModelNameKey);
    return stored.empty() ? kDefaultModelName : stored;
}

// An inference still running keeps the model until it ends, and transcribe then clears the cache
// again if it held the last reference.
void ModelManager::releaseModel() {
    {
        std::lock_guard lock(modelLock_);
        model_.reset();
    }
    runtime::clearBufferCache();
}

// --- Missing-model downloads ---

std::string ModelManager::downloadStatusText(const std::string& name, size_t position, size_t count) {
    if (count <= 1) return "Downloading " + name;
    return fmt::format("Downloading {} ({}/{})", name, position, count);
}

// The percentage is cut, not rounded: 0.999 gives 99%, so 100% does not show before the fraction
// reaches 1.
std::string ModelManager::downloadProgressTooltip(const std::string& status, double fraction) {
    return fmt::format("{}... {}%", status, static_cast<long long>(fraction * 100.0));
}

// Downloads run one after another. A failed speech model ends the whole run with its error, while
// a failure in another category is logged and the next model follows.
void ModelManager::downloadMissingModels(ProgressDisplay showDownloadProgress) {
    std::vector<ModelInfo> missing;
    for (ModelInfo& model : manifest_.fetchManifest())
        if (!isModelInstalled(model)) missing.push_back(std::move(model));
    if (missing.empty()) return;
    // The manifest's order is kept within each group: grammar A, speech B, speech C becomes B, C,
    // A.
    std::stable_partition(missing.begin(), missing.end(), [](const ModelInfo& m) { return m.category == "stt"; });

    auto show = [&](const std::string& status, double fraction) {
        if (!showDownloadProgress) return;
        // The closure runs later on the main queue, possibly after this function has returned, so
        // it holds copies and no references to locals.
        mainQueue().post([display = showDownloadProgress, status, fraction] { display(status, fraction); });
    };
    for (size_t i = 0; i < missing.size(); ++i) {
        const ModelInfo& model = missing[i];
        const std::string status = downloadStatusText(model.name, i + 1, missing.size());
        show(status, 0.0);
        logLine(kLog, fmt::format("downloading {} ({} MB)", model.name, model.size / 1000000));

        auto downloader = ModelDownloader::create();
        fs::path destination = downloadDirectory(model);
        auto stream = downloader->download(model, destination);
        std::exception_ptr error;
        // The failure is stored rather than thrown inside the loop, so the stream is read to its
        // end before the decision below.
        while (auto progress = stream->next()) {
            switch (progress->state) {
            case ModelDownloader::DownloadProgress::State::downloading:
                show(status, progress->fraction);
                break;
            case ModelDownloader::DownloadProgress::State::completed:
                logLine(kLog, "downloaded " + model.name);
                break;
            case ModelDownloader::DownloadProgress::State::failed:
                logLine(kLog, "download failed for " + model.name + ": " + progress->errorDescription());
                error = progress->error;
                break;
            }
        }
        if (error && model.category == "stt") std::rethrow_exception(error);
    }
}

std::future<void> ModelManager::downloadMissingModelsAsync(ProgressDisplay showDownloadProgress) {
    return BackgroundPool::shared().run(
        [this, display = std::move(showDownloadProgress)] { downloadMissingModels(display); });
}

}  // namespace vocalet
