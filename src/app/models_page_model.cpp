/*
 * Turns the settings store's model lists into the rows of the models page and passes clicks back
 * through the store's callbacks. view() takes names and download progress from the store, while
 * followModelsFolder() is the step that refreshes the installed list from disk. That list also
 * decides what is offered for download, because downloadableModels() leaves its names out.
 */
#include "app/models_page_model.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/initial_model_loader.h"
#include "app/status_menu_model.h"
#include "pipeline/model_manager.h"

namespace vocalet {

namespace fs = std::filesystem;

ModelsPageModel::ModelsPageModel(SettingsStore& store, InstalledTest isInstalled)
    : store_(store), isInstalled_(std::move(isInstalled)) {}

// The lambda keeps the raw pointer, so the manager must outlive this object. With a null pointer
// the test stays empty and downloadableModels() filters by name alone.
ModelsPageModel::ModelsPageModel(SettingsStore& store, const ModelManager* models) : store_(store), models_(models) {
    if (models) isInstalled_ = [models](const ModelInfo& m) { return models->isModelInstalled(m); };
}

std::vector<InstalledModel> ModelsPageModel::installedModels(const ModelManager& models) {
    const auto damaged = models.damagedModelReasons();
    std::vector<InstalledModel> out;
    for (auto& m : models.discoverModels()) {
        InstalledModel model{m.name, m.folder, ""};
        // Damage reasons are matched to folders by model name; a model without an entry keeps an
        // empty reason, which view() reads as undamaged.
        for (const auto& [name, reason] : damaged)
            if (name == m.name) model.damage = reason;
        out.push_back(std::move(model));
    }
    return out;
}

bool ModelsPageModel::followModelsFolder() {
    if (!models_) return false;
    // The page asks every second while it is shown: a Models folder not made yet holds
    // no model, without the model manager logging its absence each time.
    std::error_code ec;
    // The error_code overload does not throw, so an unreadable path counts as an empty folder.
    auto installed = fs::is_directory(ModelManager::modelsDirectory(), ec) ? installedModels(*models_)
                                                                          : std::vector<InstalledModel>{};
    // The vectors are compared element by element, so the store is written only on a real
    // difference, not at each check.
    if (installed == store_.availableModels()) return false;
    store_.setAvailableModels(std::move(installed));
    return true;
}

std::string ModelsPageModel::formatModelSize(int64_t bytes) {
    // Below a megabyte whole kilobytes (at least 1), so a small model does not read
    // "0 MB"; nothing at all (a missing weights file) still reads "0 MB".
    if (bytes > 0 && bytes < 1000000) return fmt::format("{} KB", std::max<int64_t>(1, bytes / 1000));
    const int64_t megabytes = bytes / 1000000;
    // The limit is 1001 MB rather than 1000, so 1,000,500,000 bytes still reads "1000 MB". Above
    // it, 1,234,567,890 bytes becomes 1234 MB and then "1.2 GB".
    if (bytes < 1001000000) return fmt::format("{} MB", megabytes);
    return fmt::format("{:.1f} GB", static_cast<double>(megabytes) / 1000.0);
}

std::string ModelsPageModel::installedModelDetail(const std::string& name, const fs::path& folder) {
    std::error_code ec;
    auto size = fs::file_size(folder / "model.safetensors", ec);
    // On failure file_size returns the largest unsigned value, so the error is checked before the
    // size is used.
    int64_t bytes = ec ? 0 : static_cast<int64_t>(size);
    std::vector<std::string> parts{formatModelSize(bytes)};
    if (name.find("4bit") != std::string::npos)
        parts.insert(parts.begin(), "4-bit");
    else if (name.find("8bit") != std::string::npos)
        parts.insert(parts.begin(), "8-bit");
    parts.push_back("English");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
    return out;
}

std::string ModelsPageModel::percentText(double progress) {
    // Converting NaN or infinity to an integer is undefined, so such progress is shown as 0%.
    if (!std::isfinite(progress)) progress = 0;
    // Truncation keeps an unfinished download from reading 100%: 0.999 gives "99%".
    return fmt::format("{}%", static_cast<long long>(std::trunc(progress * 100)));
}

std::vector<ModelInfo> ModelsPageModel::downloadableModels() const {
    std::set<std::string> installed;
    for (const auto& m : store_.availableModels()) installed.insert(m.name);
    std::vector<ModelInfo> out;
    for (const auto& m : store_.remoteModels()) {
        if (installed.count(m.name)) continue;
        // A model installed in its own category's folder (the grammar model) is not
        // offered again either: each click would download it once more.
        if (isInstalled_ && isInstalled_(m)) continue;
        out.push_back(m);
    }
    return out;
}

ModelsPageModel::View ModelsPageModel::view() const {
    View v;
    const std::string& active = store_.activeModelName();
    for (const auto& m : store_.availableModels()) {
        InstalledRow row;
        row.name = m.name;
        row.detail = installedModelDetail(m.name, m.path);
        row.active = m.name == active;
        row.damage = m.damage;
        // Active outranks damaged in the badge, but row.damage still carries the reason.
        row.badge = row.active ? "● ACTIVE" : !row.damage.empty() ? "DAMAGED" : "INSTALLED";
        v.installed.push_back(std::move(row));
    }
    if (v.installed.empty()) v.emptyNote = StatusMenuModel::noModelLine(InitialModelLoader::modelsFolderForDisplay());
    const auto& progress = store_.downloadProgress();
    for (auto& m : downloadableModels()) {
        RemoteRow row;
        row.subtitle = m.description + " · " + formatModelSize(m.size);
        if (auto it = progress.find(m.name); it != progress.end()) {
            row.progress = it->second;
            row.percentText = percentText(it->second);
        }
        // The move comes last because the subtitle and the progress lookup above still read m.
        row.model = std::move(m);
        v.available.push_back(std::move(row));
    }
    return v;
}

void ModelsPageModel::selectModel(const std::string& name) {
    if (name == store_.activeModelName()) return;
    // Raised before the callback, so the flag is already set while the switch handler runs.
    store_.setModelSwitching(true);
    if (store_.onModelSwitch) store_.onModelSwitch(name);
}

void ModelsPageModel::download(const ModelInfo& model) {
    if (store_.onDownloadModel) store_.onDownloadModel(model);
}

}  // namespace vocalet
